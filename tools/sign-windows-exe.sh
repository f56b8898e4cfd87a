#!/usr/bin/env bash
# Signs a copy of the Windows exe with the publisher's Authenticode key, using osslsigncode (found
# on PATH), and writes SHA256SUMS beside the signed copy for those who download it. With a
# timestamp authority's URL, the signature is countersigned by that RFC 3161 authority, so that it
# stays trusted after the certificate expires.
#
# Each setting is read from the environment as this runs; one that is not there, or is empty, falls
# back to the NAME=VALUE given on the command line (the build's cached settings):
#   LAUNCHER_SIGNING_KEY            the key, in one of three forms:
#                                   - a PEM key file;
#                                   - a PKCS#12 file (.p12, .pfx), which holds the certificate too;
#                                   - a PKCS#11 URI (pkcs11:token=...;object=...) naming a key on a
#                                     token or HSM, which signs there: the key never leaves it
#   LAUNCHER_SIGNING_CERTIFICATE    the key's certificate or chain (PEM); optional with a PKCS#12
#                                   file, where it adds certificates to the signature (intermediates)
#   LAUNCHER_SIGNING_PKCS11_MODULE  the token's PKCS#11 module, for a PKCS#11 URI
#   LAUNCHER_SIGNING_PASSWORD_FILE  a file holding the key's password or the token's PIN
#   LAUNCHER_SIGNING_PASSWORD       the same, from the environment only: never a fallback
#   LAUNCHER_SIGNING_TIMESTAMP_URL  an RFC 3161 timestamp authority
# The password reaches osslsigncode on its standard input, never on any command line, and nothing
# here writes it anywhere. A failure says in one line what failed, and leaves neither a signed copy
# nor SHA256SUMS behind, so that an earlier run's are never taken for this one's.
# Usage: tools/sign-windows-exe.sh EXE SIGNED_EXE [LAUNCHER_SIGNING_NAME=FALLBACK ...]
set -euo pipefail
fail() { echo "sign: $*" >&2; exit 1; }
require_readable() { # PATH WHAT SETTING
    [[ -r $1 ]] || fail "cannot read the $2 '$1' ($3)"
}
(($# >= 2)) || fail "usage: $0 EXE SIGNED_EXE [LAUNCHER_SIGNING_NAME=FALLBACK ...]"
exe=$1 signed=$2
shift 2
# An earlier run's copy and sums go first, so that no failure below can leave them looking fresh.
folder=$(dirname "$signed")
sums=$folder/SHA256SUMS
mkdir -p "$folder"
rm -f "$signed" "$sums"
trap 'status=$?; ((status == 0)) || rm -f "$signed" "$sums"' EXIT
for fallback in "$@"; do
    name=${fallback%%=*}
    case $name in
    LAUNCHER_SIGNING_KEY | LAUNCHER_SIGNING_CERTIFICATE | LAUNCHER_SIGNING_PKCS11_MODULE | \
        LAUNCHER_SIGNING_PASSWORD_FILE | LAUNCHER_SIGNING_TIMESTAMP_URL) ;;
    *) fail "'$name' cannot be given on the command line" ;; # its value is never echoed
    esac
    [[ -n ${!name:-} ]] || printf -v "$name" '%s' "${fallback#*=}"
done
key=${LAUNCHER_SIGNING_KEY:-} certificate=${LAUNCHER_SIGNING_CERTIFICATE:-}
module=${LAUNCHER_SIGNING_PKCS11_MODULE:-} password_file=${LAUNCHER_SIGNING_PASSWORD_FILE:-}
timestamp_url=${LAUNCHER_SIGNING_TIMESTAMP_URL:-}
# Kept in this shell alone: no program it starts inherits it.
password=${LAUNCHER_SIGNING_PASSWORD:-}
unset LAUNCHER_SIGNING_PASSWORD

[[ -n $key ]] || fail "no key: set LAUNCHER_SIGNING_KEY to a PEM key file, a PKCS#12 file or a PKCS#11 URI"
[[ -z $password || -z $password_file ]] ||
    fail "both LAUNCHER_SIGNING_PASSWORD and LAUNCHER_SIGNING_PASSWORD_FILE are set: give the password one way"
