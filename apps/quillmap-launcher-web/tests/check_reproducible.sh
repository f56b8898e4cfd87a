#!/usr/bin/env bash
# Builds the program twice from copies of the source in two different folders, with a preset,
# and checks the two files are bit-identical: no timestamp and no build path in either.
# Usage: check_reproducible.sh SOURCE_DIR PRESET PROGRAM_FILE_NAME
set -euo pipefail
source_dir=$1 preset=$2 program=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_in() {
    local copy=$work/$1
    mkdir -p "$copy"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
    (cd "$copy" && cmake --preset "$preset" -DBUILD_TESTING=OFF --log-level=ERROR >/dev/null &&
        cmake --build --preset "$preset" --target quillmap-launcher-web >/dev/null)
    sha256sum <"$copy/build/$preset/bin/$program" | cut -d' ' -f1
}

first=$(build_in one)
second=$(build_in another/folder/deeper)
echo "$preset $program: $first"
echo "$preset $program: $second"
[[ $first == "$second" ]] || { echo "FAIL: the two builds differ"; exit 1; }
