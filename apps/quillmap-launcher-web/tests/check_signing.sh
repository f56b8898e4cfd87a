#!/usr/bin/env bash
# Signs copies of the exe the way a publisher does, with throwaway material made here: a chain
# root -> intermediate -> publisher, the publisher's key as a PEM file, in a PKCS#12 file and on a
# SoftHSM token reached through OpenSSL's PKCS#11 engine, and timestamp authorities on loopback
# that answer, answer late, answer wrongly or never. One table of rows through the signing script,
# then rows through the build's own `sign` target:
# - a copy that signs must verify against the root alone with its countersignature, have SHA256SUMS
#   check out beside it, and run under Wine exactly as the unsigned exe does;
# - a step that fails must say so in exactly one `sign:` line that names the cause, and leave
#   nothing in its output folder, not even an earlier run's copy;
# - an interrupted build leaves nothing either, and two runs at once leave one whole copy;
# - no password, PIN or URL credential reaches a command line or the environment of osslsigncode
#   (a stand-in first on PATH records both), any output, or the build folder.
# Usage: check_signing.sh SOURCE_DIR EXE WINE SOFTHSM2_MODULE
set -euo pipefail
source_dir=$1 exe=$2 wine=$3 module=$4
here=$(dirname "$0")
sign=$source_dir/tools/sign-windows-exe.sh
work=$(mktemp -d)
authorities=
trap '[[ -z $authorities ]] || kill "$authorities" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Each row gives its own settings; none comes from whoever runs the test.
unset "${!LAUNCHER_SIGNING_@}"

# The secrets, made here so that finding one anywhere is a finding. They reach the tools that need
# them through files and the environment only: neither the test nor the script under test puts one
# on a command line.
pin=$(openssl rand -hex 8)
security_officer_pin=$(openssl rand -hex 8)
pkcs12_password=$(openssl rand -hex 8)
url_password=$(openssl rand -hex 8)
printf '%s\n' "$pkcs12_password" >"$work/pkcs12-password"
secrets=("$pin" "$pkcs12_password")

# Records the command line and environment of every osslsigncode the signing script runs, then
# runs the real one.
mkdir "$work/stand-in"
cat >"$work/stand-in/osslsigncode" <<STAND_IN
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$work/command-lines"
env >>"$work/environments"
exec $(command -v osslsigncode) "\$@"
STAND_IN
chmod +x "$work/stand-in/osslsigncode"
export PATH=$work/stand-in:$PATH

