#!/usr/bin/env bash
# Signs a copy of the Windows exe with the publisher's Authenticode certificate and key (PEM files
# kept outside the repository), using osslsigncode, and writes SHA256SUMS beside the signed copy
# for those who download it. With a timestamp authority's URL, the signature is countersigned by
# that RFC 3161 authority, so that it stays trusted after the certificate expires.
# Usage: tools/sign-windows-exe.sh CERTIFICATE KEY EXE SIGNED_EXE [TIMESTAMP_URL]
set -euo pipefail
certificate=$1 key=$2 exe=$3 signed=$4 timestamp_url=${5:-}
[[ -r $certificate && -r $key ]] || { echo "sign: cannot read the certificate '$certificate' or key '$key'" >&2; exit 1; }
timestamp=()
if [[ -n $timestamp_url ]]; then
    timestamp=(-ts "$timestamp_url")
else
    echo "sign: no timestamp authority (LAUNCHER_SIGNING_TIMESTAMP_URL): the signature will not outlive the certificate" >&2
fi
folder=$(dirname "$signed")
mkdir -p "$folder"
rm -f "$signed" "$folder/SHA256SUMS"
osslsigncode sign -certs "$certificate" -key "$key" -h sha256 -n quillmap-launcher-web "${timestamp[@]}" \
    -in "$exe" -out "$signed" >/dev/null
(cd "$folder" && sha256sum -- "$(basename "$signed")" >SHA256SUMS)
