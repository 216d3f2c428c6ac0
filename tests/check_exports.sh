#!/usr/bin/env bash
# Fails unless the module's dynamic symbol table defines exactly the two
# exports (the linker's own section markers aside).
set -euo pipefail
module="$1"
syms=$(nm -D --defined-only "$module" | awk '{print $NF}' |
       grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort | tr '\n' ' ')
if [ "$syms" != "GetPlugInfo GetPlugStruct " ]; then
  echo "$module exports: ${syms:-nothing}; expected exactly GetPlugInfo GetPlugStruct" >&2
  exit 1
fi
types=$(nm -D --defined-only "$module" | awk '$3 ~ /^GetPlug/ {print $2}' | sort -u | tr -d '\n')
[ "$types" = "T" ] || { echo "$module: exports are not functions ($types)" >&2; exit 1; }
echo "$module exports exactly GetPlugInfo GetPlugStruct"
