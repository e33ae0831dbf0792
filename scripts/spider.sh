#!/usr/bin/env bash
# A throwaway sharded MariaDB on loopback: a front server with the Spider engine over N InnoDB
# backends, for tests and fault runs. The bank's table on the front is a Spider table partitioned
# by HASH(id): account id lives on backend (id mod N) + 1.
#
#   spider.sh start <dir> [N] [--internal-xa on|off] [--snapshot-isolation on|off]
#                                    the front on 127.0.0.1 and N backends (default 3) on 127.0.0.2,
#                                    .3, ...; the bank's tables made empty (spider_internal_xa: on;
#                                    the backends' innodb_snapshot_isolation: off, the server's own)
#   spider.sh stop <dir>             stops every server, removes <dir>
#   spider.sh dsn <dir>              prints the front's DSN
#   spider.sh shard-dsn <dir> K      prints backend K's DSN
#   spider.sh backends <dir>         prints N
#   spider.sh socket <dir> K|front   prints the server's unix socket (root logs in there)
#   spider.sh tables <dir> [ROWS [BALANCE]]
#                                    makes the bank's tables anew, empty, on every server; with
#                                    ROWS, loads ids 0..ROWS-1 through the front (BALANCE: 1000)
#   spider.sh config <dir>           prints the TOML lines of a run on this bed (the backends'
#                                    DSNs in them hold the password, as dsn's output does)
#   spider.sh status <dir>           one line a server: address, up, paused or down
#   spider.sh sums <dir>             each backend's rows, sum of balance, sum of version, and the
#                                    XA branches it holds prepared (XA RECOVER) with what the front
#                                    decided for each, then the totals
#   spider.sh probe <dir> K|front    fails unless the server answers (backend K: through the front)
#   spider.sh kill|pause <dir> K|front       kill -9 or SIGSTOP the server
#   spider.sh restart|resume <dir> K|front   undo it; returns once the server answers
#   spider.sh resolve <dir>          ends the XA branches the backends hold prepared as the front
#                                    decided (mysql.spider_xa), names those it cannot; status 1 then
#   spider.sh recover <dir> K|front  restart, then resolve (what the fault injector undoes a kill by)
#
# Environment: MARIADB_TEST_USER (default "transfer"), MARIADB_TEST_PASSWORD (default: generated),
# the account on every server. The password is only ever written to <dir>/dsn (mode 0600); it
# never appears on a command line. The front reaches the backends as an account of its own whose
# password is generated and kept by the front alone (CREATE SERVER). Runs without systemd; meant to
# run as root (the servers run as the calling user).
set -euo pipefail

readonly MARKER=.transfer-spider
readonly START_WAIT_SECONDS=120
readonly STOP_WAIT_SECONDS=60
readonly MAX_BACKENDS=16
readonly LINK_USER=spider_link
# Below the ephemeral range, so that a client's port never takes a server's port before a restart.
readonly PORT_LOW=20000 PORT_HIGH=32000

readonly NEED_HINT="mariadb-server, mariadb-client and mariadb-plugin-spider"
readonly USAGE_LINES=35
# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"

# The bank's table as the driver's prepare makes it; the backends hold it in InnoDB. It carries
# the driver's mark, as prepare's does, so that prepare makes it anew instead of refusing it as
# another application's.
readonly BANK_COLUMNS="(id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', \
gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW())"
readonly BANK_MARK="COMMENT 'Created by tallowmere'"

backend_count() { # <dir>
  local n
  [[ -e $1/$MARKER ]] || die "$1 is not a Spider bed folder made by this script"
  n=$(tr -dc '0-9' 2>/dev/null <"$1/backends") || true
  [[ -n $n ]] || die "$1 has no backend count (not started?)"
  echo "$n"
}