[[ -z $password_file ]] || require_readable "$password_file" "password file" LAUNCHER_SIGNING_PASSWORD_FILE
shopt -s nocasematch
case $key in
pkcs11:*)
    # libp11 would take a PIN written into the URI, which then shows on osslsigncode's command line.
    [[ $key != *pin-value=* ]] ||
        fail "the PKCS#11 URI holds the PIN (pin-value): give it in LAUNCHER_SIGNING_PASSWORD or LAUNCHER_SIGNING_PASSWORD_FILE"
    [[ -n $module ]] || fail "a PKCS#11 key needs its token's module in LAUNCHER_SIGNING_PKCS11_MODULE"
    require_readable "$module" "PKCS#11 module" LAUNCHER_SIGNING_PKCS11_MODULE
    require_readable "$certificate" certificate LAUNCHER_SIGNING_CERTIFICATE
    form="the key on the token" key_options=(-pkcs11module "$module" -certs "$certificate" -key "$key")
    ;;
*.p12 | *.pfx)
    require_readable "$key" "PKCS#12 file" LAUNCHER_SIGNING_KEY
    form="the PKCS#12 file" key_options=(-pkcs12 "$key")
    if [[ -n $certificate ]]; then
        require_readable "$certificate" certificate LAUNCHER_SIGNING_CERTIFICATE
        key_options+=(-ac "$certificate")
    fi
    ;;
*)
    [[ -r $certificate && -r $key ]] || fail "cannot read the certificate '$certificate' or key '$key'"
    form="the PEM key" key_options=(-certs "$certificate" -key "$key")
    ;;
esac
shopt -u nocasematch

timestamp=()
[[ -z $timestamp_url ]] || timestamp=(-ts "$timestamp_url")

# osslsigncode reads the password from standard input, with its trailing line break dropped;
# printf is the shell's own, so the password is on no command line on its way there. It is named
# /dev/stdin rather than "-", which osslsigncode reads as standard input only from release 2.9 on.
osslsigncode_with_password() {
    if [[ -n $password_file ]]; then
        osslsigncode "$@" -readpass /dev/stdin <"$password_file"
    elif [[ -n $password ]]; then
        printf '%s' "$password" | osslsigncode "$@" -readpass /dev/stdin
    else
        osslsigncode "$@" </dev/null
    fi
}

# What failed, in one line, from osslsigncode's messages (which never hold the password). Releases
# before 2.9 print them on standard output, among lines that say nothing of the failure.
what_failed() { # MESSAGES
    case $1 in
    *"PIN incorrect"* | *PIN_INCORRECT*) echo "the token refused the PIN" ;;
    *"PIN locked"* | *PIN_LOCKED*) echo "the token's PIN is locked" ;;
    *"mac verify failure"* | *"PKCS#12 file"*"Wrong password"*) echo "the PKCS#12 file's password is wrong" ;;
    *"Wrong password"*) echo "the key's password is wrong" ;;
    *"key values mismatch"*) echo "the key does not match the certificate" ;;
    *"Unable to load"*"module"*) echo "the PKCS#11 module could not be loaded" ;;
    *"private key was not found"*) echo "the token has no such key" ;;
    *"timestamping failed"*) echo "the timestamp authority at $timestamp_url did not countersign" ;;
    *) grep -m 1 -v -x -e '' -e 'Engine ".*" set\.' -e Failed -e Succeeded <<<"$1" || echo "osslsigncode failed" ;;
    esac
}

if ! messages=$(osslsigncode_with_password sign "${key_options[@]}" -h sha256 -n quillmap-launcher-web \
    "${timestamp[@]}" -in "$exe" -out "$signed" 2>&1); then
    fail "cannot sign with $form: $(what_failed "$messages")"
fi
(cd "$folder" && sha256sum -- "$(basename "$signed")" >SHA256SUMS)
[[ -n $timestamp_url ]] ||
    echo "sign: no timestamp authority (LAUNCHER_SIGNING_TIMESTAMP_URL): the signature will not outlive the certificate" >&2
