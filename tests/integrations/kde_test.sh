#!/usr/bin/env bash
# KDE's thumbnails of documents as Dolphin asks for them: scripts/install.sh
# into a fresh PREFIX, then a KIO::PreviewJob (headless: offscreen Qt, no
# session bus) with that PREFIX's MIME type and Qt 5 plugin in its
# environment, answered by kio-extras' image thumbnailer ("image/*") reading
# through our Qt plugin.
#
# The image thumbnailer reads the full picture and scales it with Qt's smooth
# scaling, while `qvl flatten --size` reduces with the host's reduction: the
# two differ on sharp edges (by up to 46 levels on the sample) and by under
# one level on average. So the thumbnail must match within a mean difference
# of 2 levels per channel and at most 1.25 % of pixels off by more than 16;
# the sample without its kite layer (3.3 levels, 1.9 %) is rejected.
#   kde_test.sh SOURCE_DIR BUILD_DIR WORK_DIR KDE_PREVIEW
set -euo pipefail
src="$1" build="$2" work="$3" preview="$4"
rm -rf "$work" && mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
unset XDG_DATA_DIRS QT_PLUGIN_PATH QVL_MODULE QVL_MAX_PIXELS QVL_MAX_MEMORY DBUS_SESSION_BUS_ADDRESS
fail() { echo "kde_test: $*" >&2; exit 1; }
qvl="$build/qvl"
prefix="$work/prefix"

PREFIX="$prefix" BUILD_DIR="$build" bash "$src/scripts/install.sh" > "$work/install.log"
plugins="$prefix/lib/qvl/qt5"
cmp -s "$plugins/imageformats/libqvl.so" "$build/integrations/qt/qt5/imageformats/libqvl.so" ||
  fail "the Qt 5 plugin is not installed in $plugins/imageformats"
cmp -s "$plugins/imageformats/kivQvlv1.fll" "$build/kivQvlv1.fll" || fail "no module beside the installed Qt plugin"
grep -q "QT_PLUGIN_PATH=\"$plugins" "$work/install.log" || fail "the install does not say how Qt finds $plugins"
export XDG_DATA_DIRS="$prefix/share:/usr/share"

near() {  # thumb.png flat.png: within the tolerance above
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
from PIL import Image, ImageChops, ImageStat
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
if a.size != b.size:
    sys.exit(f"{a.size} vs {b.size}")
d = ImageChops.difference(a, b)
mean = max(ImageStat.Stat(d).mean)
off = sum(1 for p in d.getdata() if max(p) > 16) / (a.width * a.height)
print(f"mean {mean:.2f} levels, {100 * off:.2f} % off by more than 16")
sys.exit(0 if mean <= 2.0 and off <= 0.0125 else 1)
PY
}

cp "$build/samples/sample.qvl" "$work/sample.qvl"
QT_PLUGIN_PATH="$plugins" timeout 60 "$preview" "$work/sample.qvl" "$work/thumb.png" 128 > "$work/out.txt" 2> "$work/err.txt" ||
  fail "no preview of the sample: $(cat "$work/err.txt")"
grep -qx "mime image/x-qvl" "$work/out.txt" || fail "KIO names the type $(head -1 "$work/out.txt")"
grep -qx "preview 128x80" "$work/out.txt" || fail "the preview is $(tail -1 "$work/out.txt"), not 128x80"
"$qvl" flatten "$work/sample.qvl" "$work/flat.png" --size 128x80 --quiet
near "$work/thumb.png" "$work/flat.png" > "$work/near.txt" || fail "the preview is not the sample: $(cat "$work/near.txt")"
"$qvl" flatten "$work/sample.qvl" "$work/no-kite.png" --size 128x80 --exclude 4 --quiet
if near "$work/thumb.png" "$work/no-kite.png" > /dev/null; then fail "the tolerance takes the sample without its kite"; fi
ls "$XDG_CACHE_HOME"/thumbnails/normal/*.png > /dev/null 2>&1 || fail "the preview was not cached as Dolphin's are"

# Without our plugin nothing else reads the type: the thumbnail came from it.
cp "$work/sample.qvl" "$work/other.qvl"
if timeout 60 "$preview" "$work/other.qvl" "$work/none.png" 128 > /dev/null 2>&1; then
  fail "a preview was made without the Qt plugin"
fi
# A damaged document gets no preview, and KIO hears so (no hang).
head -c 12000 "$work/sample.qvl" > "$work/cut.qvl"
set +e
QT_PLUGIN_PATH="$plugins" timeout 60 "$preview" "$work/cut.qvl" "$work/cut.png" 128 > /dev/null 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "a cut document: status $status, not 1 (no preview)"
echo "kde_test: ok ($(cat "$work/near.txt"))"