# <dir> <K|front>: the server's folder; K is checked against the bed.
sdir() {
  if [[ $2 == front ]]; then
    echo "$1/front"
    return 0
  fi
  local n
  n=$(backend_count "$1")
  if ! [[ $2 =~ ^[1-9][0-9]*$ ]] || (($2 > n)); then
    die "the server must be 'front' or a backend from 1 to $n, not '$2'"
  fi
  echo "$1/b$2"
}

name_of() { if [[ $1 == front ]]; then echo front; else echo "backend $1"; fi; }
address_of() { cat "$1/address"; } # <server folder>
port_of() {
  [[ -s $1/port ]] || die "$1 has no port (not started?)"
  cat "$1/port"
}

client() { # <server folder> [mariadb args...]; SQL on stdin, as root over the private socket
  local d=$1
  shift
  # A paused server would hold us for ever.
  timeout 60 mariadb --no-defaults --protocol=socket --socket="$(socket_in "$d")" -uroot --batch \
    --skip-column-names --connect-timeout=5 "$@"
}

port_is_free() { # <address> <port>
  python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind((sys.argv[1], int(sys.argv[2])))
except OSError:
    sys.exit(1)
finally:
    s.close()
EOF
}

free_port() { # <address>
  local port tries
  for ((tries = 0; tries < 2000; tries++)); do
    port=$((PORT_LOW + RANDOM % (PORT_HIGH - PORT_LOW)))
    if port_is_free "$1" "$port"; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found on $1 below $PORT_HIGH"
}

launch() { # <server folder>: starts the server in the background on its address and port
  local d=$1
  local -a options=()
  # What start chose for this server, kept for every restart.
  [[ -r $d/options ]] && mapfile -t options <"$d/options"
  : >"$d/error.log"
  # A temporary folder of its own: servers of the bed start and stop beside each other.
  mkdir -p "$d/tmp"
  local socket port address
  socket=$(socket_in "$d") port=$(port_of "$d") address=$(address_of "$d")
  (
    # The caller's other descriptors stay with the caller: a pipe the server held open would keep
    # whoever reads it waiting for as long as the server runs.
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      ((fd <= 2)) || eval "exec $fd>&-"
    done
    exec setsid mariadbd --no-defaults \
      --datadir="$d/data" --socket="$socket" --pid-file="$d/mysqld.pid" --tmpdir="$d/tmp" \
      --log-error="$d/error.log" --port="$port" --bind-address="$address" \
      --user="$(id -un)" --skip-name-resolve --max-connections=1100 \
      --log-bin="$d/data/binlog" --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
      "${options[@]}"
  ) </dev/null >>"$d/server.out" 2>&1 &
  echo $! >"$d/launched"
}

