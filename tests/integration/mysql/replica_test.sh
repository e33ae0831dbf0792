#!/usr/bin/env bash
# scripts/mariadb.sh sets up a working replica: a row written on the primary arrives on it.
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

table=replica_probe_$$
query "$primary" "CREATE TABLE $table (id INT PRIMARY KEY); INSERT INTO $table VALUES (7);"
for _ in $(seq 1 120); do
  if [[ $(query "$replica" "SELECT id FROM $table" 2>/dev/null || true) == 7 ]]; then
    query "$primary" "DROP TABLE $table"
    echo "replica caught up"
    exit 0
  fi
  sleep 0.5
done
echo "the row did not reach the replica" >&2
exit 1
