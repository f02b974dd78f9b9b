#!/bin/bash
# shellcheck disable=SC2034  # rc is read by the checks, through eval
# Smoke test of the harness keyring (gnome-keyring Secret Service inside with-keyring.sh):
# store, look up byte-exact, clear, and the lookup fails afterwards.
set -uo pipefail
. "$(dirname "$(realpath "$0")")/../harness/peers-lib.sh"

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ "${TV_KEYRING:-}" != 1 ]; then
  tv_no_peers "no test keyring: run under tests/harness/with-keyring.sh"
fi
command -v secret-tool >/dev/null || { echo "FAIL: secret-tool missing (package libsecret-tools)" >&2; exit 1; }

T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
fails=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi; }
attrs=(service tarvelo user account-7)

# Leading and trailing spaces, an inner tab and non-ASCII text must come back unchanged.
printf '  s3cret pass\twith €uro  ' > "$T/secret"
secret-tool store --label x "${attrs[@]}" < "$T/secret"; rc=$?
check "store exits 0" '[ $rc -eq 0 ]'
secret-tool lookup "${attrs[@]}" > "$T/got" 2>"$T/err"; rc=$?
check "lookup exits 0" '[ $rc -eq 0 ]'
check "lookup is byte-exact ($(od -An -c "$T/got" | tr -s ' \n' ' ' | head -c 80))" 'cmp -s "$T/secret" "$T/got"'
secret-tool lookup service tarvelo user account-8 > "$T/other" 2>/dev/null; rc=$?
check "another account's lookup finds nothing" '[ $rc -ne 0 ] && [ ! -s "$T/other" ]'

# Storing again under the same attributes replaces the secret.
printf 'second' | secret-tool store --label x "${attrs[@]}"
secret-tool lookup "${attrs[@]}" > "$T/got2"
check "second store replaces the secret" '[ "$(cat "$T/got2")" = second ]'

secret-tool clear "${attrs[@]}"; rc=$?
check "clear exits 0" '[ $rc -eq 0 ]'
secret-tool lookup "${attrs[@]}" > "$T/gone" 2>/dev/null; rc=$?
check "lookup after clear fails with no output" '[ $rc -ne 0 ] && [ ! -s "$T/gone" ]'

[ $fails -eq 0 ] || { echo "$fails check(s) failed" >&2; exit 1; }
echo "keyring smoke test passed"
