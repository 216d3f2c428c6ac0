#!/usr/bin/env bash
# Runs qvl under valgrind on one case and fails on any leak or memory error:
# the reader must be destroyed and every buffer released on every path,
# error paths included.
#
# Usage: leak_check.sh QVL SAMPLE WORKDIR CASE
#   CASE: unrecognised | begin-layer-fails | read-rows-fails | flatten | export | create |
#         create-fails
set -euo pipefail
qvl=$1 sample=$2 work=$3 case=$4
rm -rf "$work" && mkdir -p "$work"

check() {  # expected-status args...
    local want=$1 got=0
    shift
    valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
        "$qvl" "$@" >/dev/null 2>"$work/stderr" || got=$?
    if [ "$got" -ne "$want" ]; then
        echo "qvl $*: status $got, expected $want" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
}

size=$(stat -c %s "$sample")
case $case in
unrecognised)
    head -c 20000 /dev/zero >"$work/zero.qvl"
    check 3 show "$work/zero.qvl" ;;  # not a QVL document
begin-layer-fails)  # the last layer's mask block is cut off
    head -c $((size - 5000)) "$sample" >"$work/cut.qvl"
    check 4 flatten "$work/cut.qvl" "$work/out.png" ;;  # damaged
read-rows-fails)  # a masked layer whose run stream is cut short
    "$qvl" export "$sample" --layer 1 "$work/sun.png"
    "$qvl" create "$work/sun.qvl" --layer "$work/sun.png"
    head -c $(($(stat -c %s "$work/sun.qvl") - 10)) "$work/sun.qvl" >"$work/cut.qvl"
    check 4 export "$work/cut.qvl" "$work/layers"
    grep -q "layer 0: its mask.s run stream ends early" "$work/stderr" ;;
flatten)
    check 0 flatten "$sample" "$work/flat.png" --background '#102030' ;;
export)
    check 0 export "$sample" "$work/layers" ;;
create)  # every layer of the sample as a PNG, and back into one document
    "$qvl" export "$sample" "$work/layers"
    layers=()
    for png in "$work"/layers/*.png; do layers+=(--layer "$png"); done
    check 0 create "$work/made.qvl" "${layers[@]}" ;;
create-fails)  # the second PNG cut in its image data, after the first layer is written
    "$qvl" export "$sample" "$work/layers"
    pngs=("$work"/layers/*.png)
    head -c $(($(stat -c %s "${pngs[1]}") / 2)) "${pngs[1]}" >"$work/cut.png"
    check 1 create "$work/made.qvl" --layer "${pngs[0]}" --layer "$work/cut.png"  # an input that cannot be read
    grep -q "cut.png: cannot decode PNG" "$work/stderr"
    [ ! -e "$work/made.qvl" ] && [ -z "$(find "$work" -maxdepth 1 -name '.made.qvl*')" ] ;;
*)
    echo "unknown case $case" >&2
    exit 2 ;;
esac
