#!/usr/bin/env bash
# The libvips loader through libvips' own programs, installed into a private
# VIPSHOME as integrations/vips/install.sh makes it: vipsheader, vips copy,
# vips qvlload --shrink and vipsthumbnail read documents through it; the
# pictures equal `qvl flatten --alpha` (and --size for a shrink), pixel for
# pixel; a damaged document fails with the rule it breaks; a canvas above
# the pixel limit is refused at full size and shrinks on load, in vips and
# in vipsthumbnail.
#   vips_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src="$1" build="$2" work="$3"
rm -rf "$work" && mkdir -p "$work"
fail() { echo "vips_test: $*" >&2; exit 1; }
qvl="$build/qvl"
unset QVL_MODULE QVL_MAX_PIXELS QVL_MAX_MEMORY

bash "$src/integrations/vips/install.sh" --vipshome "$work/vipshome" "$build" > "$work/install.log"
grep -q "export VIPSHOME=$work/vipshome" "$work/install.log" || fail "no profile line printed"
export VIPSHOME="$work/vipshome"
# The system's modules are still there beside ours.
vips -l foreign > "$work/loaders.txt"
grep -q "qvlload" "$work/loaders.txt" || fail "libvips does not list qvlload"

same() {  # a.png b.png: the same size, mode and pixels
  /usr/bin/python3 - "$1" "$2" <<'PY' || fail "$1 and $2 differ"
import sys
from PIL import Image
a, b = (Image.open(p) for p in sys.argv[1:3])
a, b = a.convert("RGBA"), b.convert("RGBA")
if a.size != b.size or a.tobytes() != b.tobytes():
    sys.exit(f"{a.size} vs {b.size}")
PY
}

cp "$build/samples/sample.qvl" "$work/sample.qvl"
header=$(vipsheader "$work/sample.qvl")
[ "$header" = "$work/sample.qvl: 320x200 uchar, 4 bands, srgb, qvlload" ] || fail "vipsheader says: $header"
vips copy "$work/sample.qvl" "$work/vips.png"
"$qvl" flatten "$work/sample.qvl" "$work/qvl.png" --alpha --quiet
same "$work/vips.png" "$work/qvl.png"
vips qvlload "$work/sample.qvl" "$work/vips-4.png" --shrink 4
"$qvl" flatten "$work/sample.qvl" "$work/qvl-4.png" --size 80x50 --alpha --quiet
same "$work/vips-4.png" "$work/qvl-4.png"
vipsthumbnail "$work/sample.qvl" -s 64 -o "$work/thumb.png"
[ "$(vipsheader "$work/thumb.png")" = "$work/thumb.png: 64x40 uchar, 4 bands, srgb, pngload" ] ||
  fail "vipsthumbnail made $(vipsheader "$work/thumb.png")"

# A damaged document: the rule, as qvl names it.
head -c 12000 "$work/sample.qvl" > "$work/cut.qvl"
if vips copy "$work/cut.qvl" "$work/cut.png" 2> "$work/cut.txt"; then fail "a cut document was loaded"; fi
rule=$("$qvl" show "$work/cut.qvl" 2>&1 >/dev/null | sed "s/^qvl: //" | head -1 || true)
grep -qF "$rule" "$work/cut.txt" || fail "vips says '$(cat "$work/cut.txt")', qvl '$rule'"

# A 65535 x 65535 canvas holding one small layer: refused at full size by
# the pixel limit, made at 1/256 in what the file holds.
/usr/bin/python3 -c "
from PIL import Image
Image.new('RGB', (64, 64), (200, 40, 10)).save('$work/small.png')"
"$qvl" create "$work/big.qvl" --canvas 65535x65535 --layer "$work/small.png" --at 1000,1000 --quiet
if vips copy "$work/big.qvl" "$work/big.png" 2> "$work/big.txt"; then fail "a 65535 x 65535 canvas was made at full size"; fi
grep -q "QVL_MAX_PIXELS" "$work/big.txt" || fail "the refusal does not name the limit: $(cat "$work/big.txt")"
grep -qF "$work/big.qvl[shrink=N]" "$work/big.txt" || fail "the refusal does not say how to shrink on load: $(cat "$work/big.txt")"
vips qvlload "$work/big.qvl" "$work/big-256.png" --shrink 256
[ "$(vipsheader "$work/big-256.png")" = "$work/big-256.png: 256x256 uchar, 4 bands, srgb, pngload" ] ||
  fail "the shrunk canvas is $(vipsheader "$work/big-256.png")"
"$qvl" flatten "$work/big.qvl" "$work/big-qvl-256.png" --size 256x256 --alpha --quiet
same "$work/big-256.png" "$work/big-qvl-256.png"
# vipsthumbnail passes the options in brackets after a file name to the
# loader: the canvas is shrunk on load, then to the thumbnail's size.
vipsthumbnail "$work/big.qvl[shrink=256]" -s 128 -o "$work/big-thumb.png"
[ "$(vipsheader "$work/big-thumb.png")" = "$work/big-thumb.png: 128x128 uchar, 4 bands, srgb, pngload" ] ||
  fail "vipsthumbnail of the shrunk canvas made $(vipsheader "$work/big-thumb.png")"
echo "vips_test: ok"
