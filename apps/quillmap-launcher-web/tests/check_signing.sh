#!/usr/bin/env bash
# Signs a copy of the exe the way the publisher does, with a throwaway self-signed certificate,
# checks the signature verifies against that certificate, and that the signed copy still runs
# under Wine exactly as the unsigned exe does: the same bytes on standard error, status 0.
# Usage: check_signing.sh SOURCE_DIR EXE WINE
set -euo pipefail
source_dir=$1 exe=$2 wine=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quillmap-launcher-web test publisher" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null
"$source_dir/tools/sign-windows-exe.sh" "$work/certificate.pem" "$work/key.pem" "$exe" "$work/signed.exe"

osslsigncode verify -CAfile "$work/certificate.pem" -in "$work/signed.exe" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; echo "FAIL: the signature does not verify"; exit 1; }

"$wine" "$exe" 2>"$work/unsigned.err" >/dev/null </dev/null || { echo "FAIL: the unsigned exe failed"; exit 1; }
status=0
"$wine" "$work/signed.exe" 2>"$work/signed.err" >"$work/signed.out" </dev/null || status=$?
((status == 0)) || { echo "FAIL: the signed copy exited with $status"; exit 1; }
cmp "$work/unsigned.err" "$work/signed.err" || { echo "FAIL: the signed copy wrote other bytes"; exit 1; }
[[ -s $work/unsigned.err && ! -s $work/signed.out ]] || { echo "FAIL: nothing on standard error, or something on standard output"; exit 1; }
echo "ok: signed $(stat -c %s "$work/signed.exe") bytes, verified, runs as the unsigned exe does"
