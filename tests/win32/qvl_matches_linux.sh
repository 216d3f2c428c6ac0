#!/usr/bin/env bash
# Runs the Windows qvl.exe under wine and the Linux tool on the same inputs,
# each in a folder of its own with the same relative names, and requires
# the same exit status, the same standard output and error and the same
# files, byte for byte; then what is Windows' own: a file whose name has
# non-ASCII characters, standard input and output, an output that is an
# input, the NUL device, Ctrl-C.
#
#   qvl_matches_linux.sh <prefix> <qvl.exe> <linux qvl> <sample.qvl> <folder>
#
# <prefix> is a wine prefix made by wine.sh; <folder> is emptied first.
set -uo pipefail
prefix="$1" exe="$2" linux="$3" sample="$4" work="$5"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" HOME="$prefix/home"
for f in "$exe" "$linux" "$sample"; do
  [ -f "$f" ] || { echo "$f is missing: build both trees first (scripts/build.sh)" >&2; exit 1; }
done
[ -f "$prefix/system.reg" ] || { echo "no wine prefix in $prefix" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

failures=0
failed() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The inputs, the same in both folders.
inputs() {
  mkdir -p "$1"
  cp "$sample" "$1/s.qvl"
  cp "$sample" "$1/dépôt é.qvl"
  head -c 20000 "$sample" >"$1/cut.qvl"
  echo "not a document" >"$1/text.txt"
  "$linux" export "$sample" --layer Sun "$1/sun.png" 2>/dev/null
  "$linux" export "$sample" "$1/dossier é" 2>/dev/null
  "$linux" convert "$sample" "$1/s.ora" 2>/dev/null
}

# case NAME STDIN ARG...: the same command line in both folders. STDIN is a
# file of the folder, or - for nothing. "@NULL" stands for the system's null
# device: /dev/null on Linux, NUL on Windows.
runCase() {
  local name="$1" input="$2"
  shift 2
  local l="$work/$name/linux" w="$work/$name/windows"
  inputs "$l"
  inputs "$w"
  local largs=() wargs=()
  for a in "$@"; do
    if [ "$a" = "@NULL" ]; then largs+=(/dev/null) wargs+=(NUL); else largs+=("$a") wargs+=("$a"); fi
  done
  local lin=/dev/null win=/dev/null
  [ "$input" = - ] || { lin="$l/$input" win="$w/$input"; }
  (cd "$l" && "$linux" "${largs[@]}" <"$lin" >"../linux.out" 2>"../linux.err")
  local ls=$?
  (cd "$w" && timeout 120 wine "$exe" "${wargs[@]}" <"$win" >"../windows.out" 2>"../windows.err")
  local ws=$?
  [ $ls -eq $ws ] || failed "$name: exit status $ws under wine, $ls on Linux"
  cmp -s "$work/$name/linux.out" "$work/$name/windows.out" || failed "$name: standard output differs"
  if ! cmp -s "$work/$name/linux.err" "$work/$name/windows.err"; then
    failed "$name: standard error differs"
    diff "$work/$name/linux.err" "$work/$name/windows.err" | head -6 >&2
  fi
  # Every file, by name and bytes; an OpenRaster file by its entries (a zip
  # records when each entry was written).
  local names
  names=$(cd "$l" && find . -type f | sort)
  [ "$names" = "$(cd "$w" && find . -type f | sort)" ] || failed "$name: not the same files: $(diff <(echo "$names") <(cd "$w" && find . -type f | sort) | tr '\n' ' ')"
  while IFS= read -r f; do
    [ -f "$w/$f" ] || continue
    case "$f" in
      *.ora) python3 - "$l/$f" "$w/$f" <<'EOF' || failed "$name: $f: entries differ"
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:3])
entries = lambda z: [(i.filename, i.compress_type, i.external_attr, z.read(i)) for i in z.infolist()]
sys.exit(entries(a) != entries(b))
EOF
        ;;
      *) cmp -s "$l/$f" "$w/$f" || failed "$name: $f differs" ;;
    esac
  done <<<"$names"
  echo "same: $name (exit $ls)"
}

