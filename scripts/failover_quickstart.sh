#!/usr/bin/env bash
# The driver against a throwaway primary with two replicas through failovers: installs what is
# missing, builds the driver, starts the three servers on loopback in a temporary folder, prepares
# the accounts and runs examples/failover.toml through a DSN that follows the primary while
# scripts/faults.sh makes a failover every 40 to 60 seconds (the old primary is made anew as a
# replica of the new one after each), until interrupted (or for DURATION seconds when set). Then it
# prints the verdict and the fault log (FAULT_LOG, default: faults.log in the current folder). The
# servers and their folder are removed on the way out. SEMI_SYNC=TIMEOUT_MS starts semi-synchronous
# replication with that timeout instead of asynchronous replication.
#   scripts/failover_quickstart.sh
#   DURATION=180 SEMI_SYNC=60000 scripts/failover_quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh

build_driver

dir=$(mktemp -d /tmp/transfer-failover.XXXXXX)
faults_pid=
cleanup() {
  if [ -n "$faults_pid" ]; then
    kill -TERM "$faults_pid" 2>/dev/null || true
    wait "$faults_pid" 2>/dev/null || true
  fi
  scripts/replication.sh stop "$dir/cluster" >/dev/null 2>&1 || true
  rm -rf -- "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_args=(3)
if [ -n "${SEMI_SYNC:-}" ]; then start_args+=("--semi-sync=$SEMI_SYNC"); fi
scripts/replication.sh start "$dir/cluster" "${start_args[@]}"

export_dsn "$(scripts/replication.sh dsn "$dir/cluster")"
config=${CONFIG:-examples/failover.toml}
build/transfer prepare -config "$config" >/dev/null

fault_log=${FAULT_LOG:-faults.log}
scripts/faults.sh "$dir/cluster" --every 40-60 --kinds failover --log "$fault_log" >/dev/null &
faults_pid=$!
# A Ctrl-C stops the run in order (the driver's own handling); the verdict and the log follow it.
trap ':' INT
status=0
# tee keeps on through the Ctrl-C, so that the driver's summary reaches the screen and the copy.
run_driver "$config" 2> >(trap '' INT; exec tee "$dir/run.log" >&2) || status=$?
wait $! 2>/dev/null || true
trap 'exit 130' INT
kill -TERM "$faults_pid" 2>/dev/null || true
wait "$faults_pid" 2>/dev/null || true
faults_pid=
echo
echo "Verdict: $(grep -E 'Test (passed|failed|stopped)' "$dir/run.log" | tail -n 1 | sed 's/^[0-9/: ]*//')"
echo "Fault log ($fault_log):"
cat "$fault_log"
exit "$status"
