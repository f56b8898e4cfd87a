#!/usr/bin/env bash
# Checks the built Linux program links nothing but the C library, and is hardened as
# distributions ship their tools: PIE, full RELRO, non-executable stack, stack protector.
# Usage: check_linux_program.sh PROGRAM
set -euo pipefail
program=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dynamic=$(readelf --wide --dynamic "$program")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || fail "needs $needed(expected only libc.so.6: no C++ run-time)"
grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "not a position-independent executable"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "no BIND_NOW: RELRO is only partial"
grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic" && fail "carries a library search path"

segments=$(readelf --wide --segments "$program")
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq 'GNU_STACK +(0x0+ +){5}RW ' <<<"$segments" || fail "the stack is executable, or unmarked"

readelf --wide --dyn-syms "$program" | grep -q '__stack_chk_fail' || fail "no stack protector"

((failures == 0)) && echo "ok: $program needs only $needed"
exit $((failures > 0))
