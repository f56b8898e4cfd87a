#!/usr/bin/env bash
# Signs a copy of the Windows exe with the publisher's Authenticode certificate and key
# (PEM files kept outside the repository), using osslsigncode.
# Usage: tools/sign-windows-exe.sh CERTIFICATE KEY EXE SIGNED_EXE
set -euo pipefail
certificate=$1 key=$2 exe=$3 signed=$4
[[ -r $certificate && -r $key ]] || { echo "sign: cannot read the certificate '$certificate' or key '$key'" >&2; exit 1; }
mkdir -p "$(dirname "$signed")"
rm -f "$signed"
osslsigncode sign -certs "$certificate" -key "$key" -h sha256 -n quillmap-launcher-web -in "$exe" -out "$signed" >/dev/null
