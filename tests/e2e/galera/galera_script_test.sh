#!/usr/bin/env bash
# scripts/galera.sh against a real 3-node cluster: start, writes seen on every node, each fault and
# its undo with a write made meanwhile on another node, bad input, and a stop that leaves nothing;
# scripts/faults.sh from a plan, and stopped by SIGTERM with a fault in place.
# Run as root: bash tests/e2e/galera/galera_script_test.sh
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=galera_test_lib.sh
source "$(dirname "$0")/galera_test_lib.sh"
faults=$scripts/faults.sh

begin_work galera-test
dir=$work/cluster
test_cleanup() { [[ ! -e $dir ]] || bash "$galera" stop "$dir"; }

# SQL on node K over TCP as the test user; the password stays in a 0600 option file.
sql() { # <K> <statements>
  mariadb --defaults-file="$work/client.cnf" --protocol=tcp -h127.0.0.1 -P"$(g port "$dir" "$1")" \
    --batch --skip-column-names --connect-timeout=10 -e "$2"
}

# Reads wait until the node has applied everything committed anywhere before them.
read_row() { # <K> <id>
  sql "$1" "SET SESSION wsrep_sync_wait = 1; SELECT v FROM test.galera_t WHERE id = $2"
}

# <fault> <undo> <K> <K's check once faulted> : fault node K, write on another node, undo, check.
fault_round() {
  local fault=$1 undo=$2 k=$3 other=$(($3 % 3 + 1)) id=$((100 + $3)) pid st
  step "$fault node $k"
  g "$fault" "$dir" "$k"
  case $fault in
    kill)
      ! g status "$dir" "$k" >/dev/null 2>&1 || fail "node $k still answers after kill"
      ;;
    pause)
      pid=$(cat "$dir/n$k/mysqld.pid")
      [[ $(awk '{print $3}' "/proc/$pid/stat") == T ]] || fail "node $k is not stopped after pause"
      ;;
    isolate)
      st=$(g status "$dir" "$k")
      [[ $st == *non-Primary* ]] || fail "isolated node $k reports '$st'"
      st=$(g status "$dir" "$other")
      [[ $st == "Synced 2 ON Primary "* ]] || fail "node $other reports '$st' while $k is isolated"
      ;;
  esac
  done_step "$fault node $k"

  step "write on node $other while node $k is away"
  sql "$other" "INSERT INTO test.galera_t VALUES ($id, $k)"
  done_step "write on node $other"

  step "$undo node $k"
  g "$undo" "$dir" "$k"
  done_step "$undo node $k"
  expect_synced_everywhere
  [[ $(read_row "$k" "$id") == "$k" ]] || fail "node $k does not see the row written on node $other"
  g probe "$dir" "$k" || fail "node $k takes no writes after $undo"
  echo "ok node $k synced, sees the row from node $other and takes writes"
}

step "start 3 nodes"
g start "$dir" 3 >/dev/null
done_step "start"
expect_synced_everywhere

