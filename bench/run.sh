#!/usr/bin/env bash
# Measures the program against its baselines, side by side in one run: start-to-exit time over
# many alternating spawns, instructions per run under callgrind (repeatable, unlike time), and
# file size. Prints one table and how the program fares against its targets.
# Usage: bench/run.sh BIN_DIR [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/verdict.sh"
bin=$1
rounds=${2:-3000}

names=(quillmap-launcher-web bench_floor bench_iostream_stub bench_raw_syscalls)
labels=("quillmap-launcher-web" "floor: C, one write(2)" "std::cerr stub" "raw syscalls, no libc")
paths=()
for name in "${names[@]}"; do paths+=("$bin/$name"); done

# One line per program: path, median microseconds, median over rounds of ours / this.
mapfile -t timings < <("$bin/bench_spawn_timer" "$rounds" "${paths[@]}")

# Instructions from exec to exit, dynamic loader included. The loader's start-up work grows with
# the environment, so each program is counted twice: in this environment, as the timings run,
# and in an empty one, where the fixed costs weigh most.
instructions() { # PROGRAM [COMMAND PREFIX...]
    local program=$1 log
    shift
    log=$(mktemp)
    "$@" /usr/bin/valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" "$program" 2>/dev/null
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
    rm -f "$log"
}

declare -a microseconds time_ratio counts empty_counts
for index in "${!names[@]}"; do
    read -r _ microseconds[index] time_ratio[index] <<<"${timings[index]}"
    counts[index]=$(instructions "${paths[index]}")
    empty_counts[index]=$(instructions "${paths[index]}" env -i)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

echo "$(date -u +%Y-%m-%d), $(nproc) cores, $rounds rounds, Linux $(uname -r), $(getconf GNU_LIBC_VERSION), $(env | wc -l) environment variables"
echo
echo "| program | start to exit, median (µs) | ours ÷ this, time | instructions | ours ÷ this | instructions, empty environment | ours ÷ this | size (bytes) |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for index in "${!names[@]}"; do
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "${labels[index]}" "${microseconds[index]}" \
        "${time_ratio[index]}" "${counts[index]}" "$(ratio "${counts[0]}" "${counts[index]}")" \
        "${empty_counts[index]}" "$(ratio "${empty_counts[0]}" "${empty_counts[index]}")" "$(stat -c %s "${paths[index]}")"
done
echo
verdict "time, ours / floor" "${time_ratio[1]}" 1.05 "at most"
verdict "instructions, ours / floor" "$(ratio "${counts[0]}" "${counts[1]}")" 1.02 "at most"
# No target for ours / floor in an empty environment: there the loader's fixed work is smallest, so
# binding the three imports the program needs beyond the floor's weighs most (bench/README.md).
verdict "instructions, std::cerr stub / ours" "$(ratio "${counts[2]}" "${counts[0]}")" 10 "at least"
verdict "instructions, std::cerr stub / ours, empty environment" "$(ratio "${empty_counts[2]}" "${empty_counts[0]}")" 10 "at least"
