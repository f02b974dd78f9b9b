#!/bin/bash
# Tests of the harness itself: up.sh starts its own peers in a fresh folder (custom users),
# refuses a second start there, down.sh leaves no process behind and is idempotent, and a
# peer that cannot start makes up.sh fail with its log and stop what it had started.
set -uo pipefail
HERE=$(dirname "$(realpath "$0")")
H=$HERE/../harness
. "$H/peers-lib.sh"
for tool in /usr/sbin/dovecot /usr/lib/dovecot/dovecot-lda; do
  [ -x "$tool" ] || tv_no_peers "$tool missing (package dovecot-imapd)"
done
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || tv_no_peers "python3-aiosmtpd missing"

T=$(mktemp -d)
chmod 755 "$T"     # run as root, Dovecot's processes (user nobody) must reach the folders inside
HOLDER=
cleanup() {
  [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null
  "$H/down.sh" "$T/a" >/dev/null 2>&1
  "$H/down.sh" "$T/b" >/dev/null 2>&1
  rm -rf "$T"
}
trap cleanup EXIT
fails=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi; }
# leftovers DIR PORT: live processes that belong to the peers of DIR (zombies excluded)
leftovers() {
  ps -eo stat=,pid=,args= | awk -v d="$1" -v i="tarvelo-test-$2/" \
    '$1 !~ /^Z/ && (index($0, d) || index($0, i)) && !/awk/ {print $2}'
}

# ---- a normal start with custom users ----
TEST_USERS="dave@example.test:dave-pw Eve@Example.test:eve-pw" "$H/up.sh" "$T/a" >"$T/out" 2>"$T/err"
rc=$?
check "up.sh exits 0" '[ $rc -eq 0 ]'
[ $rc -eq 0 ] || { cat "$T/err"; exit 1; }
check "up.sh prints exactly peers.env on stdout" 'cmp -s "$T/out" "$T/a/peers.env"'
for k in TV_PEERS_DIR TV_CA_FILE TV_IMAP_HOST TV_IMAP_PORT TV_IMAPS_PORT TV_SMTP_HOST TV_SMTP_PORT \
         TV_SMTP_STARTTLS_PORT TV_SMTP_TLS_PORT TV_SMTP_SENT_DIR TV_MAIL_DIR TV_TEST_USERS \
         TV_DOVECOT_PID TV_SMTP_PID; do
  check "peers.env has $k" 'grep -q "^$k=." "$T/a/peers.env"'
done
(
  set -a; . "$T/a/peers.env"; set +a
  [ "$TV_TEST_USERS" = "dave@example.test:dave-pw eve@example.test:eve-pw" ] || exit 1
  [ "$TV_IMAP_HOST" = 127.0.0.1 ] && [ "$TV_SMTP_HOST" = 127.0.0.1 ] || exit 2
  for p in "$TV_IMAP_PORT" "$TV_IMAPS_PORT" "$TV_SMTP_PORT" "$TV_SMTP_STARTTLS_PORT" "$TV_SMTP_TLS_PORT"; do
    [ "$p" -gt 1024 ] && ss -Hltn "sport = :$p" | grep -q "127.0.0.1:$p" || exit 3
  done
  [ "$(sort -u <<< "$TV_IMAP_PORT $TV_IMAPS_PORT $TV_SMTP_PORT $TV_SMTP_STARTTLS_PORT $TV_SMTP_TLS_PORT" | wc -w)" = 5 ] || exit 4
  /usr/bin/python3 - <<'PY' || exit 5
import imaplib, os, ssl
ctx = ssl.create_default_context(cafile=os.environ["TV_CA_FILE"])
m = imaplib.IMAP4_SSL("127.0.0.1", int(os.environ["TV_IMAPS_PORT"]), ssl_context=ctx, timeout=10)
m.login("eve@example.test", "eve-pw"); m.logout()
PY
)
check "peers.env values: users lower-cased, loopback, 5 distinct listening ports, custom user logs in" '[ $? -eq 0 ]'
. "$T/a/peers.env"
PORT_A=$TV_IMAP_PORT

"$H/up.sh" "$T/a" >/dev/null 2>"$T/err2"; rc=$?
check "second up.sh on a running folder refuses" '[ $rc -ne 0 ] && grep -q "already running" "$T/err2"'
check "... and leaves the running peers alone" 'kill -0 "$TV_DOVECOT_PID" && kill -0 "$TV_SMTP_PID"'

"$H/down.sh" "$T/a" >/dev/null 2>&1; rc=$?
check "down.sh exits 0" '[ $rc -eq 0 ]'
check "no process of the peers left after down.sh ($(leftovers "$T/a" "$PORT_A" | tr '\n' ' '))" \
  '[ -z "$(leftovers "$T/a" "$PORT_A")" ]'
check "peers.env removed by down.sh" '[ ! -e "$T/a/peers.env" ]'
"$H/down.sh" "$T/a" >/dev/null 2>&1; rc=$?
check "second down.sh is a no-op that exits 0" '[ $rc -eq 0 ]'
(TV_PEERS_ENV=$T/a/peers.env TV_REQUIRE_PEERS=1 bash "$HERE/imap_smoke_test.sh" >/dev/null 2>&1); rc=$?
check "a smoke test with TV_REQUIRE_PEERS=1 fails once the peers are down" '[ $rc -ne 0 ]'

# ---- a peer that cannot start: its IMAP port is already taken ----
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(60)' > "$T/holder" &
HOLDER=$!
for _ in $(seq 100); do [ -s "$T/holder" ] && break; sleep 0.05; done
BUSY=$(cat "$T/holder")
HARNESS_IMAP_PORT=$BUSY "$H/up.sh" "$T/b" >"$T/out3" 2>"$T/err3"; rc=$?
check "up.sh fails when Dovecot cannot bind its port" '[ $rc -ne 0 ]'
check "... with the Dovecot log tail on stderr" 'grep -qi "address already in use" "$T/err3"'
check "... writes no peers.env and prints nothing on stdout" '[ ! -e "$T/b/peers.env" ] && [ ! -s "$T/out3" ]'
check "... and leaves no process behind" '[ -z "$(leftovers "$T/b" "$BUSY")" ]'

# ---- refused input: nothing is started ----
TEST_USERS="x@example.test:pa:ss" "$H/up.sh" "$T/c" >/dev/null 2>"$T/err4"; rc=$?
check "up.sh refuses a password holding ':'" '[ $rc -ne 0 ] && grep -q "bad password" "$T/err4" && [ ! -e "$T/c/dovecot.pid" ]'

[ $fails -eq 0 ] || { echo "$fails check(s) failed" >&2; exit 1; }
echo "harness lifecycle test passed"
