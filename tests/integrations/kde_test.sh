#!/usr/bin/env bash
# KDE's thumbnails of documents as Dolphin asks for them: scripts/install.sh
# into a fresh PREFIX, then KIO::PreviewJob (headless: offscreen Qt, no
# session bus) with that PREFIX's MIME type and Qt 5 plugins in its
# environment.
#
# With the plugins Dolphin enables by default our thumbnailer answers (KIO
# prefers it, naming image/x-qvl, over kio-extras' image thumbnailer for
# image/*): the preview is `qvl flatten --size` (exact where opaque; where
# not, KIO's premultiplied pixmap keeps the colour to within a level of
# alpha), also of a 65535 x 65535 canvas.
#
# A Dolphin whose settings enable only kio-extras' image thumbnailer still
# gets a preview through our Qt plugin: that thumbnailer reads the full
# picture and scales it with Qt's smooth scaling, while `qvl flatten --size`
# reduces with the host's reduction; the two differ on sharp edges (by up to
# 46 levels on the sample) and by under one level on average. So there the
# preview must match within a mean difference of 2 levels per channel and at
# most 1.25 % of pixels off by more than 16; the sample without its kite
# layer (3.3 levels, 1.9 %) is rejected.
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
for f in imageformats/libqvl.so kf5/thumbcreator/qvlthumbnail.so; do
  cmp -s "$plugins/$f" "$build/integrations/qt/qt5/$f" || fail "$f is not installed in $plugins"
done
cmp -s "$plugins/imageformats/kivQvlv1.fll" "$build/kivQvlv1.fll" || fail "no module beside the installed Qt plugin"
grep -q "QT_PLUGIN_PATH=\"$plugins" "$work/install.log" || fail "the install does not say how Qt finds $plugins"
export XDG_DATA_DIRS="$prefix/share:/usr/share"

compare() {  # exact|near a.png b.png
  /usr/bin/python3 - "$@" <<'PY'
import sys
import numpy as np
from PIL import Image
how, a, b = sys.argv[1], *(np.asarray(Image.open(p).convert("RGBA")).astype(int) for p in sys.argv[2:4])
if a.shape != b.shape:
    sys.exit(f"{a.shape[1]}x{a.shape[0]} vs {b.shape[1]}x{b.shape[0]}")
if how == "exact":
    alpha = a[..., 3]
    opaque = alpha == 255
    premultiplied = lambda p: (p[..., :3] * p[..., 3:] + 127) // 255
    if (alpha != b[..., 3]).any() or (a[opaque] != b[opaque]).any() or \
            (abs(premultiplied(a) - premultiplied(b)) > 1).any():
        sys.exit("the pixels differ")
    print("the same pixels")
    sys.exit(0)
d = abs(a[..., :3] - b[..., :3])
mean = d.reshape(-1, 3).mean(axis=0).max()
off = (d.max(axis=2) > 16).mean()
print(f"mean {mean:.2f} levels, {100 * off:.2f} % off by more than 16")
sys.exit(0 if mean <= 2.0 and off <= 0.0125 else 1)
PY
}
# shot NAME FILE SIZE [PLUGINS]: a preview with our plugins, its size checked
shot() {
  local name="$1" file="$2" size="$3" out
  shift 3
  QT_PLUGIN_PATH="$plugins" timeout 60 "$preview" "$file" "$work/$name.png" 128 "$@" > "$work/$name.txt" 2> "$work/$name.err" ||
    fail "no preview of $file${1:+ with $1}: $(cat "$work/$name.err")"
  grep -qx "mime image/x-qvl" "$work/$name.txt" || fail "KIO names the type of $file $(head -1 "$work/$name.txt")"
  out=$(tail -1 "$work/$name.txt")
  [ "$out" = "preview $size" ] || fail "the preview of $file is '$out', not $size"
}

cp "$build/samples/sample.qvl" "$work/sample.qvl"
"$qvl" flatten "$work/sample.qvl" "$work/flat.png" --size 128x80 --alpha --quiet
shot dolphin "$work/sample.qvl" 128x80
compare exact "$work/dolphin.png" "$work/flat.png" > /dev/null || fail "the preview is not qvl flatten --size's picture"
ls "$XDG_CACHE_HOME"/thumbnails/normal/*.png > /dev/null 2>&1 || fail "the preview was not cached as Dolphin's are"

/usr/bin/python3 -c "
from PIL import Image
Image.new('RGB', (512, 512), (200, 40, 10)).save('$work/small.png')"
"$qvl" create "$work/big.qvl" --canvas 65535x65535 --layer "$work/small.png" --at 30000,30000 --quiet
"$qvl" flatten "$work/big.qvl" "$work/big-flat.png" --size 128x128 --alpha --quiet
shot big "$work/big.qvl" 128x128
compare exact "$work/big.png" "$work/big-flat.png" > /dev/null || fail "the preview of the big canvas is not qvl flatten --size's"

# Only kio-extras' image thumbnailer enabled: our Qt plugin at full size.
cp "$work/sample.qvl" "$work/image.qvl"
shot image "$work/image.qvl" 128x80 imagethumbnail
compare near "$work/image.png" "$work/flat.png" > "$work/near.txt" || fail "the preview is not the sample: $(cat "$work/near.txt")"
"$qvl" flatten "$work/sample.qvl" "$work/no-kite.png" --size 128x80 --exclude 4 --quiet
if compare near "$work/image.png" "$work/no-kite.png" > /dev/null; then fail "the tolerance takes the sample without its kite"; fi

# Without our plugins nothing else reads the type: the previews came from them.
cp "$work/sample.qvl" "$work/other.qvl"
if timeout 60 "$preview" "$work/other.qvl" "$work/none.png" 128 > /dev/null 2>&1; then
  fail "a preview was made without our Qt plugins"
fi
# A damaged document gets no preview, and KIO hears so (no hang).
head -c 12000 "$work/sample.qvl" > "$work/cut.qvl"
set +e
QT_PLUGIN_PATH="$plugins" timeout 60 "$preview" "$work/cut.qvl" "$work/cut.png" 128 > /dev/null 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "a cut document: status $status, not 1 (no preview)"
echo "kde_test: ok (through kio-extras' image thumbnailer: $(cat "$work/near.txt"))"
