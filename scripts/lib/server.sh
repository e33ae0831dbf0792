# shellcheck shell=bash
# What the beds (scripts/mariadb.sh, galera.sh, replication.sh, spider.sh) share: messages, the
# command line, argument checks, the root-only account set-up, and finding, stopping and cleaning
# up after a server they started. Sourced, not run. The caller sets NEED_HINT (what to install when
# a command is missing) and USAGE_LINES (the last line of its header comment).

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

note() { echo "${0##*/}: $*" >&2; }

usage() {
  sed -n "2,${USAGE_LINES}p" "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# A bed's command line, "<command> <dir> [arguments]": the bed's main gets the command, the folder
# made absolute, and the rest.
bed_main() {
  (($# >= 2)) || usage
  local cmd=$1 dir
  dir=$(abspath "$2")
  shift 2
  main "$cmd" "$dir" "$@"
}

dsn_of() { # <dir>: the DSN a bed wrote for the driver
  [[ -r $1/dsn ]] || die "no DSN in $1 (not started?)"
  cat "$1/dsn"
}

need() {
  command -v "$1" >/dev/null 2>&1 || die "$1 not found; install $NEED_HINT (scripts/setup.sh)"
}

abspath() {
  local p=$1
  [[ $p == /* ]] || p="$PWD/$p"
  # Collapse "/./" and trailing slashes so that the pid check below compares like with like.
  p=$(printf '%s' "$p" | sed -e 's#/\./#/#g' -e 's#//*#/#g' -e 's#/$##')
  printf '%s' "${p:-/}"
}

# SQL text of a single-quoted literal: backslashes and quotes escaped.
sql_quote() {
  local s=${1//\\/\\\\}
  s=${s//\'/\\\'}
  printf "'%s'" "$s"
}

check_credentials() {
  [[ $1 =~ ^[A-Za-z0-9_]{1,32}$ ]] || die "MARIADB_TEST_USER must be 1 to 32 letters, digits or '_'"
  [[ -n $2 ]] || die "MARIADB_TEST_PASSWORD must not be empty"
  [[ $2 != *[[:cntrl:]]* ]] || die "MARIADB_TEST_PASSWORD must not contain control characters"
}

generate_password() {
  od -An -N18 -tx1 /dev/urandom | tr -d ' \n'
}

require_new_folder() { # <dir>
  if [[ -e $1 ]] && [[ -n $(ls -A "$1" 2>/dev/null) ]]; then
    die "$1 exists and is not empty; choose a new folder"
  fi
}

# Start's first look at its folder. A folder of this script's whose servers all run (<all run>, a
# command given the folder, says whether they do) leaves nothing to start: status 0, once that is
# said and the DSN file's path printed. One that holds <what> ends the script; any other folder must
# be new or empty (status 1: go on and start).
already_running() { # <dir> <what> <all run>
  if [[ -e $1/$MARKER ]]; then
    if "$3" "$1"; then
      note "already running in $1"
      echo "$1/dsn"
      return 0
    fi
    die "$1 holds $2; run: $0 stop $1"
  fi
  require_new_folder "$1"
  return 1
}

socket_in() { # <server folder>: the server's unix socket
  if [[ -s $1/socket ]]; then cat "$1/socket"; else echo "$1/mysqld.sock"; fi
}

# A unix socket path must fit into sockaddr_un; a deep folder gets a short private one.
private_socket_if_deep() { # <server folder> <prefix of the private folder in /tmp>
  if ((${#1} > 90)); then
    local sockdir
    sockdir=$(mktemp -d "/tmp/$2.XXXXXX")
    echo "$sockdir/mysqld.sock" >"$1/socket"
  fi
}

remove_private_socket() { # <server folder> <prefix of the private folder in /tmp>
  if [[ -s $1/socket ]]; then
    local sockdir
    sockdir=$(dirname "$(cat "$1/socket")")
    [[ $sockdir == /tmp/"$2".* ]] && rm -rf -- "$sockdir"
  fi
  return 0
}

running_pid() { # <server folder>: prints the pid when the server of that folder runs
  local d=$1 pid
  [[ -s $d/mysqld.pid ]] || return 1
  pid=$(tr -dc '0-9' <"$d/mysqld.pid")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 1
  # Never signal a process that merely reuses the pid.
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qxF -- "--datadir=$d/data" || return 1
  echo "$pid"
}

terminate() { # <pid> <name for messages> <seconds>: SIGTERM, then SIGKILL once the time is up
  local pid=$1 name=$2 seconds=$3 i
  # A paused server never sees SIGTERM.
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < seconds * 4; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  note "$name did not stop in ${seconds}s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

# SIGSTOP, done once the process shows stopped (state T); else the script ends.
pause_process() { # <pid> <name for messages>
  local i
  kill -STOP "$1"
  for ((i = 0; i < 100; i++)); do
    [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == T ]] && return 0
    sleep 0.05
  done
  die "$2 did not stop on SIGSTOP"
}

install_db() { # <server folder> <user the server runs as>: the system tables in <folder>/data
  mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
    --datadir="$1/data" --user="$2" --skip-test-db --skip-name-resolve \
    --innodb-log-file-size=16M >"$1/install.log" 2>&1 && return 0
  grep -i -E "error|abort|denied" "$1/install.log" | head -n 20 >&2 || true
  return 1
}

# Root only through the private socket: a query whose answer is the statements that drop the
# loopback root and the anonymous accounts.
list_drops_sql() {
  cat <<'SQL'
SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host), ';') FROM mysql.user
 WHERE User = '' OR (User = 'root' AND Host <> 'localhost');
SQL
}

# The driver's account holds the rights the driver needs and no more (docs/configuration.md, "The user the driver
# needs"): without SUPER or READ ONLY ADMIN, read_only refuses its writes as it refuses an
# application's, so a node demoted under a run cannot take them.
account_sql() { # <user> <password>: the test database and the driver's account
  local quser qpass host
  quser=$(sql_quote "$1")
  qpass=$(sql_quote "$2")
  echo 'CREATE DATABASE IF NOT EXISTS test;'
  for host in "'127.0.0.1'" "'localhost'"; do
    cat <<SQL
CREATE USER IF NOT EXISTS $quser@$host IDENTIFIED BY $qpass;
GRANT SELECT, INSERT, UPDATE, CREATE, DROP, INDEX ON test.* TO $quser@$host;
GRANT PROCESS, SLAVE MONITOR ON *.* TO $quser@$host;
SQL
  done
}

# Replicas log in to their primary as an account of their own, which may read the binary log and
# nothing else: the driver's account has no right to it.
replication_user() { printf '%s_repl' "$1"; } # <driver's user>

replication_account_sql() { # <user> <password>
  local quser qpass
  quser=$(sql_quote "$1")
  qpass=$(sql_quote "$2")
  cat <<SQL
CREATE USER IF NOT EXISTS $quser@'127.0.0.1' IDENTIFIED BY $qpass;
GRANT REPLICATION SLAVE ON *.* TO $quser@'127.0.0.1';
SQL
}

write_private() { # <path> <text>: readable by the owner alone, in place at once
  local tmp="$1.tmp"
  printf '%s\n' "$2" >"$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$1"
}

write_dsn() { write_private "$1/dsn" "$2"; } # <dir> <dsn>

# Sets REPL_USER and REPL_PASSWORD from <dir>/replication ("user:password").
read_replication_account() { # <server folder>
  local account
  [[ -r $1/replication ]] || die "no replication account in $1 (made before replicas had their own?)"
  account=$(<"$1/replication")
  REPL_USER=${account%%:*}
  REPL_PASSWORD=${account#*:}
}