# Waits until the server of <server folder> answers as root; fails when it stops or the time is up.
wait_answers() { # <server folder> <name> <seconds>
  local d=$1 name=$2 seconds=$3 pid i
  pid=$(<"$d/launched")
  for ((i = 0; i < seconds * 4; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$d/error.log" >&2 || true
      note "$name stopped while starting (log: $d/error.log)"
      return 1
    fi
    echo 'SELECT 1' | client "$d" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  tail -n 20 "$d/error.log" >&2 || true
  note "$name does not answer ${seconds}s after its start (log: $d/error.log)"
  return 1
}

# The suffix of the front's CREATE TABLE: the table's comment holds what every partition shares,
# each backend's partition names its server. Spider reads the table's comment as its parameters
# (12501 for any other text) and the last COMMENT of a statement wins: a comment of the caller's
# must come before this clause.
spider_clause() { # <N>
  local n=$1 k parts=''
  for ((k = 1; k <= n; k++)); do
    parts+="${parts:+, }PARTITION p$k COMMENT='srv \"b$k\"'"
  done
  printf '%s' "ENGINE=SPIDER COMMENT='wrapper \"mysql\", table \"accounts\"' PARTITION BY HASH(id) ($parts)"
}

# The bank's tables made anew, empty: InnoDB on every backend, Spider on the front.
make_tables() { # <dir>
  local dir=$1 n k held
  n=$(backend_count "$dir")
  # A prepared branch keeps its locks: the drop would wait on it, and the rows would be lost.
  for ((k = 1; k <= n; k++)); do
    held=$(echo 'XA RECOVER' | client "$dir/b$k") || die "backend $k does not answer"
    [[ -z $held ]] || die "backend $k holds prepared XA branches (see: $0 sums $dir); end them first"
  done
  for ((k = 1; k <= n; k++)); do
    client "$dir/b$k" <<EOF || die "backend $k: the table could not be made"
SET SESSION lock_wait_timeout = 10;
DROP TABLE IF EXISTS test.accounts;
CREATE TABLE test.accounts $BANK_COLUMNS $BANK_MARK ENGINE=InnoDB;
CREATE INDEX index_balance ON test.accounts (balance) $BANK_MARK;
EOF
  done
  # The front's table keeps Spider's comment; its index carries the mark, as prepare's does.
  client "$dir/front" <<EOF || die "front: the table could not be made"
SET SESSION lock_wait_timeout = 10;
DROP TABLE IF EXISTS test.accounts;
CREATE TABLE test.accounts $BANK_COLUMNS $(spider_clause "$n");
CREATE INDEX index_balance ON test.accounts (balance) $BANK_MARK;
EOF
}

load_rows() { # <dir> <rows> <balance>
  local dir=$1 rows=$2 balance=$3
  ((rows > 0)) || return 0
  client "$dir/front" <<EOF || die "the load through the front failed"
INSERT INTO test.accounts (id, balance) SELECT seq, $balance FROM test.seq_0_to_$((rows - 1));
EOF
}

start() { # <dir> <N> <internal XA on|off> <snapshot isolation on|off>
  local dir=$1 n=$2 xa=$3 snapshot=$4 k
  need mariadbd
  need mariadb-install-db
  need mariadb
  need python3
  [[ -r /usr/lib/mysql/plugin/ha_spider.so ]] ||
    die "the Spider engine (ha_spider.so) was not found; install mariadb-plugin-spider (scripts/setup.sh)"
  ((n >= 1 && n <= MAX_BACKENDS)) || die "the backend count must be from 1 to $MAX_BACKENDS, not $n"

  if [[ -e $dir/$MARKER ]]; then
    local running=0
    for k in front $(seq 1 "$(backend_count "$dir")"); do
      running_pid "$(sdir "$dir" "$k")" >/dev/null && running=$((running + 1))
    done
    if ((running == $(backend_count "$dir") + 1)); then
      note "already running in $dir"
      echo "$dir/dsn"
      return 0
    fi
    die "$dir holds a bed that is not fully running; run: $0 stop $dir"
  fi
  require_new_folder "$dir"

  local user=${MARIADB_TEST_USER:-transfer} password=${MARIADB_TEST_PASSWORD:-$(generate_password)}
  check_credentials "$user" "$password"

  umask 077
  mkdir -p "$dir"
  chmod 700 "$dir"
  touch "$dir/$MARKER"
  # A start that fails leaves no server running; the folder stays for its logs.
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "start_failed $(printf '%q' "$dir")" EXIT
  echo "$n" >"$dir/backends"
  echo "$xa" >"$dir/internal-xa"

  local t0=$SECONDS
  note "initialising $((n + 1)) servers in $dir"
  # One set of system tables, copied: the bootstrap is the slow part of a start.
  mkdir -p "$dir/template"
  install_db "$dir/template" "$(id -un)" || die "mariadb-install-db failed (log: $dir/template/install.log)"
  for k in front $(seq 1 "$n"); do
    local d address
    if [[ $k == front ]]; then d=$dir/front address=127.0.0.1; else d=$dir/b$k address=127.0.0.$((k + 1)); fi
    mkdir -p "$d"
    cp -a "$dir/template/data" "$d/data"
    echo "$address" >"$d/address"
    free_port "$address" >"$d/port"
    private_socket_if_deep "$d" spider-sock
    if [[ $k == front ]]; then
      printf '%s\n' --server-id=1 --plugin-load-add=ha_spider "--spider-internal-xa=$xa" >"$d/options"
    else
      # On, a transaction that writes a row changed since its snapshot is refused (1020) instead
      # of overwriting it: a write computed from a plain read loses no update.
      printf '%s\n' "--server-id=$((k + 1))" "--innodb-snapshot-isolation=$snapshot" >"$d/options"
    fi
  done
  rm -rf -- "$dir/template"

  for k in front $(seq 1 "$n"); do
    launch "$(sdir "$dir" "$k")"
  done
  for k in front $(seq 1 "$n"); do
    d=$(sdir "$dir" "$k")
    # A port free when it was chosen may be taken before the server binds it: another one then.
    for _ in 1 2 3; do
      wait_answers "$d" "$(name_of "$k")" "$START_WAIT_SECONDS" && continue 2
      grep -q -i "address already in use\|can't start server: bind" "$d/error.log" || break
      note "port $(port_of "$d") on $(address_of "$d") was taken, retrying"
      free_port "$(address_of "$d")" >"$d/port"
      launch "$d"
    done
    die "$(name_of "$k") did not start"
  done
  note "$((n + 1)) servers answer after $((SECONDS - t0))s"

  # Root only through the private sockets; the test account everywhere, and on the backends the
  # front's own account, with what Spider sends and no more. Nothing replicates from these
  # servers: their binary logs keep no password.
  local link_password drops qlink
  link_password=$(generate_password)
  qlink=$(sql_quote "$link_password")
  for k in front $(seq 1 "$n"); do
    local d
    d=$(sdir "$dir" "$k")
    drops=$(list_drops_sql | client "$d")
    {
      echo "SET sql_log_bin = 0;"
      echo "$drops"
      account_sql "$user" "$password"
      if [[ $k == front ]]; then
        # What the front decided for a branch a backend holds, and which backends took part: the
        # driver names both in its verdict. Not the members' login columns (a password in clear).
        for host in "'127.0.0.1'" "'localhost'"; do
          echo "GRANT SELECT ON mysql.spider_xa TO $(sql_quote "$user")@$host;"
          echo "GRANT SELECT (format_id, gtrid_length, bqual_length, data, host, port) ON mysql.spider_xa_member" \
            "TO $(sql_quote "$user")@$host;"
        done
      else
        echo "CREATE USER '$LINK_USER'@'127.0.0.1' IDENTIFIED BY $qlink;"
        echo "GRANT SELECT, INSERT, UPDATE, DELETE ON test.* TO '$LINK_USER'@'127.0.0.1';"
      fi
    } | client "$d" || die "$(name_of "$k"): the accounts could not be made"
  done
  {
    echo "SET sql_log_bin = 0;"
    for ((k = 1; k <= n; k++)); do
      echo "CREATE SERVER b$k FOREIGN DATA WRAPPER mysql OPTIONS (HOST '127.0.0.$((k + 1))'," \
        "PORT $(port_of "$dir/b$k"), USER '$LINK_USER', PASSWORD $qlink, DATABASE 'test');"
    done
  } | client "$dir/front" || die "front: the backends' servers could not be made"

  make_tables "$dir"
  write_dsn "$dir" "$user:$password@tcp(127.0.0.1:$(port_of "$dir/front"))/test"
  trap - EXIT
  note "front on 127.0.0.1:$(port_of "$dir/front"), $n backends, internal XA $xa, snapshot isolation $snapshot, in $((SECONDS - t0))s (data in $dir)"
  echo "$dir/dsn"
}

stop_server() { # <server folder> <name>
  local pid
  pid=$(running_pid "$1") || return 0
  terminate "$pid" "$2 ($pid)" "$STOP_WAIT_SECONDS"
}

# Servers whose pid file is gone (a start cut short) are found by their data folder.
sweep() { # <dir>
  local p pid pids=()
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $(cat "$p/comm" 2>/dev/null) == mariadbd ]] || continue
    local arg ours=''
    while IFS= read -r -d '' arg; do
      case $arg in
        "--datadir=$1/front/data" | "--datadir=$1/b"[0-9]*"/data") ours=1 ;;
      esac
    done <"$p/cmdline" 2>/dev/null || true
    [[ -n $ours ]] && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    terminate "$pid" "leftover server $pid" "$STOP_WAIT_SECONDS"
  done
}

