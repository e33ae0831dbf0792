#!/usr/bin/env bash
# Reproduces the torn REPEATABLE READ snapshot of MariaDB 10.11 (docs/findings.md, "A finding on MariaDB
# 10.11"): installs what is missing, builds the driver, starts a throwaway MariaDB on loopback in a
# temporary folder, prepares the accounts and runs examples/mariadb_torn_read.toml until the driver
# reports an inconsistency or the time limit passes. Prints the driver's report, the server
# version, the time to detection and the reads per second. The server and its folder are removed on
# every way out.
#
#   scripts/mariadb_torn_read.sh
#   TORN_READ_LIMIT=1800 scripts/mariadb_torn_read.sh    limit in seconds (default 600)
#   TORN_READ_ISOLATION=read-committed scripts/mariadb_torn_read.sh
#                                 the driver's isolation key (default that of the file, repeatable-read)
#   TORN_READ_SNAPSHOT_ISOLATION=ON scripts/mariadb_torn_read.sh
#                                 innodb_snapshot_isolation on the throwaway server (MariaDB 10.11.8 on);
#                                 the run then rides through the conflicts it reports (keep_going)
#
# Exit status: 0 the torn read was reproduced; 1 the limit passed without it; 2 set-up failed (or
# the run ended for another reason, which is printed); 130 interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=${TORN_READ_LIMIT:-600}
config=examples/mariadb_torn_read.toml

# shellcheck disable=SC2034 # read by scripts/lib/scenario.sh
SCENARIO=torn-read BED=scripts/mariadb.sh BED_KIND=server
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/scenario.sh
source scripts/lib/scenario.sh

[[ $limit =~ ^[1-9][0-9]*$ ]] || setup_failed "TORN_READ_LIMIT must be a whole number of seconds above 0"
isolation=${TORN_READ_ISOLATION:-}
[[ -z $isolation || $isolation =~ ^(repeatable-read|read-committed|serializable)$ ]] ||
  setup_failed "TORN_READ_ISOLATION must be repeatable-read, read-committed or serializable"
snapshot_isolation=${TORN_READ_SNAPSHOT_ISOLATION:-}
[[ -z $snapshot_isolation || $snapshot_isolation =~ ^(ON|OFF)$ ]] || setup_failed "TORN_READ_SNAPSHOT_ISOLATION must be ON or OFF"

scenario_build
scenario_work transfer-torn-read
scripts/mariadb.sh start "$bed" >/dev/null || setup_failed "the MariaDB server did not start"
version=$(echo 'SELECT VERSION()' | mariadb --no-defaults --protocol=socket \
  --socket="$(scripts/mariadb.sh socket "$bed")" -uroot --batch --skip-column-names) ||
  setup_failed "SELECT VERSION() failed"
note "server $version"
if [[ -n $snapshot_isolation ]]; then
  # The throwaway server's own setting; nothing else runs on it.
  echo "SET GLOBAL innodb_snapshot_isolation = $snapshot_isolation" | mariadb --no-defaults --protocol=socket \
    --socket="$(scripts/mariadb.sh socket "$bed")" -uroot ||
    setup_failed "this server has no innodb_snapshot_isolation"
  note "innodb_snapshot_isolation = $snapshot_isolation"
fi
if [[ -n $isolation || $snapshot_isolation == ON ]]; then
  # Top-level keys go before the first section.
  {
    [[ -z $isolation ]] || echo "isolation = \"$isolation\""
    # A snapshot that a write finds changed since (1020) rolls the transfer back: retried.
    [[ $snapshot_isolation != ON ]] || echo "keep_going = true"
    cat "$config"
  } >"$work/torn_read.toml"
  config=$work/torn_read.toml
  note "isolation ${isolation:-repeatable-read}"
fi

scenario_prepare "$config"

note "running $config for at most ${limit}s"
log=$work/run.log
started=$(date +%s.%N)
# In the background, so that a signal to this script reaches the trap at once.
# --foreground: the stop reaches the driver once; without it timeout signals the driver and then its
# whole process group, the driver again, which takes a second signal as "stop at once".
timeout --foreground --signal=INT --kill-after=30 "$limit" build/transfer run -config "$config" >/dev/null 2>"$log" &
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
