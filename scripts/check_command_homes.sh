#!/bin/bash
# Fails when a command body is registered outside its subsystem's one
# registration file, src/<subsystem>/<subsystem>_commands.cpp, so that a
# command's body is found from its subsystem's name alone.
#   scripts/check_command_homes.sh [SRC_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
bad=0
# A registration: the dispatcher's add_all, or its add given a body in place.
while IFS= read -r line; do
  f=${line%%:*} rest=${line#*:}
  rel=${f#"$src"/} n=${rest%%:*}
  case $rel in
    core/dispatcher.h | core/dispatcher.cpp) continue ;;  # where add and add_all are defined
  esac
  sub=${rel%%/*}
  if [[ $rel != "$sub/${sub}_commands.cpp" ]]; then
    echo "$rel:$n: registers a command outside $sub/${sub}_commands.cpp" >&2
    bad=1
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '\badd_all\(|\.add\(\{' "$src" || true)
if (( bad )); then echo "command homes: FAILED" >&2; exit 1; fi
echo "command homes: every command is registered in its subsystem's <subsystem>_commands.cpp"
