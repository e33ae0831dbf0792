#!/usr/bin/env bash
# The main job against a throwaway local database: installs what is missing, builds the driver (the
# first time about 10 minutes on two cores, later seconds), starts a MariaDB server on loopback in a
# temporary folder, prepares the accounts and runs the workload of examples/mysql.toml until Ctrl-C,
# or for DURATION (seconds, or 90s, 5m...) as the run's own duration. Then it draws the run's
# picture and prints, last, the paths of the report and the picture, kept in
# ./transfer-runs/<time>/ under the folder it was called from. The server and its temporary
# folder are removed on the way out.
#   scripts/quickstart.sh                 run until Ctrl-C
#   DURATION=60 scripts/quickstart.sh
#   CONFIG=path/to.toml scripts/quickstart.sh
set -euo pipefail
caller=$PWD
config=${CONFIG:-examples/mysql.toml}
# A relative CONFIG is the caller's; the script moves to the top of the tree.
[[ -z ${CONFIG:-} || $config == /* ]] || config=$caller/$config
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh

cleanup() {
  if [[ -n $WORK_DIR ]]; then
    scripts/mariadb.sh stop "$WORK_DIR/server" >/dev/null 2>&1 || true
    rm -rf -- "$WORK_DIR"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

quickstart_begin "$caller" quickstart
echo "Starting a MariaDB server on loopback." >&2
scripts/mariadb.sh start "$WORK_DIR/server" >/dev/null
export_dsn "$(scripts/mariadb.sh dsn "$WORK_DIR/server")"

quickstart_config "$config"
quickstart_prepare
quickstart_run
quickstart_finish "" || exit
