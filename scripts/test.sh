#!/bin/bash
# Installs what is missing (test peers included), builds, starts the real test
# servers on loopback and runs every test.  Exit status: that of the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" --test
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja -DTARVELO_TESTING=ON
ninja -C "$build"

peers=$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-peers.XXXXXX")
chmod 755 "$peers"
cleanup() { bash "$top/tests/harness/down.sh" "$peers" || true; rm -rf "$peers"; }
trap cleanup EXIT
bash "$top/tests/harness/up.sh" "$peers"

export TV_PEERS_ENV="$peers/peers.env" TV_REQUIRE_PEERS=1
jobs=$(nproc)
rc=0
# A bounded fuzz run first, so the test runner's summary is the last word.
bash "$top/scripts/fuzz.sh" "$build" || rc=1
# Unit tests run in parallel; tests against the shared peers one at a time.
bash "$top/tests/harness/with-keyring.sh" bash -c "
  ctest --test-dir '$build' -L unit -j $jobs --output-on-failure --timeout 300 || exit 1
  ctest --test-dir '$build' -L integration --output-on-failure --timeout 600 || exit 1
" || rc=1
exit $rc
