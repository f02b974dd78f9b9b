#!/bin/bash
# Start the test peers on 127.0.0.1: a private Dovecot (IMAP) and the aiosmtpd SMTP sink.
#
# Usage: up.sh DIR
#   DIR is created if needed (a fresh temp folder is best) and holds everything: certificates,
#   configuration, mail, logs, PID files.  Nothing under /etc or $HOME is touched.
# Env (optional):
#   TEST_USERS                     "user@dom:password ..." (default alice, bob, carol @example.test)
#   HARNESS_IMAP_PORT, HARNESS_IMAPS_PORT   fixed IMAP ports (default: free ephemeral ports)
# Output: DIR/peers.env (shell-sourceable KEY=VALUE lines), also printed on stdout; progress
#   and errors go to stderr.  On failure everything started is stopped again, the failing
#   peer's log tail is printed on stderr and the exit status is non-zero.
# Stop with down.sh DIR.
#
# Run as root, Dovecot's login processes and the mail files belong to nobody:nogroup
# (Dovecot refuses root for them); root still reads and writes the files.
set -euo pipefail
HERE=$(dirname "$(realpath "$0")")
. "$HERE/proc-lib.sh"
PY=/usr/bin/python3            # Debian's: it has aiosmtpd, whatever python3 is first on PATH
LDA=/usr/lib/dovecot/dovecot-lda

