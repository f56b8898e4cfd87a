#!/usr/bin/env bash
# Signs copies of the exe the way the publisher does, with a throwaway self-signed certificate and
# a throwaway RFC 3161 timestamp authority on loopback, and checks: the signature and its
# countersignature verify against those two, SHA256SUMS beside the copy checks out, the copy runs
# under Wine exactly as the unsigned exe does (the same bytes on standard error, status 0), and
# without an authority the copy is still signed, with one line saying it will not outlive the
# certificate.
# Usage: check_signing.sh SOURCE_DIR EXE WINE
set -euo pipefail
source_dir=$1 exe=$2 wine=$3
here=$(dirname "$0")
work=$(mktemp -d)
authority=
trap '[[ -z $authority ]] || kill "$authority" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

throwaway_certificate() { # NAME SUBJECT EXTENDED_KEY_USAGE
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -addext "extendedKeyUsage=$3" \
        -keyout "$work/$1-key.pem" -out "$work/$1.pem" 2>/dev/null
}
throwaway_certificate publisher "quillmap-launcher-web test publisher" codeSigning
throwaway_certificate authority "quillmap-launcher-web test timestamp authority" critical,timeStamping
echo 01 >"$work/serial"
cat >"$work/authority.cnf" <<CONFIG
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = $work/serial
signer_cert = $work/authority.pem
signer_key = $work/authority-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
CONFIG
python3 "$here/timestamp_authority.py" "$work/authority.cnf" "$work/port" &
authority=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the timestamp authority did not start"

signed=$work/timestamped/quillmap-launcher-web.exe
"$source_dir/tools/sign-windows-exe.sh" "$work/publisher.pem" "$work/publisher-key.pem" "$exe" "$signed" \
    "http://127.0.0.1:$(cat "$work/port")" 2>"$work/sign.err" || { cat "$work/sign.err"; fail "signing failed"; }
[[ ! -s $work/sign.err ]] || { cat "$work/sign.err"; fail "signing with an authority said something"; }
osslsigncode verify -CAfile "$work/publisher.pem" -TSA-CAfile "$work/authority.pem" -in "$signed" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" ||
    { cat "$work/verify.log"; fail "no verified timestamp countersignature"; }
(cd "$(dirname "$signed")" && sha256sum --check --strict SHA256SUMS >/dev/null) || fail "SHA256SUMS does not check out"

"$wine" "$exe" 2>"$work/unsigned.err" >/dev/null </dev/null || fail "the unsigned exe failed"
status=0
"$wine" "$signed" 2>"$work/signed.err" >"$work/signed.out" </dev/null || status=$?
((status == 0)) || fail "the signed copy exited with $status"
cmp "$work/unsigned.err" "$work/signed.err" || fail "the signed copy wrote other bytes"
[[ -s $work/unsigned.err && ! -s $work/signed.out ]] || fail "nothing on standard error, or something on standard output"

untimed=$work/untimed/quillmap-launcher-web.exe
"$source_dir/tools/sign-windows-exe.sh" "$work/publisher.pem" "$work/publisher-key.pem" "$exe" "$untimed" \
    2>"$work/untimed.err" || { cat "$work/untimed.err"; fail "signing without an authority failed"; }
(($(wc -l <"$work/untimed.err") == 1)) && grep -q 'will not outlive the certificate' "$work/untimed.err" ||
    { cat "$work/untimed.err"; fail "signing without an authority did not say, in one line, what that costs"; }
osslsigncode verify -CAfile "$work/publisher.pem" -in "$untimed" >/dev/null 2>&1 ||
    fail "without an authority, the copy's signature does not verify"

echo "ok: signed $(stat -c %s "$signed") bytes with a verified timestamp, SHA256SUMS checks, runs as the unsigned exe does"
