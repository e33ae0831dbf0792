#!/usr/bin/env bash
# scripts/shards.sh on a real 3-node Galera cluster: three processes, shares 0/3 to 2/3, each on
# every node, and their merged verdict.
#
#   shards_test.sh faults     60 s with kills, pauses and partitions: every share passes, the merge
#                             passes and sums the shares; meanwhile a second run of a share, a share
#                             of another count, a run of the whole bank and a prepare are refused
#   shards_test.sh one-share  two accounts of share 1/3 set back by one transfer from outside, as a
#                             lost commit: share 1/3 fails naming it, the others pass, the merge fails
#                             naming share 1/3 alone
#   shards_test.sh crash      nodes that flush once a second crashed whole and recovered: the merge
#                             fails naming the shares whose commits were lost
#
# Run as root, with the driver built: TRANSFER_BIN=build/transfer bash tests/e2e/galera/shards_test.sh faults
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=galera_test_lib.sh
source "$(dirname "$0")/galera_test_lib.sh"
top=$(dirname "$scripts")
shards=$scripts/shards.sh
transfer=${TRANSFER_BIN:-$top/build/transfer}
case=${1:?usage: shards_test.sh faults|one-share|crash}
unset MYSQL_TRANSFER_SHARD MYSQL_TRANSFER_DSN

begin_work shards-test
dir=$work/cluster
reports=$work/reports
shards_pid=''
test_cleanup() {
  stop_background "$shards_pid"
  [[ ! -e $dir ]] || bash "$galera" stop "$dir" >/dev/null 2>&1
}

# With the end of each share's log.
fail() {
  echo "FAIL: $*" >&2
  for f in "$reports"/share-*.log; do
    [[ -f $f ]] || continue
    echo "--- the end of $f" >&2
    tail -n 5 "$f" | cut -c1-400 >&2
  done
  exit 1
}

# Until every share has taken its lock and begun to move money, or a minute.
wait_for_shares() {
  local i deadline=$((SECONDS + 60))
  for i in 0 1 2; do
    until grep -q "Recover all hanging XA transactions" "$reports/share-$i.log" 2>/dev/null; do
      ((SECONDS < deadline)) || fail "share $i/3 did not start within a minute"
      kill -0 "$shards_pid" 2>/dev/null || fail "shards.sh ended before share $i/3 started"
      sleep 0.2
    done
  done
}

# The driver as a user runs it beside the shares, with its last line and status.
other() { # <expected status> <expected part of the last line> <command> [args...]
  local want=$1 said=$2 out status=0
  shift 2
  out=$(MYSQL_TRANSFER_DSN=$(g dsn "$dir") timeout 60 "$transfer" "$@" 2>&1 >/dev/null) || status=$?
  [[ $status == "$want" ]] || fail "'$*' ended with status $status, not $want: $(tail -n 1 <<<"$out")"
  [[ $(tail -n 1 <<<"$out") == *"$said"* ]] || fail "'$*' said '$(tail -n 1 <<<"$out")', not '...$said...'"
  echo "ok refused: $*"
}

# shards.sh in the background, its output in $work/shards.out.
run_shards() { # <config> <duration> [FAULTS arguments]
  CONFIG=$1 DURATION=$2 REPORTS=$reports FAULTS=${3:-} TRANSFER=$transfer \
    bash "$shards" 3 "$dir" >"$work/shards.out" 2>&1 &
  shards_pid=$!
}
# Waits for shards.sh; its status in `status`.
wait_shards() {
  status=0
  wait "$shards_pid" || status=$?
  shards_pid=''
}
merged_last() { grep -v '^share [0-9]/3 ended with status' "$work/shards.out" | tail -n 1; }

# A bank small enough that every account of a share has moved within seconds.
small_bank() {
  cat >"$work/small.toml" <<'EOF'
row_count = 600
initial_balance = 1000
for_mysql = true
keep_going = true

[transfer_simple]
enabled = true
threads = 2

[check_balance]
enabled = true
threads = 1
EOF
  echo "$work/small.toml"
}

