#!/usr/bin/env bash
# scripts/replication.sh against real servers: the test account cannot write on a read-only node; a
# switchover under writes (to the replica that applied the most) loses no acknowledged write, the
# old primary refuses the account's writes and applies the new primary's; a switchover to a named
# node during a lag takes what the replicas had not received yet; a switchover that cannot be made
# leaves the primary writable; faults.sh makes one from a plan. In a semi-synchronous pair, a primary
# promoted with no replica left does not wait out the timeout, and waits for its replica again once
# one is rebuilt or it hands over.
# Run as root: bash tests/e2e/failover/replication_script_test.sh
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../support/script_test.sh
source "$(dirname "$0")/../support/script_test.sh"
repl=$scripts/replication.sh
faults=$scripts/faults.sh

begin_work replication-test
dir=$work/cluster
pair=$work/pair
writer=''
test_cleanup() {
  [[ -z $writer ]] || kill "$writer" 2>/dev/null || true
  [[ ! -e $dir ]] || bash "$repl" stop "$dir" || true
  [[ ! -e $pair ]] || bash "$repl" stop "$pair" || true
}

r() { bash "$repl" "$@"; }

# The test account's credentials in a 0600 option file, from a node's DSN.
client_cnf() { # <cluster dir>
  local dsn userinfo
  dsn=$(<"$1/n1/dsn")
  userinfo=${dsn%@*}
  (umask 077 && printf '[client]\nuser=%s\npassword=%s\n' "${userinfo%%:*}" "${userinfo#*:}" >"$1.cnf")
}
# SQL on node K as the test account over TCP.
sql() { # <cluster dir> <K> <statements>
  mariadb --defaults-file="$1.cnf" --protocol=tcp -h127.0.0.1 -P"$(r port "$1" "$2")" --batch --skip-column-names \
    --connect-timeout=10 test -e "$3"
}
# SQL on node K as root over its private socket.
root() { # <cluster dir> <K> <statements>
  mariadb --no-defaults --protocol=socket --socket="$(r socket "$1" "$2")" -uroot --batch --skip-column-names -e "$3"
}
# Waits up to 60 s until node K answers `query` with `want`.
await() { # <cluster dir> <K> <query> <want>
  local i got=''
  for ((i = 0; i < 240; i++)); do
    got=$(sql "$1" "$2" "$3" 2>/dev/null || true)
    [[ $got == "$4" ]] && return 0
    sleep 0.25
  done
  fail "node $2 answers '$got' to '$3', not '$4'"
}
expect_refused() { # <cluster dir> <K> <statement>: the account's write fails by read_only
  local out
  if out=$(sql "$1" "$2" "$3" 2>&1); then fail "node $2 took '$3' from the test account"; fi
  [[ $out == *"ERROR 1290"* ]] || fail "node $2 refused '$3' otherwise than by read_only: $out"
}

step "start a primary and two replicas"
r start "$dir" 3
client_cnf "$dir"
sql "$dir" 1 "CREATE TABLE t (id INT PRIMARY KEY, node INT)"
await "$dir" 3 "SELECT COUNT(*) FROM t" 0
done_step "started"

step "the test account cannot write on a read-only node"
for k in 2 3; do expect_refused "$dir" "$k" "INSERT INTO t VALUES (0, $k)"; done
# It reads a replica's status, as the driver's replica checks do.
[[ $(sql "$dir" 2 "SHOW SLAVE STATUS" | cut -f11,12) == $'Yes\tYes' ]] || fail "the account cannot read SHOW SLAVE STATUS"
done_step "refused with 1290 on both replicas"

step "a switchover under writes loses no acknowledged write"
# One insert after another on node 1, each acknowledged one noted, until the switchover refuses them.
port1=$(r port "$dir" 1)
(
  for ((i = 1; i <= 100000; i++)); do
    [[ ! -e $work/stop ]] || break
    if mariadb --defaults-file="$dir.cnf" --protocol=tcp -h127.0.0.1 -P"$port1" test \
      -e "INSERT INTO t VALUES ($i, 1)" 2>/dev/null; then
      echo "$i" >>"$work/acked"
    else
      echo "$i" >>"$work/refused"
    fi
  done
) &
writer=$!
sleep 2
r switchover "$dir" | tee "$work/switchover.out"
sleep 1
touch "$work/stop"
wait "$writer"
writer=''
new=$(r primary "$dir")
((new != 1)) || fail "node 1 is still the primary"
acked=$(wc -l <"$work/acked")
refused=$(wc -l <"$work/refused" 2>/dev/null || echo 0)
((acked > 0 && refused > 0)) || fail "the switchover did not fall among the writes ($acked acknowledged, $refused refused)"
[[ $(sql "$dir" "$new" "SELECT COUNT(*) FROM t WHERE node = 1") == "$acked" ]] ||
  fail "node $new holds $(sql "$dir" "$new" "SELECT COUNT(*) FROM t WHERE node = 1") of the $acked acknowledged writes"
