#!/usr/bin/env bash
# Checks the built Linux program links nothing but the C library and imports only the functions
# it calls, and is hardened as distributions ship their tools: PIE, full RELRO, non-executable
# stack, and its sources compiled with the stack protector and _FORTIFY_SOURCE.
# Usage: check_linux_program.sh PROGRAM COMPILE_COMMANDS_JSON
set -euo pipefail
program=$1 compile_commands=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dynamic=$(readelf --wide --dynamic "$program")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || fail "needs $needed(expected only libc.so.6: no C++ run-time)"
grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "not a position-independent executable"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "no BIND_NOW: RELRO is only partial"
grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic" && fail "carries a library search path"

# Under full RELRO the dynamic loader binds every imported function at every start, used or not,
# so each costs every run. The C library's start-up needs __libc_start_main; the program needs
# write, signal, and for its report __errno_location and strerror. memcpy, memset or strlen here
# mean the report's plain loops became library calls; __stack_chk_fail, that a buffer moved onto
# the stack.
imports=$(nm --dynamic --undefined-only "$program" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' |
    sort | tr '\n' ' ')
expected_imports="__errno_location __libc_start_main signal strerror write "
[[ $imports == "$expected_imports" ]] || fail "imports $imports(expected $expected_imports)"
# -fno-plt: each call goes straight through the GOT, which BIND_NOW fills at start anyway, instead
# of through a PLT stub as well.
readelf --wide --relocs "$program" | grep -q 'JUMP_SLOT' && fail "calls through the PLT: built without -fno-plt"

segments=$(readelf --wide --segments "$program")
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq 'GNU_STACK +(0x0+ +){5}RW ' <<<"$segments" || fail "the stack is executable, or unmarked"

# The program keeps no buffer on the stack, so the stack protector finds nothing to guard and the
# file shows no trace of it; and it calls no function that _FORTIFY_SOURCE checks. Both are
# therefore checked where they are set: on every compile of the program's sources.
commands=$(grep -E '"command": .*quillmap-launcher-web/src/' "$compile_commands")
[[ -n $commands ]] || fail "no compile command for the program's sources"
while read -r command; do
    for flag in -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=3 -O2 -fPIE -fno-plt; do
        [[ " $command " == *" $flag "* ]] || fail "compiled without $flag: ${command:0:120}"
    done
done <<<"$commands"

((failures == 0)) && echo "ok: $program needs only $needed and imports $imports"
exit $((failures > 0))
