#!/usr/bin/env bash
# The driver against a throwaway sharded MariaDB with faults: installs what is missing, builds the
# driver (the first time about 10 minutes on two cores, later seconds), starts a Spider front over
# three InnoDB backends on loopback in a temporary folder, prepares the accounts through the front
# and runs examples/spider.toml while scripts/faults.sh kills or pauses one backend (every 20 to 30 s
# from the start of the previous fault, never before its backend is back; a kill is undone by a
# restart and the XA branches the backend holds in doubt are ended as the front decided), until
# Ctrl-C, or for DURATION (seconds, or 90s, 5m...) as the run's own duration. Then it draws the
# run's picture with every fault and prints, last, the paths of the fault log, the report and the
# picture, kept in ./transfer-runs/<time>/ under the folder it was called from (FAULT_LOG names
# another fault log; it is appended to). INTERNAL_XA=off starts the front with spider_internal_xa
# off. The servers and their temporary folder are removed on the way out.
#   scripts/spider_quickstart.sh
#   DURATION=180 INTERNAL_XA=off scripts/spider_quickstart.sh
set -euo pipefail
caller=$PWD
internal_xa=${INTERNAL_XA:-on}
[[ $internal_xa == on || $internal_xa == off ]] || { echo "INTERNAL_XA must be on or off" >&2; exit 2; }
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh
# Relative paths are the caller's; the script has moved to the top of the tree.
quickstart_cluster_begin "$caller" spider scripts/spider.sh examples/spider.toml
echo "Starting a Spider front over three backends on loopback (internal XA $internal_xa)." >&2
scripts/spider.sh start "$WORK_DIR/cluster" 3 --internal-xa "$internal_xa" >/dev/null
export_dsn "$(scripts/spider.sh dsn "$WORK_DIR/cluster")"

quickstart_config "$CLUSTER_CONFIG"
# The backends' DSNs, so that the verdict stands on each backend's own sums and branches; the file
# stays in the scratch folder (mktemp's, the caller's alone), which goes on the way out.
{
  scripts/spider.sh config "$WORK_DIR/cluster" | sed -n '/^shard_dsns = \[/,/^\]/p'
  cat "$RUN_CONFIG"
} >"$RUN_CONFIG.new"
mv -- "$RUN_CONFIG.new" "$RUN_CONFIG"
quickstart_prepare
# Its lines also come on the terminal, among the driver's: each fault beside the failures it causes.
quickstart_faults "$WORK_DIR/cluster" --every 20-30 --log "$CLUSTER_FAULT_LOG"
quickstart_run
# The fault in place is undone and logged before the picture is drawn.
quickstart_faults_stop
# What each backend holds at the end, and the branches left in doubt, beside the verdict.
scripts/spider.sh sums "$WORK_DIR/cluster" >&2 || true
quickstart_finish "$CLUSTER_FAULT_LOG" || exit
