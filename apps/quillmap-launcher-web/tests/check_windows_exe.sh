#!/usr/bin/env bash
# Checks the built Windows exe is what ships: a 64-bit console program that runs only its own
# code (KERNEL32.dll and ntdll.dll alone, the exact functions the program calls, no TLS directory
# that could run code before the entry point), hardened as Windows expects (ASLR with its relocations kept,
# DEP, terminal-server aware, no section both writable and executable), unwind tables kept for
# debuggers, no timestamp, stripped, version resource and manifest embedded, small.
# Usage: check_windows_exe.sh EXE VERSION OBJECT... (the objects and archives linked into EXE)
set -euo pipefail
exe=$1 version=$2
shift 2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'Magic.*(PE32+)' <<<"$headers" || fail "not PE32+"
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "not a console program"
for bit in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
    grep -qw "$bit" <<<"$headers" || fail "DllCharacteristics lacks $bit"
done
grep -q 'relocations stripped' <<<"$headers" && fail "relocations stripped: the exe cannot be moved, so no ASLR"
grep -q 'Time/Date.*1970' <<<"$headers" || fail "the header carries a timestamp"
for field in MajorSubsystemVersion MajorOSystemVersion; do
    major=$(sed -n "s/^$field\s*//p" <<<"$headers")
    ((major >= 6)) || fail "$field is $major, older than Windows Vista's 6"
done

directory_size() { sed -nE "s/^Entry $1 [0-9a-f]+ ([0-9a-f]+) .*/\1/p" <<<"$headers"; }
[[ $(directory_size 9) == 00000000 ]] || fail "a TLS directory: its callbacks would run before the entry point"
[[ $(directory_size 3) != 00000000 ]] || fail "no exception directory (.pdata): the stack cannot be unwound"
[[ $(directory_size 5) != 00000000 ]] || fail "no base relocation directory"

# Every imported function, as DLL:function, sorted. These are the calls the program makes and no
# more: a C runtime's start-up or a compiler helper would add its own. ntdll, which every process
# has mapped, tells how standard error was opened; the event, its wait and its closing serve a
# handle opened for overlapped I/O.
imports=$(awk '/DLL Name:/ { dll = $3 } /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print dll ":" $3 }' <<<"$headers" |
    sort | tr '\n' ' ')
expected_imports="KERNEL32.dll:CloseHandle KERNEL32.dll:CreateEventW KERNEL32.dll:ExitProcess \
KERNEL32.dll:FormatMessageW KERNEL32.dll:GetLastError KERNEL32.dll:GetOverlappedResult KERNEL32.dll:GetStdHandle \
KERNEL32.dll:WideCharToMultiByte KERNEL32.dll:WriteFile ntdll.dll:NtQueryInformationFile "
[[ $imports == "$expected_imports" ]] || fail "imports $imports(expected $expected_imports)"

sections=$(x86_64-w64-mingw32-objdump -h "$exe")
grep -q ' \.xdata ' <<<"$sections" || fail "no unwind data (.xdata)"
# Static constructors and destructors, TLS data and C runtime callbacks: with no C runtime,
# nothing would run them. The linker folds .ctors into .text, so the objects are where they show.
objects=()
for argument; do # CMake may hand several objects over as one ;-separated list
    IFS=';' read -ra listed <<<"$argument"
    objects+=("${listed[@]}")
done
object_sections=$(x86_64-w64-mingw32-objdump -h "${objects[@]}")
unrun=$(grep -Eo ' \.(ctors|dtors|init_array|fini_array|CRT|tls)[^ ]*' <<<"$object_sections" | sort -u |
    tr '\n' ' ' || true)
[[ -z $unrun ]] || fail "sections nothing would run: $unrun(a static object with a constructor?)"
# A section's flags are on the line after its name; CODE without READONLY is writable code.
writable_code=$(awk '/^ +[0-9]+ / { name = $2; next } /CODE/ && !/READONLY/ { print name }' <<<"$sections")
[[ -z $writable_code ]] || fail "sections both writable and executable: $writable_code"

symbols=$(x86_64-w64-mingw32-nm "$exe" 2>&1 || true)
[[ $symbols == *"no symbols"* ]] || fail "not stripped"

resources=$(x86_64-w64-mingw32-windres --input "$exe" --output-format rc 2>&1 || true)
for expected in VERSIONINFO '"ProductName", "quillmap-launcher-web"' '"FileDescription"' \
    "\"ProductVersion\", \"$version\"" "\"FileVersion\", \"$version\"" 'level=""asInvoker""' '1 24 /* RT_MANIFEST */' \
    '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
    grep -qF -- "$expected" <<<"$resources" || fail "resources lack $expected"
done

size=$(stat -c %s "$exe")
((size <= 8192)) || fail "$size bytes, more than 8 KiB"

((failures == 0)) && echo "ok: $exe, $size bytes, imports $imports"
exit $((failures > 0))
