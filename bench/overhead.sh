#!/usr/bin/env bash
# Client CPU per transfer with round latencies and the metrics endpoint, beside a build of the
# driver from before they existed (BENCH_BASE, a git revision), on a throwaway MariaDB on loopback.
#   bash bench/overhead.sh            BENCH_PAIRS (5), BENCH_THREADS (8), BENCH_BASE (88a5b4b)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

base_rev=${BENCH_BASE:-88a5b4b}
work=$(mktemp -d /tmp/transfer-overhead.XXXXXX)
cleanup() {
  bash scripts/mariadb.sh stop "$work/db" >/dev/null 2>&1 || true
  git worktree remove --force "$work/base" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target transfer -j"$(nproc)" >/dev/null
git worktree add --detach "$work/base" "$base_rev" >/dev/null 2>&1
cmake -S "$work/base" -B "$work/base-build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/base-build" --target transfer -j"$(nproc)" >/dev/null

dsn_file=$(bash scripts/mariadb.sh start "$work/db")
python3 bench/overhead.py --dsn-file "$dsn_file" --ours build-bench/transfer --base "$work/base-build/transfer" \
  --pairs "${BENCH_PAIRS:-5}" --threads "${BENCH_THREADS:-8}"
