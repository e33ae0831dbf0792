#!/usr/bin/env bash
# A finding about MariaDB 10.11, as a scenario (not a test): with the binary log on, an XA
# transaction committed in one phase (XA COMMIT ... ONE PHASE) whose commit the server acknowledged
# may come back prepared, not committed, after the server is killed with -9 and started again; its
# rows keep their old values and their locks until someone ends the branch. No code of the driver
# takes part: CLIENTS mariadb clients (default 4) each run one-phase XA transactions, each raising
# one row's counter and writing its id to a file of acknowledged ones once the client printed the
# commit's success; the server is killed ROUNDS times (default 3), 3 s into each round, and started
# again. After each restart the script prints the acknowledged branches XA RECOVER lists as
# prepared, and the rows whose counter is below what the acknowledged commits left.
# SERVER_OPTIONS: further options of the server, one word each (--skip-log-bin turns the binary
# log off, which here made the finding go away).
#   scripts/mariadb_xa_one_phase_crash.sh
#   ROUNDS=5 CLIENTS=8 scripts/mariadb_xa_one_phase_crash.sh
#   SERVER_OPTIONS=--skip-log-bin scripts/mariadb_xa_one_phase_crash.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3}
clients=${CLIENTS:-4}
[[ $rounds =~ ^[0-9]+$ && $clients =~ ^[0-9]+$ ]] || { echo "ROUNDS and CLIENTS must be numbers" >&2; exit 2; }
work=$(mktemp -d /tmp/transfer-xa-one-phase.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  scripts/mariadb.sh stop "$work/server" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_options=()
for o in ${SERVER_OPTIONS:-}; do server_options+=(--server-option "$o"); done
scripts/mariadb.sh start "$work/server" "${server_options[@]}" >/dev/null
socket=$(scripts/mariadb.sh socket "$work/server")
sql() { mariadb --no-defaults --protocol=socket --socket="$socket" -uroot --batch --skip-column-names "$@"; }
sql -e "CREATE DATABASE IF NOT EXISTS scenario; CREATE TABLE scenario.t (id INT PRIMARY KEY, n INT NOT NULL);"
sql -e "INSERT INTO scenario.t SELECT seq, 0 FROM scenario.seq_0_to_999"

# One client: transactions on its own rows (id = c, c + clients, ...), one XID each, the XID written
# to its file once the client has printed the commit's answer.
client() { # <c> <round>
  local c=$1 r=$2 i=0 id xid
  while :; do
    id=$((c + clients * (i % (1000 / clients))))
    xid="r${r}c${c}n${i}"
    printf "XA START '%s'; UPDATE scenario.t SET n = n + 1 WHERE id = %d; XA END '%s'; XA COMMIT '%s' ONE PHASE; SELECT '%s %d';\n" \
      "$xid" "$id" "$xid" "$xid" "$xid" "$id"
    i=$((i + 1))
  done | sql --unbuffered 2>/dev/null >>"$work/acked.$c" || true
}

lost=0
for ((r = 1; r <= rounds; r++)); do
  pids=()
  for ((c = 0; c < clients; c++)); do
    client "$c" "$r" &
    pids+=($!)
  done
  sleep 3
  scripts/mariadb.sh kill "$work/server" >/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
  scripts/mariadb.sh restart "$work/server" >/dev/null
  # What each row must hold: one for every acknowledged commit on it, in every round so far.
  cat "$work"/acked.* | awk 'NF == 2 { n[$2]++ } END { for (id in n) print id, n[id] }' | sort -n >"$work/want"
  sql -e "SELECT id, n FROM scenario.t ORDER BY id" >"$work/have"
  short=$(join "$work/want" "$work/have" | awk '$3 < $2 { c++ } END { print c + 0 }')
  prepared=$(sql -e "XA RECOVER" | awk '{ print $4 }' | grep -F -x -f <(awk 'NF == 2 { print $1 }' "$work"/acked.*) || true)
  echo "round $r: $(wc -l <"$work/want") rows acknowledged, $short below their acknowledged commits;" \
    "acknowledged branches listed as prepared: ${prepared:-none}" | tr '\n' ' '
  echo
  [[ -z $prepared && $short == 0 ]] || lost=$((lost + 1))
  # End what came back prepared, as an operator would, before the next round.
  for x in $(sql -e "XA RECOVER" | awk '{ print $4 }'); do sql -e "XA COMMIT '$x'" || true; done
done
echo "rounds in which an acknowledged one-phase XA commit came back uncommitted: $lost of $rounds"