# The chain, and certificates Windows would refuse, all from a throwaway CA.
mkdir "$work/ca"
touch "$work/ca/index.txt"
echo 1000 >"$work/ca/serial"
cat >"$work/ca.cnf" <<CONFIG
[ ca ]
default_ca = throwaway
[ throwaway ]
database = $work/ca/index.txt
new_certs_dir = $work/ca
serial = $work/ca/serial
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
[ intermediate ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
[ codeSigning ]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[ serverAuth ]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
CONFIG
when() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
new_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$1-key.pem" 2>/dev/null; }
issue() { # NAME SUBJECT ISSUER EXTENSIONS START END [KEY]: a certificate from ISSUER's key
    openssl req -new -key "$work/${7:-$1}-key.pem" -subj "/CN=$2" -out "$work/$1.csr" 2>/dev/null
    openssl ca -batch -config "$work/ca.cnf" -cert "$work/$3.pem" -keyfile "$work/$3-key.pem" -extensions "$4" \
        -startdate "$(when "$5")" -enddate "$(when "$6")" -notext -in "$work/$1.csr" -out "$work/$1.pem" 2>/dev/null
}
new_key root
openssl req -x509 -key "$work/root-key.pem" -days 3 -subj "/CN=quillmap-launcher-web test root" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign -out "$work/root.pem"
new_key intermediate
issue intermediate "quillmap-launcher-web test intermediate" root intermediate "-1 day" "+2 days"
new_key publisher
issue publisher "quillmap-launcher-web test publisher" intermediate codeSigning "-1 day" "+2 days"
issue expired "quillmap-launcher-web expired publisher" intermediate codeSigning "-3 days" "-1 day" publisher
issue not_yet_valid "quillmap-launcher-web future publisher" intermediate codeSigning "+1 day" "+2 days" publisher
issue server "quillmap-launcher-web server" intermediate serverAuth "-1 day" "+2 days" publisher
for name in publisher expired not_yet_valid server; do
    cat "$work/$name.pem" "$work/intermediate.pem" >"$work/$name-chain.pem"
done
# The PKCS#12 file holds the publisher's certificate alone: the intermediate comes as an extra.
openssl pkcs12 -export -in "$work/publisher.pem" -inkey "$work/publisher-key.pem" -out "$work/publisher.p12" \
    -passout "file:$work/pkcs12-password"
cp "$work/publisher.p12" "$work/publisher-in-capitals.PFX"

# Two tokens of the test's own, each holding the publisher's key as "signing"; p11tool takes its
# PINs from the environment.
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
for token in throwaway spare; do
    (
        export GNUTLS_SO_PIN=$security_officer_pin GNUTLS_PIN=$pin
        p11tool --provider "$module" --initialize --label "$token" "pkcs11:model=SoftHSM%20v2;token=" &&
            p11tool --provider "$module" --initialize-pin "pkcs11:token=$token" &&
            p11tool --provider "$module" --login --write --label signing --id 01 \
                --load-privkey "$work/publisher-key.pem" "pkcs11:token=$token"
    ) </dev/null >"$work/token.log" 2>&1 || { cat "$work/token.log"; fail "the throwaway token $token could not be set up"; }
done
token_key="pkcs11:token=throwaway;object=signing;type=private"

# The timestamp authorities, under a certificate of their own; the HTTPS one shows a certificate
# no one trusts.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quillmap-launcher-web test timestamp authority" \
    -addext "extendedKeyUsage=critical,timeStamping" -keyout "$work/authority-key.pem" -out "$work/authority.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/tls-key.pem" -out "$work/tls.pem" 2>/dev/null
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
python3 "$here/timestamp_authority.py" "$work/authority.cnf" "$work/tls.pem" "$work/tls-key.pem" "$work/ports" &
authorities=$!
for _ in $(seq 100); do [[ -s $work/ports ]] && break; sleep 0.1; done
[[ -s $work/ports ]] || fail "the timestamp authorities did not start"
authority() { # KIND: its URL
    local scheme=http
    [[ $1 != tls ]] || scheme=https
    echo "$scheme://127.0.0.1:$(awk -v kind="$1" '$1 == kind { print $2 }' "$work/ports")"
}
url=$(authority timestamp)

"$wine" "$exe" 2>"$work/unsigned.err" >/dev/null </dev/null || fail "the unsigned exe failed"
[[ -s $work/unsigned.err ]] || fail "the unsigned exe wrote nothing on standard error"

# No secret, and no URL's password, in TEXT_FILE... .
no_secret_in() {
    local file secret
    for file in "$@"; do
        for secret in "${secrets[@]}" "$url_password"; do
            ! grep -qF -- "$secret" "$file" || fail "a secret shows in $file: $(cat "$file")"
        done
    done
}

check_signed() { # ROW SIGNED_EXE: verifies against the root alone, with its countersignature
    local row=$1 signed=$2 status=0
    osslsigncode verify -CAfile "$work/root.pem" -TSA-CAfile "$work/authority.pem" -in "$signed" \
        >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "$row: the signature does not verify against the root"; }
    grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" ||
        { cat "$work/verify.log"; fail "$row: no verified timestamp countersignature"; }
    (cd "$(dirname "$signed")" && sha256sum --check --strict SHA256SUMS >/dev/null) ||
        fail "$row: SHA256SUMS does not check out"
    [[ $(ls -A "$(dirname "$signed")") == "$(printf '%s\n' SHA256SUMS "$(basename "$signed")" | sort)" ]] ||
        fail "$row: more than the signed copy and SHA256SUMS in $(dirname "$signed"): $(ls -A "$(dirname "$signed")")"
    "$wine" "$signed" 2>"$work/signed.err" >"$work/signed.out" </dev/null || status=$?
    ((status == 0)) || fail "$row: the signed copy exited with $status"
    cmp -s "$work/unsigned.err" "$work/signed.err" || fail "$row: the signed copy wrote other bytes"
    [[ ! -s $work/signed.out ]] || fail "$row: the signed copy wrote to standard output"
}

