#!/usr/bin/env bash
# Installs the GIMP 2.10 load plug-in for the current user: file-qvl and the
# module beside it in GIMP's per-user plug-in folder,
# ~/.config/GIMP/2.10/plug-ins/file-qvl/ (or under $GIMP2_DIRECTORY, which
# GIMP itself honours). Run scripts/build.sh first.
#
#   integrations/gimp/install.sh [BUILD_DIR]     BUILD_DIR defaults to build
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
src="$build/plug-ins/file-qvl"
if [ ! -x "$src/file-qvl" ] || [ ! -f "$src/kivQvlv1.fll" ]; then
  echo "install: $src/file-qvl and kivQvlv1.fll are not built; run scripts/build.sh first" >&2
  exit 1
fi
dest="${GIMP2_DIRECTORY:-$HOME/.config/GIMP/2.10}/plug-ins/file-qvl"
mkdir -p "$dest"
install -m 755 "$src/file-qvl" "$dest/file-qvl"
install -m 644 "$src/kivQvlv1.fll" "$dest/kivQvlv1.fll"
echo "installed $dest/file-qvl with kivQvlv1.fll beside it"
echo "open a document with: gimp FILE.qvl   (or File > Open in GIMP; restart GIMP if it is running)"
