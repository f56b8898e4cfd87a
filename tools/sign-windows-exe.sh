#!/usr/bin/env bash
# Signs a copy of the Windows exe with the publisher's Authenticode key, using osslsigncode (found
# on PATH, release 2.5 or later), has an RFC 3161 timestamp authority countersign it so that it
# outlives the certificate, and writes SHA256SUMS beside the signed copy for those who download it.
#
# Each setting is read as this runs: from the environment where it is set and not empty, or else
# from the build's CMake cache, CACHE_FILE, which holds what was given to CMake with -D:
#   LAUNCHER_SIGNING_KEY            the key, in one of three forms:
#                                   - a PEM key file;
#                                   - a PKCS#12 file (.p12, .pfx), which holds the certificate too;
#                                   - a PKCS#11 URI (pkcs11:token=...;object=...) naming a key on a
#                                     token or HSM, which signs there: the key never leaves it
#   LAUNCHER_SIGNING_CERTIFICATE    the key's certificate or chain (PEM); optional with a PKCS#12
#                                   file, where it adds certificates to the signature (intermediates)
#   LAUNCHER_SIGNING_PKCS11_MODULE  the token's PKCS#11 module, for a PKCS#11 URI
#   LAUNCHER_SIGNING_PASSWORD_FILE  a file holding the key's password or the token's PIN
#   LAUNCHER_SIGNING_PASSWORD       the same, from the environment only, never the cache; either of
#                                   the two in the environment replaces a cached password file
#   LAUNCHER_SIGNING_TIMESTAMP_URL  timestamp authorities, separated by spaces, tried in order until
#                                   one countersigns
#   LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT  seconds each authority is given, 60 unless set
# The password reaches osslsigncode on its standard input, never on a command line or in any
# program's environment, and nothing here writes it anywhere. Without a password or PIN, and with a
# terminal on standard input, the key or token may ask for it there; without a terminal nothing
# waits on a prompt.
#
# Whole or nothing: the copy is signed, checked and countersigned in a folder of this run's own
# inside the output folder, and moves into place with SHA256SUMS only once all has passed. A
# failure, or SIGINT, SIGTERM or SIGHUP, leaves neither, nor the earlier run's, and nothing of its
# own; a failure says in one line what failed. Runs into the same folder take turns.
# Usage: tools/sign-windows-exe.sh EXE SIGNED_EXE [CACHE_FILE]
set -euo pipefail

# The settings leave the environment before any program starts, so that none inherits them: the
# password above all, and a timestamp URL's credentials.
password=${LAUNCHER_SIGNING_PASSWORD-}
declare -A exported=()
for setting_name in "${!LAUNCHER_SIGNING_@}"; do
    [[ $setting_name == LAUNCHER_SIGNING_PASSWORD ]] || exported[$setting_name]=${!setting_name}
done
unset "${!LAUNCHER_SIGNING_@}"

signing_limit=300             # seconds for signing without a person to type: a token's PIN pad waits on a press
lock_limit=600                # seconds to wait for another run into the same folder to end
default_timestamp_limit=60    # seconds for each timestamp authority, unless set

