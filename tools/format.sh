#!/usr/bin/env bash
# Formats every C and C++ file in the repository as .clang-format says; with --check, changes
# nothing and fails if any file is not formatted so.
# Usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find apps bench -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' | sort)
if [[ ${1:-} == --check ]]; then
    clang-format --dry-run --Werror "${files[@]}"
    echo "ok: ${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi
