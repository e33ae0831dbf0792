#!/usr/bin/env bash
# The driver against a throwaway primary with two replicas through failovers: installs what is
# missing, builds the driver (the first time about 10 minutes on two cores, later seconds), starts
# the three servers on loopback in a temporary folder, prepares the accounts and runs
# examples/failover.toml through a DSN that follows the primary while scripts/faults.sh makes a
# failover every 40 to 60 seconds (the old primary is made anew as a replica of the new one after
# each), until Ctrl-C, or for DURATION (seconds, or 90s, 5m...) as the run's own duration. Then it
# draws the run's picture with every failover and prints, last, the paths of the fault log, the
# report and the picture, kept in ./transfer-runs/<time>/ under the folder it was called from
# (FAULT_LOG names another fault log; it is appended to). SEMI_SYNC=TIMEOUT_MS starts
# semi-synchronous replication with that timeout instead of asynchronous replication. The servers
# and their temporary folder are removed on the way out.
#   scripts/failover_quickstart.sh
#   DURATION=180 SEMI_SYNC=60000 scripts/failover_quickstart.sh
set -euo pipefail
caller=$PWD
semi_sync=${SEMI_SYNC:-}
[[ -z $semi_sync || $semi_sync =~ ^[0-9]+$ ]] || { echo "SEMI_SYNC must be a number of milliseconds" >&2; exit 2; }
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh
# Relative paths are the caller's; the script has moved to the top of the tree.
quickstart_cluster_begin "$caller" failover scripts/replication.sh examples/failover.toml
# Replicas apply with four threads: a promoted one must first apply its whole relay log.
start_args=(3 --parallel=4)
[[ -z $semi_sync ]] || start_args+=("--semi-sync=$semi_sync")
echo "Starting a primary and two replicas on loopback." >&2
scripts/replication.sh start "$WORK_DIR/cluster" "${start_args[@]}" >/dev/null
export_dsn "$(scripts/replication.sh dsn "$WORK_DIR/cluster")"

quickstart_config "$CLUSTER_CONFIG"
quickstart_prepare
quickstart_faults "$WORK_DIR/cluster" --every 40-60 --kinds failover --log "$CLUSTER_FAULT_LOG"
quickstart_run
# The servers go next: a failover's undo (rebuilding the old primary) is not waited for.
quickstart_faults_stop at-once "$CLUSTER_FAULT_LOG"
quickstart_finish "$CLUSTER_FAULT_LOG" || exit
