#!/usr/bin/env bash
# What a crash of every Galera node at once does to commits that were acknowledged but not yet
# flushed: builds the driver, starts a throwaway 3-node cluster whose nodes flush their log once a
# second (innodb_flush_log_at_trx_commit = 0 by default), runs plain transfers and balance checks
# with keep_going on every node, crashes the whole cluster under load (galera.sh crash-all) and
# brings it back (galera.sh recover), and once the run has gone on a while after the last recovery
# stops it and prints what it found: the transfers the driver was told were committed, those the
# bank holds, the difference, and the driver's verdict. A scenario, not a test: it asserts nothing.
# The cluster and its folder are removed on every way out.
#
#   scripts/galera_lost_commits.sh
#   GALERA_LOST_FLUSH=2 scripts/galera_lost_commits.sh     the nodes' innodb_flush_log_at_trx_commit
#   GALERA_LOST_CRASHES=3 scripts/galera_lost_commits.sh   crashes in the run (default 1), 20 s apart
#
# Exit status: 0 it ran (whatever it found); 2 set-up failed; 130 interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

flush=${GALERA_LOST_FLUSH:-0}
crashes=${GALERA_LOST_CRASHES:-1}

# shellcheck disable=SC2034 # read by scripts/lib/scenario.sh
SCENARIO=lost-commits BED=scripts/galera.sh BED_KIND=cluster
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/scenario.sh
source scripts/lib/scenario.sh
[[ $flush =~ ^[012]$ ]] || setup_failed "GALERA_LOST_FLUSH must be 0, 1 or 2"
[[ $crashes =~ ^[1-9]$ ]] || setup_failed "GALERA_LOST_CRASHES must be from 1 to 9"

scenario_build
scenario_work transfer-galera-lost
scripts/galera.sh start "$bed" 3 --flush-log-at-trx-commit="$flush" >/dev/null ||
  setup_failed "the cluster did not start"
cat >"$work/lost.toml" <<'EOF'
row_count = 10000
initial_balance = 1000
for_mysql = true
keep_going = true
duration = "30m"

[transfer_simple]
enabled = true
threads = 3

[check_balance]
enabled = true
threads = 3
EOF
scenario_prepare "$work/lost.toml"

log=$work/run.log
build/transfer run -config "$work/lost.toml" >/dev/null 2>"$log" &
driver=$!
note "innodb_flush_log_at_trx_commit = $flush on every node; $crashes crash(es) of the whole cluster"
for ((i = 1; i <= crashes; i++)); do
  sleep $((i == 1 ? 10 : 20))
  kill -0 "$driver" 2>/dev/null || break
  echo "crash $i: $(scripts/galera.sh crash-all "$bed")"
  sleep 2
  scripts/galera.sh recover "$bed" 2>/dev/null | sed "s/^/crash $i: /" || setup_failed "recover failed"
done
sleep 20
kill -INT "$driver" 2>/dev/null || true
status=0
wait "$driver" || status=$?
driver=

root() {
  mariadb --no-defaults --protocol=socket --socket="$(scripts/galera.sh socket "$bed" "$1")" -uroot \
    --batch --skip-column-names -e "$2"
}
acknowledged=$(sed -n 's/.*Summary transfers: committed \([0-9]*\).*/\1/p' "$log" | tail -n 1)
# Each transfer bumps the version of both its accounts.
held=$(root 1 "SELECT SUM(version) DIV 2 FROM test.accounts")
echo "acknowledged transfers: ${acknowledged:-?}"
echo "held by the bank:       $held"
if [[ -n $acknowledged ]]; then
  echo "lost:                   $((acknowledged > held ? acknowledged - held : 0))"
fi
for k in 1 2 3; do
  echo "node $k: $(root "$k" "SELECT COUNT(*), SUM(balance) FROM test.accounts" | tr '\t' ' ') (accounts, total)"
done
echo "the run ended with status $status:"
grep -E "Test failed\.|Test stopped|Test passed|lost commit" "$log" | tail -n 5 || tail -n 5 "$log"
