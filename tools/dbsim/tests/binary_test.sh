#!/usr/bin/env bash
# The dbsim executable as a user runs it: --help, bad options, the start/stop helper, a login
# through the mariadb client with the password from the environment, a crash and restart of the
# primary (dbsim.sh crash), and a clean stop on SIGTERM.
# Usage: binary_test.sh DBSIM_BINARY REPO_ROOT
set -euo pipefail
bin="$1"
root="$2"
work="$(mktemp -d)"
trap 'DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" stop "$work" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

help="$("$bin" --help)"
for f in lost-write torn-snapshot ignore-commit-ts ignore-snapshot-ts min-commit-too-low stale-replica \
         stale-routed-read replica-skip cdc-loss partition-leak flashback-torn no-snapshot-too-old forget-commits; do
  grep -q -- "$f" <<<"$help" || fail "--help does not list $f"
done

set +e
"$bin" --bogus 1 >/dev/null 2>&1; [[ $? -eq 2 ]] || fail "an unknown option must exit 2"
"$bin" >/dev/null 2>&1; [[ $? -eq 2 ]] || fail "a missing --port must exit 2"
"$bin" --port 1 --fault nope >/dev/null 2>&1; [[ $? -eq 2 ]] || fail "an unknown fault must exit 2"
set -e

secret='Pa55-word-never-shown'
DBSIM_PASSWORD="$secret" DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" start "$work" --replica-port 0 >/dev/null
# shellcheck disable=SC1091
source "$work/env"
[[ "$(cat "$work/stdout")" == "ready" ]] || fail "standard output must be exactly 'ready'"
m=(mariadb -h127.0.0.1 -P"$DBSIM_PORT" -uroot --skip-ssl --batch --skip-column-names)
[[ "$(MYSQL_PWD="$secret" "${m[@]}" -e 'SELECT 1')" == 1 ]] || fail "login with the right password"
if MYSQL_PWD=wrong "${m[@]}" -e 'SELECT 1' 2>"$work/denied"; then fail "a wrong password was accepted"; fi
grep -q 1045 "$work/denied" || fail "a wrong password must be refused with 1045"
MYSQL_PWD="$secret" "${m[@]}" -e "CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL); INSERT INTO accounts (id, balance) VALUES (1, 7)"
lsn="$(MYSQL_PWD="$secret" "${m[@]}" -e "SHOW GLOBAL STATUS LIKE 'Applied_index'" | cut -f2)"
r=(mariadb -h127.0.0.1 -P"$DBSIM_REPLICA_PORT" -uroot --skip-ssl --batch --skip-column-names)
[[ "$(MYSQL_PWD="$secret" "${r[@]}" -e "SET read_lsn = $lsn; SELECT balance FROM accounts WHERE id = 1")" == 7 ]] \
  || fail "the replica serves what the primary logged"
if grep -q -- "$secret" "$work/stdout" "$work/stderr"; then fail "the password was printed"; fi

# dbsim.sh crash restarts the primary: refused for a while, then serving what it had (no fault).
DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" crash "$work"
sleep 0.5
if MYSQL_PWD="$secret" "${m[@]}" -e 'SELECT 1' >/dev/null 2>&1; then fail "a session was accepted during the restart"; fi
for _ in $(seq 1 50); do
  MYSQL_PWD="$secret" "${m[@]}" -e 'SELECT 1' >/dev/null 2>&1 && break
  sleep 0.2
done
[[ "$(MYSQL_PWD="$secret" "${m[@]}" -e 'SELECT balance FROM accounts WHERE id = 1')" == 7 ]] \
  || fail "the primary serves again after the crash, with what it had"
grep -q "primary restarted" "$work/stderr" || fail "the restart must be logged"

start=$(date +%s)
DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" stop "$work"
kill -0 "$DBSIM_PID" 2>/dev/null && fail "the server still runs after stop"
(( $(date +%s) - start < 8 )) || fail "stopping took too long"
grep -q "stopped" "$work/stderr" || fail "SIGTERM must end the server cleanly"

# A port that is taken makes start-up fail with status 1.
DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" start "$work" >/dev/null
source "$work/env"
set +e
"$bin" --port "$DBSIM_PORT" >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 1 ]] || fail "a busy port must exit 1, got $status"

# stop signals only the dbsim started in its folder: not a process that took over a recorded pid,
# nor the dbsim of another folder whose env was copied.
other="$work/other"
mkdir -p "$other"
sleep 300 &
stranger=$!
signalled=
for pid in "$stranger" "$DBSIM_PID"; do
  echo "DBSIM_PID=$pid" >"$other/env"
  DBSIM_BIN="$bin" "$root/scripts/dbsim.sh" stop "$other" 2>/dev/null || signalled+=" (stop of $pid failed)"
  kill -0 "$pid" 2>/dev/null || signalled+=" $pid"
done
kill "$stranger" 2>/dev/null || true
[[ -z $signalled ]] || fail "stop signalled a process it did not start there:$signalled"
echo "binary test passed"
