#!/usr/bin/env bash
# The driver against a throwaway 3-node Galera cluster with faults: installs what is missing, builds
# the driver (the first time about 10 minutes on two cores, later seconds), starts the cluster on
# loopback in a temporary folder, prepares the accounts and runs examples/galera.toml on every node
# while scripts/faults.sh kills, pauses or cuts off one node (every 20 to 30 s from the start of the
# previous fault, never before its node is back), until Ctrl-C, or for DURATION (seconds, or 90s,
# 5m...) as the run's own duration. Then it draws the run's picture with every fault and prints,
# last, the paths of the fault log, the report and the picture, kept in ./transfer-runs/<time>/
# under the folder it was called from (FAULT_LOG names another fault log; it is appended to). The
# cluster and its temporary folder are removed on the way out.
#   scripts/galera_quickstart.sh
#   DURATION=180 scripts/galera_quickstart.sh
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh
# Relative paths are the caller's; the script has moved to the top of the tree.
quickstart_cluster_begin "$caller" galera scripts/galera.sh examples/galera.toml
echo "Starting a 3-node Galera cluster on loopback." >&2
scripts/galera.sh start "$WORK_DIR/cluster" 3 >/dev/null
export_dsn "$(scripts/galera.sh dsn "$WORK_DIR/cluster")"

quickstart_config "$CLUSTER_CONFIG"
quickstart_prepare
# Its lines also come on the terminal, among the driver's: each fault beside the failures it causes.
quickstart_faults "$WORK_DIR/cluster" --every 20-30 --log "$CLUSTER_FAULT_LOG"
quickstart_run
# The fault in place is undone and logged before the picture is drawn.
quickstart_faults_stop
quickstart_finish "$CLUSTER_FAULT_LOG" || exit
