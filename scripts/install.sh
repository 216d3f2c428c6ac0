#!/usr/bin/env bash
# Installs qvl for the current user from the build tree: the tool with its
# module beside it, the manual page and the bash completion.
#
#   scripts/install.sh                 # into ~/.local
#   PREFIX=/opt/qvl scripts/install.sh # anywhere else
#
# PREFIX/lib/qvl/       qvl and kivQvlv1.fll (qvl loads the module beside itself)
# PREFIX/bin/qvl        a link to it
# PREFIX/share/man/man1/qvl.1
# PREFIX/share/bash-completion/completions/qvl
#
# BUILD_DIR names another build tree than build/. Run scripts/build.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${PREFIX:-$HOME/.local}
build=${BUILD_DIR:-build}
for f in qvl kivQvlv1.fll qvl.1; do
  [ -f "$build/$f" ] || { echo "install: $build/$f is missing (run scripts/build.sh first)" >&2; exit 1; }
done

install -d "$prefix/bin" "$prefix/lib/qvl" "$prefix/share/man/man1" "$prefix/share/bash-completion/completions"
install -m 755 "$build/qvl" "$prefix/lib/qvl/qvl"
install -m 644 "$build/kivQvlv1.fll" "$prefix/lib/qvl/kivQvlv1.fll"
ln -sfn ../lib/qvl/qvl "$prefix/bin/qvl"
install -m 644 "$build/qvl.1" "$prefix/share/man/man1/qvl.1"
install -m 644 tools/qvl/completion/qvl.bash "$prefix/share/bash-completion/completions/qvl"

echo "install: qvl is in $prefix/bin, its manual in $prefix/share/man/man1, its completion in" \
     "$prefix/share/bash-completion/completions"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "install: $prefix/bin is not on PATH; add it: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "install: bash-completion is not installed; for completion add to ~/.bashrc:" \
       "source $prefix/share/bash-completion/completions/qvl"
fi
