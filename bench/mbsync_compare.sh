#!/bin/bash
# The peer figures beside bench_sync_bench: Debian's isync (mbsync, FSync yes)
# pulling the same Dovecot INBOX into an empty Maildir, over plain IMAP and
# over implicit TLS, then a run with nothing new.  For the bench only: needs
# the package isync (apt-get install isync).
# Usage: mbsync_compare.sh PEERS_ENV USER PASSWORD [RUNS]
set -euo pipefail
env_file=$1 user=$2 pass=$3 runs=${4:-3}
. "$env_file"
command -v mbsync >/dev/null || { echo "mbsync missing (package isync)" >&2; exit 1; }
work=$(mktemp -d /tmp/tv-mbsync.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '%s' "$pass" > "$work/pass"
for mode in plain tls; do
  if [ $mode = plain ]; then port=$TV_IMAP_PORT tlsline="SSLType None"; else port=$TV_IMAPS_PORT tlsline="SSLType IMAPS"; fi
  cat > "$work/rc-$mode" <<RC
FSync yes
IMAPAccount far
Host $TV_IMAP_HOST
Port $port
User $user
PassCmd "cat $work/pass"
$tlsline
CertificateFile $TV_CA_FILE
AuthMechs LOGIN PLAIN

IMAPStore far
Account far

MaildirStore near
Path $work/mail-$mode/
Inbox $work/mail-$mode/INBOX

Channel inbox
Far :far:INBOX
Near :near:INBOX
Sync Pull
Create Near
SyncState *
RC
  for r in $(seq "$runs"); do
    rm -rf "$work/mail-$mode"; mkdir -p "$work/mail-$mode"
    t0=$(date +%s.%N)
    mbsync -q -c "$work/rc-$mode" inbox
    t1=$(date +%s.%N)
    n=$(ls "$work/mail-$mode/INBOX/cur" "$work/mail-$mode/INBOX/new" | grep -vc ':$\|^$' || true)
    t2=$(date +%s.%N)
    mbsync -q -c "$work/rc-$mode" inbox
    t3=$(date +%s.%N)
    awk -v m=$mode -v n=$n -v a=$t0 -v b=$t1 -v c=$t2 -v d=$t3 'BEGIN {
      printf "mbsync %-5s pull %d messages: %.2f s (%.0f messages/s); nothing new: %.0f ms\n", m, n, b-a, n/(b-a), (d-c)*1000 }'
  done
done
