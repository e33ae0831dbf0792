#!/usr/bin/env bash
# What the quiescent check costs on the Spider bed: the same transfers for SECONDS seconds (default
# 60) without a check, then with check_quiesced every INTERVAL (default 5s), each on a bank
# prepared anew; prints each run's committed transfers a second and the check's holds (how often it
# held the transfers back, for how long in all and at most). Not a test: a measurement, for
# docs/sharded.md. TRANSFER names the driver (default: build/transfer).
#   tests/e2e/spider/quiesced_cost.sh
#   SECONDS_EACH=120 INTERVAL=1s TRANSFER=build-x/transfer tests/e2e/spider/quiesced_cost.sh
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${SECONDS_EACH:-60} interval=${INTERVAL:-5s} transfer=${TRANSFER:-build/transfer}
[[ $seconds =~ ^[0-9]{1,5}$ ]] || { echo "SECONDS_EACH must be a number" >&2; exit 2; }
[[ $interval =~ ^[0-9]+(ms|s|m)$ ]] || { echo "INTERVAL must be a duration such as 5s" >&2; exit 2; }
[[ -x $transfer ]] || { echo "no driver at $transfer (TRANSFER=...)" >&2; exit 2; }
work=$(mktemp -d /tmp/transfer-quiesced-cost.XXXXXX)
trap 'scripts/spider.sh stop "$work/bed" >/dev/null 2>&1 || true; rm -rf -- "$work"' EXIT
scripts/spider.sh start "$work/bed" 3 >/dev/null
MYSQL_TRANSFER_DSN=$(scripts/spider.sh dsn "$work/bed")
export MYSQL_TRANSFER_DSN

config() { # <with the check: yes|no>
  printf 'row_count = 10000\ninitial_balance = 1000\nfor_mysql = true\nduration = "%ss"\n' "$seconds"
  scripts/spider.sh config "$work/bed" | grep -v '^#'
  printf '\n[transfer_simple]\nenabled = true\nthreads = 4\n\n[transfer_basic]\nenabled = true\nthreads = 2\n'
  [[ $1 == no ]] || printf '\n[check_quiesced]\nenabled = true\ninterval = "%s"\n' "$interval"
}

for with in no yes; do
  config "$with" >"$work/run.toml"
  "$transfer" prepare -config "$work/run.toml" >/dev/null 2>"$work/prepare.log" || { tail -3 "$work/prepare.log" >&2; exit 1; }
  "$transfer" run -config "$work/run.toml" >/dev/null 2>"$work/run.log" || true
  committed=$(sed -n 's/.*Summary transfers: committed \([0-9]*\),.*/\1/p' "$work/run.log")
  label=off
  [[ $with == no ]] || label="every $interval"
  echo "check_quiesced $label: $(awk -v c="${committed:-0}" -v s="$seconds" 'BEGIN { printf "%.0f", c / s }')" \
    "transfers/s; $(tail -n 1 "$work/run.log" | sed 's/^[^ ]* //')"
  grep -o 'Summary check_quiesced: .*' "$work/run.log" || true
done
