#!/usr/bin/env bash
# scripts/spider.sh against a real Spider front over three backends: start, the bank's table
# reachable through the front, a write through the front landing on the backend its id maps to,
# sums, each fault and its undo, a branch a backend holds in doubt after a kill and its resolution,
# the config lines (their suffix in the statement the driver writes), a second bed with internal XA
# off and the backends' snapshot isolation on in a deep folder, bad input, and stops that leave nothing; scripts/faults.sh from a plan.
# Run as root: bash tests/e2e/spider/spider_script_test.sh
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../support/script_test.sh
source "$(dirname "$0")/../support/script_test.sh"
spider=$scripts/spider.sh
faults=$scripts/faults.sh

begin_work spider-test
dir=$work/bed
# Deep enough that the servers' sockets must go to a private folder of their own.
deep=$work/$(printf 'deep%.0s' {1..20})/bed
test_cleanup() {
  [[ ! -e $dir ]] || bash "$spider" stop "$dir" || true
  [[ ! -e $deep ]] || bash "$spider" stop "$deep" || true
}

s() { bash "$spider" "$@"; }

# <DSN>: "<address> <port>" of a DSN the bed printed.
host_port() {
  local hp=${1#*@tcp(}
  hp=${hp%%)*}
  echo "${hp%:*} ${hp##*:}"
}

# SQL as the test user over TCP to the server a DSN names; the password stays in a 0600 file.
sql_at() { # <DSN> <statements>
  local h p
  read -r h p < <(host_port "$1")
  mariadb --defaults-file="$work/client.cnf" --protocol=tcp -h"$h" -P"$p" --batch --skip-column-names \
    --connect-timeout=10 test -e "$2"
}
front() { sql_at "$(s dsn "$dir")" "$1"; }
backend() { sql_at "$(s shard-dsn "$dir" "$1")" "$2"; }

# <expected> <what> <actual>
expect_eq() { [[ $3 == "$1" ]] || fail "$2: '$3', expected '$1'"; }

expect_status() { # <K|front> <state>
  local name line
  name=front
  [[ $1 == front ]] || name="backend $1"
  line=$(s status "$dir" | grep "^$name ") || fail "no status line for $name"
  [[ $line == *" $2" ]] || fail "$name reports '$line', not $2"
}

# The sums line of every backend and the total: "<rows> <balance>" each, then the total's.
sums_of() {
  s sums "$dir" | sed -n -E 's/^(backend=[0-9]+|total) rows=([0-9]+) balance=([0-9]+) .*/\2 \3/p' | tr '\n' ' '
}

step "start 3 backends"
s start "$dir" >/dev/null
done_step "start"
for k in front 1 2 3; do expect_status "$k" up; done
expect_eq 3 "backends" "$(s backends "$dir")"

