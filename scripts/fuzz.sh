#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
secs=${2:-${TARVELO_FUZZ_SECONDS:-30}}
mkdir -p "$build/fuzz"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address -Wall -Wextra -Wshadow -Werror -I "$top/src" \
  "$top/src/mail/imap/fuzz/response_fuzz.cpp" "$top/src/mail/imap/response.cpp" "$top/src/core/text.cpp" \
  -o "$build/fuzz/imap_response_fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fuzzing the IMAP response parser for ${secs}s"
"$build/fuzz/imap_response_fuzz" -max_total_time="$secs" -max_len=8192 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work" "$top/src/mail/imap/fuzz/corpus" 2>&1 | tail -n 12
