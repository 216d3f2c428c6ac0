#!/usr/bin/env bash
# Runs Windows test programs under wine, quietly and in a prefix of their own.
#
#   wine.sh prefix <prefix> [win32|win64]
#       makes a fresh prefix, 32-bit unless win64 is asked (once per test run)
#   wine.sh run <prefix> <program.exe> [argument...]
#       runs a Windows program under wine; arguments that are absolute Linux
#       paths are handed over as Windows paths
set -euo pipefail

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
  # A prefix keeps the architecture it was made with.
  WINEARCH="${3:-win32}" timeout 200 wineboot --init </dev/null
  timeout 60 wineserver --wait
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine made no prefix in $WINEPREFIX" >&2; exit 1; }
  ;;
run)
  exe="$3"
  shift 3
  [ -f "$exe" ] || { echo "$exe is missing: build the Windows tree first (scripts/build.sh)" >&2; exit 1; }
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no wine prefix in $WINEPREFIX" >&2; exit 1; }
  args=()
  for a in "$@"; do
    case "$a" in /*) args+=("$(winpath "$a")") ;; *) args+=("$a") ;; esac
  done
  status=0
  timeout 200 wine "$exe" "${args[@]}" </dev/null || status=$?
  timeout 60 wineserver --wait || true
  exit $status
  ;;
*)
  echo "usage: wine.sh prefix|run <prefix> ..." >&2
  exit 2
  ;;
esac
