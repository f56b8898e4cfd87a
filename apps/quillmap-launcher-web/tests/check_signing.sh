#!/usr/bin/env bash
# Signs copies of the exe the way a publisher does, once for each form the key can take, with
# throwaway keys: a PEM key file, a PKCS#12 file, and a key on a SoftHSM token reached through
# OpenSSL's PKCS#11 engine. A throwaway RFC 3161 timestamp authority on loopback countersigns. Each
# signed copy must verify with its countersignature, have SHA256SUMS check out beside it, and run
# under Wine exactly as the unsigned exe does (the same bytes on standard error, status 0).
# Then, through the build's own `sign` target: settings exported only after configuring work, and a
# wrong PIN fails in one line that does not hold it, leaving no signed copy or SHA256SUMS behind.
# Throughout, no password or PIN reaches a command line of osslsigncode's (a stand-in first on PATH
# records them) or the build folder. Without an authority a copy is still signed, with one line
# saying it will not outlive the certificate.
# Usage: check_signing.sh SOURCE_DIR EXE WINE SOFTHSM2_MODULE
set -euo pipefail
source_dir=$1 exe=$2 wine=$3 module=$4
here=$(dirname "$0")
sign=$source_dir/tools/sign-windows-exe.sh
work=$(mktemp -d)
authority=
trap '[[ -z $authority ]] || kill "$authority" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Each row gives its own settings; none comes from whoever runs the test.
unset "${!LAUNCHER_SIGNING_@}"

# The secrets, made here so that finding one anywhere is a finding. They reach the tools that need
# them through files and the environment only: neither the test nor the script under test puts one
# on a command line.
pin=$(openssl rand -hex 8)
security_officer_pin=$(openssl rand -hex 8)
pkcs12_password=$(openssl rand -hex 8)
printf '%s\n' "$pkcs12_password" >"$work/pkcs12-password"

# Records the command line of every osslsigncode the signing script runs, then runs the real one.
mkdir "$work/stand-in"
cat >"$work/stand-in/osslsigncode" <<STAND_IN
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$work/command-lines"
exec $(command -v osslsigncode) "\$@"
STAND_IN
chmod +x "$work/stand-in/osslsigncode"
export PATH=$work/stand-in:$PATH

throwaway_certificate() { # NAME SUBJECT EXTENDED_KEY_USAGE
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -addext "extendedKeyUsage=$3" \
        -keyout "$work/$1-key.pem" -out "$work/$1.pem" 2>/dev/null
}
throwaway_certificate publisher "quillmap-launcher-web test publisher" codeSigning
throwaway_certificate authority "quillmap-launcher-web test timestamp authority" critical,timeStamping
openssl pkcs12 -export -in "$work/publisher.pem" -inkey "$work/publisher-key.pem" -out "$work/publisher.p12" \
    -passout "file:$work/pkcs12-password"

# A token of the test's own, holding the publisher's key; p11tool takes its PINs from the environment.
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
(
    export GNUTLS_SO_PIN=$security_officer_pin GNUTLS_PIN=$pin
    p11tool --provider "$module" --initialize --label throwaway "pkcs11:model=SoftHSM%20v2" &&
        p11tool --provider "$module" --initialize-pin "pkcs11:token=throwaway" &&
        p11tool --provider "$module" --login --write --label signing --id 01 \
            --load-privkey "$work/publisher-key.pem" "pkcs11:token=throwaway"
) </dev/null >"$work/token.log" 2>&1 || { cat "$work/token.log"; fail "the throwaway token could not be set up"; }
token_key="pkcs11:token=throwaway;object=signing;type=private"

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
python3 "$here/timestamp_authority.py" "$work/authority.cnf" "$work/port" 4 &  # one request for each timestamped signing below
authority=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the timestamp authority did not start"
url=http://127.0.0.1:$(cat "$work/port")

"$wine" "$exe" 2>"$work/unsigned.err" >/dev/null </dev/null || fail "the unsigned exe failed"
[[ -s $work/unsigned.err ]] || fail "the unsigned exe wrote nothing on standard error"

check_signed() { # ROW SIGNED_EXE
    local row=$1 signed=$2 status=0
    osslsigncode verify -CAfile "$work/publisher.pem" -TSA-CAfile "$work/authority.pem" -in "$signed" \
        >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "$row: the signature does not verify"; }
    grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" ||
        { cat "$work/verify.log"; fail "$row: no verified timestamp countersignature"; }
    (cd "$(dirname "$signed")" && sha256sum --check --strict SHA256SUMS >/dev/null) ||
        fail "$row: SHA256SUMS does not check out"
    "$wine" "$signed" 2>"$work/signed.err" >"$work/signed.out" </dev/null || status=$?
    ((status == 0)) || fail "$row: the signed copy exited with $status"
    cmp -s "$work/unsigned.err" "$work/signed.err" || fail "$row: the signed copy wrote other bytes"
    [[ ! -s $work/signed.out ]] || fail "$row: the signed copy wrote to standard output"
}