runCase show - show s.qvl
runCase show_json - show s.qvl --json
runCase show_layers - show s.qvl --layer 1-3 --format '{index} {name} {width}x{height}'
runCase check - check s.qvl --json
runCase check_damaged - check cut.qvl
runCase flatten - flatten s.qvl out.png
runCase flatten_options - flatten s.qvl small.png --size 100x60 --background '#336699' --exclude Sky
runCase flatten_psd - flatten s.qvl flat.psd
runCase export_folder - export s.qvl layers
runCase export_layer - export s.qvl --layer Kite kite.png --compression best
runCase convert_psd - convert s.qvl s.psd
runCase convert_ora - convert s.qvl s.ora
runCase create - create new.qvl --canvas 100x100 --layer sun.png --at 10,20 --opacity 50 --name Sun
runCase verbs_many - flatten s.qvl cut.qvl text.txt outs
runCase not_found - flatten missing.qvl out.png
runCase not_document - flatten text.txt out.png
runCase damaged - flatten cut.qvl out.png
runCase usage - flatten s.qvl out.png --size banana
runCase no_clobber - export s.qvl --layer Sun sun.png --no-clobber
runCase replace - export s.qvl --layer Kite sun.png
# Windows' own: the same bytes for a name beyond ASCII, through standard
# input and output, and the null device (NUL there, /dev/null here).
runCase non_ascii - flatten "dépôt é.qvl" "sortie ü.png"
runCase non_ascii_show - show "dépôt é.qvl"
runCase non_ascii_manifest - create "refait ü.qvl" --from "dossier é/document.json"
runCase from_ora - create "from ora.qvl" --from s.ora
runCase stdin_stdout s.qvl flatten - -
runCase stdin_export s.qvl export - --layer Sun -
runCase null_device - flatten s.qvl @NULL --force
runCase null_convert - convert s.qvl @NULL --format psd --force
# An output that is an input, by name and through standard input: refused
# (status 6) with the input left as it was.
runCase onto_input - convert s.qvl s.qvl --force
runCase onto_stdin s.qvl convert - s.qvl --force
cmp -s "$sample" "$work/onto_input/windows/s.qvl" && cmp -s "$sample" "$work/onto_stdin/windows/s.qvl" ||
  failed "an input was written over"

# Standard output appended to the input (>>): the same file, refused.
appended="$work/appended"
inputs "$appended"
(cd "$appended" && timeout 120 wine "$exe" flatten s.qvl - >>s.qvl 2>err.txt)
status=$?
[ $status -eq 6 ] && cmp -s "$sample" "$appended/s.qvl" ||
  failed "flatten s.qvl - >>s.qvl: exit status $status, input $(cmp -s "$sample" "$appended/s.qvl" && echo kept || echo changed)"
echo "refused: standard output onto the input (exit $status)"

# Ctrl-C while the output's temporary file exists (waiting for standard
# input): wine hands SIGINT to the program as a console Ctrl-C, the handler
# removes the file, and the program ends.
stopped="$work/ctrl_c"
mkdir -p "$stopped"
(cd "$stopped" && exec timeout 120 wine "$exe" flatten - out.png < <(sleep 60) 2>err.txt) &
runner=$!
for _ in $(seq 100); do
  compgen -G "$stopped/.out.png.tmp*" >/dev/null && break
  sleep 0.1
done
if ! compgen -G "$stopped/.out.png.tmp*" >/dev/null; then
  failed "Ctrl-C: no temporary file appeared"
else
  # The program of this run: the one whose folder is this case's.
  program=$runner
  for p in $(pgrep -f 'qvl.exe flatten - out.png'); do
    [ "$(readlink "/proc/$p/cwd")" = "$(cd "$stopped" && pwd -P)" ] && program=$p
  done
  kill -INT "$program"
  wait $runner
  status=$?
  left=$(cd "$stopped" && ls -A | grep -v '^err.txt$' | tr '\n' ' ')
  [ -z "$left" ] && [ $status -ne 0 ] || failed "Ctrl-C: exit status $status, left behind: ${left:-nothing}"
  echo "Ctrl-C: exit status $status, nothing left behind"
fi

[ $failures -eq 0 ] || { echo "$failures difference(s) between qvl.exe under wine and the Linux tool" >&2; exit 1; }
echo "qvl.exe under wine and the Linux tool agree"