running= work= holding_lock= finished=
# On any exit: the child being waited for is stopped and waited for, so that it writes nothing
# after this; this run's folder goes; and unless the run finished, so do the signed copy and
# SHA256SUMS, provided this run took the output folder's lock (they are another run's otherwise).
clean_up() {
    local status=$?
    trap '' INT TERM HUP
    if [[ -n $running ]]; then
        kill -TERM "$running" 2>/dev/null || true
        wait "$running" 2>/dev/null || true
    fi
    [[ -z $work ]] || rm -rf -- "$work"
    [[ -z $holding_lock || -n $finished ]] || rm -f -- "$signed" "$sums"
    exit "$status"
}
trap clean_up EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# TEXT without the user names and passwords of the URLs in it.
without_credentials() {
    local text=$1
    while [[ $text =~ ^(.*://)[^/@[:space:]]+@(.*)$ ]]; do text=${BASH_REMATCH[1]}${BASH_REMATCH[2]}; done
    printf '%s' "$text"
}
say() { echo "sign: $(without_credentials "$*")" >&2; }
fail() {
    say "$@"
    exit 1
}

# Whether a command run by timeout was stopped by it, with TERM or, past the grace, KILL.
timed_out() { # STATUS
    (($1 == 124 || $1 == 137))
}

# Runs a command in the background and waits for it, so that a signal reaches the exit trap at once
# rather than when the command ends; standard input is passed on as it is.
run_waited() {
    "$@" <&0 &
    running=$!
    local status=0
    wait "$running" || status=$?
    running=
    return "$status"
}

# A file a setting names: it must be named, there, readable, and not a folder.
require_file() { # PATH WHAT SETTING
    [[ -n $1 ]] || fail "no $2: set $3"
    [[ ! -d $1 ]] || fail "the $2 '$1' ($3) is a folder"
    [[ -r $1 ]] || fail "cannot read the $2 '$1' ($3)"
}

(($# == 2 || $# == 3)) || fail "usage: $0 EXE SIGNED_EXE [CACHE_FILE]"
exe=$1 signed=$2 cache=${3-}

# The output folder, held by this run alone until it ends. Whatever an earlier run left goes first,
# so that no failure below can leave it looking fresh.
folder=$(dirname -- "$signed")
name=$(basename -- "$signed")
sums=$folder/SHA256SUMS
error=$(mkdir -p -- "$folder" 2>&1) || fail "cannot make the output folder '$folder': ${error##*: }"
{ exec {lock_fd}<"$folder"; } 2>/dev/null || fail "cannot open the output folder '$folder'"
run_waited flock -w "$lock_limit" "$lock_fd" ||
    fail "another signing into '$folder' has gone on for $((lock_limit / 60)) minutes; try again once it ends"
holding_lock=1
rm -rf -- "$signed" "$sums" "$folder"/.signing.*
work=$(mktemp -d -- "$folder/.signing.XXXXXX")

settings=(LAUNCHER_SIGNING_KEY LAUNCHER_SIGNING_CERTIFICATE LAUNCHER_SIGNING_PKCS11_MODULE
    LAUNCHER_SIGNING_PASSWORD_FILE LAUNCHER_SIGNING_TIMESTAMP_URL LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT)
declare -A cached=()
if [[ -n $cache ]]; then
    [[ -f $cache && -r $cache ]] || fail "cannot read the build's CMake cache '$cache'"
    # NAME:TYPE=VALUE, the value as it was given, to the end of the line.
    while IFS= read -r line; do
        setting_name=${line%%:*}
        if [[ " ${settings[*]} " == *" $setting_name "* && $line == "$setting_name:"*=* ]]; then
            cached[$setting_name]=${line#*=}
        fi
    done <"$cache"
fi
setting() { # NAME
    if [[ -n ${exported[$1]-} ]]; then printf '%s' "${exported[$1]}"; else printf '%s' "${cached[$1]-}"; fi
}
key=$(setting LAUNCHER_SIGNING_KEY)
certificate=$(setting LAUNCHER_SIGNING_CERTIFICATE)
module=$(setting LAUNCHER_SIGNING_PKCS11_MODULE)
timestamp_urls=$(setting LAUNCHER_SIGNING_TIMESTAMP_URL)
timestamp_limit=$(setting LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT)
timestamp_limit=${timestamp_limit:-$default_timestamp_limit}
# The password comes as a pair: either setting in the environment replaces a cached file.
if [[ -n $password || -n ${exported[LAUNCHER_SIGNING_PASSWORD_FILE]-} ]]; then
    password_file=${exported[LAUNCHER_SIGNING_PASSWORD_FILE]-}
else
    password_file=${cached[LAUNCHER_SIGNING_PASSWORD_FILE]-}
fi

[[ -n $key ]] || fail "no key: set LAUNCHER_SIGNING_KEY to a PEM key file, a PKCS#12 file or a PKCS#11 URI"
[[ $timestamp_limit =~ ^[1-9][0-9]*$ ]] ||
    fail "LAUNCHER_SIGNING_TIMESTAMP_TIMEOUT is '$timestamp_limit': give a whole number of seconds"
[[ -z $password || -z $password_file ]] ||
    fail "both LAUNCHER_SIGNING_PASSWORD and LAUNCHER_SIGNING_PASSWORD_FILE are set: give the password one way"
if [[ -n $password_file ]]; then
    require_file "$password_file" "password file" LAUNCHER_SIGNING_PASSWORD_FILE
    { exec {password_fd}<"$password_file"; } 2>/dev/null ||
        fail "cannot read the password file '$password_file' (LAUNCHER_SIGNING_PASSWORD_FILE)"
    # All of it, as osslsigncode would read the file: it drops the trailing line breaks itself.
    IFS= read -r -d '' -u "$password_fd" password 2>/dev/null || true
    exec {password_fd}<&-
    [[ -n ${password//[$'\r\n']/} ]] ||
        fail "the password file '$password_file' (LAUNCHER_SIGNING_PASSWORD_FILE) is empty"
fi
how_to_give_password="set LAUNCHER_SIGNING_PASSWORD_FILE to a file that holds it, or LAUNCHER_SIGNING_PASSWORD"

shopt -s nocasematch
case $key in
pkcs11:*)
    # libp11 would take a PIN written into the URI, which then shows on osslsigncode's command line.
    [[ $key != *pin-value=* ]] ||
        fail "the PKCS#11 URI holds the PIN (pin-value): give it in LAUNCHER_SIGNING_PASSWORD or LAUNCHER_SIGNING_PASSWORD_FILE"
    require_file "$module" "PKCS#11 module" LAUNCHER_SIGNING_PKCS11_MODULE
    require_file "$certificate" certificate LAUNCHER_SIGNING_CERTIFICATE
    form_name="the key on the token"
    key_options=(-pkcs11module "$module" -certs "$certificate" -key "$key")
    ;;
*.p12 | *.pfx)
    require_file "$key" "PKCS#12 file" LAUNCHER_SIGNING_KEY
    form_name="the PKCS#12 file" key_options=(-pkcs12 "$key")
    if [[ -n $certificate ]]; then
        require_file "$certificate" certificate LAUNCHER_SIGNING_CERTIFICATE
        key_options+=(-ac "$certificate")
    fi
    ;;
*)
    require_file "$key" "key file" LAUNCHER_SIGNING_KEY
    require_file "$certificate" certificate LAUNCHER_SIGNING_CERTIFICATE
    form_name="the PEM key" key_options=(-certs "$certificate" -key "$key")
    ;;
esac
shopt -u nocasematch

# The first of osslsigncode's messages that says anything, when nothing below knows them.
first_message() {
    grep -m 1 -v -x -e '' -e 'Engine ".*" set\.' -e Failed -e Succeeded -e 'PE checksum.*' -e 'Connecting to .*' \
        "$work/messages" || echo "osslsigncode failed"
}

# What a PEM key file that did not load holds, since osslsigncode asks "Wrong password?" of all.
why_the_key_did_not_load() {
    if grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key"; then
        if ! grep -q -e '-----BEGIN ENCRYPTED PRIVATE KEY-----' -e '^Proc-Type: 4,ENCRYPTED' "$key"; then
            echo "the key in '$key' (LAUNCHER_SIGNING_KEY) cannot be read"
        elif [[ -z $password ]]; then
            echo "the key is encrypted and no password was given: $how_to_give_password"
        else
            echo "the key's password is wrong"
        fi
    elif grep -q -- '-----BEGIN CERTIFICATE-----' "$key"; then
        echo "'$key' (LAUNCHER_SIGNING_KEY) holds a certificate, not a key"
    elif [[ -z $password ]]; then
        echo "'$key' (LAUNCHER_SIGNING_KEY) holds no key, or one encrypted with a password that was not given"
    else
        echo "'$key' (LAUNCHER_SIGNING_KEY) holds no key, or its password is wrong"
    fi
}

why_signing_failed() { # STATUS
    local messages
    messages=$(<"$work/messages")
    if timed_out "$1"; then
        echo "no signature within $((signing_limit / 60)) minutes"
        return
    fi
    case $messages in
    *"No PIN code was entered"* | *"UI_process failed"*)
        if [[ -t 0 ]]; then
            echo "no PIN was entered"
        else
            echo "no PIN was given, and without a terminal nothing can ask for one: $how_to_give_password"
        fi
        ;;
    *"Multiple matching slots"*) echo "several tokens match the URI: name one in it (token=, serial=)" ;;
    *"not a valid PKCS#11 URI"*) echo "the token's library does not accept the URI '$key'" ;;
    *"PIN incorrect"* | *PIN_INCORRECT*) echo "the token refused the PIN" ;;
    *"PIN locked"* | *PIN_LOCKED*) echo "the token's PIN is locked" ;;
    *"Unable to load"*"module"*) echo "the PKCS#11 module could not be loaded" ;;
    *"private key was not found"*) echo "the token has no such key" ;;
    *"mac verify failure"* | *"PKCS#12 file"*"Wrong password"* | *"Failed to parse PKCS#12"*)
        if [[ -z $password ]]; then
            echo "the PKCS#12 file needs its password: $how_to_give_password"
        else
            echo "the PKCS#12 file's password is wrong"
        fi
        ;;
    *"Failed to decode private key file"*) why_the_key_did_not_load ;;
    *"key values mismatch"*) echo "the key does not match the certificate" ;;
    *) first_message ;;
    esac
}

