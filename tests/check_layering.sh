#!/usr/bin/env bash
# Fails when a folder of host/ includes one it may not: the folders depend
# one way, from the bottom (base) up, so that a part can be read, tested and
# changed with only what lies below it. The table says what each may include
# besides itself; the module's format/ and ABI header are open to all.
set -euo pipefail
root="$1"
declare -A allowed=(
  [base]=""
  [read]="base"
  [output]="base"
  [compose]="base read"
  [frontend]="base read"
  [png]="base output"
  [write]="base output png"
  [formats]="base read compose frontend output png write"
)
status=0
for dir in "$root"/host/*/; do
  group=$(basename "$dir")
  if [ -z "${allowed[$group]+set}" ]; then
    echo "host/$group/: a folder the layering table does not list (tests/check_layering.sh)" >&2
    status=1
    continue
  fi
  while IFS=: read -r file included; do
    target=${included#*host/}
    target=${target%%/*}
    [ "$target" = "$group" ] && continue
    case " ${allowed[$group]} " in
      *" $target "*) ;;
      *) echo "${file#"$root"/}: includes host/$target/, which host/$group/ may not" >&2; status=1 ;;
    esac
  done < <(grep -Ho '#include "host/[a-z]*/' "$dir"* 2>/dev/null || true)
done
[ $status -eq 0 ] && echo "host/ folders include only the folders below them"
exit $status
