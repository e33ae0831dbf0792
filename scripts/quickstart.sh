#!/usr/bin/env bash
# The main job against a throwaway local database: installs what is missing, builds the driver,
# starts a MariaDB server on loopback in a temporary folder, prepares the accounts and runs the
# workload of examples/mysql.toml until interrupted (or for DURATION seconds when set). The server
# and its folder are removed on the way out.
#   scripts/quickstart.sh            run until Ctrl-C
#   DURATION=60 scripts/quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh

build_driver

dir=$(mktemp -d /tmp/transfer-quickstart.XXXXXX)
cleanup() { scripts/mariadb.sh stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/mariadb.sh start "$dir" >/dev/null

export_dsn "$(scripts/mariadb.sh dsn "$dir")"
config=${CONFIG:-examples/mysql.toml}

build/transfer prepare -config "$config"
run_driver "$config" || exit
