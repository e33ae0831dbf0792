#!/usr/bin/env bash
# Starts and stops a dbsim server on free loopback ports.
#
#   scripts/dbsim.sh start DIR [dbsim options...]   start, wait for "ready", write DIR/env
#   scripts/dbsim.sh stop DIR                       stop the server started in DIR
#   scripts/dbsim.sh crash DIR                      crash and restart its primary (SIGUSR1): sessions
#                                                   are cut and refused for --restart-ms; under
#                                                   --fault forget-commits the last --forget-ms of
#                                                   acknowledged commits are lost
#
# DIR/env holds DBSIM_PID, DBSIM_PORT and, when served, DBSIM_REPLICA_PORT and
# DBSIM_DOWNSTREAM_PORT. Ports not given in the options are picked by the server (port 0).
# The password is best passed in DBSIM_PASSWORD, which keeps it out of process listings.
# DBSIM_BIN overrides the binary (default: build/dbsim beside this script's repository).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${DBSIM_BIN:-$here/build/dbsim}"

usage() {
  echo "usage: $0 start DIR [dbsim options...] | stop DIR | crash DIR" >&2
  exit 2
}

start() {
  local dir="$1"
  shift
  [[ -x "$bin" ]] || { echo "dbsim binary not found at $bin (set DBSIM_BIN)" >&2; exit 1; }
  mkdir -p "$dir"
  local args=("$@")
  local have_port=0
  for a in "${args[@]}"; do
    [[ "$a" == --port || "$a" == --port=* ]] && have_port=1
  done
  ((have_port)) || args+=(--port 0)
  : >"$dir/stdout"
  "$bin" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$!
  for _ in $(seq 1 100); do
    if grep -qx ready "$dir/stdout" 2>/dev/null; then
      local port replica downstream
      port="$(sed -n 's/.*primary listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/stderr" | head -1)"
      replica="$(sed -n 's/.*replica listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/stderr" | head -1)"
      downstream="$(sed -n 's/.*downstream listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/stderr" | head -1)"
      {
        echo "DBSIM_PID=$pid"
        echo "DBSIM_PORT=$port"
        [[ -n "$replica" ]] && echo "DBSIM_REPLICA_PORT=$replica"
        [[ -n "$downstream" ]] && echo "DBSIM_DOWNSTREAM_PORT=$downstream"
      } >"$dir/env"
      cat "$dir/env"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "dbsim exited before it was ready:" >&2
      cat "$dir/stderr" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "dbsim not ready after 10 s" >&2
  kill -TERM "$pid" 2>/dev/null || true
  exit 1
}

# True when process $2 is still the dbsim started in DIR $1: its standard output is DIR/stdout.
# Guards against a pid reused by another process, and against an env copied from another folder.
started_here() {
  local out
  out="$(readlink "/proc/$2/fd/1" 2>/dev/null)" || return 1
  [[ "$out" == "$(cd "$1" && pwd -P)/stdout" ]]
}

# The pid that start recorded in DIR $1; ends the script when there is none.
recorded_pid() {
  [[ -f "$1/env" ]] || { echo "no server recorded in $1" >&2; exit 1; }
  local pid
  pid="$(sed -n 's/^DBSIM_PID=//p' "$1/env")"
  [[ "$pid" =~ ^[0-9]+$ ]] || { echo "bad pid in $1/env" >&2; exit 1; }
  echo "$pid"
}

stop() {
  local dir="$1" pid
  pid="$(recorded_pid "$dir")"
  if kill -0 "$pid" 2>/dev/null && ! started_here "$dir" "$pid"; then
    echo "process $pid is not the dbsim started in $dir; not signalling it" >&2
  elif kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "dbsim $pid did not stop in 10 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/env"
}

crash() {
  local dir="$1" pid
  pid="$(recorded_pid "$dir")"
  started_here "$dir" "$pid" || { echo "process $pid is not the dbsim started in $dir; not signalling it" >&2; exit 1; }
  kill -USR1 "$pid"
}

[[ $# -ge 2 ]] || usage
cmd="$1"
shift
case "$cmd" in
  start) start "$@" ;;
  stop) stop "$1" ;;
  crash) crash "$1" ;;
  *) usage ;;
esac
