#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks for `make run` (building the linux
# preset) or `make test` (every preset and test). As root it installs them; otherwise it names the
# missing packages and fails. When nothing is missing it says nothing.
# Usage: tools/install-build-tools.sh run|test
set -euo pipefail

# Each line: a file the build or tests use, then the Debian package that provides it. First what
# configuring and building the linux preset needs, which is all `make run` installs.
required=(
    "/usr/bin/cmake cmake"
    "/usr/bin/ninja ninja-build"
    "/usr/bin/g++ g++"
    "/usr/include/gtest/gtest.h libgtest-dev"
    "/usr/bin/strace strace"
)
[[ ${1:-} == run || ${1:-} == test ]] || { echo "usage: $0 run|test" >&2; exit 2; }
[[ $1 == run ]] || required+=(
    "/usr/bin/clang++ clang"
    "/usr/src/googletest/CMakeLists.txt googletest"
    "/usr/bin/valgrind valgrind"
    "/usr/bin/clang-tidy clang-tidy"
    "/usr/bin/clang-format clang-format"
    "/usr/bin/x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix"
    "/usr/bin/x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64"
    "/usr/lib/wine/wine64 wine64"
    "/usr/bin/osslsigncode osslsigncode"
    "/usr/lib/softhsm/libsofthsm2.so softhsm2"
    "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so libengine-pkcs11-openssl"
    "/usr/bin/p11tool gnutls-bin"
    "/usr/bin/openssl openssl"
    "/etc/ssl/certs/ca-certificates.crt ca-certificates"
    "/usr/bin/python3 python3"
    "/usr/lib/python3/dist-packages/cryptography python3-cryptography"
    "/usr/lib/python3/dist-packages/asn1crypto python3-asn1crypto"
    "/usr/bin/black black"
    "/usr/bin/flake8 flake8"
    "/usr/share/i18n/locales/de_DE locales"
)

missing=()
for entry in "${required[@]}"; do
    read -r path package <<<"$entry"
    [[ -e $path ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID != 0)); then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
"$(dirname "$0")/install-debian-packages.sh" "${missing[@]}"
