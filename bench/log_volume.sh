#!/usr/bin/env bash
# The log a healthy run writes: every section of examples/full.toml with asynchronous commit on,
# against dbsim with 3 s of history and no fault, for SECONDS (default 60). Prints the line and
# byte counts and the most frequent entries (level and message).
#   bench/log_volume.sh [seconds]        BUILD=build-other bench/log_volume.sh 600
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build}"
seconds="${1:-60}"
work="$(mktemp -d)"
cleanup() {
  DBSIM_BIN="$build/dbsim" "$here/scripts/dbsim.sh" stop "$work/sim" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export DBSIM_PASSWORD="log-volume-$$"
DBSIM_BIN="$build/dbsim" "$here/scripts/dbsim.sh" start "$work/sim" --replica-port 0 --downstream-port 0 \
  --history-ms 3000 >/dev/null
# shellcheck disable=SC1091
source "$work/sim/env"
dsn() { echo "root:$DBSIM_PASSWORD@tcp(127.0.0.1:$1)/test"; }
sed -e 's/^enable_async_commit = false/enable_async_commit = true/' \
  -e "s|^downstream_dsn = \"\"|downstream_dsn = \"$(dsn "$DBSIM_DOWNSTREAM_PORT")\"|" \
  "$here/examples/full.toml" >"$work/conf.toml"
export MYSQL_TRANSFER_DSN MYSQL_TRANSFER_REPLICA_DSN
MYSQL_TRANSFER_DSN="$(dsn "$DBSIM_PORT")"
MYSQL_TRANSFER_REPLICA_DSN="$(dsn "$DBSIM_REPLICA_PORT")"
"$build/transfer" prepare -config "$work/conf.toml" >/dev/null 2>"$work/prepare.log" || {
  cat "$work/prepare.log" >&2
  exit 1
}
status=0
timeout --foreground -s TERM "$seconds" "$build/transfer" run -config "$work/conf.toml" >/dev/null 2>"$work/run.log" || status=$?
[ "$status" -eq 124 ] || echo "the run ended by itself with status $status" >&2
echo "seconds: $seconds"
echo "lines: $(wc -l <"$work/run.log")"
echo "bytes: $(wc -c <"$work/run.log")"
echo "failed: $(grep -c 'Test failed.' "$work/run.log" || true)"
echo "most frequent entries:"
awk -F'\t' 'NF >= 4 { sub(/^TPS .*/, "TPS ...", $4); print $2 "\t" $4 }' "$work/run.log" | sort | uniq -c |
  sort -rn | head -15
