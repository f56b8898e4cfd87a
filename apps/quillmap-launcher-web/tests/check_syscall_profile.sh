#!/usr/bin/env bash
# Checks, under strace -f, that a run makes exactly the system calls of a C program that only
# writes the line (the floor), plus one rt_sigaction for each signal it ignores: the floor's one
# write of the line on descriptor 2, nothing read or opened beyond what the dynamic loader does
# before main, no process or thread started, and exit_group(0). Then the same with descriptor 2
# closed.
# Usage: check_syscall_profile.sh PROGRAM FLOOR
set -euo pipefail
program=$1 floor=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The signals that the state of standard error can raise and whose default action would end the
# program: each is set to SIG_IGN once, in this order.
ignored_signals='SIGPIPE SIGXFSZ SIGIO'

trace() { # NAME PROGRAM [REDIRECTION...]: the trace with process ids removed
    local name=$1 traced=$2
    shift 2
    strace -f -q -s 256 -o "$work/$name.raw" "$traced" "$@" || true
    sed -E 's/^[0-9]+ +//' "$work/$name.raw" >"$work/$name"
}
names() { sed -nE 's/^([a-z_0-9]+)\(.*/\1/p' "$1"; } # one system call name per line
calls() { grep -E "^$2\(" "$1" || true; }
# Every open and read, with descriptor numbers left out: with descriptor 2 closed, the loader's
# files get descriptor 2 instead of 3.
opens_and_reads() {
    calls "$1" '(open|openat|read|pread64)' |
        sed -E 's/^(read|pread64)\([0-9]+,/\1(FD,/; s/^(open.*\)) += [0-9]+$/\1 = FD/'
}

trace ours "$program" 2>/dev/null
trace floor "$floor" 2>/dev/null
trace ours_closed "$program" 2>&-

for run in ours ours_closed; do
    file=$work/$run
    diff <(names "$work/floor" | grep -vx write) <(names "$file" | grep -vx 'write\|rt_sigaction') >/dev/null ||
        fail "$run: system calls other than the floor's: $(diff <(names "$work/floor") <(names "$file") | tr '\n' ' ')"
    ignored=$(calls "$file" rt_sigaction | sed -nE 's/^rt_sigaction\((SIG[A-Z0-9]+), \{sa_handler=SIG_IGN,.*/\1/p')
    (($(calls "$file" rt_sigaction | wc -l) == $(wc -w <<<"$ignored_signals"))) &&
        [[ $(echo $ignored) == "$ignored_signals" ]] ||
        fail "$run: does not set exactly $ignored_signals to SIG_IGN, once each: $(calls "$file" rt_sigaction)"
    [[ $(opens_and_reads "$file") == "$(opens_and_reads "$work/floor")" ]] ||
        fail "$run: opens or reads beyond the dynamic loader's"
    [[ -z $(calls "$file" '(clone|clone3|fork|vfork)') ]] || fail "$run: starts a process or thread"
    (($(calls "$file" execve | wc -l) == 1)) || fail "$run: more than one execve"
    [[ -z $(calls "$file" 'write' | grep -v '^write(2, ') ]] || fail "$run: writes to a descriptor other than 2"
    [[ $(grep -E '^\+\+\+ ' "$file") == '+++ exited with 0 +++' ]] || fail "$run: does not exit with status 0"
    [[ $(grep -E '^exit_group' "$file") == 'exit_group(0)'* ]] || fail "$run: does not end with exit_group(0)"
done
# The floor writes the line in one call; the program must make that very call, and nothing else.
floor_write=$(calls "$work/floor" write)
[[ $floor_write == 'write(2, '*' = '* && $(wc -l <<<"$floor_write") == 1 ]] ||
    fail "the floor does not make exactly one write: $floor_write"
[[ $(calls "$work/ours" write) == "$floor_write" ]] ||
    fail "not the floor's one write of the line: $(calls "$work/ours" write)"
[[ $(calls "$work/ours_closed" write) == "${floor_write% = *} = -1 EBADF (Bad file descriptor)" ]] ||
    fail "with descriptor 2 closed, not exactly one write attempt that lands nowhere: $(calls "$work/ours_closed" write)"

if ((failures > 0)); then
    for run in ours ours_closed floor; do
        echo "--- $run"
        cat "$work/$run"
    done
    exit 1
fi
echo "ok: $(names "$work/ours" | wc -l) system calls, the floor's $(names "$work/floor" | wc -l) and one rt_sigaction for each of $ignored_signals"
