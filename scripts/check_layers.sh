#!/bin/bash
# Fails when a source file includes a header of a layer above its own.
# Layers, lowest first: core < platform < outreach < mail < send < intel,
# team < app, window; src/main.cpp sits on top.  intel and team share a
# rank, so neither may include the other; so do app and window (the window
# module, which the program loads at run time).
#   scripts/check_layers.sh [SRC_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
declare -A rank=([core]=0 [platform]=1 [outreach]=2 [mail]=3 [send]=4 [intel]=5 [team]=5 [app]=6 [window]=6)
bad=0
while IFS= read -r -d '' f; do
  rel=${f#"$src"/}
  if [[ $rel == */* ]]; then own=${rel%%/*}; else own=main; fi
  if [[ $own == main ]]; then mine=7; else
    mine=${rank[$own]:-}
    if [[ -z $mine ]]; then echo "$rel: folder '$own' has no layer" >&2; bad=1; continue; fi
  fi
  while IFS= read -r line; do
    n=${line%%:*}
    target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$line")
    [[ $target == "$own" ]] && continue
    theirs=${rank[$target]:-}
    [[ -z $theirs ]] && continue  # not one of ours (a generated or system header)
    if (( theirs >= mine )); then
      echo "$rel:$n: includes \"$target/...\" from the layer '$own' (only lower layers may be included)" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$f" || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
if (( bad )); then echo "layer check: FAILED" >&2; exit 1; fi
echo "layer check: every include points down"
