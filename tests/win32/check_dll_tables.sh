#!/usr/bin/env bash
# Checks a Windows binary's tables as the loader sees them.
#
#   check_dll_tables.sh <objdump> <kivQvlv1.fll>
#       a PE32 (i386) binary;
#       exports: exactly GetPlugInfo at ordinal 1 and GetPlugStruct at
#       ordinal 2, by their plain names, under the module name kivQvlv1.fll;
#       imports: system DLLs only
#   check_dll_tables.sh --imports-only <objdump> <program.exe>
#       imports: system DLLs only
set -euo pipefail
importsOnly=0
if [ "$1" = "--imports-only" ]; then importsOnly=1; shift; fi
objdump="$1" binary="$2"
[ -f "$binary" ] || { echo "$binary is missing: build the Windows tree first (scripts/build.sh)" >&2; exit 1; }
tables=$("$objdump" -p "$binary")
fail=0

grep -q "file format pei-i386" <<<"$tables" || { echo "$binary is not a 32-bit x86 Windows binary" >&2; fail=1; }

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
fi
[ $fail -eq 0 ] || exit 1
echo "$binary: imports ${imports% }"
[ $importsOnly -eq 1 ] || echo "$binary: exports ${exports% }"