stop_all() { # <dir>
  local dir=$1 n=0 k
  [[ -s $dir/backends ]] && n=$(tr -dc '0-9' <"$dir/backends")
  # The front first: it would otherwise log every backend that goes. The backends side by side.
  stop_server "$dir/front" front
  for ((k = 1; k <= n; k++)); do
    stop_server "$dir/b$k" "backend $k" &
  done
  wait
  sweep "$dir"
}

start_failed() { # <dir>
  stop_all "$1"
  note "the logs are in $1/*/error.log; remove the folder with: $0 stop $1"
}

stop() {
  local dir=$1 d
  [[ -e $dir ]] || return 0
  [[ -e $dir/$MARKER ]] || die "$dir was not made by this script; not touching it"
  stop_all "$dir"
  for d in "$dir"/front "$dir"/b*; do
    [[ -d $d ]] && remove_private_socket "$d" spider-sock
  done
  rm -rf -- "$dir"
}

state_of() { # <server folder>: up, paused, not answering or down
  local d=$1 pid
  pid=$(running_pid "$d") || {
    echo down
    return 0
  }
  if [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == T ]]; then
    echo paused
  elif echo 'SELECT 1' | timeout 10 mariadb --no-defaults --protocol=socket --socket="$(socket_in "$d")" \
    -uroot --batch --skip-column-names --connect-timeout=5 >/dev/null 2>&1; then
    echo up
  else
    echo "not answering"
  fi
}

