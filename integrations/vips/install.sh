#!/usr/bin/env bash
# Installs the libvips loader (vips-qvl.so, with the module kivQvlv1.fll
# beside it) where libvips looks for modules.
#
#   integrations/vips/install.sh [--system | --vipshome DIR] [BUILD_DIR]
#
# --system (the default for root): into the system's modules folder, e.g.
#   /usr/lib/x86_64-linux-gnu/vips-modules-8.14; every libvips program then
#   reads QVL documents.
# --vipshome DIR (the default otherwise, with DIR ~/.local/lib/qvl/vips):
#   libvips reads modules from one folder only, the system's unless VIPSHOME
#   is set; this makes a private VIPSHOME whose modules folder holds the
#   loader and links to the system's own modules, so that programs run with
#   VIPSHOME=DIR read QVL and everything they read before (the script prints
#   the line for ~/.profile).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode="" home=""
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --system) mode=system ;;
    --vipshome) mode=home; home="${2:?--vipshome needs a folder}"; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "install: unknown option $1 (--system or --vipshome DIR)" >&2; exit 2 ;;
    *) build="$1" ;;
  esac
  shift
done
[ -n "$mode" ] || { [ "$(id -u)" -eq 0 ] && mode=system || { mode=home; home="$HOME/.local/lib/qvl/vips"; }; }

src="$build/integrations/vips"
for f in vips-qvl.so kivQvlv1.fll; do
  [ -f "$src/$f" ] || { echo "install: $src/$f is not built; run scripts/build.sh first" >&2; exit 1; }
done
libdir="$(pkg-config --variable=libdir vips)"
version="$(pkg-config --modversion vips | cut -d. -f1,2)"
system_modules="$libdir/vips-modules-$version"

if [ "$mode" = system ]; then
  dest="$system_modules"
else
  # libvips looks for modules under VIPSHOME in the part of its own library
  # folder below /usr/lib (Debian: VIPSHOME/x86_64-linux-gnu/vips-modules-X.Y).
  case "$libdir" in
    /usr/lib/*) sub="${libdir#/usr/lib/}" ;;
    *) sub=lib ;;
  esac
  dest="$home/$sub/vips-modules-$version"
fi
mkdir -p "$dest"
install -m 644 "$src/vips-qvl.so" "$dest/vips-qvl.so"
install -m 644 "$src/kivQvlv1.fll" "$dest/kivQvlv1.fll"
if [ "$mode" = home ] && [ -d "$system_modules" ]; then
  for m in "$system_modules"/*.so; do
    [ -e "$m" ] && ln -sfn "$m" "$dest/$(basename "$m")"
  done
fi
echo "installed $dest/vips-qvl.so"
if [ "$mode" = home ]; then
  echo "add to ~/.profile: export VIPSHOME=$home"
  echo "then, e.g.: VIPSHOME=$home vipsthumbnail FILE.qvl"
fi
