#!/usr/bin/env bash
# Checks that every C and C++ file is formatted as .clang-format says, and that the program's
# sources are clean under .clang-tidy: the shared and POSIX parts with the build's compile
# commands, the Win32 part as the Windows cross compiler sees it.
# Usage: check-lint.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
cd "$source_dir"
failures=0

mapfile -t files < <(find apps bench -name '*.c' -o -name '*.cpp' -o -name '*.hpp' | sort)
clang-format --dry-run --Werror "${files[@]}" || failures=$((failures + 1))

src=apps/quillmap-launcher-web/src
clang-tidy --quiet -p "$build_dir" "$src/write_all.cpp" "$src/failure_report.cpp" "$src/platform_posix.cpp" \
    "$src/main.cpp" 2>/dev/null || failures=$((failures + 1))

# Clang reads the Windows part with the cross compiler's C++ library and Windows headers; its own
# compiler headers stand in for GCC's.
windows_includes=()
while read -r folder; do
    [[ $folder == */include || $folder == */include-fixed ]] || windows_includes+=(-isystem "$folder")
done < <(x86_64-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
    sed -n '/#include <...> search starts here:/,/End of search list./s/^ //p')
clang-tidy --quiet "$src/platform_win32.cpp" -- --target=x86_64-w64-mingw32 -std=c++20 -nostdinc++ \
    "${windows_includes[@]}" -isystem /usr/x86_64-w64-mingw32/include -I"$src" 2>/dev/null ||
    failures=$((failures + 1))

((failures == 0)) && echo "ok: ${#files[@]} files formatted, the program's sources clang-tidy clean"
exit $((failures > 0))
