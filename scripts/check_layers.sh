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
# Every file's folder has a layer.
while IFS= read -r -d '' f; do
  rel=${f#"$src"/}
  [[ $rel == */* ]] || continue
  own=${rel%%/*}
  if [[ -z ${rank[$own]:-} ]]; then echo "$rel: folder '$own' has no layer" >&2; bad=1; fi
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
# One grep over the tree and bash's own matching: a process per file or per
# include line made the check take a minute on a loaded machine.
include_re='^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)/'
while IFS= read -r line; do
  [[ $line =~ $include_re ]] || continue
  rel=${BASH_REMATCH[1]#"$src"/} n=${BASH_REMATCH[2]} target=${BASH_REMATCH[3]}
  if [[ $rel == */* ]]; then own=${rel%%/*}; mine=${rank[$own]:-}; else own=main; mine=7; fi
  [[ -z $mine || $target == "$own" ]] && continue
  theirs=${rank[$target]:-}
  [[ -z $theirs ]] && continue  # not one of ours (a generated or system header)
  if (( theirs >= mine )); then
    echo "$rel:$n: includes \"$target/...\" from the layer '$own' (only lower layers may be included)" >&2
    bad=1
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$src" || true)
if (( bad )); then echo "layer check: FAILED" >&2; exit 1; fi
echo "layer check: every include points down"
