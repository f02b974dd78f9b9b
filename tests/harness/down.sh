#!/bin/bash
# Stop the peers that up.sh DIR started, by their recorded PIDs: SIGTERM, wait (up to 5 s),
# SIGKILL if needed, then sweep leftovers of their process groups.  Idempotent: a second
# call, or a call on a folder where nothing runs, does nothing and exits 0.
# DIR itself is kept (logs, mail, sent copies); remove it when done with it.
# Usage: down.sh DIR
set -u
HERE=$(dirname "$(realpath "$0")")
. "$HERE/proc-lib.sh"
[ $# -eq 1 ] || { echo "usage: down.sh DIR" >&2; exit 2; }
D=$(realpath -m "$1")
[ -d "$D" ] || exit 0

# The sink first: it may be running dovecot-lda, which needs nothing from the master.
stop_recorded "$D" smtp 'smtp_sink\.py|dovecot-lda'
# SIGTERM the Dovecot master: it stops its children and exits (about 1 s).  Never SIGKILL the
# master alone: its children (log, auth, anvil, config, stats) would survive it.
stop_recorded "$D" dovecot 'dovecot'
rm -f "$D/peers.env" "$D/smtp.env"
exit 0
