#!/usr/bin/env bash
# Measures the Windows exe against the floor, an exe whose main makes the same one WriteFile
# behind the default mingw-w64 C runtime, and against the limit, an exe whose entry point only
# exits: file size, what each imports, and start to exit under Wine, paired and alternating in one
# run, with no arguments and with 16,000. Wine's own start-up dominates the absolute times; the
# ratio is the figure.
# Usage: bench/run_windows.sh BIN_DIR [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/verdict.sh"
bin=$(cd "$1" && pwd)
rounds=${2:-1000}
wine=${LAUNCHER_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=${WINEPREFIX:-$bin/../wine-prefix} WINEDEBUG=-all
[[ -d $WINEPREFIX ]] || "$wine" wineboot --init

names=(quillmap-launcher-web.exe bench_floor.exe bench_limit.exe)
labels=("quillmap-launcher-web" "floor: mingw C runtime, main calls WriteFile" "limit: entry point calls ExitProcess(0)")

imports() { # EXE: "N functions from DLL, DLL"
    x86_64-w64-mingw32-objdump -p "$1" | awk '
        /DLL Name:/ { dlls = dlls (dlls ? ", " : "") $3 }
        /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { functions++ }
        END { printf "%d from %s", functions, dlls }'
}
# One line per program: name, median microseconds, median over rounds of ours / this.
# The timer's C runtime ends its lines with CR LF.
timings() { "$wine" "$bin/bench_spawn_timer.exe" "$rounds" "$1" "${names[@]}" | tr -d '\r'; }
none_output=$(timings 0)
many_output=$(timings 16000)
mapfile -t none <<<"$none_output"
mapfile -t many <<<"$many_output"

echo "$(date -u +%Y-%m-%d), $(nproc) cores, $rounds rounds, $("$wine" --version)"
echo
echo "| program | size (bytes) | imported functions | start to exit, no arguments (µs) | ours ÷ this | with 16,000 arguments (µs) | ours ÷ this |"
echo "| --- | ---: | --- | ---: | ---: | ---: | ---: |"
for index in "${!names[@]}"; do
    read -r _ none_microseconds none_ratio <<<"${none[index]}"
    read -r _ many_microseconds many_ratio <<<"${many[index]}"
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "${labels[index]}" "$(stat -c %s "$bin/${names[index]}")" \
        "$(imports "$bin/${names[index]}")" "$none_microseconds" "$none_ratio" "$many_microseconds" "$many_ratio"
done
echo
verdict "time, ours / floor, no arguments" "$(cut -d' ' -f3 <<<"${none[1]}")" 0.97 "at most"
verdict "time, ours / floor, 16,000 arguments" "$(cut -d' ' -f3 <<<"${many[1]}")" 0.93 "at most"
verdict "time, ours / limit, no arguments" "$(cut -d' ' -f3 <<<"${none[2]}")" 1.02 "at most"
verdict "time, ours / limit, 16,000 arguments" "$(cut -d' ' -f3 <<<"${many[2]}")" 1.02 "at most"
