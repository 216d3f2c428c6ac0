#!/usr/bin/env bash
# scripts/install.sh into a fresh PREFIX, then the installed qvl as a user
# runs it: from PATH, its module found beside it, its manual page, and its
# bash completion answering the words a user types.
# Usage: qvl_install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "qvl_install_test: $*" >&2; exit 1; }

prefix=$work/prefix
PREFIX=$prefix BUILD_DIR=$build_dir "$source_dir/scripts/install.sh" >"$work/install.log"
for f in bin/qvl lib/qvl/qvl lib/qvl/kivQvlv1.fll share/man/man1/qvl.1 share/bash-completion/completions/qvl; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
[ -L "$prefix/bin/qvl" ] || fail "bin/qvl is not a link to lib/qvl/qvl"

# The installed tool, from PATH, finds its own module (not the build tree's).
cp "$build_dir/samples/sample.qvl" "$work/sample.qvl"
cd "$work"
export PATH="$prefix/bin:$PATH"
unset QVL_MODULE
[ "$(command -v qvl)" = "$prefix/bin/qvl" ] || fail "qvl on PATH is $(command -v qvl)"
qvl show sample.qvl --format '%n\n' >"$work/count.txt" || fail "the installed qvl cannot show the sample"
[ "$(cat "$work/count.txt")" = 5 ] || fail "the installed qvl counts $(cat "$work/count.txt") layers"
# man finds the page beside the tool on PATH (man-db maps PREFIX/bin to PREFIX/share/man).
man -P cat qvl 2>/dev/null | grep -q "EXIT STATUS" || fail "man qvl does not show the installed page"

# The completion: each case is the words so far (the last one being
# completed) and the candidates it must offer, in order.
source "$prefix/share/bash-completion/completions/qvl"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qvl
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
mkdir -p "$work/pngs" && touch "$work/pngs/a.png" "$work/pngs/notes.txt" "$work/pngs/b.psd"
check() {  # expected, words...
  local want=$1 got
  shift
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', expected '$want'"
}
check "show " qvl sh
check "check convert create " qvl c
check "--exclude --format --help --json --layer --layers --max-memory --max-pixels --module --quiet --sync --verbose " \
  qvl show sample.qvl --
check "--no-clobber " qvl flatten sample.qvl out.png --no
check "Sky Sun " qvl show sample.qvl --layer S
check "Hills " qvl export sample.qvl --layer Hi
check "Sky,Hills " qvl flatten sample.qvl --layers Sky,H
check "Mist\\ \\(gray\\) " qvl show sample.qvl --exclude Mi
check "pngs/ " qvl create out.qvl --layer png
check "pngs/a.png " qvl create out.qvl --layer pngs/
check "sample.qvl " qvl show sam
check "24 8 " qvl create out.qvl --depth ""  # sorted as text
check "none " qvl --max-memory n
check "white " qvl flatten sample.qvl o.png --background wh
# Output names by the formats qvl lists (qvl help formats).
check "pngs/a.png pngs/b.psd " qvl convert sample.qvl pngs/
check "psb psd " qvl convert sample.qvl o --format ps
check "alpha " qvl convert sample.qvl o.psd --masks a
check "export " qvl help ex
check "--max-memory --max-pixels " qvl --max
echo "qvl_install_test: installed into $prefix; qvl, its manual and its completion work"