status() { # <dir>
  local dir=$1 k d
  for k in front $(seq 1 "$(backend_count "$dir")"); do
    d=$(sdir "$dir" "$k")
    printf '%-10s %s:%s %s\n' "$(name_of "$k")" "$(address_of "$d")" "$(port_of "$d")" "$(state_of "$d")"
  done
}

# XA RECOVER FORMAT='SQL' names a branch as XA COMMIT takes it: 'gtrid'[,'bqual'][,formatID], each
# part quoted or X'hex'. Only that form is read, so nothing else of a backend's answer reaches SQL.
readonly XA_PART="('[^'\\\\]*'|X'[0-9A-Fa-f]*')"
readonly XA_SQL_ID="^$XA_PART(,$XA_PART)?(,[0-9]+)?\$"

# The branches backend K holds prepared, a line each: formatID, gtrid length, bqual length and the
# id as XA COMMIT takes it, tab-separated.
prepared_branches() { # <dir> <K>
  echo "XA RECOVER FORMAT='SQL'" | client "$1/b$2"
}

# What the front decided for a branch (mysql.spider_xa): COMMIT, PREPARED (its client decides),
# NOT YET (not every branch was prepared, so none committed), or nothing when it keeps no record.
front_decision() { # <dir> <formatID> <gtrid length> <bqual length> <id as XA COMMIT takes it>
  local f=$2 gl=$3 bl=$4 id=$5
  [[ $f =~ ^[0-9]+$ && $gl =~ ^[0-9]+$ && $bl =~ ^[0-9]+$ && $id =~ $XA_SQL_ID ]] || return 1
  [[ $f == 1 ]] || id=${id%,"$f"}
  # data is BINARY(128): the id, padded with zero bytes.
  echo "SELECT status FROM mysql.spider_xa WHERE format_id = $f AND gtrid_length = $gl AND bqual_length = $bl
    AND LEFT(data, $gl + $bl) = CONCAT($id)" | client "$1/front"
}

