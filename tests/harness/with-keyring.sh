#!/bin/bash
# Run a command inside a private D-Bus session bus with a fresh gnome-keyring Secret Service,
# its login keyring created and unlocked with an empty password, all files in a temp folder.
# No display needed; nothing outside the temp folder is touched.  The keyring daemon and the
# bus are stopped by PID afterwards and the temp folder removed.
#
# Usage: with-keyring.sh CMD [ARGS...]     e.g. with-keyring.sh ctest --test-dir build
# CMD gets: DBUS_SESSION_BUS_ADDRESS (the private bus), TV_KEYRING=1, and XDG_DATA_HOME,
#   XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_CACHE_HOME inside the temp folder.
# Exit status: CMD's, or 1 when the keyring could not be started.
# Needs: dbus (dbus-run-session, dbus-send), gnome-keyring; secret-tool is in libsecret-tools.
set -u
INNER=--tv-keyring-inner

if [ "${1:-}" != "$INNER" ]; then
  [ $# -ge 1 ] || { echo "usage: with-keyring.sh CMD [ARGS...]" >&2; exit 2; }
  for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "with-keyring.sh: missing $tool (packages dbus, gnome-keyring)" >&2; exit 1; }
  done
  WK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX") || exit 1
  trap 'rm -rf "$WK_DIR"' EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  mkdir -p "$WK_DIR/data" "$WK_DIR/run" "$WK_DIR/config" "$WK_DIR/cache"
  chmod 700 "$WK_DIR/run"
  # The bus daemon passes ITS environment to the services it activates: without these the
  # daemon (or anything D-Bus-activated) would write to the real ~/.local/share/keyrings and
  # ~/.cache.  So the XDG folders are set for the whole session, the command included.
  export XDG_DATA_HOME="$WK_DIR/data" XDG_RUNTIME_DIR="$WK_DIR/run" \
         XDG_CONFIG_HOME="$WK_DIR/config" XDG_CACHE_HOME="$WK_DIR/cache"
  # dbus-run-session starts a private dbus-daemon, runs the child, then stops the daemon.
  # Not exec'd: the trap above removes the temp folder afterwards.
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    dbus-run-session -- "$0" "$INNER" "$WK_DIR" "$@"
  exit $?
fi

# ---- inside the private bus ----
shift
WK_DIR=$1; shift
GKD=
stop_gkd() {
  [ -n "$GKD" ] || return 0
  kill -TERM "$GKD" 2>/dev/null
  wait "$GKD" 2>/dev/null
  GKD=
}
trap stop_gkd EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The login keyring is only created when stdin carries a line: with no bytes at all there is
# no "login" collection and the first store asks gcr-prompter (needs a display).
# printf '\n' = an empty password: creates and unlocks the login keyring without a prompt.
printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$WK_DIR/gkd.log" 2>&1 &
GKD=$!
ready=0
for _ in $(seq 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1; break
  fi
  kill -0 "$GKD" 2>/dev/null || break
  sleep 0.025
done
if [ "$ready" != 1 ]; then
  echo "with-keyring.sh: gnome-keyring-daemon did not come up; its log:" >&2
  cat "$WK_DIR/gkd.log" >&2
  exit 1
fi

export TV_KEYRING=1
"$@"
rc=$?
stop_gkd
exit $rc
