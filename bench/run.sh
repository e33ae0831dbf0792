#!/usr/bin/env bash
# The driver beside sysbench and the mariadb client on a throwaway MariaDB on loopback; prints one
# table of ratios (see bench/README.md). From a fresh clone: bash bench/run.sh
#
# Environment: BENCH_SECONDS (20, a multiple of 10), BENCH_PAIRS (3), BENCH_THREADS ("1 8 64"),
# BENCH_ROWS (10000), BENCH_BULK_ROWS (1000000), BENCH_CONNS (1024),
# BENCH_ONLY ("throughput,load,read,memory,micro"), BENCH_BUILD (build-bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
if ! command -v sysbench >/dev/null 2>&1; then
  echo "bench: installing sysbench" >&2
  if [[ $(id -u) -eq 0 ]]; then apt-get install -y sysbench; else sudo apt-get install -y sysbench; fi
fi

build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRANSFER_BENCH=ON >/dev/null
cmake --build "$build" --target transfer read_accounts tso_bench ssot_bench -j"$(nproc)" >/dev/null

work=$(mktemp -d /tmp/transfer-bench-db.XXXXXX)
cleanup() {
  bash scripts/mariadb.sh stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dsn_file=$(bash scripts/mariadb.sh start "$work/db")

python3 bench/compare.py --dsn-file "$dsn_file" --root-socket "$(bash scripts/mariadb.sh socket "$work/db")" \
  --transfer "$build/transfer" --read-accounts "$build/bench/read_accounts" \
  --tso-bench "$build/bench/tso_bench" --ssot-bench "$build/bench/ssot_bench" \
  --lua bench/sysbench/transfer_simple.lua \
  --seconds "${BENCH_SECONDS:-20}" --pairs "${BENCH_PAIRS:-3}" --threads "${BENCH_THREADS:-1 8 64}" \
  --rows "${BENCH_ROWS:-10000}" --bulk-rows "${BENCH_BULK_ROWS:-1000000}" --conns "${BENCH_CONNS:-1024}" \
  --only "${BENCH_ONLY:-throughput,load,read,memory,micro}"
