#!/usr/bin/env bash
# Checks the built Windows exe is what ships: 64-bit console, only system DLLs imported, the
# hardening bits set, no timestamp, stripped, version resource and manifest embedded, small.
# Usage: check_windows_exe.sh EXE VERSION
set -euo pipefail
exe=$1 version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'Magic.*(PE32+)' <<<"$headers" || fail "not PE32+"
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "not a console program"
for bit in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$bit" <<<"$headers" || fail "DllCharacteristics lacks $bit"
done
grep -q 'Time/Date.*1970' <<<"$headers" || fail "the header carries a timestamp"

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[[ $imports == "KERNEL32.dll msvcrt.dll " ]] || fail "imports: $imports(expected only KERNEL32.dll and msvcrt.dll)"

symbols=$(x86_64-w64-mingw32-nm "$exe" 2>&1 || true)
[[ $symbols == *"no symbols"* ]] || fail "not stripped"

resources=$(x86_64-w64-mingw32-windres --input "$exe" --output-format rc 2>&1 || true)
for expected in VERSIONINFO '"ProductName", "quillmap-launcher-web"' '"FileDescription"' \
    "\"ProductVersion\", \"$version\"" "\"FileVersion\", \"$version\"" 'level=""asInvoker""' '1 24 /* RT_MANIFEST */' \
    '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
    grep -qF -- "$expected" <<<"$resources" || fail "resources lack $expected"
done

size=$(stat -c %s "$exe")
((size <= 20480)) || fail "$size bytes, more than 20 KiB"

((failures == 0)) && echo "ok: $exe, $size bytes, imports $imports"
exit $((failures > 0))
