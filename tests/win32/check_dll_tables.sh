#!/usr/bin/env bash
# Checks a Windows binary's tables as the loader sees them.
#
#   check_dll_tables.sh <objdump> <kivQvlv1.fll>
#       a binary for the objdump's target: PE32 (i386) for i686-w64-mingw32,
#       PE32+ (x86-64) for x86_64-w64-mingw32;
#       exports: exactly GetPlugInfo at ordinal 1 and GetPlugStruct at
#       ordinal 2, by their plain names, under the module name kivQvlv1.fll;
#       imports: system DLLs only;
#       stripped: no .debug_* section, and no absolute path of the source
#       tree, the build tree (the DLL's folder) or the compiler's own files
#       among its strings; its debug information in <kivQvlv1.fll>.debug
#       beside it, named with its CRC by the DLL's .gnu_debuglink
#   check_dll_tables.sh --imports-only <objdump> <program.exe>
#       imports: system DLLs only
set -euo pipefail
importsOnly=0
if [ "$1" = "--imports-only" ]; then importsOnly=1; shift; fi
objdump="$1" binary="$2"
[ -f "$binary" ] || { echo "$binary is missing: build the Windows tree first (scripts/build.sh)" >&2; exit 1; }
tables=$("$objdump" -p "$binary")
fail=0

case "$(basename "$objdump")" in
  x86_64-*) format=pei-x86-64 kind="64-bit x86-64" ;;
  *) format=pei-i386 kind="32-bit x86" ;;
esac
grep -q "file format $format\$" <<<"$tables" || { echo "$binary is not a $kind Windows binary" >&2; fail=1; }

# DLLs every Windows has; the compiler's runtime must be linked in, so no
# libgcc_s, libstdc++ or libwinpthread.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$tables" | sort -u | tr '\n' ' ')
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
    *) echo "$binary imports $dll, which is not a system DLL" >&2; fail=1 ;;
  esac
done
[ -n "$imports" ] || { echo "$binary: no import table found" >&2; fail=1; }

if [ $importsOnly -eq 0 ]; then
  name=$(awk '/^Name[ \t]/ {print $3}' <<<"$tables")
  [ "$name" = "kivQvlv1.fll" ] || { echo "$binary names itself '$name', expected kivQvlv1.fll" >&2; fail=1; }
  base=$(awk '/^Ordinal Base/ {print $3}' <<<"$tables")
  count=$(awk '/^Export Address Table --/ {on=1; next} on && /^$/ {exit} on {n++} END {print n+0}' <<<"$tables")
  # "[ i] name": i is the ordinal less the base.
  exports=$(awk -v base="$base" '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^$/ {exit}
                 on {gsub(/[][]/, " "); print $2 "=" $1 + base}' <<<"$tables" | sort | tr '\n' ' ')
  # Only the name table lists names; a function exported by ordinal alone
  # would show as an extra entry of the address table.
  if [ "$exports" != "GetPlugInfo=1 GetPlugStruct=2 " ] || [ "$count" != 2 ]; then
    echo "$binary exports ${exports:-nothing} ($count address entries); expected exactly GetPlugInfo=1 GetPlugStruct=2" >&2
    fail=1
  fi

  # Section names: the second field of each numbered line of the headers.
  sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ {print $2}'; }
  debugSections=$(sections "$binary" | grep '^\.debug' | tr '\n' ' ' || true)
  [ -z "$debugSections" ] || { echo "$binary carries debug sections: ${debugSections% }" >&2; fail=1; }

  # Paths of this machine: the trees in both their spellings (through links
  # and not), and the compiler's headers and libraries.
  sourceDir=$(cd "$(dirname "$0")/../.." && pwd)
  buildDir=$(cd "$(dirname "$binary")" && pwd)
  paths=$(printf '%s\n' "$sourceDir" "$(cd "$sourceDir" && pwd -P)" "$buildDir" "$(cd "$buildDir" && pwd -P)" \
            /usr/lib/gcc /usr/include /usr/share/mingw-w64 "/usr/$(basename "$objdump" | sed 's/-objdump$//')" | sort -u)
  found=$(strings -a "$binary" | grep -F "$paths" | sort -u | head -5 || true)
  [ -z "$found" ] || { echo "$binary names paths of the machine that built it: $(tr '\n' ' ' <<<"$found")" >&2; fail=1; }

  # The debug file beside it, with the debug sections, and the link to it:
  # its name, a zero, padding to 4 bytes, then the file's CRC-32, little-endian.
  debug="$binary.debug"
  if [ ! -f "$debug" ]; then
    echo "$debug is missing: the debug information is kept beside the DLL" >&2; fail=1
  else
    sections "$debug" | grep -qx '\.debug_info' || { echo "$debug has no .debug_info section" >&2; fail=1; }
    link=$("$objdump" -s -j .gnu_debuglink "$binary" 2>/dev/null |
           awk '/^ [0-9a-f]+ / {sub(/^ [0-9a-f]+ /, ""); hex = hex substr($0, 1, 35)} END {gsub(/ /, "", hex); print hex}' || true)
    nameHex=$(awk '{for (i = 1; i < length($0); i += 2) {b = substr($0, i, 2); if (b == "00") exit; printf "%s", b}}' \
              <<<"$link")
    name=$(printf '%b' "$(sed 's/../\\x&/g' <<<"$nameHex")")
    offset=$(( (${#name} + 4) / 4 * 8 ))
    crc=${link:$offset:8}
    # gzip ends with the same CRC-32 of its input, little-endian.
    want=$(gzip -c <"$debug" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
    if [ "$name" != "$(basename "$debug")" ] || [ "$crc" != "$want" ]; then
      echo "$binary links to '${name:-nothing}' (CRC ${crc:-none}); expected $(basename "$debug") (CRC $want)" >&2
      fail=1
    fi
  fi
fi
[ $fail -eq 0 ] || exit 1
echo "$binary: imports ${imports% }"
if [ $importsOnly -eq 0 ]; then
  echo "$binary: exports ${exports% }"
  echo "$binary: stripped; debug information in $(basename "$debug") (CRC $crc)"
fi
