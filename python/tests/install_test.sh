#!/usr/bin/env bash
# Installs the package as the README says, offline: a venv made with
# --system-site-packages (numpy and Pillow are Debian's), then
# `pip install --no-build-isolation ./python`. The installed package, run
# from outside the source tree with nothing on PYTHONPATH, must open the
# sample through Pillow and print the table `qvl show` prints.
# Usage: install_test.sh PYTHON QVL_TOOL SAMPLE
set -euo pipefail
python=$1
tool=$2
sample=$3
package=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

"$python" -m venv --system-site-packages "$work/venv"
QVL_BUILD_DIR="$work/cmake" CMAKE_BUILD_PARALLEL_LEVEL=4 \
  "$work/venv/bin/pip" install --no-build-isolation --no-index -q "$package" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log" >&2; fail "pip install failed"; }

cd "$work"
run() { env -u PYTHONPATH -u QVL_MODULE "$work/venv/bin/python" "$@"; }
size=$(run -c "import qvl, PIL.Image; print(PIL.Image.open('$sample').size)")
[ "$size" = "(320, 200)" ] || fail "the installed package gives the sample's size as '$size'"
where=$(run -c "import qvl; print(qvl.__file__); print(qvl.module_path())")
for path in $where; do
  case "$path" in
    "$work/venv/"*) ;;
    *) fail "$path is not inside the venv: the package or its module was not installed" ;;
  esac
done
diff <(run -m qvl "$sample") <("$tool" show "$sample") || fail "python3 -m qvl and qvl show differ"
# Kept whole before it is searched: grep -q would stop reading at the first
# match, and pydoc, still writing, would fail the pipe.
described=$(PAGER=cat run -c "import qvl; help(qvl)")
grep -q "qvl.open" <<<"$described" || fail "help(qvl) does not describe qvl.open"
echo "install_test: pip installed qvl into a venv; it opens $sample as $size"