# The front names the branches of a plain transaction after the session: its connection id in
# lower-case hex, and the front's server id. Prints that session's id; fails for any other branch.
internal_session() { # <dir> <formatID> <id as XA COMMIT takes it>
  local server_id
  [[ $2 == 1 && $3 =~ ^\'([0-9a-f]{1,15})\',\'([0-9]{1,10})\'$ ]] || return 1
  local hex=${BASH_REMATCH[1]} sid=${BASH_REMATCH[2]}
  server_id=$(echo 'SELECT @@server_id' | client "$1/front") || return 1
  [[ $sid == "$server_id" ]] || return 1
  echo $((16#$hex))
}

session_alive() { # <dir> <session id>
  [[ $(echo "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = $2" | client "$1/front") != 0 ]]
}

# Each backend's rows and sums from its own table, and the XA branches it holds prepared, in the
# form XA COMMIT and XA ROLLBACK take them, with what the front decided for each. Fails when a
# backend does not answer.
sums() { # <dir>
  local dir=$1 n k out rows=0 balance=0 version=0 r b v f gl bl id decision failed=0 branches
  n=$(backend_count "$dir")
  for ((k = 1; k <= n; k++)); do
    if ! out=$(echo 'SELECT COUNT(*), COALESCE(SUM(balance), 0), COALESCE(SUM(version), 0) FROM test.accounts' |
      client "$dir/b$k" 2>&1); then
      echo "backend=$k error=${out//[$'\n\t']/ }"
      failed=1
      continue
    fi
    read -r r b v <<<"$out"
    branches=$(prepared_branches "$dir" "$k") || branches=''
    echo "backend=$k rows=$r balance=$b version=$v prepared=$(grep -c . <<<"$branches" || true)"
    while IFS=$'\t' read -r f gl bl id; do
      [[ -n $id ]] || continue
      decision=$(front_decision "$dir" "$f" "$gl" "$bl" "$id" 2>/dev/null) || decision='?'
      echo "  xa backend=$k id=$id front=${decision:-none}"
    done <<<"$branches"
    rows=$((rows + r)) balance=$((balance + b)) version=$((version + v))
  done
  echo "total rows=$rows balance=$balance version=$version"
  return "$failed"
}

# Ends the branches the backends hold prepared as the front decided, as an operator would by hand:
# COMMIT is committed; NOT YET of a plain transaction whose session has gone is rolled back; the
# rest (a client's XA that the front holds PREPARED, a branch the front keeps no record of, a
# session still at work) is left and named, and the status is 1. Then the front's leftovers of its
# plain transactions that no backend holds: the ids it recovered after a crash, which every session
# that gets such a connection id again meets (1440), and the records that failed commits left.
resolve() { # <dir>
  local dir=$1 n k f gl bl id decision session left=0 held='' branches
  n=$(backend_count "$dir")
  echo 'SELECT 1' | client "$dir/front" >/dev/null || die "the front does not answer"
  for ((k = 1; k <= n; k++)); do
    branches=$(prepared_branches "$dir" "$k") || die "backend $k does not answer; nothing was ended"
    while IFS=$'\t' read -r f gl bl id; do
      [[ -n $id ]] || continue
      if ! decision=$(front_decision "$dir" "$f" "$gl" "$bl" "$id"); then
        echo "xa backend=$k id=$id left: not in the form XA RECOVER FORMAT='SQL' gives"
        left=1
        continue
      fi
      session=$(internal_session "$dir" "$f" "$id") || session=''
      if [[ $decision == COMMIT ]]; then
        echo "XA COMMIT $id" | client "$dir/b$k" || die "backend $k: XA COMMIT $id failed"
        echo "xa backend=$k id=$id front=COMMIT committed"
      elif [[ $decision == 'NOT YET' && -n $session ]] && ! session_alive "$dir" "$session"; then
        echo "XA ROLLBACK $id" | client "$dir/b$k" || die "backend $k: XA ROLLBACK $id failed"
        echo "xa backend=$k id=$id front=NOT YET rolled back"
      else
        echo "xa backend=$k id=$id front=${decision:-none} left: its session or client decides"
        left=1
        held+="${held:+,}CONCAT($id)"
      fi
    done <<<"$branches"
  done

  # The front's XA RECOVER lists what it recovered from mysql.spider_xa beside the XAs its clients
  # hold prepared; only its own, of sessions gone, are ended there (which only drops the record).
  while IFS=$'\t' read -r f gl bl id; do
    [[ -n $id ]] || continue
    session=$(internal_session "$dir" "$f" "$id") || continue
    [[ ,$held, != *",CONCAT($id),"* ]] || continue
    ! session_alive "$dir" "$session" || continue
    echo "XA ROLLBACK $id" | client "$dir/front" || die "front: XA ROLLBACK $id failed"
    echo "xa front id=$id recovered, held by no backend: dropped"
  done < <(echo "XA RECOVER FORMAT='SQL'" | client "$dir/front")
  local cleared
  cleared=$(client "$dir/front" test <<SQL
SET SESSION sql_mode = '';
CREATE TEMPORARY TABLE gone AS SELECT format_id, gtrid_length, data FROM mysql.spider_xa
  WHERE format_id = 1 AND bqual_length = LENGTH(@@server_id)
    AND SUBSTRING(data, gtrid_length + 1, bqual_length) = CONCAT(@@server_id)
    AND gtrid_length BETWEEN 1 AND 15 AND LEFT(data, gtrid_length) REGEXP '^[0-9a-f]+\$'
    AND CAST(CONV(LEFT(data, gtrid_length), 16, 10) AS UNSIGNED) NOT IN (SELECT ID FROM information_schema.PROCESSLIST)
    ${held:+AND LEFT(data, gtrid_length + bqual_length) NOT IN ($held)};
DELETE m FROM mysql.spider_xa_member m JOIN gone USING (format_id, gtrid_length, data);
DELETE x FROM mysql.spider_xa x JOIN gone USING (format_id, gtrid_length, data);
SELECT COUNT(*) FROM gone;
SQL
) || die "front: the records of its ended transactions could not be dropped"
  ((cleared == 0)) || echo "xa front records=$cleared of sessions gone, held by no backend: dropped"
  return "$left"
}

# A TOML basic string holding <text>.
toml_string() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

shard_dsn() { # <dir> <K>
  local dsn d
  d=$(sdir "$1" "$2")
  [[ -r $1/dsn ]] || die "no DSN in $1 (not started?)"
  dsn=$(<"$1/dsn")
  printf '%s@tcp(%s:%s)/%s\n' "${dsn%@tcp(*}" "$(address_of "$d")" "$(port_of "$d")" "${dsn##*)/}"
}

config() { # <dir>
  local dir=$1 n k
  n=$(backend_count "$dir")
  echo "# The Spider bed in $dir: $n backends, internal XA $(<"$dir/internal-xa"); account id lives on"
  echo "# backend (id mod $n) + 1. The driver writes its own comment before this suffix, whose comment"
  echo "# wins; the trailing ' -- ' keeps anything written after it out of the statement."
  echo "create_table_suffix = $(toml_string "$(spider_clause "$n") -- ")"
  echo "shard_dsns = ["
  for ((k = 1; k <= n; k++)); do
    echo "  $(toml_string "$(shard_dsn "$dir" "$k")"),"
  done
  echo "]"
}

probe() { # <dir> <K|front>
  local dir=$1 k=$2
  if [[ $k == front ]]; then
    echo 'SELECT 1' | client "$dir/front" >/dev/null
  else
    # The path a transfer takes: the front, its link, the backend's table.
    echo "SELECT COUNT(*) FROM test.accounts PARTITION (p$k) WHERE id < 0" | client "$dir/front" >/dev/null
  fi
}

fault() { # <kind> <dir> <K|front>
  local kind=$1 dir=$2 k=$3 d name pid i
  d=$(sdir "$dir" "$k")
  name=$(name_of "$k")
  case $kind in
    kill)
      pid=$(running_pid "$d") || die "$name is not running"
      kill -KILL "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
      ;;
    restart)
      ! running_pid "$d" >/dev/null || die "$name is running; kill it first"
      launch "$d"
      wait_answers "$d" "$name" "$START_WAIT_SECONDS" || die "$name did not start again"
      ;;
    pause)
      pid=$(running_pid "$d") || die "$name is not running"
      pause_process "$pid" "$name"
      ;;
    resume)
      pid=$(running_pid "$d") || die "$name is not running"
      kill -CONT "$pid"
      for ((i = 0; i < 60 * 4; i++)); do
        echo 'SELECT 1' | client "$d" >/dev/null 2>&1 && return 0
        sleep 0.25
      done
      die "$name does not answer 60s after its resume"
      ;;
  esac
}

