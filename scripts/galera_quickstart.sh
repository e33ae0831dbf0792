#!/usr/bin/env bash
# The driver against a throwaway 3-node Galera cluster with faults: installs what is missing, builds
# the driver, starts the cluster on loopback in a temporary folder, prepares the accounts and runs
# examples/galera.toml on every node while scripts/faults.sh kills, pauses or cuts off one node
# every 20 to 30 seconds, until interrupted (or for DURATION seconds when set). The fault log goes
# to FAULT_LOG (default: faults.log in the current folder). The cluster and its folder are removed
# on the way out.
#   scripts/galera_quickstart.sh
#   DURATION=180 scripts/galera_quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh

build_driver

dir=$(mktemp -d /tmp/transfer-galera.XXXXXX)
faults_pid=
cleanup() {
  if [ -n "$faults_pid" ]; then
    kill -TERM "$faults_pid" 2>/dev/null || true
    wait "$faults_pid" 2>/dev/null || true
  fi
  scripts/galera.sh stop "$dir/cluster" >/dev/null 2>&1 || true
  rm -rf -- "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/galera.sh start "$dir/cluster" 3 >/dev/null

export_dsn "$(scripts/galera.sh dsn "$dir/cluster")"
config=${CONFIG:-examples/galera.toml}
build/transfer prepare -config "$config"

scripts/faults.sh "$dir/cluster" --every 20-30 --log "${FAULT_LOG:-faults.log}" &
faults_pid=$!
run_driver "$config" || exit
