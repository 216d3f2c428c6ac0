#!/usr/bin/env bash
# Serves the viewer page (build-wasm/web, made by scripts/build.sh) on
# 127.0.0.1 for use on this machine: scripts/serve-web.sh [PORT], then open
# http://127.0.0.1:PORT/ (8000 unless given). The page is static files; any
# web server that sends .wasm as application/wasm can host it.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8000}
[ -f build-wasm/web/qvl.wasm ] || { echo "serve-web: build-wasm/web is not built (run scripts/build.sh)" >&2; exit 1; }
echo "serving the viewer on http://127.0.0.1:$port/ (Ctrl-C stops it)"
exec /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory build-wasm/web
