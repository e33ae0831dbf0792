#!/usr/bin/env bash
# One process against three, each with a share of the bank, on a throwaway Galera bed
# (scripts/galera.sh, three nodes on this machine), running examples/galera.toml for BENCH_SECONDS
# (30 by default): the rounds per second, the CPU the clients used (/usr/bin/time) and the CPU the
# three nodes used (their /proc/<pid>/stat). Not part of CI; docs/processes.md, "When one process is enough".
#   bash bench/shares.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-30}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_SECONDS must be whole seconds" >&2; exit 2; }
work=$(mktemp -d /tmp/transfer-bench-shares.XXXXXX)
trap 'scripts/galera.sh stop "$work/cluster" >/dev/null 2>&1 || true; rm -rf -- "$work"' EXIT
cmake --build build --target transfer >/dev/null
scripts/galera.sh start "$work/cluster" 3 >/dev/null
MYSQL_TRANSFER_DSN=$(scripts/galera.sh dsn "$work/cluster")
export MYSQL_TRANSFER_DSN
hz=$(getconf CLK_TCK)
# CPU seconds the nodes have used so far.
nodes_cpu() {
  local t=0 p f
  for p in $(pgrep -f "mariadbd.*$work/cluster"); do
    read -r -a f <"/proc/$p/stat"
    t=$((t + f[13] + f[14]))
  done
  echo "$t"
}
{
  echo "duration = \"${seconds}s\""
  grep -v -E '^(report_file|duration) *=' examples/galera.toml
} >"$work/one.toml"
build/transfer prepare -config "$work/one.toml" >/dev/null 2>&1

echo "one process:"
before=$(nodes_cpu)
/usr/bin/time -f "  client: user %U s, system %S s, elapsed %e s" \
  build/transfer run -config "$work/one.toml" 2>&1 >/dev/null |
  grep -E '^  client|Summary (transfer_simple|check_balance):' | sed -E 's/^.*(Summary [a-z_]+: rounds [0-9]+, [0-9.]+\/s).*/  \1/'
echo "  nodes: $((($(nodes_cpu) - before) / hz)) CPU s"

echo "three processes, shares 0/3 to 2/3:"
before=$(nodes_cpu)
/usr/bin/time -f "  clients: user %U s, system %S s, elapsed %e s" \
  env DURATION="${seconds}s" PREPARE=0 REPORTS="$work/three" scripts/shards.sh 3 "$work/cluster" 2>&1 |
  grep -E '^  clients|Summary (transfer_simple|check_balance):|Test ' | sed -E 's/^[0-9T:.+-]+ /  /'
echo "  nodes: $((($(nodes_cpu) - before) / hz)) CPU s"
