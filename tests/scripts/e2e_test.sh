#!/bin/bash
# Browser end-to-end suite of the interface (tests/e2e): node's test runner
# with playwright-core driving Debian's Chromium against `tarvelo --serve`.
#
# Env: TARVELO_BINARY (default: the tarvelo beside this build's tests folder,
#   where ctest runs this script), TV_PEERS_ENV / TV_REQUIRE_PEERS for the
#   journeys that need the harness's servers (they skip, or fail when peers
#   are required, without them); run inside tests/harness/with-keyring.sh for
#   the keyring; TV_E2E_CONCURRENCY (default 1) files at once; TV_E2E_ARTIFACTS (default: e2e-artifacts in the folder the
#   script runs from, the build's tests folder under ctest) for screenshots.
set -euo pipefail
HERE=$(dirname "$(realpath "$0")")
E2E=$(realpath "$HERE/../e2e")

BIN=${TARVELO_BINARY:-}
if [ -z "$BIN" ]; then
  for c in "$PWD/../tarvelo" "$PWD/tarvelo"; do
    if [ -x "$c" ]; then BIN=$(realpath "$c"); break; fi
  done
fi
[ -n "$BIN" ] && [ -x "$BIN" ] || { echo "FAIL: no tarvelo binary (set TARVELO_BINARY)" >&2; exit 1; }
for tool in node npm "${TV_CHROMIUM:-/usr/bin/chromium}"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (packages nodejs, npm, chromium)" >&2; exit 1; }
done

export TV_E2E_ARTIFACTS=${TV_E2E_ARTIFACTS:-$PWD/e2e-artifacts}

cd "$E2E"
# playwright-core only: it never downloads a browser.
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund --ignore-scripts
fi

export TARVELO_BINARY="$BIN"
# Each test runs its own tarvelo on its own port, but files share the
# harness's mail users and one Dovecot: one file at a time keeps a file's
# waits for mail from depending on what another file is doing to the server.
# TV_E2E_CONCURRENCY runs more at once where that is known to be safe.
exec node --test --test-concurrency="${TV_E2E_CONCURRENCY:-1}" .
