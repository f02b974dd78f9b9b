# shellcheck shell=bash
# Process helpers shared by up.sh and down.sh (sourced, not run).
# Every process is stopped by the PID the harness recorded when it started it.

# alive PID: true while PID runs.  An exited-but-unreaped (zombie) process counts as gone:
# kill -0 succeeds on zombies, and a process whose starter has exited is reaped by PID 1,
# which may take a while.
# (Reads with the read builtin: no fork, so sweeping all of /proc stays fast.)
alive() {
  local rest
  { read -r rest < "/proc/$1/stat"; } 2>/dev/null || return 1
  rest=${rest##*) }                 # the command name may hold spaces and parentheses
  [ -n "$rest" ] && [ "${rest%% *}" != Z ]
}

# pgrp_of PID: the process group of PID (empty when it is gone).
pgrp_of() {
  local rest pgrp
  { read -r rest < "/proc/$1/stat"; } 2>/dev/null || return 0
  read -r _ _ pgrp _ <<< "${rest##*) }"    # state ppid pgrp ...
  echo "$pgrp"
}

# cmdline_of PID: its command line with NULs as spaces.
cmdline_of() { tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null; }

# wait_gone PID TENTHS: wait up to TENTHS/10 s for PID to exit; true when gone.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 2; i++)); do alive "$1" || return 0; sleep 0.05; done
  ! alive "$1"
}

# stop_pid NAME PID PATTERN: SIGTERM PID if its command line matches PATTERN (a recycled PID
# belonging to something else is left alone), wait up to 5 s, then SIGKILL.
stop_pid() {
  local name=$1 pid=$2 pat=$3
  alive "$pid" || return 0
  if ! cmdline_of "$pid" | grep -Eq "$pat"; then
    echo "$name: pid $pid is no longer ours ($(cmdline_of "$pid")), left alone" >&2
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null
  wait_gone "$pid" 50 && return 0
  echo "$name: pid $pid still alive after 5 s, sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null
  wait_gone "$pid" 20
}

# sweep_group NAME PGID PATTERN: stop what is left of process group PGID (children that
# outlived their parent), only processes whose command line matches PATTERN.
sweep_group() {
  local name=$1 pgid=$2 pat=$3 p left=()
  [[ "$pgid" =~ ^[0-9]+$ ]] && [ "$pgid" -gt 1 ] || return 0
  [ "$pgid" = "$(pgrp_of $$)" ] && return 0          # never our own group
  local rest pgrp
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] && continue
    { read -r rest < "/proc/$p/stat"; } 2>/dev/null || continue
    read -r _ _ pgrp _ <<< "${rest##*) }"
    [ "$pgrp" = "$pgid" ] || continue
    alive "$p" || continue
    cmdline_of "$p" | grep -Eq "$pat" || continue
    left+=("$p")
  done
  [ ${#left[@]} -eq 0 ] && return 0
  echo "$name: sweeping leftover processes ${left[*]}" >&2
  kill -TERM "${left[@]}" 2>/dev/null
  for p in "${left[@]}"; do wait_gone "$p" 20 || kill -KILL "$p" 2>/dev/null; done
  return 0
}

# stop_recorded DIR NAME PATTERN: stop the process recorded in DIR/NAME.pid (and the rest of
# its group from DIR/NAME.pgid), then forget it.  Idempotent.
stop_recorded() {
  local d=$1 name=$2 pat=$3 pid pgid
  [ -f "$d/$name.pid" ] || return 0
  pid=$(cat "$d/$name.pid" 2>/dev/null)
  pgid=$(cat "$d/$name.pgid" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]]; then
    stop_pid "$name" "$pid" "$pat"
    sweep_group "$name" "${pgid:-$pid}" "$pat"
  fi
  rm -f "$d/$name.pid" "$d/$name.pgid"
}