[[ $(root "$dir" 1 "SELECT @@GLOBAL.read_only") == 1 ]] || fail "node 1 is not read-only"
expect_refused "$dir" 1 "INSERT INTO t VALUES (0, 1)"
sql "$dir" "$new" "INSERT INTO t VALUES (200000, $new)"
for k in 1 2 3; do await "$dir" "$k" "SELECT COUNT(*) FROM t WHERE id = 200000" 1; done
[[ $(r dsn "$dir") == *"@tcp(127.0.0.1:$(r port "$dir" "$new"),"* ]] || fail "the DSN does not name node $new first"
done_step "$acked acknowledged writes all on node $new, $refused refused by the read-only node 1"

step "a switchover to a named node during a lag"
r lag "$dir" 60
for ((i = 1; i <= 20; i++)); do sql "$dir" "$new" "INSERT INTO t VALUES ($((300000 + i)), $new)"; done
r switchover "$dir" 1
(($(r primary "$dir") == 1)) || fail "node 1 is not the primary"
[[ $(sql "$dir" 1 "SELECT COUNT(*) FROM t WHERE id > 300000") == 20 ]] || fail "node 1 lacks what the lag held back"
sql "$dir" 1 "INSERT INTO t VALUES (400000, 1)"
for k in 2 3; do await "$dir" "$k" "SELECT COUNT(*) FROM t WHERE id = 400000" 1; done
done_step "node 1 is the primary again with every write"

step "a switchover that cannot be made leaves the primary writable"
for bad in 1 4 x; do
  if r switchover "$dir" "$bad" 2>"$work/err"; then fail "switchover to '$bad' was made"; fi
done
r kill "$dir" 3
if r switchover "$dir" 3 2>"$work/err"; then fail "switchover to a node that is down was made"; fi
grep -q "no running replica" "$work/err" || fail "unexpected refusal: $(cat "$work/err")"
[[ $(root "$dir" 1 "SELECT @@GLOBAL.read_only") == 0 ]] || fail "node 1 was left read-only"
r restart "$dir" 3
await "$dir" 3 "SELECT COUNT(*) FROM t WHERE id = 400000" 1
done_step "refused, node 1 writable"

step "faults.sh makes a switchover from a plan"
echo "0 switchover 1 1" >"$work/plan"
bash "$faults" "$dir" --plan "$work/plan" --log "$work/faults.log" >/dev/null
grep -q " fault switchover node=1$" "$work/faults.log" || fail "no switchover in the fault log: $(cat "$work/faults.log")"
grep -q " back node=1 " "$work/faults.log" || fail "node 1 is not back as a replica: $(cat "$work/faults.log")"
(($(r primary "$dir") != 1)) || fail "node 1 is still the primary"
done_step "$(grep -c . "$work/faults.log") lines logged, node $(r primary "$dir") promoted"

step "a semi-synchronous primary waits only while it has a replica"
r start "$pair" 2 --semi-sync=5000
client_cnf "$pair"
r failover "$pair"
[[ $(root "$pair" 2 "SELECT @@GLOBAL.rpl_semi_sync_master_enabled") == 0 ]] || fail "the master side is on with no replica"
t0=$EPOCHREALTIME
sql "$pair" 2 "CREATE TABLE s (id INT PRIMARY KEY); INSERT INTO s VALUES (1)"
took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
awk -v t="$took" 'BEGIN { exit !(t < 2) }' || fail "the first commits on the lone primary took ${took}s"
r rebuild "$pair" 1
[[ $(root "$pair" 2 "SELECT @@GLOBAL.rpl_semi_sync_master_enabled") == 1 ]] || fail "the master side is off with a replica"
r switchover "$pair"
[[ $(root "$pair" 1 "SELECT @@GLOBAL.rpl_semi_sync_master_enabled") == 1 ]] || fail "the new primary does not wait for its replica"
[[ $(root "$pair" 2 "SELECT @@GLOBAL.rpl_semi_sync_master_enabled") == 0 ]] || fail "the old primary's master side is on"
sql "$pair" 1 "INSERT INTO s VALUES (2)"
[[ $(root "$pair" 1 "SHOW STATUS LIKE 'Rpl_semi_sync_master_status'" | cut -f2) == ON ]] ||
  fail "the new primary's commit was not acknowledged semi-synchronously"
done_step "first commits alone in ${took}s; semi-sync on again with a replica"

step "stop"
r stop "$dir"
r stop "$pair"
[[ ! -e $dir && ! -e $pair ]] || fail "a cluster folder is left"
done_step "nothing left"
echo "PASS"
