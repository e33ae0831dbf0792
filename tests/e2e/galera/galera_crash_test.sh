#!/usr/bin/env bash
# scripts/galera.sh's server options and whole-cluster crashes against a real 3-node cluster: bad
# options refused with nothing started; the options in effect on every node, after a node's restart
# and after crash-all + recover; the spread of crash-all; recover bootstrapping the node that holds
# the latest writes when the nodes stopped at different points, some down before the crash; a node
# that cannot come back named within a bounded time; no position anywhere, a running cluster, and a
# restart of one node with every other node down refused.
# Run as root: bash tests/e2e/galera/galera_crash_test.sh
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=galera_test_lib.sh
source "$(dirname "$0")/galera_test_lib.sh"
unset GALERA_RECOVER_WAIT

begin_work galera-crash-test
dir=$work/cluster
holder=''
test_cleanup() {
  [[ -z $holder ]] || kill "$holder" 2>/dev/null || true
  [[ ! -e $dir ]] || bash "$galera" stop "$dir"
}

indent() {
  local line
  while IFS= read -r line; do echo "  $line"; done <<<"$1"
}

# SQL as root on node K over its socket; reads wait for everything committed anywhere before them.
sql() { # <K> <statements>
  mariadb --no-defaults --protocol=socket --socket="$(g socket "$dir" "$1")" -uroot --batch \
    --skip-column-names --connect-timeout=10 -e "SET SESSION wsrep_sync_wait = 1; $2"
}

# What start was given below; a value that the option file must carry through untouched: a quote,
# a '#', what looks like another option, and shell text that must never run.
readonly hostile="x\" --port=1 # \$(touch $work/ran) \`touch $work/ran\` 'y'"
readonly want_options="2	3	1	$hostile"
# <when>: every node runs with the options start was given.
expect_options() {
  local k got
  for k in 1 2 3; do
    got=$(sql "$k" "SELECT @@innodb_flush_log_at_trx_commit, @@GLOBAL.wsrep_sync_wait, @@innodb_snapshot_isolation, @@report_host")
    [[ $got == "$want_options" ]] || fail "node $k runs with '$got' $1, not '$want_options'"
  done
  [[ ! -e $work/ran ]] || fail "a server option ran as shell text"
  echo "ok the options are in effect on every node $1"
}

step "bad server options"
# <expected message part>|<options of start>: status 2, and no folder made.
while IFS='|' read -r want args; do
  read -r -a argv <<<"$args"
  rc=0
  out=$(bash "$galera" start "$work/bad" 3 "${argv[@]}" 2>&1) || rc=$?
  ((rc == 2)) || fail "start $args ended with status $rc, not 2: $out"
  [[ $out == *"$want"* ]] || fail "start $args said '$out', not '$want'"
  [[ ! -e $work/bad ]] || fail "start $args made $work/bad"
done <<'EOF'
--flush-log-at-trx-commit must be 0, 1 or 2, not '3'|--flush-log-at-trx-commit=3
--flush-log-at-trx-commit must be 0, 1 or 2, not ''|--flush-log-at-trx-commit=
--sync-wait must be a number from 0 to 15, not '16'|--sync-wait=16
--sync-wait must be a number from 0 to 15, not '-1'|--sync-wait=-1
--snapshot-isolation must be on or off, not 'yes'|--snapshot-isolation=yes
--server-option needs a value|--sync-wait=1 --server-option
--server-option takes one mariadbd option|--server-option innodb-buffer-pool-size=128M
cannot set --datadir: galera.sh sets it itself|--server-option --datadir=/tmp
cannot set --wsrep-cluster-address|--server-option --loose-wsrep_cluster_address=gcomm://
cannot set --defaults-extra-file|--server-option --defaults-extra-file=/etc/passwd
cannot set --wsrep-on: galera.sh sets it itself|--server-option --skip-wsrep-on
cannot set --wsrep-sst-receive-address|--server-option --wsrep-sst-receive-address=127.0.0.1:1
unknown variable 'no-such-option=1'|--server-option --no-such-option=1
Unknown suffix 'l' used for variable 'innodb-buffer-pool-size'|--server-option --innodb-buffer-pool-size=lots
boolean value 'maybe' wasn't recognized|--server-option --innodb-snapshot-isolation=maybe
unknown option of start: '--bogus'|--bogus
EOF
rc=0
out=$(bash "$galera" start "$work/bad" --server-option $'--report-host=a\n--port=1' 2>&1) || rc=$?
if ((rc != 2)) || [[ $out != *"must not contain control characters"* || -e $work/bad ]]; then
  fail "a server option with a newline: status $rc, '$out'"
fi
done_step "bad server options"

step "start 3 nodes with server options"
g start "$dir" 3 --flush-log-at-trx-commit=2 --sync-wait=3 --snapshot-isolation=ON \
  --server-option "--report-host=$hostile" >/dev/null
done_step "start"
expect_synced_everywhere
expect_options "after start"
out=$(g recover "$dir" 2>&1) && fail "recover of a running cluster succeeded"
[[ $out == *"node 1 is running; recover brings back a cluster whose every node is down"* ]] ||
  fail "recover of a running cluster said '$out'"

step "kill and restart node 2"
g kill "$dir" 2
g restart "$dir" 2
done_step "restart"
expect_options "after node 2's restart"

