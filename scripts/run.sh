#!/bin/bash
# Installs what is missing, builds Tarvelo and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_TESTING=OFF
ninja -C "$top/build-release" tarvelo
exec "$top/build-release/tarvelo" "$@"