# 1. Sign, with the password on osslsigncode's standard input when there is one. With none, a person
# at a terminal may be asked for it; otherwise osslsigncode runs in a session of its own, with no
# terminal for the key or token to ask at, and so fails at once instead of waiting.
sign=(osslsigncode sign "${key_options[@]}" -h sha256 -n quillmap-launcher-web -in "$exe" -out "$work/signed.exe")
bounded_without_terminal() { # SECONDS: the command prefix that bounds a command and detaches it
    without_terminal=(timeout -k 5 "$1" setsid -w)
}
bounded_without_terminal "$signing_limit"
status=0
if [[ -n $password ]]; then
    run_waited "${without_terminal[@]}" "${sign[@]}" -readpass /dev/stdin < <(printf '%s' "$password") \
        >"$work/messages" 2>&1 || status=$?
elif [[ -t 0 ]]; then
    run_waited "${sign[@]}" >"$work/messages" 2>&1 || status=$?
else
    run_waited "${without_terminal[@]}" "${sign[@]}" </dev/null >"$work/messages" 2>&1 || status=$?
fi
((status == 0)) || fail "cannot sign with $form_name: $(why_signing_failed "$status")"

# 2. The certificate that signed, as the signed copy holds it: Windows refuses a signature whose
# certificate was not valid when it was made, or is not for code signing. (Its chain up to a root
# Windows trusts cannot be checked here: those roots are Windows' own.)
osslsigncode extract-signature -pem -in "$work/signed.exe" -out "$work/signature.pem" >"$work/messages" 2>&1 ||
    fail "cannot read the signature back from the signed copy: $(first_message)"