# Nothing in FOLDER, or no FOLDER at all.
left_nothing() { # ROW FOLDER
    [[ ! -e $2 || -z $(ls -A "$2") ]] || fail "$1: left in $2: $(ls -A "$2")"
}

# The script alone signs into $work/ROW/, with the settings in its environment, after an earlier
# run's copy and sums were left there; what it says goes to $work/ROW.err, its status to $status.
sign_copy() { # ROW SETTING=VALUE...
    local row=$1
    shift
    mkdir -p "$work/$row"
    echo "an earlier copy" >"$work/$row/quillmap-launcher-web.exe"
    echo "earlier sums" >"$work/$row/SHA256SUMS"
    status=0
    (export "$@" && "$sign" "$exe" "$work/$row/quillmap-launcher-web.exe") 2>"$work/$row.err" </dev/null || status=$?
    no_secret_in "$work/$row.err"
}

signs() { # ROW EXPECTED_LINE SETTING=VALUE...: signs, saying EXPECTED_LINE (a pattern) or nothing
    local row=$1 expected=$2
    shift 2
    sign_copy "$row" "$@"
    ((status == 0)) || { cat "$work/$row.err"; fail "$row: signing failed"; }
    if [[ -z $expected ]]; then
        [[ ! -s $work/$row.err ]] || { cat "$work/$row.err"; fail "$row: signing said something"; }
    else
        (($(wc -l <"$work/$row.err") == 1)) && grep -qE -- "^sign: $expected" "$work/$row.err" ||
            { cat "$work/$row.err"; fail "$row: not the one line '$expected'"; }
    fi
    check_signed "$row" "$work/$row/quillmap-launcher-web.exe"
}

refuses() { # ROW CAUSE SETTING=VALUE...: fails in one `sign:` line matching CAUSE, leaving nothing
    local row=$1 cause=$2
    shift 2
    sign_copy "$row" "$@"
    ((status != 0)) || fail "$row: signing succeeded"
    (($(wc -l <"$work/$row.err") == 1)) && grep -qE -- "^sign: .*$cause" "$work/$row.err" ||
        { cat "$work/$row.err"; fail "$row: not one sign: line saying '$cause'"; }
    left_nothing "$row" "$work/$row"
}