number_or_die() { # <what> <value>
  [[ $2 =~ ^[0-9]{1,10}$ ]] || die "$1 must be a whole number, not '$2'"
}

main() {
  (($# >= 2)) || usage
  local cmd=$1 dir
  dir=$(abspath "$2")
  shift 2
  case $cmd in
    start)
      local n=3 xa=on snapshot=off
      while (($#)); do
        case $1 in
          --internal-xa | --snapshot-isolation)
            (($# >= 2)) || die "$1 needs on or off"
            [[ $2 == on || $2 == off ]] || die "$1 takes on or off, not '$2'"
            if [[ $1 == --internal-xa ]]; then xa=$2; else snapshot=$2; fi
            shift 2
            ;;
          -*) die "unknown option: $1" ;;
          *)
            [[ $1 =~ ^[0-9]+$ ]] || die "the backend count must be a number, not '$1'"
            n=$((10#$1))
            shift
            ;;
        esac
      done
      start "$dir" "$n" "$xa" "$snapshot"
      ;;
    stop)
      (($# == 0)) || usage
      stop "$dir"
      ;;
    dsn)
      (($# == 0)) || usage
      [[ -e $dir/$MARKER ]] || die "$dir is not a Spider bed folder made by this script"
      [[ -r $dir/dsn ]] || die "no DSN in $dir (not started?)"
      cat "$dir/dsn"
      ;;
    shard-dsn)
      (($# == 1)) || usage
      [[ $1 != front ]] || die "the front's DSN is: $0 dsn $dir"
      shard_dsn "$dir" "$1"
      ;;
    backends | status | sums | config | resolve)
      (($# == 0)) || usage
      case $cmd in
        backends) backend_count "$dir" ;;
        status) status "$dir" ;;
        sums) sums "$dir" ;;
        config) config "$dir" ;;
        resolve) resolve "$dir" ;;
      esac
      ;;
    tables)
      (($# <= 2)) || usage
      local rows=${1:-0} balance=${2:-1000}
      number_or_die "the row count" "$rows"
      number_or_die "the balance" "$balance"
      rows=$((10#$rows)) balance=$((10#$balance))
      ((rows <= 2147483647 && balance <= 2147483647)) || die "the row count and the balance must fit an INT"
      make_tables "$dir"
      load_rows "$dir" "$rows" "$balance"
      ;;
    socket | probe | kill | pause | resume | restart | recover)
      (($# == 1)) || usage
      sdir "$dir" "$1" >/dev/null
      case $cmd in
        socket) socket_in "$(sdir "$dir" "$1")" ;;
        probe) probe "$dir" "$1" ;;
        recover)
          fault restart "$dir" "$1"
          resolve "$dir" >&2 || true
          ;;
        *) fault "$cmd" "$dir" "$1" ;;
      esac
      ;;
    *) usage ;;
  esac
}

main "$@"