openssl pkcs7 -in "$work/signature.pem" -print >"$work/signature.txt"
openssl pkcs7 -in "$work/signature.pem" -print_certs >"$work/certificates.pem"
# The signer is named by its issuer and serial number; the certificates are listed in the same
# words, in the same order as -print_certs gives them.
signer=$(awk '
    /^ *cert_info:/ { certificate++ }
    /^ *serialNumber:/ { serial[certificate] = $2 }
    /^ *issuer: / && !signer_info && !(certificate in issuer) { sub(/^ *issuer: /, ""); issuer[certificate] = $0 }
    /^ *signer_info:/ { signer_info = 1 }
    signer_info && /^ *issuer: / && signer_issuer == "" { sub(/^ *issuer: /, ""); signer_issuer = $0 }
    signer_info && /^ *serial:/ && signer_serial == "" { signer_serial = $2 }
    END { for (c = 1; c <= certificate; c++) if (serial[c] == signer_serial && issuer[c] == signer_issuer) { print c; exit } }
    ' "$work/signature.txt")
[[ -n $signer ]] || fail "the signature holds no certificate for its signer"
awk -v wanted="$signer" '/-----BEGIN CERTIFICATE-----/ { count++ } count == wanted { print } /-----END CERTIFICATE-----/ && count == wanted { exit }' \
    "$work/certificates.pem" >"$work/signer.pem"
subject=$(openssl x509 -in "$work/signer.pem" -noout -subject -nameopt oneline)
subject=${subject#subject=}
not_before=$(openssl x509 -in "$work/signer.pem" -noout -startdate)
not_before=${not_before#notBefore=}
not_after=$(openssl x509 -in "$work/signer.pem" -noout -enddate)
not_after=${not_after#notAfter=}
now=$(date +%s)
(($(date -d "$not_before" +%s) <= now)) ||
    fail "the signing certificate '$subject' is not valid until $not_before, and Windows refuses a signature made before then"
(($(date -d "$not_after" +%s) > now)) ||
    fail "the signing certificate '$subject' expired on $not_after, and Windows refuses a signature made after that"
usage=$(openssl x509 -in "$work/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null | sed 1d | sed 's/^ *//')
[[ -z $usage || $usage == *"Code Signing"* ]] ||
    fail "the signing certificate '$subject' is not for code signing (its extended key usage: $usage), and Windows refuses its signature"

# 3. The countersignature: the authorities in turn, each for a bounded time, until one gives it.
why_timestamping_failed() { # STATUS
    local messages code
    messages=$(<"$work/messages")
    if timed_out "$1"; then
        echo "no answer within $timestamp_limit s"
        return
    fi
    case $messages in
    *"Connection refused"*) echo "connection refused" ;;
    *"Couldn't connect to server"*) echo "could not connect" ;;
    *"Name or service not known"* | *"Couldn't resolve host"*) echo "its host name is unknown" ;;
    *"certificate verify failed"* | *"SSL peer certificate"* | *"SSL certificate problem"*)
        echo "its TLS certificate is not trusted" ;;
    *"code="[0-9]* | *"HTTP status "[0-9]*)
        code=$(grep -o -m 1 -E '(code=|HTTP status )[0-9]+' <<<"$messages" | grep -o -E '[0-9]+$')
        if [[ $code == 200 ]]; then echo "its reply is not a timestamp"; else echo "HTTP status $code, not a timestamp"; fi
        ;;
    *"unexpected content type"* | *"Failed to convert timestamp reply"*) echo "its reply is not a timestamp" ;;
    *) first_message ;;
    esac
}
# osslsigncode checks an HTTPS authority's certificate against the system's CAs on its own up to
# release 2.5 (through curl); from 2.6 on only when it is given them.
https_authorities=()
system_certificates=$(openssl version -d | cut -d '"' -f 2)/cert.pem
countersigning_help=$(osslsigncode add --help 2>&1 || true)
if [[ -r $system_certificates && $countersigning_help == *-HTTPS-CAfile* ]]; then
    https_authorities=(-HTTPS-CAfile "$system_certificates")
