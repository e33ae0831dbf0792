#!/usr/bin/env bash
# scripts/mariadb.sh sets up a working replica: a row written on the primary arrives on it. The test
# account reads the replica's status, and cannot write on it once it is read-only: it holds no right
# past read_only.
# Usage: replica_test.sh <mariadb.sh> <primary-dir> <replica-dir>
set -euo pipefail
sh=$1 primary=$2 replica=$3

"$sh" stop "$replica"
trap '"$sh" stop "$replica"' EXIT
"$sh" start "$replica" --replica-of "$primary" >/dev/null

query() { # <dir> <sql>: as the test account over TCP; the password travels in the environment
  local dsn userinfo
  dsn=$("$sh" dsn "$1")
  userinfo=${dsn%@*}
  MYSQL_PWD=${userinfo#*:} mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$("$sh" port "$1")" \
    -u"${userinfo%%:*}" --batch --skip-column-names test -e "$2"
}

root() { # <dir> <sql>: as root over the server's private socket
  mariadb --no-defaults --protocol=socket --socket="$("$sh" socket "$1")" -uroot --batch --skip-column-names -e "$2"
}

table=replica_probe_$$
query "$primary" "CREATE TABLE $table (id INT PRIMARY KEY); INSERT INTO $table VALUES (7);"
caught_up=''
for _ in $(seq 1 120); do
  if [[ $(query "$replica" "SELECT id FROM $table" 2>/dev/null || true) == 7 ]]; then
    caught_up=1
    break
  fi
  sleep 0.5
done
[[ -n $caught_up ]] || { echo "the row did not reach the replica" >&2; exit 1; }
echo "replica caught up"

[[ $(query "$replica" "SHOW SLAVE STATUS" | cut -f11,12) == $'Yes\tYes' ]] || {
  echo "the test account cannot read the replica's status, or it does not apply" >&2
  exit 1
}
root "$replica" "SET GLOBAL read_only = 1"
if out=$(query "$replica" "INSERT INTO $table VALUES (8)" 2>&1); then
  echo "the test account wrote on a read-only replica" >&2
  exit 1
fi
[[ $out == *"ERROR 1290"* ]] || { echo "the write failed otherwise than by read_only: $out" >&2; exit 1; }
[[ $(query "$replica" "SELECT COUNT(*) FROM $table") == 1 ]] || { echo "the replica holds the refused row" >&2; exit 1; }
echo "a read-only replica refuses the test account's write (1290)"
query "$primary" "DROP TABLE $table"
