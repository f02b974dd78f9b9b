# shellcheck shell=bash
# Shared by the peer smoke tests (sourced, not run).
#
# tv_load_peers: read the peers.env named by TV_PEERS_ENV (or TV_PEERS_DIR/peers.env) into
#   the environment, exported, and check that the recorded peer processes still run.
#   Without running peers the calling test FAILS when TV_REQUIRE_PEERS=1 and is skipped
#   (message on stdout, exit 0) otherwise.
# tv_no_peers MSG: that fail-or-skip exit.
# tv_password USER: the password of a test user from TV_TEST_USERS.

tv_no_peers() {
  if [ "${TV_REQUIRE_PEERS:-}" = 1 ]; then
    echo "FAIL: $1 (TV_REQUIRE_PEERS=1)" >&2
    exit 1
  fi
  echo "SKIP: $1"
  exit 0
}

tv_load_peers() {
  local f=${TV_PEERS_ENV:-} var pid
  if [ -z "$f" ] && [ -n "${TV_PEERS_DIR:-}" ]; then f=$TV_PEERS_DIR/peers.env; fi
  [ -n "$f" ] || tv_no_peers "no test peers: TV_PEERS_ENV is not set (start them with tests/harness/up.sh DIR)"
  [ -r "$f" ] || tv_no_peers "no test peers: $f is missing"
  set -a
  # shellcheck disable=SC1090
  . "$f"
  set +a
  for var in TV_DOVECOT_PID TV_SMTP_PID; do
    pid=${!var:-}
    if [[ ! "$pid" =~ ^[0-9]+$ ]]; then tv_no_peers "$f has no $var"; fi
    local rest
    { read -r rest < "/proc/$pid/stat"; } 2>/dev/null || tv_no_peers "peers of $f are not running ($var $pid is gone)"
    rest=${rest##*) }
    [ "${rest%% *}" != Z ] || tv_no_peers "peers of $f are not running ($var $pid is gone)"
  done
}

tv_password() {
  local up
  for up in $TV_TEST_USERS; do
    [ "${up%%:*}" = "$1" ] && { echo "${up#*:}"; return 0; }
  done
  return 1
}