sign_copy() { # ROW SETTING=VALUE...: the script alone signs $work/ROW/, with the settings in its
    # environment; what it says goes to $work/ROW.err
    local row=$1
    shift
    (export "$@" && "$sign" "$exe" "$work/$row/quillmap-launcher-web.exe") 2>"$work/$row.err" ||
        { cat "$work/$row.err"; fail "$row: signing failed"; }
}

sign_row() { # ROW SETTING=VALUE...: signed with a timestamp, saying nothing
    sign_copy "$@"
    [[ ! -s $work/$1.err ]] || { cat "$work/$1.err"; fail "$1: signing with an authority said something"; }
    check_signed "$1" "$work/$1/quillmap-launcher-web.exe"
}

configure() { # FOLDER CMAKE_ARGUMENT...: a Windows build of the sources, without its tests
    local folder=$1
    shift
    cmake -S "$source_dir" -B "$folder" -G Ninja --toolchain "$source_dir/cmake/x86_64-w64-mingw32.cmake" \
        -DBUILD_TESTING=OFF --log-level=ERROR "$@"
}

sign_row pem_key LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/publisher.pem" \
    LAUNCHER_SIGNING_TIMESTAMP_URL="$url"
sign_row pkcs12_file LAUNCHER_SIGNING_KEY="$work/publisher.p12" \
    LAUNCHER_SIGNING_PASSWORD_FILE="$work/pkcs12-password" LAUNCHER_SIGNING_TIMESTAMP_URL="$url"
token_settings=(LAUNCHER_SIGNING_KEY="$token_key" LAUNCHER_SIGNING_PKCS11_MODULE="$module"
    LAUNCHER_SIGNING_CERTIFICATE="$work/publisher.pem" LAUNCHER_SIGNING_PASSWORD="$pin"
    LAUNCHER_SIGNING_TIMESTAMP_URL="$url")
sign_row key_on_a_token "${token_settings[@]}"

# The build's own target, configured with no signing setting at all; the settings come later.
build=$work/build
configure "$build" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configuring a build to sign from failed"; }
(export "${token_settings[@]}" && cmake --build "$build" --target sign) >"$work/target.log" 2>&1 ||
    { cat "$work/target.log"; fail "settings exported after configuring: the sign target failed"; }
check_signed settings_exported_after_configure "$build/signed/quillmap-launcher-web.exe"

wrong_pin=$(openssl rand -hex 8)
status=0
(export "${token_settings[@]}" LAUNCHER_SIGNING_PASSWORD="$wrong_pin" && cmake --build "$build" --target sign) \
    >"$work/wrong-pin.log" 2>&1 || status=$?
((status != 0)) || fail "wrong PIN: the sign target succeeded"
(($(grep -c '^sign: ' "$work/wrong-pin.log") == 1)) && grep -q '^sign: .*refused the PIN' "$work/wrong-pin.log" ||
    { cat "$work/wrong-pin.log"; fail "wrong PIN: not one line saying the token refused the PIN"; }
! grep -qF -e "$wrong_pin" -e "$pin" "$work/wrong-pin.log" || fail "wrong PIN: a PIN shows in the build's output"
[[ ! -e $build/signed/quillmap-launcher-web.exe && ! -e $build/signed/SHA256SUMS ]] ||
    fail "wrong PIN: the earlier signed copy or SHA256SUMS was left in $build/signed/"

sign_copy untimed LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/publisher.pem"
(($(wc -l <"$work/untimed.err") == 1)) && grep -q 'will not outlive the certificate' "$work/untimed.err" ||
    { cat "$work/untimed.err"; fail "signing without an authority did not say, in one line, what that costs"; }
osslsigncode verify -CAfile "$work/publisher.pem" -in "$work/untimed/quillmap-launcher-web.exe" >/dev/null 2>&1 ||
    fail "without an authority, the copy's signature does not verify"

# A password handed to CMake itself is refused, and not kept in the cache it would have gone to. The
# value is a throwaway that opens nothing, since it does go on cmake's command line.
cached=$work/password-given-to-cmake
given_to_cmake=$(openssl rand -hex 8)
if configure "$cached" -DLAUNCHER_SIGNING_PASSWORD="$given_to_cmake" >/dev/null 2>&1; then
    fail "configuring with LAUNCHER_SIGNING_PASSWORD given to CMake succeeded"
fi
! grep -rqF -- "$given_to_cmake" "$cached" || fail "the password given to CMake was kept in $cached"

# Every signing above ran osslsigncode through the stand-in, and no secret was on its command line
# or was left in the build folder.
(($(grep -c '^sign ' "$work/command-lines") == 6)) ||
    { cat "$work/command-lines"; fail "osslsigncode did not sign through the stand-in six times"; }
for secret in "$pin" "$wrong_pin" "$pkcs12_password"; do
    ! grep -qF -- "$secret" "$work/command-lines" || fail "a secret was on osslsigncode's command line"
    ! grep -rqF -- "$secret" "$build" || fail "a secret was left in the build folder: $(grep -rlF -- "$secret" "$build")"
done

echo "ok: signed with a PEM key, a PKCS#12 file and a key on a token, each with a verified timestamp;" \
    "settings exported after configuring; a wrong PIN fails cleanly; no secret on a command line or in the build"
