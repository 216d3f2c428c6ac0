#!/usr/bin/env bash
# A Qt image viewer shows the sample: qimgv, on a private Xvfb screen with
# the build tree's Qt 5 plugin on QT_PLUGIN_PATH, opens
# build/samples/sample.qvl; screenshots of the screen (ImageMagick's import)
# are taken until one holds `qvl flatten`'s picture of the sample pixel for
# pixel (qimgv shows a picture that fits its window at 100 %), and the
# window's title names the file and its size. The screenshot stays in
# WORK_DIR/screenshot.png.
#   qimgv_test.sh BUILD_DIR WORK_DIR PLUGIN_DIR
set -euo pipefail
build="$1" work="$2" plugins="$3"
rm -rf "$work" && mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
fail() { echo "qimgv_test: $*" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_RUNTIME_DIR="$work/runtime" QT_PLUGIN_PATH="$plugins"
unset QT_QPA_PLATFORM QVL_MODULE QVL_MAX_PIXELS QVL_MAX_MEMORY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

"$build/qvl" flatten "$build/samples/sample.qvl" "$work/flat.png" --quiet

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done; }
trap cleanup EXIT
# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"

qimgv "$build/samples/sample.qvl" > "$work/qimgv.log" 2>&1 &
pids+=($!)

found() {  # screenshot.png flat.png: where the picture is on the screen
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
import numpy as np
from PIL import Image
shot, flat = (np.asarray(Image.open(p).convert("RGB")) for p in sys.argv[1:3])
h, w = flat.shape[:2]
if shot.shape[0] < h or shot.shape[1] < w:
    sys.exit(1)
corner = (shot[: shot.shape[0] - h + 1, : shot.shape[1] - w + 1] == flat[0, 0]).all(axis=2)
for y, x in zip(*np.nonzero(corner)):
    if (shot[y : y + h, x : x + w] == flat).all():
        print(f"at {x},{y}")
        sys.exit(0)
sys.exit(1)
PY
}

where=""
for _ in $(seq 80); do
  sleep 0.25
  import -window root "$work/screenshot.png" 2> /dev/null || continue
  if where=$(found "$work/screenshot.png" "$work/flat.png"); then break; fi
  where=""
done
[ -n "$where" ] || fail "the screen never showed the sample's picture (last screenshot $work/screenshot.png; qimgv said: $(head -3 "$work/qimgv.log"))"
xwininfo -root -tree > "$work/windows.txt"
grep -q 'sample.qvl.*320 x 200' "$work/windows.txt" || fail "no qimgv window names sample.qvl at 320 x 200: $(grep -i qimgv "$work/windows.txt")"
echo "qimgv_test: ok (the sample $where in $work/screenshot.png)"
