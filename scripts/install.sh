#!/usr/bin/env bash
# Installs qvl for the current user from the build tree: the tool with its
# module beside it, the manual page, the bash completion, and the desktop's
# file type for QVL documents (the MIME type, an entry that opens them in
# GIMP, and the thumbnailer through the gdk-pixbuf loader), and the Qt image
# plugin through which Qt programs and KDE's thumbnails read documents.
#
#   scripts/install.sh                 # into ~/.local
#   PREFIX=/opt/qvl scripts/install.sh # anywhere else
#   scripts/install.sh --help          # what goes where; installs nothing
#
# BUILD_DIR names another build tree than build/. Run scripts/build.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${PREFIX:-$HOME/.local}
build=${BUILD_DIR:-build}
share="$prefix/share"
pixbuf="$prefix/lib/qvl/gdk-pixbuf"
qt="$prefix/lib/qvl/qt"

usage() {
  cat <<EOF
usage: scripts/install.sh [--help]

Installs qvl from $build/ into PREFIX (now $prefix; set PREFIX=... for
another, BUILD_DIR=... for another build tree). With --help it only prints
this and installs nothing.

  $prefix/lib/qvl/qvl, kivQvlv1.fll    the tool, with the module it loads beside it
  $prefix/bin/qvl                      a link to the tool
  $share/man/man1/qvl.1                the manual page (man qvl)
  $share/bash-completion/completions/qvl   the bash completion
  $share/mime/packages/qvl-mime.xml    the MIME type image/x-qvl (*.qvl), then
                                       update-mime-database $share/mime
  $share/applications/qvl-gimp.desktop an entry that opens image/x-qvl in GIMP
  $pixbuf/                             the gdk-pixbuf loader with its module and a
                                       loaders cache of its own (when built)
  $share/thumbnailers/qvl.thumbnailer  the thumbnailer entry for image/x-qvl,
                                       through that loader (when built)
  ${qt}5/imageformats/libqvl.so       the Qt 5 image plugin, the module beside it
  ${qt}6/imageformats/libqvl.so       the same for Qt 6 (each when built)
  ${qt}5/kf5/thumbcreator/qvlthumbnail.so   KDE's thumbnailer for image/x-qvl, through
                                       the Qt 5 plugin (when built)

The desktop finds the MIME type, the opener and the thumbnailer when
$share is one of its data folders: ~/.local/share always is; for another
PREFIX add it to XDG_DATA_DIRS. Qt programs and KDE's thumbnails read
documents once QT_PLUGIN_PATH names ${qt}5 (for Qt 6 programs ${qt}6).
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "install: unknown argument '$1' (see scripts/install.sh --help)" >&2; exit 2 ;;
esac

for f in qvl kivQvlv1.fll qvl.1; do
  [ -f "$build/$f" ] || { echo "install: $build/$f is missing (run scripts/build.sh first)" >&2; exit 1; }
done

install -d "$prefix/bin" "$prefix/lib/qvl" "$share/man/man1" "$share/bash-completion/completions"
install -m 755 "$build/qvl" "$prefix/lib/qvl/qvl"
install -m 644 "$build/kivQvlv1.fll" "$prefix/lib/qvl/kivQvlv1.fll"
ln -sfn ../lib/qvl/qvl "$prefix/bin/qvl"
install -m 644 "$build/qvl.1" "$share/man/man1/qvl.1"
install -m 644 tools/qvl/completion/qvl.bash "$share/bash-completion/completions/qvl"

# The file type: *.qvl is image/x-qvl, opened in GIMP.
install -D -m 644 integrations/desktop/qvl-mime.xml "$share/mime/packages/qvl-mime.xml"
if command -v update-mime-database >/dev/null; then
  update-mime-database "$share/mime"
else
  echo "install: update-mime-database is missing (shared-mime-info): the MIME type is not registered"
fi
install -D -m 644 integrations/desktop/qvl-gimp.desktop "$share/applications/qvl-gimp.desktop"
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$share/applications" 2>/dev/null || true
fi

# Thumbnails: the gdk-pixbuf loader with a loaders cache of its own, which
# the thumbnailer entry names.
loader="$build/gdk-pixbuf/loaders/libpixbufloader-qvl.so"
if [ -f "$loader" ]; then
  query="$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null || true)"
  [ -x "$query" ] || query="$(command -v gdk-pixbuf-query-loaders || true)"
  moduledir="$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0 2>/dev/null || true)"
  install -d "$pixbuf" "$share/thumbnailers"
  install -m 644 "$loader" "$pixbuf/libpixbufloader-qvl.so"
  install -m 644 "$build/kivQvlv1.fll" "$pixbuf/kivQvlv1.fll"
  shopt -s nullglob
  "$query" "$moduledir"/*.so "$pixbuf/libpixbufloader-qvl.so" > "$pixbuf/loaders.cache"
  shopt -u nullglob
  sed "s|@QVL_THUMBNAILER_EXEC@|env GDK_PIXBUF_MODULE_FILE=$pixbuf/loaders.cache gdk-pixbuf-thumbnailer|" \
    integrations/gdk-pixbuf/qvl.thumbnailer.in > "$share/thumbnailers/qvl.thumbnailer"
else
  echo "install: $loader is not built: no thumbnailer is installed"
fi

# Qt programs: the image plugin of each Qt version built, in a folder per
# version (each Qt loads only its own), the module beside it.
qt_built=()
for major in 5 6; do
  plugin="$build/integrations/qt/qt$major/imageformats/libqvl.so"
  [ -f "$plugin" ] || continue
  install -d "$qt$major/imageformats"
  install -m 644 "$plugin" "$qt$major/imageformats/libqvl.so"
  install -m 644 "$build/kivQvlv1.fll" "$qt$major/imageformats/kivQvlv1.fll"
  qt_built+=("$major")
done
# KDE's thumbnailer, found by KIO under the same QT_PLUGIN_PATH.
creator="$build/integrations/qt/qt5/kf5/thumbcreator/qvlthumbnail.so"
if [ -f "$creator" ] && [ -f "${qt}5/imageformats/libqvl.so" ]; then
  install -D -m 644 "$creator" "${qt}5/kf5/thumbcreator/qvlthumbnail.so"
fi
[ ${#qt_built[@]} -gt 0 ] || echo "install: the Qt image plugin is not built: Qt programs and KDE's thumbnails do not read documents"

echo "install: qvl is in $prefix/bin, its manual in $share/man/man1, its completion in" \
     "$share/bash-completion/completions, the image/x-qvl type in $share/mime and $share/applications"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "install: $prefix/bin is not on PATH; add it: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
case ":${XDG_DATA_DIRS:-/usr/local/share:/usr/share}:${XDG_DATA_HOME:-$HOME/.local/share}:" in
  *":$share:"* | *":$share/:"*) ;;
  *) echo "install: $share is not a data folder of the desktop; add it: export XDG_DATA_DIRS=\"$share:\${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\"" ;;
esac
# Qt finds plugins only in its own folder and in QT_PLUGIN_PATH. Qt 5 is
# what KDE Plasma 5, Dolphin's thumbnails, Gwenview and qimgv run on.
if [ -f "${qt}5/imageformats/libqvl.so" ]; then
  case ":${QT_PLUGIN_PATH:-}:" in
    *":${qt}5:"* | *":${qt}5/:"*) ;;
    *) echo "install: Qt 5 programs and KDE's thumbnails read documents once QT_PLUGIN_PATH names ${qt}5; add it" \
            "(for a Plasma session in ~/.config/plasma-workspace/env/qvl.sh, which Plasma reads at login):" \
            "export QT_PLUGIN_PATH=\"${qt}5\${QT_PLUGIN_PATH:+:\$QT_PLUGIN_PATH}\"" ;;
  esac
fi
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "install: bash-completion is not installed; for completion add to ~/.bashrc:" \
       "source $share/bash-completion/completions/qvl"
fi
