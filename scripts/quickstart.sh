#!/usr/bin/env bash
# The main job against a throwaway local database: installs what is missing, builds the driver,
# starts a MariaDB server on loopback in a temporary folder, prepares the accounts and runs the
# workload of examples/mysql.toml until interrupted (or for DURATION seconds when set). The server
# and its folder are removed on the way out.
#   scripts/quickstart.sh            run until Ctrl-C
#   DURATION=60 scripts/quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target transfer

dir=$(mktemp -d /tmp/transfer-quickstart.XXXXXX)
cleanup() { scripts/mariadb.sh stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/mariadb.sh start "$dir" >/dev/null

# The DSN goes through the environment, so its password stays out of the process list.
MYSQL_TRANSFER_DSN=$(scripts/mariadb.sh dsn "$dir")
export MYSQL_TRANSFER_DSN
config=${CONFIG:-examples/mysql.toml}

build/transfer prepare -config "$config"
status=0
if [ -n "${DURATION:-}" ]; then
  timeout --signal=INT "$DURATION" build/transfer run -config "$config" || status=$?
  # timeout's own status for "time is up" is the expected end of a timed run.
  if [ "$status" -eq 124 ]; then status=0; fi
else
  build/transfer run -config "$config" || status=$?
fi
exit "$status"