case $case in
faults)
  g start "$dir" 3 >/dev/null
  run_shards "$top/examples/galera.toml" 60s "--every 12-18 --hold 5"
  wait_for_shares
  # Each with the share's own configuration, report file included: a refused run leaves it alone.
  other 4 'server lock "transfer:test.accounts#1/3"): one run per share at a time' \
    run -config "$reports/share-1.toml" -shard=1/3
  other 4 'the shares of one bank are shares of one count, and this run is share 0/2' \
    run -config "$reports/share-0.toml" -shard=0/2
  other 4 'the whole bank is taken only while no share of it runs' run -config "$reports/share-0.toml"
  other 4 'the whole bank is taken only while no share of it runs' prepare -config "$reports/share-0.toml"
  wait_shards
  [[ $status == 0 ]] || fail "shards.sh ended with status $status: $(merged_last)"
  [[ $(merged_last) == *"Test passed: every share of the 3 shares passed, no inconsistency found." ]] ||
    fail "the merge said '$(merged_last)'"
  faults=$(grep -c ' fault ' "$reports/faults.log" || true)
  ((faults >= 2)) || fail "only $faults faults in 60 s: $(cat "$reports/faults.log")"
  # Each share counted its own transfers, and the merge adds them up.
  acknowledged=0
  for i in 0 1 2; do
    held=$(grep -o '"held": [0-9]*, "acknowledged": [0-9]*' "$reports/share-$i.log" | tail -n 1)
    [[ $held =~ ^\"held\":\ ([0-9]+),\ \"acknowledged\":\ ([0-9]+)$ ]] || fail "share $i/3 counted nothing: '$held'"
    ((BASH_REMATCH[1] >= BASH_REMATCH[2] && BASH_REMATCH[2] > 0)) || fail "share $i/3: $held"
    acknowledged=$((acknowledged + BASH_REMATCH[2]))
  done
  grep -q "Summary transfers: committed $acknowledged, " "$work/shards.out" ||
    fail "the merge does not sum the shares' $acknowledged transfers: $(grep 'Summary transfers' "$work/shards.out")"
  echo "ok 3 shares passed through $faults faults, $acknowledged transfers acknowledged and held"
  ;;
one-share)
  g start "$dir" 3 >/dev/null
  run_shards "$(small_bank)" 25s
  wait_for_shares
  sleep 6
  # Two accounts of share 1/3 that have moved, each set back by one transfer in one transaction:
  # the total stays whole, and only share 1's acknowledged commits are missing.
  # The cluster's certification may refuse it beside the driver's writes (1213): tried again.
  for try in 1 2 3 4 5 6 7 8 9 10; do
    mariadb -uroot --socket="$(g socket "$dir" 1)" --batch -e "
      BEGIN;
      SELECT id INTO @a FROM test.accounts WHERE MOD(id, 3) = 1 AND version > 0 ORDER BY id LIMIT 1 FOR UPDATE;
      SELECT id INTO @b FROM test.accounts WHERE MOD(id, 3) = 1 AND version > 0 AND id > @a ORDER BY id LIMIT 1
        FOR UPDATE;
      UPDATE test.accounts SET version = version - 1, balance = balance + 1 WHERE id = @a;
      UPDATE test.accounts SET version = version - 1, balance = balance - 1 WHERE id = @b;
      COMMIT;" && break
    ((try < 10)) || fail "the write from outside failed ten times"
    sleep 0.3
  done
  wait_shards
  [[ $status == 1 ]] || fail "shards.sh ended with status $status, not 1: $(merged_last)"
  grep -q '^share 1/3 ended with status 1: .*\[lost commit\]' "$work/shards.out" ||
    fail "share 1/3 did not catch its lost commit: $(grep '^share 1/3' "$work/shards.out")"
  for i in 0 2; do
    grep -q "^share $i/3 ended with status 0: .*Test passed" "$work/shards.out" ||
      fail "share $i/3, untouched, did not pass: $(grep "^share $i/3" "$work/shards.out")"
  done
  last=$(merged_last)
  [[ $last == *"Test failed. share 1/3: "*"[lost commit]"* && $last != *"share 0/3"* && $last != *"share 2/3"* ]] ||
    fail "the merge said '$last'"
  echo "ok the lost commit of share 1/3 failed it alone: $last"
  ;;
crash)
  g start "$dir" 3 --flush-log-at-trx-commit=0 >/dev/null
  echo "8 crash-all all 3" >"$work/plan"
  run_shards "$(small_bank)" 40s "--plan $work/plan"
  wait_shards
  [[ $status == 1 ]] || fail "shards.sh ended with status $status, not 1: $(merged_last)"
  last=$(merged_last)
  [[ $last == *" Test failed. share "* ]] || fail "the merge said '$last'"
  failed=$(grep -c '^share [0-2]/3 ended with status 1: .*\[lost commit\]' "$work/shards.out" || true)
  ((failed >= 1)) || fail "no share caught a lost commit: $(grep '^share' "$work/shards.out")"
  for i in 0 1 2; do
    if grep -q "^share $i/3 ended with status 1:" "$work/shards.out"; then
      [[ $last == *"share $i/3: "* ]] || fail "the merge does not name share $i/3, which failed: '$last'"
    fi
  done
  echo "ok $failed shares caught the commits the crash lost, and the merge names them"
  ;;
*)
  echo "usage: shards_test.sh faults|one-share|crash" >&2
  exit 2
  ;;
esac
