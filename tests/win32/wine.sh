#!/usr/bin/env bash
# Runs the Windows build's host under wine, quietly and in a prefix of its own.
#
#   wine.sh prefix <prefix>
#       makes a fresh 32-bit prefix (once per test run)
#   wine.sh walk <prefix> <walk.exe> <module.fll> <transcript> <linux-walk> <linux-module>
#       walks under wine and under Linux; the two transcripts must be equal
set -euo pipefail

export WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$2"
# wine's own files (registry, drive mappings) come from the prefix only.
export HOME="$WINEPREFIX/home"

command -v wine >/dev/null || { echo "wine is not installed (scripts/deps.sh installs it)" >&2; exit 1; }

# A Windows path for a file: wine maps drive Z: to the root of the file system.
winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

case "$1" in
prefix)
  rm -rf "$WINEPREFIX"
  mkdir -p "$HOME"
  # The first start of a prefix can take long on a slow machine; bound it.
  timeout 200 wineboot --init </dev/null
  timeout 60 wineserver --wait
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine made no prefix in $WINEPREFIX" >&2; exit 1; }
  ;;
walk)
  exe="$3" module="$4" transcript="$5" linuxWalk="$6" linuxModule="$7"
  for f in "$exe" "$module" "$linuxWalk" "$linuxModule"; do
    [ -f "$f" ] || { echo "$f is missing: build the Linux and the Windows trees first (scripts/build.sh)" >&2; exit 1; }
  done
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no wine prefix in $WINEPREFIX" >&2; exit 1; }
  linuxTranscript="$transcript.linux"
  rm -f "$transcript" "$linuxTranscript"
  "$linuxWalk" "$linuxModule" "$linuxTranscript"
  timeout 100 wine "$exe" "$(winpath "$module")" "$(winpath "$transcript")" </dev/null
  timeout 60 wineserver --wait
  [ -f "$transcript" ] || { echo "the Windows walk wrote no transcript" >&2; exit 1; }
  if ! cmp "$linuxTranscript" "$transcript"; then
    diff "$linuxTranscript" "$transcript" | head -40 >&2
    exit 1
  fi
  echo "Windows and Linux walks agree: $(wc -l <"$transcript") lines, $(wc -c <"$transcript") bytes"
  ;;
*)
  echo "usage: wine.sh prefix|walk ..." >&2
  exit 2
  ;;
esac