fi
set -f
authorities=($timestamp_urls)
set +f
final=$work/signed.exe failures=()
bounded_without_terminal "$timestamp_limit"
for index in "${!authorities[@]}"; do
    url=${authorities[index]}
    status=0
    run_waited "${without_terminal[@]}" osslsigncode add -ts "$url" \
        "${https_authorities[@]}" -h sha256 -in "$work/signed.exe" -out "$work/stamped-$index.exe" </dev/null \
        >"$work/messages" 2>&1 || status=$?
    if ((status == 0)); then
        final=$work/stamped-$index.exe
        break
    fi
    failures+=("$url: $(why_timestamping_failed "$status")")
done
failure_list=$(printf '; %s' "${failures[@]}")
failure_list=${failure_list#; }
if ((${#authorities[@]} > 0)) && [[ $final == "$work/signed.exe" ]]; then
    fail "no timestamp authority countersigned: $failure_list"
fi

# 4. Into place, the copy first and then the sums that vouch for it.
mv -- "$final" "$work/$name"
(cd "$work" && sha256sum -- "$name" >SHA256SUMS)
mv -f -- "$work/$name" "$signed"
mv -f -- "$work/SHA256SUMS" "$sums"
finished=1

if ((${#authorities[@]} == 0)); then
    say "no timestamp authority (LAUNCHER_SIGNING_TIMESTAMP_URL): the signature will not outlive the certificate"
elif ((${#failures[@]} > 0)); then
    say "countersigned by ${authorities[${#failures[@]}]}, after $failure_list"
fi