step "crash-all"
t_crash=$EPOCHREALTIME
out=$(g crash-all "$dir")
echo "  $out"
[[ $out =~ ^killed\ nodes\ 1\ 2\ 3\ within\ ([0-9.]+)\ ms$ ]] || fail "crash-all said '$out'"
awk -v s="${BASH_REMATCH[1]}" 'BEGIN { exit !(s < 100) }' || fail "the kills were ${BASH_REMATCH[1]} ms apart"
for k in 1 2 3; do
  ! g status "$dir" "$k" >/dev/null 2>&1 || fail "node $k still answers after crash-all"
done
done_step "crash-all"

step "recover"
out=$(g recover "$dir")
indent "$out"
for k in 1 2 3; do
  grep -qE "^node $k seqno [0-9]+ \(uuid [0-9a-f-]{36}\)$" <<<"$out" || fail "recover gave no seqno of node $k"
done
grep -qE '^bootstrapping node [123] \(seqno [0-9]+\)$' <<<"$out" || fail "recover named no node it bootstrapped"
done_step "recover"
awk -v a="$t_crash" -v b="$EPOCHREALTIME" 'BEGIN { printf "crash-all + recover of 3 nodes took %.1f s\n", b - a }'
expect_synced_everywhere
expect_options "after crash-all + recover"
g probe "$dir" 1 || fail "node 1 takes no writes after recover"

step "one node ahead of the others, one down before the crash"
# Node 1 cut off, then node 2 killed: node 3 alone holds the last write, once an operator has made
# it a primary component on its own.
sql 2 "CREATE TABLE test.crash_t (id INT PRIMARY KEY, node INT NOT NULL)"
g isolate "$dir" 1
sql 2 "INSERT INTO test.crash_t VALUES (1, 2)"
g kill "$dir" 2
wait_state() { # <K> <status pattern>
  local i st=''
  for ((i = 0; i < 240; i++)); do
    st=$(g status "$dir" "$1" 2>/dev/null) || st=''
    # shellcheck disable=SC2053 # a pattern
    [[ $st == $2 ]] && return 0
    sleep 0.25
  done
  fail "node $1 reports '$st', not '$2'"
}
wait_state 3 "* non-Primary *"
mariadb --no-defaults --protocol=socket --socket="$(g socket "$dir" 3)" -uroot \
  -e "SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES'"
wait_state 3 "Synced 1 ON Primary *"
sql 3 "INSERT INTO test.crash_t VALUES (2, 3)"
out=$(g crash-all "$dir")
echo "  $out"
[[ $out == "killed nodes 1 3 within "*" ms (down already: 2)" ]] || fail "crash-all said '$out'"
out=$(g recover "$dir")
indent "$out"
seqno() { sed -n "s/^node $1 seqno \\(-\\{0,1\\}[0-9]*\\) .*/\\1/p" <<<"$out"; }
s1=$(seqno 1) s2=$(seqno 2) s3=$(seqno 3)
((s1 < s2 && s2 < s3)) || fail "the seqnos are $s1, $s2, $s3; node 3 should be ahead of 2, and 2 of 1"
grep -qx "bootstrapping node 3 (seqno $s3)" <<<"$out" || fail "recover did not bootstrap node 3"
expect_synced_everywhere
for k in 1 2 3; do
  got=$(sql "$k" "SELECT GROUP_CONCAT(id, ':', node ORDER BY id) FROM test.crash_t")
  [[ $got == "1:2,2:3" ]] || fail "node $k holds '$got' after recover, not both writes"
done
done_step "one node ahead"
expect_options "after a recover that bootstrapped node 3"

step "a node that cannot come back"
g crash-all "$dir" >/dev/null
# Node 3's replication port taken while the cluster was down: node 3 cannot start.
read -r _ gport _ _ <"$dir/n3/ports"
# The killed node's own connections may linger in TIME_WAIT: a listener may still take the port.
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
open(sys.argv[2], "w").close()
time.sleep(600)
' "$gport" "$work/holding" &
holder=$!
for ((i = 0; i < 40; i++)); do
  [[ ! -e $work/holding ]] || break
  kill -0 "$holder" 2>/dev/null || fail "could not take node 3's port $gport"
  sleep 0.25
done
[[ -e $work/holding ]] || fail "could not take node 3's port $gport"
rc=0
out=$(GALERA_RECOVER_WAIT=60 bash "$galera" recover "$dir" 2>&1) || rc=$?
((rc == 1)) || fail "recover ended with status $rc while node 3 cannot start: $out"
[[ $out == *"node 3 stopped while joining"* ]] || fail "recover did not name node 3: $(tail -n 3 <<<"$out")"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=''
g restart "$dir" 3
expect_synced_everywhere
done_step "a node that cannot come back"

step "restart of one node and recover refused where they cannot work"
g crash-all "$dir" >/dev/null
out=$(g restart "$dir" 2 2>&1) && fail "restart of node 2 with every node down succeeded"
[[ $out == *"no other node is running; bring the whole cluster back with: "*" recover "* ]] ||
  fail "restart of node 2 with every node down said '$out'"
for k in 1 2 3; do
  rm -rf -- "${dir:?}/n$k/data/"*
done
# No node holds a position.
rc=0
out=$(timeout 120 bash "$galera" recover "$dir" 2>&1) || rc=$?
if ((rc != 1)) || [[ $out != *"no node recovered a position"* ]]; then
  fail "recover with no data: status $rc, '$out'"
fi
done_step "refused where they cannot work"

step "stop"
g stop "$dir"
[[ ! -e $dir ]] || fail "$dir is still there after stop"
done_step "stop"
echo "PASS"