die() { echo "up.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: up.sh DIR"
D=$(realpath -m "$1")
# The path goes into Dovecot's config and into peers.env unquoted: keep it plain.
[[ "$D" =~ ^[A-Za-z0-9._/+-]+$ ]] || die "DIR must be a plain path (letters, digits, . _ / + -): $D"
for tool in /usr/sbin/dovecot "$LDA" "$PY" openssl setsid; do
  command -v "$tool" >/dev/null || die "missing $tool (packages dovecot-imapd, python3-aiosmtpd, openssl)"
done

mkdir -p "$D"
for n in dovecot smtp; do
  if [ -f "$D/$n.pid" ] && alive "$(cat "$D/$n.pid")"; then
    die "peers already running in $D ($n pid $(cat "$D/$n.pid")); run down.sh $D first"
  fi
done

# ---- test users -----------------------------------------------------------------------
: "${TEST_USERS:=alice@example.test:alice-pw bob@example.test:bob-pw carol@example.test:carol-pw dewi@example.test:sandi-ü}"
USERS_NORM=()
for up in $TEST_USERS; do
  u=${up%%:*}; p=${up#*:}
  u=${u,,}
  [[ "$up" == *:* ]] || die "TEST_USERS entry without a password: $up"
  [[ "$u" =~ ^[a-z0-9._+-]+@[a-z0-9.-]+$ ]] || die "bad test user name: $u"
  # ':' separates passwd-file fields; quotes and backslashes would break peers.env quoting.
  [[ -n "$p" && "$p" != *[:\'\"\\]* ]] || die "bad password for $u (empty, or holds : ' \" \\)"
  USERS_NORM+=("$u:$p")
done
[ ${#USERS_NORM[@]} -gt 0 ] || die "TEST_USERS is empty"

STARTED=0
on_exit() {
  local rc=$?
  [ "$STARTED" = 1 ] || exit $rc
  [ $rc -eq 0 ] && exit 0
  echo "up.sh: start-up failed, stopping what was started" >&2
  "$HERE/down.sh" "$D" >&2 || true
  exit $rc
}
trap on_exit EXIT
trap 'exit 130' INT TERM

t0=$(date +%s.%N)
rm -f "$D/peers.env" "$D/smtp.env"
mkdir -p "$D/run" "$D/state" "$D/mail" "$D/sent"
chmod 0755 "$D" "$D/run"

# ---- certificates -----------------------------------------------------------------------
[ -f "$D/tls/server.pem" ] || "$HERE/mkcerts.sh" "$D/tls" >/dev/null 2>"$D/mkcerts.log" \
  || { cat "$D/mkcerts.log" >&2; die "mkcerts failed"; }

# ---- Dovecot ------------------------------------------------------------------------------
UID_=$(id -u); GID_=$(id -g)
if [ "$UID_" = 0 ]; then
  LOGIN_USER=nobody; INTERNAL_USER=nobody; INTERNAL_GROUP=nogroup
  UID_=$(id -u nobody); GID_=$(getent group nogroup | cut -d: -f3)
  chown "$UID_:$GID_" "$D/mail"
else
  LOGIN_USER=$(id -un); INTERNAL_USER=$LOGIN_USER; INTERNAL_GROUP=$(id -gn)
fi

: > "$D/passwd"
for up in "${USERS_NORM[@]}"; do
  u=${up%%:*}; p=${up#*:}
  # user:password:uid:gid:(gecos):home:(shell):extra
  echo "$u:{PLAIN}$p:$UID_:$GID_::$D/mail/$u::" >> "$D/passwd"
done
chmod 644 "$D/passwd"   # auth runs as the internal user; test passwords only

if [ "$(id -u)" = 0 ] && ! setpriv --reuid="$UID_" --regid="$GID_" --clear-groups test -r "$D/passwd"; then
  die "user nobody cannot reach $D (a parent folder is not searchable by others); use a folder under /tmp"
fi

free_port() { "$PY" -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

write_dovecot_conf() {
cat > "$D/dovecot.conf" <<CONF
# --- private test instance, nothing from /etc/dovecot is read ---
instance_name = tarvelo-test-$IMAP_PORT
base_dir = $D/run
state_dir = $D/state
protocols = imap
listen = 127.0.0.1
log_path = $D/dovecot.log
info_log_path = $D/dovecot.log
default_internal_user = $INTERNAL_USER
default_internal_group = $INTERNAL_GROUP
default_login_user = $LOGIN_USER
first_valid_uid = $UID_
last_valid_uid = $UID_
first_valid_gid = $GID_
mail_privileged_group =
# auth: PLAIN and LOGIN, also on the plain port (accounts with security "none")
auth_mechanisms = plain login
disable_plaintext_auth = no
auth_username_format = %Lu
# no 2 s penalty after a failed login: tests log in with wrong passwords on purpose
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%Lu $D/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%Lu $D/passwd
}
# storage
mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
# TLS: STARTTLS on the plain port, implicit TLS on the imaps port
ssl = yes
ssl_cert = <$D/tls/server.pem
ssl_key = <$D/tls/server.key
ssl_min_protocol = TLSv1.2
# IDLE: notice new mail within a second
imap_idle_notify_interval = 2 mins
mailbox_idle_check_interval = 1 secs
protocol imap {
  # parallel tests and IDLE watchers open many sessions per user from 127.0.0.1
  mail_max_userip_connections = 500
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
}
service anvil {
  chroot =
  # without this, every failed login from 127.0.0.1 makes the NEXT logins of any user
  # wait 2, 4, 8 .. 15 s (anvil auth penalty)
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service stats {
  chroot =
}
service auth {
  chroot =
}
# dovecot-lda (the SMTP sink and deliver_mail use it) reads this config too
lda_mailbox_autocreate = yes
postmaster_address = postmaster@example.test
CONF
}

start_dovecot() {
  rm -f "$D/run/master.pid"
  # -F = foreground, backgrounded here so that we own the PID.  setsid makes the master a
  # process-group leader, so down.sh can sweep leftover children by group.
  setsid /usr/sbin/dovecot -F -c "$D/dovecot.conf" >>"$D/dovecot.stdout" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" > "$D/dovecot.pid"; echo "$pid" > "$D/dovecot.pgid"
  # ready = the greeting arrives on both ports (TLS handshake verified on the imaps port)
  "$PY" - "$IMAP_PORT" "$IMAPS_PORT" "$pid" "$D/tls/ca.pem" <<'PY'
import os, socket, ssl, sys, time
port, sport, pid, ca = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
deadline = time.time() + 15
def gone():
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except OSError:
        return True
while time.time() < deadline:
    if gone():
        sys.exit("dovecot exited during start-up")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            if not s.recv(200).startswith(b"* OK"):
                raise OSError("no greeting")
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", sport), timeout=1),
                             server_hostname="127.0.0.1") as s:
            if not s.recv(200).startswith(b"* OK"):
                raise OSError("no greeting")
        sys.exit(0)
    except OSError:
        time.sleep(0.02)
sys.exit("dovecot not ready after 15 s")
PY
}

STARTED=1
FIXED_PORTS=0; [ -n "${HARNESS_IMAP_PORT:-}${HARNESS_IMAPS_PORT:-}" ] && FIXED_PORTS=1
for attempt in 1 2 3; do
  IMAP_PORT=${HARNESS_IMAP_PORT:-$(free_port)}
  IMAPS_PORT=${HARNESS_IMAPS_PORT:-$(free_port)}
  while [ "$IMAPS_PORT" = "$IMAP_PORT" ] && [ -z "${HARNESS_IMAPS_PORT:-}" ]; do IMAPS_PORT=$(free_port); done
  write_dovecot_conf
  if start_dovecot 2>>"$D/dovecot.stdout"; then break; fi
  stop_recorded "$D" dovecot 'dovecot'
  # a picked port may have been taken between the pick and Dovecot's bind: pick again
  if [ "$FIXED_PORTS" = 1 ] || [ $attempt = 3 ]; then
    echo "up.sh: dovecot failed to start; dovecot.log tail:" >&2
    tail -n 20 "$D/dovecot.log" >&2 2>/dev/null || true
    tail -n 5 "$D/dovecot.stdout" >&2 2>/dev/null || true
    exit 1
  fi
done
DOVECOT_PID=$(cat "$D/run/master.pid")   # Dovecot's own record; equals $! as setsid did not fork
[ "$DOVECOT_PID" = "$(cat "$D/dovecot.pid")" ] || { echo "$DOVECOT_PID" > "$D/dovecot.pid"; }

# ---- SMTP sink ------------------------------------------------------------------------------
setsid "$PY" "$HERE/smtp_sink.py" "$D" >>"$D/smtp.log" 2>&1 </dev/null &
SMTP_PID=$!
echo "$SMTP_PID" > "$D/smtp.pid"; echo "$SMTP_PID" > "$D/smtp.pgid"
for _ in $(seq 300); do
  [ -f "$D/smtp.env" ] && break
  alive "$SMTP_PID" || break
  sleep 0.05
done
if [ ! -f "$D/smtp.env" ]; then
  echo "up.sh: smtp sink failed to start; smtp.log tail:" >&2
  tail -n 20 "$D/smtp.log" >&2 || true
  exit 1
fi
. "$D/smtp.env"            # SMTP_PID (the sink's own getpid), ports, SMTP_SENT_DIR
echo "$SMTP_PID" > "$D/smtp.pid"

# ---- peers.env ---------------------------------------------------------------------------
{
  echo "TV_PEERS_DIR=$D"
  echo "TV_CA_FILE=$D/tls/ca.pem"
  echo "TV_IMAP_HOST=127.0.0.1"
  echo "TV_IMAP_PORT=$IMAP_PORT"
  echo "TV_IMAPS_PORT=$IMAPS_PORT"
  echo "TV_SMTP_HOST=127.0.0.1"
  echo "TV_SMTP_PORT=$SMTP_PLAIN_PORT"
  echo "TV_SMTP_STARTTLS_PORT=$SMTP_STARTTLS_PORT"
  echo "TV_SMTP_TLS_PORT=$SMTP_TLS_PORT"
  echo "TV_SMTP_SENT_DIR=$SMTP_SENT_DIR"
  echo "TV_MAIL_DIR=$D/mail"
  echo "TV_TEST_USERS='${USERS_NORM[*]}'"
  echo "TV_DOVECOT_PID=$DOVECOT_PID"
  echo "TV_SMTP_PID=$SMTP_PID"
  echo "TV_DOVECOT_CONF=$D/dovecot.conf"
  echo "TV_DOVECOT_LDA=$LDA"
  echo "TV_DOVECOT_LOG=$D/dovecot.log"
  echo "TV_SMTP_LOG=$D/smtp.log"
} > "$D/peers.env.tmp"
mv "$D/peers.env.tmp" "$D/peers.env"
t1=$(date +%s.%N)
printf 'up.sh: dovecot pid %s (imap %s, imaps %s), smtp pid %s (plain %s, starttls %s, tls %s), %.2f s\n' \
  "$DOVECOT_PID" "$IMAP_PORT" "$IMAPS_PORT" "$SMTP_PID" "$SMTP_PLAIN_PORT" "$SMTP_STARTTLS_PORT" \
  "$SMTP_TLS_PORT" "$(awk "BEGIN{print $t1 - $t0}")" >&2
cat "$D/peers.env"
