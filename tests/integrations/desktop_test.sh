#!/usr/bin/env bash
# scripts/install.sh into a fresh PREFIX, then the desktop as a file manager
# sees it through GIO with that PREFIX among its data folders: a .qvl file is
# image/x-qvl, an application opens that type (GIMP), the thumbnailer entry
# names the type and makes a PNG. --help installs nothing.
#   desktop_test.sh SOURCE_DIR BUILD_DIR WORK_DIR PROBE
set -euo pipefail
src="$1" build="$2" work="$3" probe="$4"
rm -rf "$work" && mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
unset XDG_DATA_DIRS GDK_PIXBUF_MODULE_FILE QVL_MODULE
fail() { echo "desktop_test: $*" >&2; exit 1; }
prefix="$work/prefix"

PREFIX="$prefix" BUILD_DIR="$build" bash "$src/scripts/install.sh" --help > "$work/help.txt"
[ ! -e "$prefix" ] || fail "--help installed something into $prefix"
grep -q "qvl-gimp.desktop" "$work/help.txt" || fail "--help does not say where the opener goes"
grep -q "qvl.thumbnailer" "$work/help.txt" || fail "--help does not say where the thumbnailer goes"

PREFIX="$prefix" BUILD_DIR="$build" bash "$src/scripts/install.sh" > "$work/install.log"
grep -q "XDG_DATA_DIRS" "$work/install.log" || fail "the install does not say how the desktop finds $prefix/share"
export XDG_DATA_DIRS="$prefix/share:/usr/share"

cp "$build/samples/sample.qvl" "$work/sample.qvl"
cp "$build/samples/sample.qvl" "$work/SAMPLE.QVL"
cp "$build/samples/sample.qvl" "$work/sample.bin"
"$probe" "$work/sample.qvl" "$work/SAMPLE.QVL" "$work/sample.bin" > "$work/probe.txt"
grep -qx "$work/sample.qvl: image/x-qvl" "$work/probe.txt" || fail "sample.qvl is not image/x-qvl: $(cat "$work/probe.txt")"
grep -qx "$work/SAMPLE.QVL: image/x-qvl" "$work/probe.txt" || fail "SAMPLE.QVL is not image/x-qvl"
# Sniffing reads the first few KiB; the signature lies 10008 bytes in: a
# document without the suffix is not recognised by its content.
grep -qx "$work/sample.bin: application/octet-stream" "$work/probe.txt" || fail "sample.bin: $(grep sample.bin "$work/probe.txt")"
grep -qx "opener: qvl-gimp.desktop" "$work/probe.txt" || fail "no application opens image/x-qvl"

entry="$prefix/share/thumbnailers/qvl.thumbnailer"
[ -f "$entry" ] || fail "no thumbnailer entry"
grep -q '^MimeType=image/x-qvl;$' "$entry" || fail "the thumbnailer entry has no MIME type"
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
cmd="${exec_line//%s/64}"
cmd="${cmd//%u/file://$work/sample.qvl}"
cmd="${cmd//%o/$work/thumb.png}"
# shellcheck disable=SC2086  # the Exec line is split into words, as a desktop does
timeout 60 $cmd || fail "the thumbnailer entry failed: $cmd"
[ "$(head -c 8 "$work/thumb.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "no PNG thumbnail"
echo "desktop_test: ok"
