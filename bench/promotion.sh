#!/usr/bin/env bash
# How long a failover's promoted replica takes to apply its relay log, with one applier thread and
# with several (replication.sh start --parallel): a primary and two replicas on loopback, four
# plain writers of examples/failover.toml for 10 s, then every replica's applier (SQL thread)
# stopped for BENCH_BEHIND seconds (20) while the writers go on and the relay logs fill, then the
# failover, whose own line says how long the relay log took. BENCH_PARALLEL: the threads (empty:
# one, the default of the bed). Run as root from the top of the tree, after a build.
#   bash bench/promotion.sh
#   BENCH_PARALLEL=4 bash bench/promotion.sh
set -euo pipefail
cd "$(dirname "$0")/.."
behind=${BENCH_BEHIND:-20}
parallel=${BENCH_PARALLEL:-}
[[ $behind =~ ^[0-9]+$ ]] || { echo "BENCH_BEHIND must be seconds" >&2; exit 2; }
work=$(mktemp -d /tmp/transfer-promotion.XXXXXX)
run_pid=''
cleanup() {
  [[ -z $run_pid ]] || kill -TERM "$run_pid" 2>/dev/null || true
  [[ -z $run_pid ]] || wait "$run_pid" 2>/dev/null || true
  scripts/replication.sh stop "$work/cluster" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

args=(3)
[[ -z $parallel ]] || args+=("--parallel=$parallel")
scripts/replication.sh start "$work/cluster" "${args[@]}" >/dev/null
MYSQL_TRANSFER_DSN=$(scripts/replication.sh dsn "$work/cluster")
export MYSQL_TRANSFER_DSN
build/transfer prepare -config examples/failover.toml >/dev/null
build/transfer run -config examples/failover.toml >"$work/run.log" 2>&1 &
run_pid=$!
sleep 10
sql() { # <K> <statement>: as root on node K
  mariadb --no-defaults --protocol=socket --socket="$(scripts/replication.sh socket "$work/cluster" "$1")" -uroot \
    -e "$2"
}
for k in 2 3; do sql "$k" "STOP SLAVE SQL_THREAD"; done
sleep "$behind"
for k in 2 3; do sql "$k" "START SLAVE SQL_THREAD"; done
start=$EPOCHREALTIME
said=$(scripts/replication.sh failover "$work/cluster" 2>&1) || { echo "$said" >&2; exit 1; }
took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
echo "applier threads: ${parallel:-1}, appliers stopped for ${behind}s under load: the failover took ${took}s"
grep -o 'node [0-9]* took [0-9.]*s to apply its relay log' <<<"$said" || true
