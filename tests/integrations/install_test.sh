#!/usr/bin/env bash
# The README's install commands, run for a user whose HOME is a fresh folder
# of the build tree: the GIMP plug-in lands in GIMP's per-user plug-in folder
# with the module beside it, and the gdk-pixbuf loader with its own loaders
# cache, MIME type and thumbnailer entry, which then makes a thumbnail of the
# sample document the way a file manager would.
#   install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src="$1" build="$2" work="$3"
rm -rf "$work"
mkdir -p "$work/home"
export HOME="$work/home"
unset GIMP2_DIRECTORY XDG_DATA_HOME GDK_PIXBUF_MODULE_FILE QVL_MODULE
fail() { echo "install_test: $*" >&2; exit 1; }

bash "$src/integrations/gimp/install.sh" "$build" > "$work/gimp-install.log"
plugin="$HOME/.config/GIMP/2.10/plug-ins/file-qvl"
[ -x "$plugin/file-qvl" ] || fail "no executable $plugin/file-qvl"
cmp -s "$plugin/file-qvl" "$build/plug-ins/file-qvl/file-qvl" || fail "installed plug-in differs from the build"
cmp -s "$plugin/kivQvlv1.fll" "$build/kivQvlv1.fll" || fail "no module beside the installed plug-in"

bash "$src/integrations/gdk-pixbuf/install.sh" --user "$build" > "$work/pixbuf-install.log"
lib="$HOME/.local/lib/qvl/gdk-pixbuf"
cache="$lib/loaders.cache"
cmp -s "$lib/kivQvlv1.fll" "$build/kivQvlv1.fll" || fail "no module beside the installed loader"
grep -q "\"$lib/libpixbufloader-qvl.so\"" "$cache" || fail "the loaders cache does not name the loader"
grep -q '"image/x-qvl"' "$cache" || fail "the loaders cache has no image/x-qvl"
grep -q 'libpixbufloader-bmp.so' "$cache" || fail "the loaders cache lost the system loaders"
grep -q "GDK_PIXBUF_MODULE_FILE=$cache" "$work/pixbuf-install.log" || fail "no profile line printed"
[ -f "$HOME/.local/share/mime/mime.cache" ] || fail "no user MIME database"
entry="$HOME/.local/share/thumbnailers/qvl.thumbnailer"
grep -q '^MimeType=image/x-qvl;$' "$entry" || fail "thumbnailer entry has no MIME type"

if ! command -v gdk-pixbuf-thumbnailer >/dev/null; then
  echo "install_test: ok (gdk-pixbuf-thumbnailer is missing: the thumbnailer entry is not run)"
  exit 0
fi
# Run the entry's command as a file manager does: %s size, %u URI, %o output.
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
cp "$build/samples/sample.qvl" "$work/sample.qvl"
cmd="${exec_line//%s/64}"
cmd="${cmd//%u/file://$work/sample.qvl}"
cmd="${cmd//%o/$work/thumb.png}"
# shellcheck disable=SC2086  # the Exec line is split into words, as a desktop does
XDG_DATA_HOME="$HOME/.local/share" timeout 60 $cmd || fail "the thumbnailer entry failed: $cmd"
[ "$(head -c 8 "$work/thumb.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "no PNG thumbnail"
echo "install_test: ok"
