#!/usr/bin/env bash
# Throwaway MariaDB servers on loopback, for tests and the quick start.
#
#   mariadb.sh start <dir> [--replica-of <primary-dir>] [--server-option <--opt=value>]...
#                                                         prints the path of <dir>/dsn
#   mariadb.sh stop <dir>                                 stops the server, removes <dir>
#   mariadb.sh dsn <dir>                                  prints the DSN
#   mariadb.sh port <dir>                                 prints the TCP port
#   mariadb.sh socket <dir>                               prints the unix socket path
#   mariadb.sh kill|pause|resume <dir>                    kill -9, SIGSTOP or SIGCONT the server
#   mariadb.sh restart <dir>                              starts a killed server again, same port
#
# Environment: MARIADB_TEST_USER (default "transfer"), MARIADB_TEST_PASSWORD (default: generated).
# The password is only ever written to <dir>/dsn (mode 0600); it never appears on a command line.
# Replicas log in as <user>_repl, whose generated password is kept in <dir>/replication (mode 0600).
# Runs without systemd; meant to run as root (the server runs as the calling user).
set -euo pipefail

readonly MARKER=.transfer-mariadb
readonly START_WAIT_SECONDS=120
readonly STOP_WAIT_SECONDS=60

readonly NEED_HINT="mariadb-server and mariadb-client"
readonly USAGE_LINES=15
# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"

# A port the kernel considers free right now; the caller retries if the server loses the race.
free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 - <<'EOF' && return 0
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
  fi
  local port i
  for i in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found on 127.0.0.1"
}

client() { # <dir> [mariadb args...]; SQL on stdin, as root over the private socket
  local dir=$1
  shift
  mariadb --no-defaults --protocol=socket --socket="$(socket_in "$dir")" -uroot --batch \
    --skip-column-names "$@"
}

