#!/bin/bash
# Installs what is missing (test peers included), builds, starts the real test
# servers on loopback and runs every test: once on the testing build (warnings
# are errors there), once more on the same tree built with AddressSanitizer,
# its leak check and UBSan.  Exit status: that of the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh" --test
build="$top/build"
asan="$top/build-asan"
# How long each step took, for the log: the test command has a time budget.
step() {
  local name=$1 start=$SECONDS s=0
  shift
  "$@" || s=$?
  echo "test.sh: $name took $((SECONDS - start)) s"
  return $s
}
step "the build" bash -c "cmake -S '$top' -B '$build' -G Ninja -DTARVELO_TESTING=ON -DTARVELO_WERROR=ON && ninja -C '$build'"
# The sanitized tree builds only what its runs below need: the program, the
# unit tests and the integration tests of the areas it covers.
asan_targets="tarvelo tarvelo_next integration_send integration_mail integration_platform"
step "the AddressSanitizer build" bash -c "cmake -S '$top' -B '$asan' -G Ninja -DTARVELO_TESTING=ON -DTARVELO_SANITIZE=address,undefined &&
  ninja -C '$asan' $asan_targets \$(ninja -C '$asan' -t targets all | sed -n 's/^\\(unit_[a-z_]*\\): phony\$/\\1/p')"

peers=$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-peers.XXXXXX")
chmod 755 "$peers"
cleanup() { bash "$top/tests/harness/down.sh" "$peers" || true; rm -rf "$peers"; }
trap cleanup EXIT
bash "$top/tests/harness/up.sh" "$peers"

export TV_PEERS_ENV="$peers/peers.env" TV_REQUIRE_PEERS=1
# Read by the sanitized programs only (the tests and the tarvelo they start):
# the first finding stops the program with a report, and so fails its test.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$top/tests/harness/lsan.supp:print_suppressions=0"
jobs=$(nproc)
# Under AddressSanitizer, of the integration tests, those of the areas whose
# threads and buffers carry the user's mail: sending (every suite of
# tests/integration/send), synchronisation and the command bridge.  All of
# them: the whole integration label under it did not fit the test command's
# time budget on a two-core machine.
asan_integration='^(AccountCommands|Journal[A-Za-z]*|SentCopyRetry|Outbox[A-Za-z]*|SendPath|Smtp|SyncDovecot|Bridge[A-Za-z]*)[.]'

rc=0
# A bounded fuzz run first, so the test runner's summary is the last word.
step "the fuzz run" bash "$top/scripts/fuzz.sh" "$build" || rc=1
# Unit tests run in parallel; tests against the shared peers one at a time.
# Each ctest run ends with its own "Total Test time"; all four run, and any
# failure fails the command.
bash "$top/tests/harness/with-keyring.sh" bash -c "
  r=0
  ctest --test-dir '$build' -L unit -j $jobs --output-on-failure --timeout 300 || r=1
  ctest --test-dir '$build' -L integration --output-on-failure --timeout 600 || r=1
  ctest --test-dir '$asan' -L unit -j $jobs --output-on-failure --timeout 900 || r=1
  ctest --test-dir '$asan' -L integration -R '$asan_integration' --output-on-failure --timeout 1200 || r=1
  exit \$r
" || rc=1
exit $rc
