#!/usr/bin/env bash
# Registers the gdk-pixbuf loader for QVL documents, with the module beside
# it, the image/x-qvl MIME type (*.qvl) and a thumbnailer entry.
#
#   integrations/gdk-pixbuf/install.sh [--user|--system] [BUILD_DIR]
#
# --system (the default for root): the loader goes into the system's loader
#   folder and the system loaders cache is updated; every GTK program and the
#   file manager's thumbnailer then read QVL files.
# --user (the default otherwise): everything goes under the user's folders,
#   with a loaders cache of its own listing the system loaders and this one;
#   programs use it when GDK_PIXBUF_MODULE_FILE names it (the script prints
#   the line to add to ~/.profile).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode=""
build="$root/build"
for arg in "$@"; do
  case "$arg" in
    --user) mode=user ;;
    --system) mode=system ;;
    -*) echo "install: unknown option $arg (--user or --system)" >&2; exit 1 ;;
    *) build="$arg" ;;
  esac
done
[ -n "$mode" ] || { [ "$(id -u)" -eq 0 ] && mode=system || mode=user; }

src="$build/gdk-pixbuf/loaders"
if [ ! -f "$src/libpixbufloader-qvl.so" ] || [ ! -f "$src/kivQvlv1.fll" ]; then
  echo "install: $src/libpixbufloader-qvl.so and kivQvlv1.fll are not built; run scripts/build.sh first" >&2
  exit 1
fi
here="$root/integrations/gdk-pixbuf"
moduledir="$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)"
query="$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)"
[ -x "$query" ] || query="$(command -v gdk-pixbuf-query-loaders)"

thumbnailer() {  # $1: the Exec command in front of the thumbnailer's arguments
  sed "s|@QVL_THUMBNAILER_EXEC@|$1|" "$here/qvl.thumbnailer.in"
}

if [ "$mode" = system ]; then
  install -m 644 "$src/libpixbufloader-qvl.so" "$moduledir/libpixbufloader-qvl.so"
  install -m 644 "$src/kivQvlv1.fll" "$moduledir/kivQvlv1.fll"
  "$query" --update-cache
  install -D -m 644 "$root/integrations/desktop/qvl-mime.xml" /usr/share/mime/packages/qvl-mime.xml
  update-mime-database /usr/share/mime
  mkdir -p /usr/share/thumbnailers
  thumbnailer gdk-pixbuf-thumbnailer > /usr/share/thumbnailers/qvl.thumbnailer
  echo "installed $moduledir/libpixbufloader-qvl.so and updated the system loaders cache"
  echo "open a document with any GTK image viewer, e.g.: eog FILE.qvl"
else
  data="${XDG_DATA_HOME:-$HOME/.local/share}"
  dest="$HOME/.local/lib/qvl/gdk-pixbuf"
  mkdir -p "$dest"
  install -m 644 "$src/libpixbufloader-qvl.so" "$dest/libpixbufloader-qvl.so"
  install -m 644 "$src/kivQvlv1.fll" "$dest/kivQvlv1.fll"
  shopt -s nullglob
  "$query" "$moduledir"/*.so "$dest/libpixbufloader-qvl.so" > "$dest/loaders.cache"
  install -D -m 644 "$root/integrations/desktop/qvl-mime.xml" "$data/mime/packages/qvl-mime.xml"
  update-mime-database "$data/mime"
  mkdir -p "$data/thumbnailers"
  thumbnailer "env GDK_PIXBUF_MODULE_FILE=$dest/loaders.cache gdk-pixbuf-thumbnailer" \
    > "$data/thumbnailers/qvl.thumbnailer"
  echo "installed $dest/libpixbufloader-qvl.so with its loaders cache $dest/loaders.cache"
  echo "add to ~/.profile: export GDK_PIXBUF_MODULE_FILE=$dest/loaders.cache"
  echo "then open a document with any GTK image viewer, e.g.: eog FILE.qvl"
fi
