#!/usr/bin/env bash
# Formats every C and C++ file in the repository as .clang-format says, and every Python file as
# black does (pyproject.toml). With --check, changes nothing, also runs flake8 on the Python files
# (.flake8), and fails if any file is not formatted so or has a finding.
# Usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(find apps bench -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' | sort)
# Python: modules by their ending, programs by their interpreter line.
mapfile -t python < <({
    find apps tools -name '*.py'
    find tools -maxdepth 1 -type f -exec grep -l -m 1 '^#!/usr/bin/python3' {} +
} | sort)
if [[ ${1:-} == --check ]]; then
    clang-format --dry-run --Werror "${sources[@]}"
    # black --quiet names nothing when it fails: then its plain form says which files.
    black --check --quiet "${python[@]}" || { black --check "${python[@]}" 2>&1 | grep '^would reformat'; exit 1; }
    flake8 "${python[@]}"
    echo "ok: ${#sources[@]} C and C++ files and ${#python[@]} Python files formatted, flake8 finds nothing"
else
    clang-format -i "${sources[@]}"
    black --quiet "${python[@]}"
fi