dsn=$(s dsn "$dir")
user=${dsn%%:*}
rest=${dsn#*:}
password=${rest%@tcp(*}
[[ $dsn =~ ^transfer:[0-9a-f]+@tcp\(127\.0\.0\.1:[0-9]+\)/test$ ]] || fail "the front's DSN is '$dsn'"
for k in 1 2 3; do
  [[ $(s shard-dsn "$dir" "$k") =~ ^transfer:$password@tcp\(127\.0\.0\.$((k + 1)):[0-9]+\)/test$ ]] ||
    fail "backend $k's DSN is not the test account on 127.0.0.$((k + 1))"
  [[ -S $(s socket "$dir" "$k") ]] || fail "socket of backend $k is not a socket"
done
expect_eq 600 "the dsn file's mode" "$(stat -c %a "$dir/dsn")"
# The password is in the dsn file and nowhere else in the bed's folder (the servers' logs and tables
# included), nor on a command line.
others=$(grep -rlF -- "$password" "$dir" | grep -vxF "$dir/dsn" || true)
[[ -z $others ]] || fail "the password is also in: $others"
for p in /proc/[0-9]*; do
  ! tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF -- "$password" || fail "the password is on the command line of ${p#/proc/}"
done
(
  umask 077
  printf '[client]\nuser=%s\npassword=%s\n' "$user" "$password" >"$work/client.cnf"
)

step "the bank's table through the front"
expect_eq 0 "rows of a fresh bed" "$(front 'SELECT COUNT(*) FROM accounts')"
s tables "$dir" 30
expect_eq "30	30000" "rows and total through the front" "$(front 'SELECT COUNT(*), SUM(balance) FROM accounts')"
expect_eq "10 10000 10 10000 10 10000 30 30000 " "sums" "$(sums_of)"
for k in 1 2 3; do
  expect_eq "$(seq -s, $((k - 1)) 3 29)" "ids on backend $k" "$(backend "$k" 'SELECT GROUP_CONCAT(id ORDER BY id) FROM accounts')"
done
# Spider's own statistics, refreshed every few seconds: a count, not proof of where rows are.
expect_eq "p1 p2 p3" "partitions the front lists" \
  "$(front "SELECT GROUP_CONCAT(PARTITION_NAME ORDER BY PARTITION_ORDINAL_POSITION SEPARATOR ' ') FROM
    information_schema.PARTITIONS WHERE TABLE_SCHEMA = 'test' AND TABLE_NAME = 'accounts'")"
done_step "the bank's table through the front"

step "a transfer through the front lands on backends 2 and 3"
front "BEGIN; UPDATE accounts SET balance = balance - 7, version = version + 1 WHERE id = 4;
  UPDATE accounts SET balance = balance + 7, version = version + 1 WHERE id = 5; COMMIT"
expect_eq "993	1" "id 4 on backend 2" "$(backend 2 'SELECT balance, version FROM accounts WHERE id = 4')"
expect_eq "1007	1" "id 5 on backend 3" "$(backend 3 'SELECT balance, version FROM accounts WHERE id = 5')"
expect_eq 0 "rows of ids 4 and 5 elsewhere" "$(backend 1 'SELECT COUNT(*) FROM accounts WHERE id IN (4, 5)')"
[[ $(s sums "$dir") == *"backend=2 rows=10 balance=9993 version=1 prepared=0"*"backend=3 rows=10 balance=10007 version=1 prepared=0"*"total rows=30 balance=30000 version=2"* ]] ||
  fail "sums after the transfer: $(s sums "$dir")"
done_step "a transfer through the front"

step "kill backend 2, a read through the front, restart"
s kill "$dir" 2
expect_status 2 down
out=$(front 'SELECT SUM(balance) FROM accounts' 2>&1) && fail "a read with backend 2 down answered: $out"
[[ $out == *"ERROR 1429"*"b2"* ]] || fail "a read with backend 2 down said '$out', not 1429 naming b2"
out=$(s sums "$dir") && fail "sums with backend 2 down succeeded"
[[ $out == *"backend=2 error="* ]] || fail "sums does not name the backend that is down: $out"
s restart "$dir" 2
expect_status 2 up
expect_eq 30000 "the total after the restart" "$(front 'SELECT SUM(balance) FROM accounts')"
s probe "$dir" 2 || fail "probe of backend 2 fails after its restart"
done_step "kill and restart"

step "pause backend 3, resume"
s pause "$dir" 3
expect_status 3 paused
pid=$(cat "$dir/b3/mysqld.pid")
expect_eq T "backend 3's process state" "$(awk '{print $3}' "/proc/$pid/stat")"
s resume "$dir" 3
expect_status 3 up
expect_eq 30000 "the total after the resume" "$(front 'SELECT SUM(balance) FROM accounts')"
done_step "pause and resume"

step "kill the front, restart"
s kill "$dir" front
expect_status front down
s restart "$dir" front
expect_status front up
expect_eq 30000 "the total after the front's restart" "$(front 'SELECT SUM(balance) FROM accounts')"
done_step "the front"

step "a branch in doubt after a kill, resolved as the front decided"
# Both branches prepared through the front; backend 2 goes before the commit reaches it.
fifo=$work/xa.fifo
mkfifo "$fifo"
read -r fh fp < <(host_port "$dsn")
mariadb --defaults-file="$work/client.cnf" --protocol=tcp -h"$fh" -P"$fp" --batch -n --force test \
  <"$fifo" >"$work/xa.out" 2>&1 &
xa_client=$!
exec {xa}>"$fifo"
echo "XA START 'doubt'; UPDATE accounts SET balance = balance - 5 WHERE id = 1;
  UPDATE accounts SET balance = balance + 5 WHERE id = 2; XA END 'doubt'; XA PREPARE 'doubt';
  SELECT 'prepared';" >&"$xa"
for ((i = 0; i < 40; i++)); do
  grep -q prepared "$work/xa.out" && break
  sleep 0.25
done
grep -q prepared "$work/xa.out" || fail "XA PREPARE through the front did not answer: $(cat "$work/xa.out")"
s kill "$dir" 2
echo "XA COMMIT 'doubt';" >&"$xa"
exec {xa}>&-
wait "$xa_client" || true
grep -q "ERROR 12701" "$work/xa.out" || fail "XA COMMIT with backend 2 down said: $(cat "$work/xa.out")"
s restart "$dir" 2
# Backend 3 committed its +5; backend 2 holds its -5 prepared, its row locked.
out=$(s sums "$dir")
[[ $out == *"backend=2 rows=10 balance=9993 version=1 prepared=1"* ]] || fail "backend 2 after the restart: $out"
[[ $out == *"  xa backend=2 id='doubt' front=COMMIT"* ]] || fail "sums does not name the branch in doubt: $out"
[[ $out == *"total rows=30 balance=30005 "* ]] || fail "the total with the branch in doubt: $out"
out=$(s resolve "$dir") || fail "resolve failed: $out"
[[ $out == *"xa backend=2 id='doubt' front=COMMIT committed"* ]] || fail "resolve said: $out"
expect_eq "10 10000 10 9988 10 10012 30 30000 " "sums after resolve" "$(sums_of)"
[[ $(s sums "$dir") != *prepared=[1-9]* ]] || fail "a branch is still prepared: $(s sums "$dir")"
done_step "in doubt"

step "a failed commit leaves a record of the front's own, which resolve drops once its session is gone"
fifo2=$work/plain.fifo
mkfifo "$fifo2"
mariadb --defaults-file="$work/client.cnf" --protocol=tcp -h"$fh" -P"$fp" --batch -n --force test \
  <"$fifo2" >"$work/plain.out" 2>&1 &
plain_client=$!
exec {plain}>"$fifo2"
echo "BEGIN; UPDATE accounts SET balance = balance - 1 WHERE id = 0; UPDATE accounts SET balance = balance + 1 WHERE id = 1;
  SELECT 'updated';" >&"$plain"
for ((i = 0; i < 40; i++)); do
  grep -q updated "$work/plain.out" && break
  sleep 0.25
done
s kill "$dir" 2
echo "COMMIT;" >&"$plain"
s restart "$dir" 2
# The session's next commit meets the record its failed one left.
echo "BEGIN; UPDATE accounts SET balance = balance - 1 WHERE id = 0; UPDATE accounts SET balance = balance + 1 WHERE id = 1;
  COMMIT;" >&"$plain"
exec {plain}>&-
wait "$plain_client" || true
grep -q "ERROR 12701" "$work/plain.out" || fail "COMMIT with backend 2 down said: $(cat "$work/plain.out")"
grep -q "ERROR 12605" "$work/plain.out" || fail "the session's next COMMIT said: $(cat "$work/plain.out")"
expect_eq "10 10000 10 9988 10 10012 30 30000 " "sums after the failed commits" "$(sums_of)"
root_front() { mariadb --no-defaults --protocol=socket --socket="$(s socket "$dir" front)" -uroot --batch -N -e "$1"; }
[[ $(root_front "SELECT COUNT(*) FROM mysql.spider_xa WHERE status = 'NOT YET'") -ge 1 ]] ||
  fail "the failed commit left no record at the front"
for ((i = 0; i < 40; i++)); do
  [[ $(root_front "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '$user'") == 0 ]] && break
  sleep 0.25
done
out=$(s resolve "$dir") || fail "resolve failed: $out"
[[ $out == *"records="*"dropped"* ]] || fail "resolve dropped no record: $out"
expect_eq 0 "the front's records of plain transactions" \
  "$(root_front "SELECT COUNT(*) FROM mysql.spider_xa WHERE format_id = 1 AND bqual_length = 1")"
done_step "records"

step "config"
cfg=$(s config "$dir")
want_suffix="ENGINE=SPIDER COMMENT='wrapper \"mysql\", table \"accounts\"' PARTITION BY HASH(id) (PARTITION p1 COMMENT='srv \"b1\"', PARTITION p2 COMMENT='srv \"b2\"', PARTITION p3 COMMENT='srv \"b3\"') -- "
parsed=$(python3 -c '
import sys, tomllib
c = tomllib.loads(sys.stdin.read())
print(c["create_table_suffix"])
print("\n".join(c["shard_dsns"]))' <<<"$cfg") || fail "config is not TOML: $cfg"
expect_eq "$want_suffix" "create_table_suffix" "$(head -n 1 <<<"$parsed")"
expect_eq "$(for k in 1 2 3; do s shard-dsn "$dir" "$k"; done)" "shard_dsns" "$(tail -n +2 <<<"$parsed")"
# The statement the driver's prepare writes: the columns, the suffix, then a comment of its own.
front "CREATE TABLE config_check (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0',
  gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW()) $want_suffix COMMENT 'by the driver'"
expect_eq 30000 "the total through a table made from the suffix" "$(front 'SELECT SUM(balance) FROM config_check')"
front 'DROP TABLE config_check'
done_step "config"

step "faults.sh from a plan"
printf '# a kill, then a pause with its own hold\n0 kill 2 1\n1 pause 3 1\n' >"$work/plan"
bash "$faults" "$dir" --plan "$work/plan" --log "$work/plan.log" >"$work/plan.out" 2>"$work/plan.err" ||
  fail "faults.sh failed: $(cat "$work/plan.out" "$work/plan.err")"
cmp -s "$work/plan.out" "$work/plan.log" || fail "stdout and the log differ"
ts_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z '
at=0
for pat in "start dir=$dir nodes=3" "fault kill node=2" "in-place kill node=2 took=[0-9.]+s" \
  "undo recover node=2" "back node=2 took=[0-9.]+s down=[0-9.]+s" "fault pause node=3" \
  "in-place pause node=3 took=[0-9.]+s" "undo resume node=3" "back node=3 took=[0-9.]+s down=[0-9.]+s" "end faults=2"; do
  n=$(grep -n -E "$ts_re$pat\$" "$work/plan.log" | awk -F: -v a="$at" '$1 > a { print $1; exit }')
  [[ -n $n ]] || fail "no line '$pat' after line $at of the fault log: $(cat "$work/plan.log")"
  at=$n
done
for k in front 1 2 3; do expect_status "$k" up; done
expect_eq 30000 "the total after the faults" "$(front 'SELECT SUM(balance) FROM accounts')"
out=$(bash "$faults" "$dir" --every 5 --kinds isolate 2>&1) && fail "faults.sh took isolate on a Spider bed"
[[ $out == *"unknown fault 'isolate'"* ]] || fail "faults.sh said '$out' for isolate on a Spider bed"
done_step "faults.sh"

step "a second bed: 2 backends, internal XA off, snapshot isolation on, in a deep folder"
s start "$deep" 2 --internal-xa off --snapshot-isolation on >/dev/null
expect_eq 0 "spider_internal_xa of the second front" \
  "$(mariadb --no-defaults --protocol=socket --socket="$(s socket "$deep" front)" -uroot --batch -N -e 'SELECT @@spider_internal_xa')"
# Kept through a restart: the backends' options are the bed's.
s kill "$deep" 2
s restart "$deep" 2
for k in 1 2; do
  expect_eq 1 "innodb_snapshot_isolation of backend $k of the second bed" \
    "$(mariadb --no-defaults --protocol=socket --socket="$(s socket "$deep" "$k")" -uroot --batch -N \
      -e 'SELECT @@innodb_snapshot_isolation')"
done
expect_eq 0 "innodb_snapshot_isolation of the first bed's backend" \
  "$(mariadb --no-defaults --protocol=socket --socket="$(s socket "$dir" 1)" -uroot --batch -N \
    -e 'SELECT @@innodb_snapshot_isolation')"
[[ $(s socket "$deep" 1) == /tmp/spider-sock.*/mysqld.sock ]] || fail "a deep bed's socket is $(s socket "$deep" 1)"
[[ $(s config "$deep") == *"PARTITION p2 COMMENT='srv \\\"b2\\\"') -- \""* && $(s config "$deep") != *p3* ]] ||
  fail "config of 2 backends: $(s config "$deep")"
[[ $(s shard-dsn "$deep" 2) == *"@tcp(127.0.0.3:"* ]] || fail "backend 2 of the second bed is not on 127.0.0.3"
s tables "$deep" 4 7
expect_eq "2 14 2 14 4 28 " "sums of the second bed" "$(s sums "$deep" | sed -n -E 's/.* rows=([0-9]+) balance=([0-9]+) .*/\1 \2/p' | tr '\n' ' ')"
sockets=$(dirname "$(s socket "$deep" 1)")
s stop "$deep"
[[ ! -e $deep && ! -e $sockets ]] || fail "the second bed or its private sockets are still there after stop"
done_step "second bed"

step "bad input"
# <expected message part>|<args...>: each must fail with that message and change nothing.
while IFS='|' read -r want args; do
  read -r -a argv <<<"$args"
  out=$(bash "$spider" "${argv[@]}" 2>&1) && fail "spider.sh $args succeeded"
  [[ $out == *"$want"* ]] || fail "spider.sh $args said '$out', not '$want'"
done <<EOF
a backend from 1 to 3, not '4'|kill $dir 4
a backend from 1 to 3, not '0'|pause $dir 0
a backend from 1 to 3, not 'x'|shard-dsn $dir x
the front's DSN is|shard-dsn $dir front
not a Spider bed folder made by this script|kill $work 1
not a Spider bed folder made by this script|dsn $work
was not made by this script|stop $work
exists and is not empty|start $work
is running; kill it first|restart $dir 2
the backend count must be a number|start $work/other three
the backend count must be from 1 to 16|start $work/other 17
the backend count must be from 1 to 16|start $work/other 0
--internal-xa takes on or off|start $work/other --internal-xa yes
--snapshot-isolation takes on or off|start $work/other --snapshot-isolation 1
--snapshot-isolation needs on or off|start $work/other --snapshot-isolation
unknown option: --nodes|start $work/other --nodes 3
the row count must be a whole number|tables $dir -3
the row count and the balance must fit an INT|tables $dir 3000000000
EOF
[[ ! -e $work/other ]] || fail "a refused start left $work/other"
for k in front 1 2 3; do expect_status "$k" up; done
done_step "bad input"

step "stop"
# A server whose pid file went (a start cut short) is found by its data folder.
rm -- "$dir/b1/mysqld.pid"
s stop "$dir"
done_step "stop"
[[ ! -e $dir ]] || fail "$dir is still there after stop"
for p in /proc/[0-9]*; do
  if tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -q -F -- "--datadir=$work/"; then
    fail "process ${p#/proc/} of $work still runs after stop"
  fi
done
s stop "$dir" || fail "a second stop of a removed folder failed"
echo "PASS"