dsn=$(g dsn "$dir")
user=${dsn%%:*}
rest=${dsn#*:}
password=${rest%@tcp(*}
[[ $dsn =~ ^transfer:.+@tcp\(127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+\)/test$ ]] ||
  fail "the DSN does not name three loopback nodes"
for k in 1 2 3; do
  [[ $(g dsn "$dir" "$k") == "$user:$password@tcp(127.0.0.1:$(g port "$dir" "$k"))/test" ]] ||
    fail "dsn of node $k is not the single-address form"
  [[ -S $(g socket "$dir" "$k") ]] || fail "socket of node $k is not a socket"
done
[[ $(stat -c %a "$dir/dsn") == 600 ]] || fail "the dsn file is readable by others"
(
  umask 077
  printf '[client]\nuser=%s\npassword=%s\n' "$user" "$password" >"$work/client.cnf"
)

step "write on node 1, read on nodes 2 and 3 over TCP"
sql 1 "CREATE TABLE test.galera_t (id INT PRIMARY KEY, v INT NOT NULL); INSERT INTO test.galera_t VALUES (1, 42)"
for k in 2 3; do
  [[ $(read_row "$k" 1) == 42 ]] || fail "node $k does not see the row written on node 1"
done
done_step "replication"

fault_round kill restart 2
fault_round pause resume 3
fault_round isolate heal 1

step "bad input"
# Each must fail with that message and change nothing.
expect_refusals "$galera" <<EOF
node must be a number from 1 to 3|kill $dir 4
node must be a number from 1 to 3|pause $dir 0
node must be a number from 1 to 3|dsn $dir x
not a cluster folder made by this script|kill $work 1
was not made by this script|stop $work
exists and is not empty|start $work
is running; kill it first|restart $dir 2
the node count must be a number|start $work/other three
EOF
expect_synced_everywhere
done_step "bad input"

readonly ts_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z '
# <log> <line pattern after the time>...: each must appear, in this order.
expect_log() {
  local log=$1 pat at=0 n
  shift
  for pat in "$@"; do
    n=$(grep -n -E "$ts_re$pat\$" "$log" | awk -F: -v a="$at" '$1 > a { print $1; exit }')
    [[ -n $n ]] || fail "no line '$pat' after line $at of $log: $(cat "$log")"
    at=$n
  done
}

step "faults.sh from a plan"
printf '# a kill, then a pause with its own hold\n0 kill 3 2\n1 pause 1 1\n' >"$work/plan"
bash "$faults" "$dir" --plan "$work/plan" --log "$work/plan.log" >"$work/plan.out"
cmp -s "$work/plan.out" "$work/plan.log" || fail "stdout and the log differ"
expect_log "$work/plan.log" "start dir=$dir nodes=3" "fault kill node=3" \
  "in-place kill node=3 took=[0-9.]+s" "undo restart node=3" "back node=3 took=[0-9.]+s down=[0-9.]+s" \
  "fault pause node=1" "in-place pause node=1 took=[0-9.]+s" "undo resume node=1" \
  "back node=1 took=[0-9.]+s down=[0-9.]+s" "end faults=2"
expect_synced_everywhere
done_step "faults.sh from a plan"
sed 's/^/  /' "$work/plan.log"

step "faults.sh stopped by SIGTERM while node 2 is isolated"
echo "0 isolate 2 600" >"$work/plan"
bash "$faults" "$dir" --plan "$work/plan" --log "$work/term.log" >/dev/null &
fpid=$!
for ((i = 0; i < 240; i++)); do
  grep -q 'in-place isolate' "$work/term.log" 2>/dev/null && break
  sleep 0.25
done
grep -q 'in-place isolate' "$work/term.log" || fail "the isolate did not take hold: $(cat "$work/term.log")"
kill -TERM "$fpid"
rc=0
wait "$fpid" || rc=$?
((rc == 0)) || fail "faults.sh ended with status $rc after SIGTERM"
expect_log "$work/term.log" "undo heal node=2" "back node=2 took=[0-9.]+s down=[0-9.]+s" \
  "end faults=1 \(stopped\)"
expect_synced_everywhere
done_step "faults.sh stopped by SIGTERM"

step "faults.sh bad input"
while IFS='|' read -r want plan args; do
  printf '%b' "$plan" >"$work/plan"
  read -r -a argv <<<"$args"
  out=$(bash "$faults" "$dir" "${argv[@]}" 2>&1) && fail "faults.sh $args succeeded"
  [[ $out == *"$want"* ]] || fail "faults.sh $args said '$out', not '$want'"
done <<EOF
the node must be from 1 to 3|0 kill 4\n|--plan $work/plan
the fault must be kill, pause, isolate or crash-all|0 stop 1\n|--plan $work/plan
crash-all takes every node: write 'all' for the node|0 crash-all 2\n|--plan $work/plan
the seconds must not go backwards|5 kill 1\n2 kill 2\n|--plan $work/plan
give --every or --plan, not both||--plan $work/plan --every 5
unknown fault 'boom'||--every 5 --kinds kill,boom
--every must be N or N-M seconds||--every 9-3
EOF
done_step "faults.sh bad input"

# What a joiner killed mid-transfer can leave: a transfer daemon naming a node folder.
(
  umask 077
  printf '[x]\npath = %s/n2/data\n' "$dir" >"$dir/n2/data/leftover.conf"
)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rsync --daemon --no-detach --address=127.0.0.1 --port="$port" --config="$dir/n2/data/leftover.conf" &
leftover=$!
sleep 0.5
kill -0 "$leftover" || fail "the stand-in transfer daemon did not start"

step "stop"
g stop "$dir"
done_step "stop"
expect_stopped "$dir" "$dir"
wait "$leftover" 2>/dev/null || true
g stop "$dir" || fail "a second stop of a removed folder failed"
echo "PASS"