pem=(LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/publisher-chain.pem")
pkcs12=(LAUNCHER_SIGNING_KEY="$work/publisher.p12" LAUNCHER_SIGNING_PASSWORD_FILE="$work/pkcs12-password")
token=(LAUNCHER_SIGNING_KEY="$token_key" LAUNCHER_SIGNING_PKCS11_MODULE="$module"
    LAUNCHER_SIGNING_CERTIFICATE="$work/publisher-chain.pem")
timestamp=(LAUNCHER_SIGNING_TIMESTAMP_URL="$url")
# Two seconds for each authority, so that one that never answers costs little.
short=(LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT=2)
touch "$work/empty-password"
touch "$work/a-file"
credentials_url="http://publisher:$url_password@127.0.0.1:${url##*:}"

# Each form of key; the PKCS#12 file's intermediate comes as an extra certificate, which the
# signature needs in order to verify against the root alone.
signs pem_key "" "${pem[@]}" "${timestamp[@]}"
signs pkcs12_file "" "${pkcs12[@]}" LAUNCHER_SIGNING_CERTIFICATE="$work/intermediate.pem" "${timestamp[@]}"
signs pkcs12_file_in_capitals "" LAUNCHER_SIGNING_KEY="$work/publisher-in-capitals.PFX" \
    LAUNCHER_SIGNING_PASSWORD_FILE="$work/pkcs12-password" LAUNCHER_SIGNING_CERTIFICATE="$work/intermediate.pem" \
    "${timestamp[@]}"
signs key_on_a_token "" "${token[@]}" LAUNCHER_SIGNING_PASSWORD="$pin" "${timestamp[@]}"
# The authorities in turn: the first refuses, the second never answers, the third countersigns.
signs third_authority "countersigned by $url, after .*: (connection refused|could not connect); .*: no answer within 2 s$" \
    "${pem[@]}" "${short[@]}" LAUNCHER_SIGNING_TIMESTAMP_URL="$(authority closed) $(authority silent) $url"
# A URL's credentials reach the authority, and no output.
signs credentials_in_the_url "" "${pem[@]}" LAUNCHER_SIGNING_TIMESTAMP_URL="$credentials_url"

# Each failure names its cause.
refuses no_authority_countersigns "no timestamp authority countersigned: http://127.0.0.1:[0-9]+: (connection refused|could not connect); http://127.0.0.1:[0-9]+: no answer within 2 s; https://127.0.0.1:[0-9]+: its TLS certificate is not trusted; http://127.0.0.1:[0-9]+: its reply is not a timestamp$" \
    "${pem[@]}" "${short[@]}" LAUNCHER_SIGNING_TIMESTAMP_URL="http://publisher:$url_password@127.0.0.1:$(authority closed | cut -d : -f 3) $(authority silent) $(authority tls) $(authority html)"
refuses expired_certificate "certificate '.*expired publisher' expired on" \
    LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/expired-chain.pem" "${timestamp[@]}"
refuses certificate_not_yet_valid "certificate '.*future publisher' is not valid until" \
    LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/not_yet_valid-chain.pem" "${timestamp[@]}"
refuses certificate_for_servers "certificate '.*server' is not for code signing \\(its extended key usage: TLS Web Server Authentication\\)" \
    LAUNCHER_SIGNING_KEY="$work/publisher-key.pem" LAUNCHER_SIGNING_CERTIFICATE="$work/server-chain.pem" "${timestamp[@]}"
refuses token_without_a_pin "no PIN was given.*LAUNCHER_SIGNING_PASSWORD_FILE.*LAUNCHER_SIGNING_PASSWORD" "${token[@]}"
refuses several_tokens_match "several tokens match the URI" "${token[@]}" LAUNCHER_SIGNING_PASSWORD="$pin" \
    LAUNCHER_SIGNING_KEY="pkcs11:object=signing;type=private"
refuses uri_the_token_library_refuses "does not accept the URI 'pkcs11:token=throwaway;object=%zz'" "${token[@]}" \
    LAUNCHER_SIGNING_PASSWORD="$pin" LAUNCHER_SIGNING_KEY="pkcs11:token=throwaway;object=%zz"
refuses pin_in_the_uri "holds the PIN \\(pin-value\\)" "${token[@]}" LAUNCHER_SIGNING_KEY="$token_key;pin-value=$pin"
refuses certificate_given_as_the_key "'$work/publisher.pem' \\(LAUNCHER_SIGNING_KEY\\) holds a certificate, not a key" \
    "${pem[@]}" LAUNCHER_SIGNING_KEY="$work/publisher.pem"
refuses folder_given_as_the_key "the key file '$work' \\(LAUNCHER_SIGNING_KEY\\) is a folder" "${pem[@]}" \
    LAUNCHER_SIGNING_KEY="$work"
refuses empty_password_file "the password file '$work/empty-password' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\) is empty" \
    "${pkcs12[@]}" LAUNCHER_SIGNING_PASSWORD_FILE="$work/empty-password"
refuses missing_password_file "cannot read the password file '$work/no-such-file' \\(LAUNCHER_SIGNING_PASSWORD_FILE\\)" \
    "${pkcs12[@]}" LAUNCHER_SIGNING_PASSWORD_FILE="$work/no-such-file"
status=0
(export "${pem[@]}" && "$sign" "$exe" "$work/a-file/signed/quillmap-launcher-web.exe") 2>"$work/folder.err" || status=$?
((status != 0)) && (($(wc -l <"$work/folder.err") == 1)) &&
    grep -q "^sign: cannot make the output folder '$work/a-file/signed': Not a directory$" "$work/folder.err" ||
    { cat "$work/folder.err"; fail "output folder that cannot be made: not one sign: line saying so"; }

# Without an authority a copy is still signed, and one line says what that costs.
sign_copy untimed "${pem[@]}"
((status == 0)) && (($(wc -l <"$work/untimed.err") == 1)) && grep -q 'will not outlive the certificate' "$work/untimed.err" ||
    { cat "$work/untimed.err"; fail "signing without an authority did not say, in one line, what that costs"; }
osslsigncode verify -CAfile "$work/root.pem" -in "$work/untimed/quillmap-launcher-web.exe" >/dev/null 2>&1 ||
    fail "without an authority, the copy's signature does not verify"

# Two runs at once into one folder, with an authority that answers late so that they overlap:
# each signs whole, or one refuses in a line; the folder ends with one whole copy and its sums.
mkdir "$work/together"
runs=()
for run in 1 2; do
    (export "${pem[@]}" LAUNCHER_SIGNING_TIMESTAMP_URL="$(authority slow)" &&
        "$sign" "$exe" "$work/together/quillmap-launcher-web.exe") 2>"$work/together-$run.err" </dev/null &
    runs+=($!)
done
for run in 1 2; do
    status=0
    wait "${runs[run - 1]}" || status=$?
    { ((status == 0)) && [[ ! -s $work/together-$run.err ]]; } ||
        { ((status != 0)) && (($(wc -l <"$work/together-$run.err") == 1)) && grep -q '^sign: ' "$work/together-$run.err"; } ||
        { cat "$work/together-"*.err; fail "two runs at once: one failed without saying why in one line"; }
done
check_signed two_runs_at_once "$work/together/quillmap-launcher-web.exe"

# Through the build's own target, configured with no signing setting at all; the settings come later.
build=$work/build
configure_in() { # FOLDER CMAKE_ARGUMENT...: a Windows build of the sources there, without its tests;
    # what CMake said goes to $work/configure.log
    local folder=$1
    shift
    cmake -S "$source_dir" -B "$folder" -G Ninja --toolchain "$source_dir/cmake/x86_64-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF --log-level=ERROR "$@" >"$work/configure.log" 2>&1
}
configure() { # CMAKE_ARGUMENT...: the build in $build
    configure_in "$build" "$@" || { cat "$work/configure.log"; fail "configuring a build to sign from failed"; }
}
build_sign() { # LOG SETTING=VALUE...: builds the sign target with the settings exported; its status in $status
    local log=$1
    shift
    status=0
    (export "$@" && cmake --build "$build" --target sign) >"$work/$log" 2>&1 </dev/null || status=$?
    no_secret_in "$work/$log"
}
signed=$build/signed/quillmap-launcher-web.exe

configure
build_sign exported-after-configure.log "${token[@]}" LAUNCHER_SIGNING_PASSWORD="$pin" "${timestamp[@]}"
((status == 0)) || { cat "$work/exported-after-configure.log"; fail "settings exported after configuring: the sign target failed"; }
check_signed settings_exported_after_configure "$signed"

wrong_pin=$(openssl rand -hex 8)
secrets+=("$wrong_pin")
build_sign wrong-pin.log "${token[@]}" LAUNCHER_SIGNING_PASSWORD="$wrong_pin" "${timestamp[@]}"
((status != 0)) || fail "wrong PIN: the sign target succeeded"
(($(grep -c '^sign: ' "$work/wrong-pin.log") == 1)) && grep -q '^sign: .*refused the PIN' "$work/wrong-pin.log" ||
    { cat "$work/wrong-pin.log"; fail "wrong PIN: not one line saying the token refused the PIN"; }
left_nothing wrong_pin "$build/signed"

# Configuring copies nothing from the environment into the cache.
(export "${pem[@]}" && configure)
! grep -q '^LAUNCHER_SIGNING_[A-Z_]*:[A-Z]*=.' "$build/CMakeCache.txt" ||
    fail "configuring copied exported settings into the cache: $(grep '^LAUNCHER_SIGNING_' "$build/CMakeCache.txt")"

# Settings given to CMake, a URI with its semicolons among them, reach the step whole; the
# timestamp authority given there alone is used. A cached password file holding a wrong PIN gives
# way to a PIN exported as the step runs, and a key exported then to the cached one.
printf '%s\n' "$wrong_pin" >"$work/wrong-pin"
configure -DLAUNCHER_SIGNING_KEY="$token_key" -DLAUNCHER_SIGNING_PKCS11_MODULE="$module" \
    -DLAUNCHER_SIGNING_CERTIFICATE="$work/publisher-chain.pem" -DLAUNCHER_SIGNING_PASSWORD_FILE="$work/wrong-pin" \
    -DLAUNCHER_SIGNING_TIMESTAMP_URL="$url"
build_sign cached-settings.log LAUNCHER_SIGNING_PASSWORD="$pin"
((status == 0)) || { cat "$work/cached-settings.log"; fail "settings given to CMake, a PIN exported: the sign target failed"; }
check_signed settings_given_to_cmake "$signed"
build_sign key-exported.log "${pem[@]}"
((status == 0)) || { cat "$work/key-exported.log"; fail "a key exported over a cached one: the sign target failed"; }
check_signed key_exported_over_the_cached_one "$signed"

# Interrupted while an authority keeps it waiting, by each signal a build meets when stopped (sent
# to its process group, as Ctrl-C and CI cancellations do): nothing is left in the output folder,
# not even the copy an earlier run made, and nothing of the step's own anywhere in the build.
for signal in INT TERM HUP; do
    countersignings=$(grep -c '^add ' "$work/command-lines" || true)
    (export "${pem[@]}" LAUNCHER_SIGNING_TIMESTAMP_URL="$(authority silent)" &&
        exec setsid cmake --build "$build" --target sign) >"$work/interrupted.log" 2>&1 </dev/null &
    interrupted=$!
    for _ in $(seq 300); do
        (($(grep -c '^add ' "$work/command-lines" || true) > countersignings)) && break
        sleep 0.1
    done
    # Until every process of the build has ended, the signing step's among them. (The shell's word
    # on the job it killed is not the test's.)
    {
        kill "-$signal" -- "-$interrupted"
        for _ in $(seq 300); do
            kill -0 -- "-$interrupted" 2>/dev/null || break
            sleep 0.1
        done
        ! kill -0 -- "-$interrupted" 2>/dev/null || fail "SIG$signal: the build went on"
        wait "$interrupted" || true
    } 2>/dev/null
    left_nothing "SIG$signal" "$build/signed"
    [[ -z $(find "$build" -name '.signing.*') ]] || fail "SIG$signal: left $(find "$build" -name '.signing.*')"
    no_secret_in "$work/interrupted.log"
    build_sign after-interruption.log "${pem[@]}" "${timestamp[@]}"
    ((status == 0)) || { cat "$work/after-interruption.log"; fail "SIG$signal: the next run failed"; }
done

# A password handed to CMake itself, or written into a timestamp URL given to it, is refused, and
# not kept in the cache it would have gone to. The value is a throwaway that opens nothing, since it
# does go on cmake's command line.
given_to_cmake=$(openssl rand -hex 8)
for setting in LAUNCHER_SIGNING_PASSWORD="$given_to_cmake" \
    LAUNCHER_SIGNING_TIMESTAMP_URL="http://publisher:$given_to_cmake@127.0.0.1:${url##*:}"; do
    cached=$work/given-to-cmake-${setting%%=*}
    if configure_in "$cached" "-D$setting"; then
        fail "configuring with ${setting%%=*} given to CMake succeeded"
    fi
    ! grep -qF -- "$given_to_cmake" "$work/configure.log" || fail "${setting%%=*} given to CMake: it was shown"
    ! grep -rqF -- "$given_to_cmake" "$cached" || fail "${setting%%=*} given to CMake: it was kept in $cached"
done

# No secret on any of osslsigncode's command lines or in its environment, or left in the build. (A
# URL's password does go on its command line, with the URL: osslsigncode takes it nowhere else.)
for secret in "${secrets[@]}"; do
    ! grep -qF -- "$secret" "$work/command-lines" || fail "a secret was on osslsigncode's command line"
done
no_secret_in "$work/environments"
for secret in "${secrets[@]}" "$url_password"; do
    ! grep -rqF -- "$secret" "$build" || fail "a secret was left in the build folder: $(grep -rlF -- "$secret" "$build")"
done

echo "ok: signed with each form of key, countersigned by the first authority that answers; each failure" \
    "named in one line, leaving nothing; interrupted and concurrent runs leave no part; no secret shown or kept"
