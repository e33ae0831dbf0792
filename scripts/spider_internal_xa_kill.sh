#!/usr/bin/env bash
# A finding about the Spider engine of MariaDB 10.11, as a scenario (not a test): with
# spider_internal_xa on, the front commits a transaction over two backends with XA PREPARE on both,
# its decision (COMMIT) in mysql.spider_xa, then XA COMMIT on each. A backend killed with -9 between
# the two commits comes back holding its branch prepared, and nothing ends it: the front does not
# finish its decision on the backend that is back, however long it is left (WAIT seconds after the
# restart, default 30), so the other backend's half stands alone, the total is off and the branch
# keeps its rows locked until an operator ends it (scripts/spider.sh resolve). No code of the driver
# takes part: CLIENTS mariadb clients (default 4) through the front each move 1 between two accounts
# of their own, one on backend 1 and one on backend 2, in plain BEGIN/COMMIT transactions; backend 2
# is killed ROUNDS times (default 3), 3 s into each round, held down HOLD seconds (default 5) and
# started again. After each wait the script prints each backend's sum and the branches it holds
# prepared with the front's decision (spider.sh sums), then ends them and loads the accounts anew.
# INTERNAL_XA=off runs the same with the front committing one backend after the other.
#   scripts/spider_internal_xa_kill.sh
#   ROUNDS=5 WAIT=120 scripts/spider_internal_xa_kill.sh
#   INTERNAL_XA=off scripts/spider_internal_xa_kill.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3} clients=${CLIENTS:-4} hold=${HOLD:-5} wait_after=${WAIT:-30} xa=${INTERNAL_XA:-on}
for v in "$rounds" "$clients" "$hold" "$wait_after"; do
  [[ $v =~ ^[0-9]{1,5}$ ]] || { echo "ROUNDS, CLIENTS, HOLD and WAIT must be numbers" >&2; exit 2; }
done
((clients >= 1 && clients <= 100)) || { echo "CLIENTS must be from 1 to 100" >&2; exit 2; }
[[ $xa == on || $xa == off ]] || { echo "INTERNAL_XA must be on or off" >&2; exit 2; }
readonly ROWS=300 BALANCE=1000
work=$(mktemp -d /tmp/transfer-spider-xa-kill.XXXXXX)
bed=$work/bed
pids=()
stop_clients() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_clients
  scripts/spider.sh stop "$bed" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/spider.sh start "$bed" 3 --internal-xa "$xa" >/dev/null
scripts/spider.sh tables "$bed" "$ROWS" "$BALANCE"
front=$(scripts/spider.sh socket "$bed" front)

# One client: its own pair, account 3c on backend 1 and 3c + 1 on backend 2 (id mod 3 picks the
# backend), money moved one way and back, as one mariadb process reading a script of transactions
# longer than a round; a failed statement does not end it (--force).
for ((c = 0; c < clients; c++)); do
  awk -v a=$((3 * c)) -v b=$((3 * c + 1)) 'BEGIN {
    for (i = 0; i < 200000; i++) {
      printf "BEGIN; UPDATE test.accounts SET balance = balance - 1 WHERE id = %d;\n", a
      printf "UPDATE test.accounts SET balance = balance + 1 WHERE id = %d; COMMIT;\n", b
      printf "BEGIN; UPDATE test.accounts SET balance = balance + 1 WHERE id = %d;\n", a
      printf "UPDATE test.accounts SET balance = balance - 1 WHERE id = %d; COMMIT;\n", b
    } }' >"$work/client.$c.sql"
done

half=0
for ((r = 1; r <= rounds; r++)); do
  for ((c = 0; c < clients; c++)); do
    mariadb --no-defaults --protocol=socket --socket="$front" -uroot --force --batch \
      <"$work/client.$c.sql" >/dev/null 2>&1 &
    pids+=($!)
  done
  sleep 3
  scripts/spider.sh kill "$bed" 2
  sleep "$hold"
  scripts/spider.sh restart "$bed" 2
  # The clients go before the wait: what the backends hold then is what the kill left.
  stop_clients
  sleep "$wait_after"
  sums=$(scripts/spider.sh sums "$bed")
  echo "round $r, ${wait_after}s after backend 2 was back:"
  while IFS= read -r line; do echo "  $line"; done <<<"$sums"
  total=$(sed -n 's/^total rows=[0-9]* balance=\([0-9]*\) .*/\1/p' <<<"$sums")
  [[ $total == $((ROWS * BALANCE)) ]] || half=$((half + 1))
  # End the branches as the front decided, as an operator would, and start the next round afresh.
  scripts/spider.sh resolve "$bed" >/dev/null || true
  scripts/spider.sh tables "$bed" "$ROWS" "$BALANCE"
done
echo "rounds after which the backends' total was off (internal XA $xa): $half of $rounds"