read_dsn_user_password() { # <dir>: sets DSN_USER and DSN_PASSWORD from <dir>/dsn
  local dsn userinfo
  dsn=$(<"$1/dsn")
  userinfo=${dsn%@*}
  DSN_USER=${userinfo%%:*}
  DSN_PASSWORD=${userinfo#*:}
}

launch() { # <dir> <port>: starts the server in the background, waits until it answers
  local dir=$1 port=$2 pid i
  local -a options=()
  # The options `start` was given, kept for every restart of the same server.
  if [[ -r $dir/server-options ]]; then
    mapfile -t options <"$dir/server-options"
  fi
  : >"$dir/error.log"
  # A temporary folder of its own: servers of the test bed start and stop beside each other, and
  # none may touch another's temporary tables.
  mkdir -p "$dir/tmp"
  setsid mariadbd --no-defaults \
    --datadir="$dir/data" --socket="$(socket_in "$dir")" --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" \
    --log-error="$dir/error.log" --port="$port" --bind-address=127.0.0.1 --user="$(id -un)" \
    --skip-name-resolve --log-bin="$dir/data/binlog" --relay-log="$dir/data/relay" \
    --server-id="$port" --max-connections=1100 \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M "${options[@]}" \
    </dev/null >>"$dir/server.out" 2>&1 &
  pid=$!
  for ((i = 0; i < START_WAIT_SECONDS * 4; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    if echo 'SELECT 1' | client "$dir" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.25
  done
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

server_runs() { running_pid "$1" >/dev/null; } # <dir>

start() { # <dir> <primary-dir or ""> [server options...]
  local dir=$1 primary=${2:-}
  shift 2
  local -a options=("$@")
  need mariadbd
  need mariadb-install-db
  need mariadb

  already_running "$dir" "a server that is not running" server_runs && return 0

  local user=${MARIADB_TEST_USER:-transfer} password
  if [[ -n $primary ]]; then
    [[ -e $primary/$MARKER ]] || die "$primary is not a server folder made by this script"
    running_pid "$primary" >/dev/null || die "the primary in $primary is not running"
    read_dsn_user_password "$primary"
    user=$DSN_USER
    password=$DSN_PASSWORD
  else
    password=${MARIADB_TEST_PASSWORD:-$(generate_password)}
  fi
  check_credentials "$user" "$password"

  umask 077
  mkdir -p "$dir"
  chmod 700 "$dir"
  touch "$dir/$MARKER"
  if ((${#options[@]})); then
    printf '%s\n' "${options[@]}" >"$dir/server-options"
  fi
  private_socket_if_deep "$dir" mariadb-sock

  note "initialising $dir"
  # The bootstrap now and then fails when the machine is busy (several servers initialising at
  # once under sanitizer-built tests): try again on a clean data folder before giving up.
  local attempt installed=
  for attempt in 1 2 3; do
    rm -rf "$dir/data"
    if install_db "$dir" "$(id -un)"; then
      installed=1
      break
    fi
    note "mariadb-install-db failed (attempt $attempt)"
    sleep 2
  done
  [ -n "$installed" ] || die "mariadb-install-db failed (log: $dir/install.log)"

  local port started=
  for attempt in 1 2 3; do
    port=$(free_port)
    if launch "$dir" "$port"; then
      started=1
      break
    fi
    if ! grep -q -i "address already in use\|can't start server: bind" "$dir/error.log"; then
      break
    fi
    note "port $port was taken, retrying"
  done
  if [[ -z $started ]]; then
    tail -n 20 "$dir/error.log" >&2
    die "server did not start (log: $dir/error.log)"
  fi
  echo "$port" >"$dir/port"

  # Root only through the private socket: drop the loopback root and anonymous accounts. Not
  # written to the binary log, so that each server keeps its own.
  local drops
  drops=$(list_drops_sql | client "$dir")
  printf 'SET sql_log_bin = 0;\n%s\n' "$drops" | client "$dir"

  if [[ -z $primary ]]; then
    # Written to the binary log, so that replicas get the database and the accounts as well.
    local repl_user repl_password
    repl_user=$(replication_user "$user")
    repl_password=$(generate_password)
    { account_sql "$user" "$password" && replication_account_sql "$repl_user" "$repl_password"; } | client "$dir"
    write_private "$dir/replication" "$repl_user:$repl_password"
  else
    local pport gtid result
    read_replication_account "$primary"
    write_private "$dir/replication" "$REPL_USER:$REPL_PASSWORD"
    pport=$(<"$primary/port")
    gtid=$(echo 'SELECT @@GLOBAL.gtid_binlog_pos' | client "$primary")
    client "$dir" <<EOF
CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = $pport, MASTER_USER = $(sql_quote "$REPL_USER"),
  MASTER_PASSWORD = $(sql_quote "$REPL_PASSWORD"), MASTER_USE_GTID = slave_pos, MASTER_CONNECT_RETRY = 1;
START SLAVE;
EOF
    echo "$primary" >"$dir/primary"
    result=$(echo "SELECT MASTER_GTID_WAIT($(sql_quote "$gtid"), $START_WAIT_SECONDS)" | client "$dir")
    if [[ $result != 0 ]]; then
      echo 'SHOW SLAVE STATUS\G' | client "$dir" | grep -i -E 'running|error' >&2 || true
      die "replica in $dir did not catch up with $primary"
    fi
  fi

  write_dsn "$dir" "$user:$password@tcp(127.0.0.1:$port)/test"
  note "running on 127.0.0.1:$port (data in $dir)"
  echo "$dir/dsn"
}

stop() {
  local dir=$1 pid
  if [[ ! -e $dir ]]; then
    return 0
  fi
  [[ -e $dir/$MARKER ]] || die "$dir was not made by this script; not touching it"
  if pid=$(running_pid "$dir"); then
    terminate "$pid" "server $pid" "$STOP_WAIT_SECONDS"
  fi
  remove_private_socket "$dir" mariadb-sock
  rm -rf -- "$dir"
}

signal_server() { # <dir> <signal>: sends the signal to the server of <dir>
  local dir=$1 sig=$2 pid
  [[ -e $dir/$MARKER ]] || die "$dir is not a server folder made by this script"
  pid=$(running_pid "$dir") || die "no server running in $dir"
  kill "-$sig" "$pid"
  if [[ $sig == KILL ]]; then
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
}

restart() { # <dir>: starts the server of <dir> again on its data folder and port
  local dir=$1
  [[ -e $dir/$MARKER && -r $dir/port ]] || die "$dir is not a started server folder made by this script"
  if running_pid "$dir" >/dev/null; then
    die "the server in $dir is running; kill it first"
  fi
  launch "$dir" "$(<"$dir/port")" || {
    tail -n 20 "$dir/error.log" >&2
    die "server did not start again (log: $dir/error.log)"
  }
  note "running again on 127.0.0.1:$(<"$dir/port")"
}

main() { # <command> <absolute dir> [arguments]
  local cmd=$1 dir=$2
  shift 2
  case $cmd in
    start)
      local primary=
      local -a options=()
      while (($#)); do
        case $1 in
          --replica-of)
            (($# >= 2)) || die "--replica-of needs a folder"
            primary=$(abspath "$2")
            shift 2
            ;;
          --server-option)
            # One option of mariadbd each, passed as it is (never through a shell).
            (($# >= 2)) || die "--server-option needs a value"
            [[ $2 == --* && $2 != *$'\n'* ]] || die "--server-option takes a mariadbd option such as --sync-binlog=0"
            options+=("$2")
            shift 2
            ;;
          *) die "unknown option: $1" ;;
        esac
      done
      [[ $primary != "$dir" ]] || die "a server cannot be its own replica"
      start "$dir" "$primary" "${options[@]}"
      ;;
    stop)
      (($# == 0)) || usage
      stop "$dir"
      ;;
    dsn)
      (($# == 0)) || usage
      dsn_of "$dir"
      ;;
    port)
      (($# == 0)) || usage
      [[ -r $dir/port ]] || die "no port in $dir (not started?)"
      cat "$dir/port"
      ;;
    socket)
      (($# == 0)) || usage
      [[ -e $dir/$MARKER ]] || die "$dir is not a server folder made by this script"
      socket_in "$dir"
      ;;
    kill | pause | resume)
      (($# == 0)) || usage
      case $cmd in
        kill) signal_server "$dir" KILL ;;
        pause) signal_server "$dir" STOP ;;
        resume) signal_server "$dir" CONT ;;
      esac
      ;;
    restart)
      (($# == 0)) || usage
      restart "$dir"
      ;;
    *) usage ;;
  esac
}

bed_main "$@"
