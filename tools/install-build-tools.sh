#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks for one of the set-up commands:
#   run      building the linux preset and running the program (make run)
#   windows  building the shipped Windows exe (make windows)
#   sign     that, and signing it (make sign)
#   test     every preset and every test (make test)
# As root it installs them; otherwise it names the missing packages and fails. When nothing is
# missing it says nothing.
# Usage: tools/install-build-tools.sh run|windows|sign|test
# Exit status: 0 when nothing is missing any more; 1 when packages are missing or their install
# failed; 2 for a wrong command line.
set -euo pipefail

# The linux preset configures its tests too: GoogleTest and strace.
linux_build=(cmake ninja-build g++ libgtest-dev strace)
windows_build=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
# tools/sign-windows-exe, osslsigncode, OpenSSL's PKCS#11 engine for keys on tokens, and the CAs an
# HTTPS timestamp authority is checked against; and the openssl command, with which a rehearsal of a
# release makes its throwaway key and tools/throwaway-timestamp-authority answers.
signing=(python3 python3-cryptography python3-asn1crypto osslsigncode libengine-pkcs11-openssl ca-certificates openssl)
# The other presets' compilers and checks, Wine, throwaway tokens (the signing test's authorities
# answer with the openssl command, above), a German locale, Python's formatting and lint.
testing=(clang clang-tidy clang-format googletest valgrind wine64 softhsm2 gnutls-bin locales black flake8)

case ${1:-} in
run) wanted=("${linux_build[@]}") ;;
windows) wanted=("${windows_build[@]}") ;;
sign) wanted=("${windows_build[@]}" "${signing[@]}") ;;
test) wanted=("${linux_build[@]}" "${windows_build[@]}" "${signing[@]}" "${testing[@]}") ;;
*)
    echo "usage: $0 run|windows|sign|test" >&2
    exit 2
    ;;
esac

# What dpkg lists as installed; the rest is missing, each package named once.
declare -A have=()
while read -r status package; do
    [[ $status != ii ]] || have[$package]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
    if [[ -z ${have[$package]-} ]]; then
        missing+=("$package")
        have[$package]=1 # named once, though several purposes need it
    fi
done
((${#missing[@]} == 0)) && exit 0

if ((EUID != 0)); then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
"$(dirname "$0")/install-debian-packages.sh" "${missing[@]}"
