#!/usr/bin/env bash
# The Qt image plugin through QImageReader, for each Qt version built: the
# sample's size before reading, its picture equal to `qvl flatten --alpha`,
# a ScaledSize equal to `qvl flatten --size` (also of a 65535 x 65535
# canvas), a damaged document refused
# with the rule it breaks, a non-document not taken for one.
#   qt_test.sh BUILD_DIR WORK_DIR PLUGIN_DIR QT_READ
set -euo pipefail
build="$1" work="$2" plugins="$3" reader="$4"
rm -rf "$work" && mkdir -p "$work"
fail() { echo "qt_test: $*" >&2; exit 1; }
qvl="$build/qvl"
unset QVL_MODULE QVL_MAX_PIXELS QVL_MAX_MEMORY
export QT_PLUGIN_PATH="$plugins" QT_QPA_PLATFORM=offscreen

same() {  # a.png b.png: the same size and pixels
  /usr/bin/python3 - "$1" "$2" <<'PY' || fail "$1 and $2 differ"
import sys
from PIL import Image
a, b = (Image.open(p).convert("RGBA") for p in sys.argv[1:3])
if a.size != b.size or a.tobytes() != b.tobytes():
    sys.exit(f"{a.size} vs {b.size}")
PY
}

cp "$build/samples/sample.qvl" "$work/sample.qvl"
"$reader" "$work/sample.qvl" "$work/qt.png" > "$work/out.txt" || fail "the sample was not read"
grep -qx "format qvl size 320x200" "$work/out.txt" || fail "before reading: $(head -1 "$work/out.txt")"
"$qvl" flatten "$work/sample.qvl" "$work/qvl.png" --alpha --quiet
same "$work/qt.png" "$work/qvl.png"
"$reader" "$work/sample.qvl" "$work/qt-64.png" 64x40 > /dev/null || fail "no scaled read"
"$qvl" flatten "$work/sample.qvl" "$work/qvl-64.png" --size 64x40 --alpha --quiet
same "$work/qt-64.png" "$work/qvl-64.png"

# Known by content whatever its name.
cp "$work/sample.qvl" "$work/renamed.bin"
"$reader" "$work/renamed.bin" "$work/renamed.png" > /dev/null || fail "a document named .bin was not read"

head -c 12000 "$work/sample.qvl" > "$work/cut.qvl"
if "$reader" "$work/cut.qvl" "$work/cut.png" > /dev/null 2> "$work/cut.txt"; then fail "a cut document was read"; fi
rule=$("$qvl" show "$work/cut.qvl" 2>&1 >/dev/null | sed "s/^qvl: //" | head -1 || true)
grep -qF "$rule" "$work/cut.txt" || fail "Qt says '$(cat "$work/cut.txt")', qvl '$rule'"

# A thumbnail of a 65535 x 65535 canvas costs what the file holds.
/usr/bin/python3 -c "
from PIL import Image
Image.new('RGB', (64, 64), (200, 40, 10)).save('$work/small.png')"
"$qvl" create "$work/big.qvl" --canvas 65535x65535 --layer "$work/small.png" --at 1000,1000 --quiet
"$reader" "$work/big.qvl" "$work/big-qt.png" 256x256 > "$work/big.txt" || fail "no thumbnail of a 65535 x 65535 canvas"
grep -qx "format qvl size 65535x65535" "$work/big.txt" || fail "the big canvas: $(head -1 "$work/big.txt")"
"$qvl" flatten "$work/big.qvl" "$work/big-qvl.png" --size 256x256 --alpha --quiet
same "$work/big-qt.png" "$work/big-qvl.png"

printf 'not a document at all' > "$work/text.qvl"
if "$reader" "$work/text.qvl" "$work/text.png" > "$work/text.txt" 2>&1; then fail "a text file was read as a document"; fi
echo "qt_test: ok ($plugins)"
