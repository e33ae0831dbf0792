#!/usr/bin/env bash
# Reproduces the torn REPEATABLE READ snapshot of MariaDB 10.11 (README, "A finding on MariaDB
# 10.11"): installs what is missing, builds the driver, starts a throwaway MariaDB on loopback in a
# temporary folder, prepares the accounts and runs examples/mariadb_torn_read.toml until the driver
# reports an inconsistency or the time limit passes. Prints the driver's report, the server
# version, the time to detection and the reads per second. The server and its folder are removed on
# every way out.
#
#   scripts/mariadb_torn_read.sh
#   TORN_READ_LIMIT=1800 scripts/mariadb_torn_read.sh    limit in seconds (default 600)
#
# Exit status: 0 the torn read was reproduced; 1 the limit passed without it; 2 set-up failed (or
# the run ended for another reason, which is printed); 130 interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=${TORN_READ_LIMIT:-600}
config=examples/mariadb_torn_read.toml

note() { echo "torn-read: $*" >&2; }
setup_failed() {
  note "$*"
  exit 2
}

[[ $limit =~ ^[1-9][0-9]*$ ]] || setup_failed "TORN_READ_LIMIT must be a whole number of seconds above 0"

work=
driver=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $driver ]] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  if [[ -n $work ]]; then
    scripts/mariadb.sh stop "$work/server" >/dev/null 2>&1 || note "could not stop the server in $work/server"
    rm -rf -- "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/setup.sh || setup_failed "scripts/setup.sh failed"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null || setup_failed "cmake configure failed"
cmake --build build -j"$(nproc)" --target transfer >/dev/null || setup_failed "the driver did not build"

work=$(mktemp -d /tmp/transfer-torn-read.XXXXXX)
scripts/mariadb.sh start "$work/server" >/dev/null || setup_failed "the MariaDB server did not start"
version=$(echo 'SELECT VERSION()' | mariadb --no-defaults --protocol=socket \
  --socket="$(scripts/mariadb.sh socket "$work/server")" -uroot --batch --skip-column-names) ||
  setup_failed "SELECT VERSION() failed"
note "server $version"

# Through the environment, so that the password stays out of the process list.
MYSQL_TRANSFER_DSN=$(scripts/mariadb.sh dsn "$work/server")
export MYSQL_TRANSFER_DSN
build/transfer prepare -config "$config" >/dev/null 2>"$work/prepare.log" || {
  tail -n 20 "$work/prepare.log" >&2
  setup_failed "prepare failed"
}

note "running $config for at most ${limit}s"
log=$work/run.log
started=$(date +%s.%N)
# In the background, so that a signal to this script reaches the trap at once.
timeout --signal=INT --kill-after=30 "$limit" build/transfer run -config "$config" >/dev/null 2>"$log" &
driver=$!
status=0
wait "$driver" || status=$?
driver=
ended=$(date +%s.%N)

elapsed=$(awk -v a="$started" -v b="$ended" 'BEGIN {printf "%.1f", b - a}')
# The driver reports "TPS check_balance: <rate>" every 10 s; their mean is the read rate.
reads=$(awk -v t="$elapsed" '/TPS check_balance: /{s += $NF; n++}
  END {if (n) printf "%.0f per second (mean of %d reports), about %.0f in all", s / n, n, s / n * t;
       else print "no rate reported (the run ended within 10 s)"}' "$log")

echo "server:  $version"
echo "reads:   $reads"
if grep -q "Test failed\. .*Inconsistency Detected" "$log"; then
  echo "torn read after ${elapsed}s; the driver's report:"
  # The diagnosis (the transfer the read saw half of), then the failure line with the listing of
  # what the check read, up to its closing "Read with ts".
  sed -n '/ Diagnosis: /,/Read with ts: /p' "$log"
  exit 0
fi
if ((status == 124)); then
  echo "no torn read within ${limit}s"
  exit 1
fi
echo "the run ended after ${elapsed}s with status $status for another reason:"
tail -n 30 "$log"
exit 2
