#!/usr/bin/env bash
# Throwaway MariaDB primaries with GTID replicas on loopback, for failover tests and fault runs.
#
#   replication.sh start <dir> [N] [--semi-sync[=TIMEOUT_MS]] [--parallel=THREADS]
#                                   a primary and N-1 read-only replicas (N default 3); semi-sync
#                                   waits AFTER_SYNC, at most TIMEOUT_MS (default 10000) per commit;
#                                   --parallel: every node applies with THREADS threads, optimistic
#                                   mode (one thread by default)
#   replication.sh stop <dir>       stops every node, removes <dir>
#   replication.sh dsn <dir>        prints the DSN naming every node, the primary first
#   replication.sh nodes|primary <dir>       prints the number of nodes, or the primary's K
#   replication.sh port|socket <dir> K       node K's TCP port or unix socket (root logs in there)
#   replication.sh status <dir>     the primary, and each replica's position and lag
#   replication.sh probe <dir> K    fails unless K is the writable primary or a replica that applies
#   replication.sh kill|pause|resume|restart <dir> K    kill -9, SIGSTOP, SIGCONT, start again
#   replication.sh lag <dir> SECONDS    every replica's IO thread stopped for that long (in the background)
#   replication.sh catchup <dir>    starts every replica's IO thread now, ending a lag
#   replication.sh failover <dir>   kill -9 the primary, promote the replica that applied the most,
#                                   point the others at it; the old primary stays down
#   replication.sh switchover <dir> [K]   a planned switchover: the primary made read-only, replica
#                                   K (default: the one that applied the most) promoted once it has
#                                   applied all the primary wrote, the old primary and the others
#                                   made its replicas; nothing is lost
#   replication.sh rejoin <dir> K   a node down since a failover, started on its own data as a
#                                   replica of the primary (it keeps what the primary never had)
#   replication.sh rebuild <dir> K  the same node made anew from the primary's binary log, same port
#
# Every node starts read-only and only the primary is made writable, so a node restarted by hand
# never takes writes behind the primary's back. Environment: MARIADB_TEST_USER, MARIADB_TEST_PASSWORD
# (as scripts/mariadb.sh). The password is only ever written to <dir>/dsn and the nodes' folders
# (mode 0600); it never appears on a command line.
set -euo pipefail

readonly MARKER=.transfer-replication
readonly MAX_NODES=9
readonly APPLY_WAIT_SECONDS=600
readonly APPLY_STALL_SECONDS=30
readonly REBUILD_WAIT_SECONDS=600
readonly REST_WAIT_SECONDS=30
readonly DEFAULT_SEMI_SYNC_MS=10000

readonly NEED_HINT="mariadb-server and mariadb-client"
readonly USAGE_LINES=31
# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"
mariadb_sh=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/mariadb.sh

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
since() { awk -v d=$(($(now_ms) - $1)) 'BEGIN { printf "%.1fs", d / 1000 }'; } # <start ms>

ndir() { echo "$1/n$2"; }
node_count() { [[ -r $1/nodes ]] || die "$1 is not a cluster started by this script"; cat "$1/nodes"; }
primary_of() { cat "$1/primary"; }
check_node() { # <dir> <K>
  local n
  n=$(node_count "$1")
  [[ $2 =~ ^[0-9]+$ ]] && ((10#$2 >= 1 && 10#$2 <= n)) || die "the node must be from 1 to $n, not '$2'"
}
is_down_since_failover() { [[ -e $(ndir "$1" "$2")/failed-primary ]]; }
port_of() { cat "$(ndir "$1" "$2")/port"; }

client() { # <dir> <K> [mariadb args...]; SQL on stdin, as root over node K's private socket
  local dir=$1 k=$2
  shift 2
  mariadb --no-defaults --protocol=socket --socket="$(socket_in "$(ndir "$dir" "$k")")" -uroot --batch \
    --connect-timeout=5 "${@:---skip-column-names}"
}
running() { running_pid "$(ndir "$1" "$2")" >/dev/null; }

# SHOW SLAVE STATUS of node K, a field a line; empty when K replicates from nothing.
slave_status() { # <dir> <K>
  client "$1" "$2" --vertical <<<'SHOW SLAVE STATUS' 2>/dev/null
}
status_field() { sed -n "s/^ *$2: //p" <<<"$1" | head -n 1; } # <slave_status text> <field>

# The sequence number of domain 0 in node K's applied position (its own commits included).
applied_seq() { # <dir> <K>
  local pos
  pos=$(client "$1" "$2" <<<'SELECT @@GLOBAL.gtid_current_pos') || return 1
  pos=$(tr ',' '\n' <<<"$pos" | grep '^0-' || true)
  echo "${pos##*-}"
}

write_cluster_dsn() { # <dir>: every node, the primary first, with the sequential mode
  local dir=$1 n p k dsn addrs
  n=$(node_count "$dir")
  p=$(primary_of "$dir")
  dsn=$(<"$(ndir "$dir" "$p")/dsn")
  addrs="127.0.0.1:$(port_of "$dir" "$p")"
  for ((k = 1; k <= n; k++)); do
    ((k == p)) || addrs+=",127.0.0.1:$(port_of "$dir" "$k")"
  done
  write_dsn "$dir" "${dsn%@tcp(*}@tcp($addrs)/${dsn##*)/}?haMode=sequential"
}

point_at() { # <dir> <K> <primary K>: K replicates from the primary from where it stands
  client "$1" "$2" <<SQL
STOP SLAVE;
CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = $(port_of "$1" "$3"), MASTER_USE_GTID = slave_pos,
  MASTER_CONNECT_RETRY = 1;
START SLAVE;
SQL
}

# In a semi-synchronous cluster, the master side of node K on while it has a replica to wait for,
# off without one: a primary left alone would wait out the timeout (MariaDB 10.11: its first commit,
# then each first commit after a replica came and went).
semi_sync_master() { # <dir> <K> <replicas>
  [[ -r $1/semi-sync ]] || return 0
  client "$1" "$2" <<<"SET GLOBAL rpl_semi_sync_master_enabled = $(($3 > 0 ? 1 : 0))"
}

# Node K as the primary: writable and, in a semi-synchronous cluster with replicas, waiting for them.
take_writes() { # <dir> <K> <replicas it will have>
  semi_sync_master "$1" "$2" "$3"
  client "$1" "$2" <<<'SET GLOBAL read_only = 0'
}

# The replica of <K>... that applied the most of the primary's binary log, in MOST_APPLIED (empty
# when none answered), with how far it got in MOST_APPLIED_SEQ.
most_applied() { # <dir> <K>...
  local dir=$1 k seq
  shift
  MOST_APPLIED='' MOST_APPLIED_SEQ=-1
  for k in "$@"; do
    seq=$(applied_seq "$dir" "$k") || continue
    if ((${seq:-0} > MOST_APPLIED_SEQ)); then
      MOST_APPLIED=$k
      MOST_APPLIED_SEQ=${seq:-0}
    fi
  done
}

# Replica P made the primary: its own replication ended, writable, and named the cluster's primary;
# every other node of <K>... replicates from it, in POINTED (comma-separated). The caller writes the
# cluster's DSN once the old primary's place is settled too.
promote() { # <dir> <P> <replicas it will have> <K>...
  local dir=$1 p=$2 replicas=$3 k
  shift 3
  client "$dir" "$p" <<'SQL'
STOP SLAVE;
RESET SLAVE ALL;
SQL
  take_writes "$dir" "$p" "$replicas"
  echo "$p" >"$dir/primary"
  POINTED=''
  for k in "$@"; do
    ((k == p)) && continue
    point_at "$dir" "$k" "$p"
    POINTED+="${POINTED:+,}$k"
  done
}

start() { # <dir> <N> <semi-sync ms or ""> <parallel threads or "">
  local dir=$1 n=$2 semi=$3 parallel=$4 k
  need mariadb
  ((n >= 2 && n <= MAX_NODES)) || die "the node count must be from 2 to $MAX_NODES"
  [[ ! -e $dir/$MARKER ]] || die "$dir holds a cluster already; run: $0 stop $dir"
  require_new_folder "$dir"
  umask 077
  mkdir -p "$dir"
  touch "$dir/$MARKER"
  echo "$n" >"$dir/nodes"
  echo 1 >"$dir/primary"
  # log-slave-updates: a promoted replica's binary log must hold what the others still need.
  local -a options=(--server-option --read-only=1 --server-option --log-slave-updates=1)
  if [[ -n $semi ]]; then
    # The master side is turned on by take_writes, on the primary alone: a replica's own binary log
    # would wait out the timeout at its first applied commit, and the primary's set-up, done before
    # any replica is connected, at every commit.
    options+=(--server-option --rpl-semi-sync-slave-enabled=1
      --server-option --rpl-semi-sync-master-wait-point=AFTER_SYNC
      --server-option "--rpl-semi-sync-master-timeout=$semi")
    echo "$semi" >"$dir/semi-sync"
  fi
  # A promoted replica applies its whole relay log first: one thread behind a primary that
  # group-commits several writers took 106 s once.
  if [[ -n $parallel ]]; then
    options+=(--server-option "--slave-parallel-threads=$parallel" --server-option --slave-parallel-mode=optimistic)
  fi
  bash "$mariadb_sh" start "$(ndir "$dir" 1)" "${options[@]}" >/dev/null || die "node 1 did not start"
  # The replicas side by side: each one's set-up is mostly waiting.
  local -a pids=()
  for ((k = 2; k <= n; k++)); do
    bash "$mariadb_sh" start "$(ndir "$dir" "$k")" --replica-of "$(ndir "$dir" 1)" "${options[@]}" >/dev/null &
    pids+=($!)
  done
  for ((k = 2; k <= n; k++)); do
    wait "${pids[k - 2]}" || die "node $k did not start"
  done
  write_cluster_dsn "$dir"
  take_writes "$dir" 1 $((n - 1))
  local mode=asynchronous
  [[ -z $semi ]] || mode="semi-synchronous, timeout ${semi}ms"
  note "primary node 1 and $((n - 1)) replicas running ($mode)"
}

stop() {
  local dir=$1 k n
  [[ -e $dir ]] || return 0
  [[ -e $dir/$MARKER ]] || die "$dir was not made by this script; not touching it"
  stop_lag "$dir"
  n=$(cat "$dir/nodes" 2>/dev/null || echo 0)
  for ((k = 1; k <= n; k++)); do
    [[ ! -e $(ndir "$dir" "$k") ]] || bash "$mariadb_sh" stop "$(ndir "$dir" "$k")" || true
  done
  rm -rf -- "$dir"
}

status() {
  local dir=$1 n p k line
  n=$(node_count "$dir")
  p=$(primary_of "$dir")
  for ((k = 1; k <= n; k++)); do
    line="node $k 127.0.0.1:$(port_of "$dir" "$k")"
    if ! running "$dir" "$k"; then
      echo "$line down$(is_down_since_failover "$dir" "$k" && echo ' (the primary before a failover)' || true)"
      continue
    fi
    local pos ro
    pos=$(client "$dir" "$k" <<<'SELECT @@GLOBAL.gtid_current_pos' 2>/dev/null) || {
      echo "$line not answering"
      continue
    }
    ro=$(client "$dir" "$k" <<<'SELECT @@GLOBAL.read_only' 2>/dev/null || echo '?')
    if ((k == p)); then
      local semi=''
      [[ ! -r $dir/semi-sync ]] ||
        semi=" semi-sync $(client "$dir" "$k" <<<"SHOW STATUS LIKE 'Rpl_semi_sync_master_status'" | cut -f2)"
      echo "$line primary read_only=$ro gtid $pos$semi"
    else
      local st
      st=$(slave_status "$dir" "$k") || st=''
      echo "$line replica read_only=$ro gtid $pos io=$(status_field "$st" Slave_IO_Running)" \
        "sql=$(status_field "$st" Slave_SQL_Running) lag=$(status_field "$st" Seconds_Behind_Master)s" \
        "$(status_field "$st" Last_IO_Error)$(status_field "$st" Last_SQL_Error)"
    fi
  done
}

probe() { # <dir> <K>
  local dir=$1 k=$2
  running "$dir" "$k" || return 1
  if (($(primary_of "$dir") == k)); then
    [[ $(client "$dir" "$k" <<<'SELECT @@GLOBAL.read_only') == 0 ]]
  else
    local st
    st=$(slave_status "$dir" "$k") || return 1
    [[ $(status_field "$st" Slave_IO_Running) == Yes && $(status_field "$st" Slave_SQL_Running) == Yes ]]
  fi
}

replicas() { # <dir>: the running replicas' K, one a line
  local dir=$1 n p k
  n=$(node_count "$dir")
  p=$(primary_of "$dir")
  for ((k = 1; k <= n; k++)); do
    ((k != p)) && running "$dir" "$k" && ! is_down_since_failover "$dir" "$k" && echo "$k"
  done
  return 0
}

stop_lag() {
  local pid
  [[ -s $1/lag.pid ]] || return 0
  pid=$(<"$1/lag.pid")
  # Only the lag job of this cluster: its command line names the folder.
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "catchup-after $1 "; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$1/lag.pid"
}

catchup() {
  local dir=$1 k
  for k in $(replicas "$dir"); do
    echo 'START SLAVE IO_THREAD' | client "$dir" "$k" 2>/dev/null || true
  done
}

lag() { # <dir> <seconds>
  local dir=$1 secs=$2 k list=''
  stop_lag "$dir"
  for k in $(replicas "$dir"); do
    echo 'STOP SLAVE IO_THREAD' | client "$dir" "$k"
    list+="${list:+,}$k"
  done
  [[ -n $list ]] || die "no replica is running"
  setsid bash "$0" catchup-after "$dir" "$secs" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/lag.pid"
  echo "lag: the IO threads of nodes $list stopped for ${secs}s"
}

# Waits until node K has applied every event its relay log holds. A replica far behind can take
# minutes on a busy machine, so it is only given up on once it stops applying: idle with its relay
# log read (an event group cut short by the IO thread's stop never completes), or stuck.
wait_applied() { # <dir> <K>
  local dir=$1 k=$2 status at last='' same=0 t0 i
  t0=$(now_ms)
  for ((i = 0; i < APPLY_WAIT_SECONDS * 10; i++)); do
    status=$(slave_status "$dir" "$k") || return 0
    [[ $(status_field "$status" Slave_SQL_Running) == Yes ]] || return 0
    at="$(status_field "$status" Relay_Master_Log_File):$(status_field "$status" Exec_Master_Log_Pos)"
    [[ $at != "$(status_field "$status" Master_Log_File):$(status_field "$status" Read_Master_Log_Pos)" ]] || break
    if [[ $at == "$last" ]]; then
      ((++same))
    else
      same=0
      last=$at
    fi
    if ((same >= 10)) &&
      [[ $(status_field "$status" Slave_SQL_Running_State) == "Slave has read all relay log;"* ]]; then
      note "node $k has applied all it can of its relay log, the rest is an event group cut short"
      break
    fi
    if ((same >= APPLY_STALL_SECONDS * 10)); then
      note "node $k has applied nothing in ${APPLY_STALL_SECONDS}s; taking it as it stands"
      break
    fi
    sleep 0.1
  done
  ((i < APPLY_WAIT_SECONDS * 10)) ||
    note "node $k has not applied its relay log in ${APPLY_WAIT_SECONDS}s; taking it as it stands"
  (($(now_ms) - t0 < 5000)) || note "node $k took $(since "$t0") to apply its relay log"
}

failover() {
  local dir=$1 t0 old k
  t0=$(now_ms)
  old=$(primary_of "$dir")
  if running "$dir" "$old"; then bash "$mariadb_sh" kill "$(ndir "$dir" "$old")"; fi
  touch "$(ndir "$dir" "$old")/failed-primary"
  stop_lag "$dir"
  local -a candidates
  mapfile -t candidates < <(replicas "$dir")
  ((${#candidates[@]})) || die "no replica is running to take over"
  # What reached a replica counts: it applies its relay log before the choice.
  for k in "${candidates[@]}"; do echo 'STOP SLAVE IO_THREAD' | client "$dir" "$k" || true; done
  for k in "${candidates[@]}"; do wait_applied "$dir" "$k"; done
  most_applied "$dir" "${candidates[@]}"
  [[ -n $MOST_APPLIED ]] || die "no replica answered"
  promote "$dir" "$MOST_APPLIED" $((${#candidates[@]} - 1)) "${candidates[@]}"
  write_cluster_dsn "$dir"
  echo "failover: killed node $old (the primary), promoted node $MOST_APPLIED (applied up to 0-*-$MOST_APPLIED_SEQ)," \
    "${POINTED:+node(s) $POINTED now replicate from it, }took $(since "$t0")"
}

# Prints node K's binary log position once no write lands there any more. SET GLOBAL read_only
# waits for the commits under way, and after it only a user with READ ONLY ADMIN could commit; the
# position is still read until it holds still, so that nothing committed late is left behind.
position_at_rest() { # <dir> <K>
  local dir=$1 k=$2 pos last='' i
  for ((i = 0; i < REST_WAIT_SECONDS * 5; i++)); do
    pos=$(client "$dir" "$k" <<<'SELECT @@GLOBAL.gtid_binlog_pos') || return 1
    if [[ $pos == "$last" ]]; then
      echo "$pos"
      return 0
    fi
    last=$pos
    sleep 0.2
  done
  note "node $k still writes to its binary log after ${REST_WAIT_SECONDS}s"
  return 1
}

switchover() { # <dir> <K or "">
  local dir=$1 want=$2 t0 old new='' k pos result
  t0=$(now_ms)
  old=$(primary_of "$dir")
  running "$dir" "$old" || die "the primary, node $old, is down: that takes a failover"
  local -a candidates
  mapfile -t candidates < <(replicas "$dir")
  ((${#candidates[@]})) || die "no replica is running to take over"
  if [[ -n $want ]]; then
    ((want != old)) || die "node $want is the primary already"
    printf '%s\n' "${candidates[@]}" | grep -qx -- "$want" || die "node $want is no running replica"
  fi
  stop_lag "$dir"
  # A lag stopped the IO threads: the candidates must read the rest of the primary's binary log.
  for k in "${candidates[@]}"; do echo 'START SLAVE' | client "$dir" "$k" || true; done
  client "$dir" "$old" <<<'SET GLOBAL read_only = 1'
  if ! pos=$(position_at_rest "$dir" "$old"); then
    client "$dir" "$old" <<<'SET GLOBAL read_only = 0' || true
    die "node $old did not come to rest; it takes writes again"
  fi
  if [[ -n $want ]]; then
    new=$want
  else
    most_applied "$dir" "${candidates[@]}"
    new=$MOST_APPLIED
    [[ -n $new ]] || die "no replica answered; node $old stays read-only"
  fi
  result=$(client "$dir" "$new" <<<"SELECT MASTER_GTID_WAIT($(sql_quote "$pos"), $APPLY_WAIT_SECONDS)") || result=''
  if [[ $result != 0 ]]; then
    client "$dir" "$old" <<<'SET GLOBAL read_only = 0' || true
    die "node $new did not apply the primary's position $pos in ${APPLY_WAIT_SECONDS}s; node $old takes writes again"
  fi
  promote "$dir" "$new" "${#candidates[@]}" "${candidates[@]}"
  # The old primary replicates from what it holds, which the new one has applied whole.
  read_replication_account "$(ndir "$dir" "$old")"
  semi_sync_master "$dir" "$old" 0
  client "$dir" "$old" <<SQL
SET GLOBAL gtid_slave_pos = @@GLOBAL.gtid_current_pos;
CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = $(port_of "$dir" "$new"), MASTER_USER = $(sql_quote "$REPL_USER"),
  MASTER_PASSWORD = $(sql_quote "$REPL_PASSWORD"), MASTER_USE_GTID = slave_pos, MASTER_CONNECT_RETRY = 1;
START SLAVE;
SQL
  write_cluster_dsn "$dir"
  echo "switchover: node $old (the primary) made read-only at $pos, node $new promoted once it had applied it," \
    "node(s) $old${POINTED:+,$POINTED} replicate from it now, took $(since "$t0")"
}

restart() { # <dir> <K>
  local dir=$1 k=$2
  bash "$mariadb_sh" restart "$(ndir "$dir" "$k")"
  if (($(primary_of "$dir") == k)); then take_writes "$dir" "$k" "$(replicas "$dir" | wc -l)"; fi
  return 0
}

rejoin() { # <dir> <K>
  local dir=$1 k=$2 p
  p=$(primary_of "$dir")
  is_down_since_failover "$dir" "$k" || die "node $k is no former primary"
  running "$dir" "$k" || bash "$mariadb_sh" restart "$(ndir "$dir" "$k")"
  # It replicates from what it holds itself, its own last commits included, as the account the other
  # replicas use (a first primary never logged in as one).
  read_replication_account "$(ndir "$dir" "$k")"
  client "$dir" "$k" <<SQL
SET GLOBAL gtid_slave_pos = @@GLOBAL.gtid_current_pos;
CHANGE MASTER TO MASTER_USER = $(sql_quote "$REPL_USER"), MASTER_PASSWORD = $(sql_quote "$REPL_PASSWORD");
SQL
  point_at "$dir" "$k" "$p"
  rm -f "$(ndir "$dir" "$k")/failed-primary"
  semi_sync_master "$dir" "$p" 1
  echo "rejoin: node $k replicates from node $p"
}

rebuild() { # <dir> <K>
  local dir=$1 k=$2 p nd t0
  t0=$(now_ms)
  p=$(primary_of "$dir")
  ((k != p)) || die "node $k is the primary"
  nd=$(ndir "$dir" "$k")
  local pid
  if pid=$(running_pid "$nd"); then terminate "$pid" "node $k" 60; fi
  rm -rf -- "$nd/data"
  install_db "$nd" "$(id -un)" || die "mariadb-install-db failed (log: $nd/install.log)"
  bash "$mariadb_sh" restart "$nd" >/dev/null
  local drops
  drops=$(list_drops_sql | client "$dir" "$k")
  printf 'SET sql_log_bin = 0;\n%s\n' "$drops" | client "$dir" "$k"
  # The account the other replicas use, kept in the node's folder.
  read_replication_account "$nd"
  # A server id of its own: under its old one (its port) it would skip, as its own, every event it
  # wrote as the primary, the tables' creation among them.
  local server_id=$(($(port_of "$dir" "$k") + 65536 * (RANDOM % 30000 + 1)))
  client "$dir" "$k" <<SQL
SET GLOBAL server_id = $server_id;
CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = $(port_of "$dir" "$p"), MASTER_USER = $(sql_quote "$REPL_USER"),
  MASTER_PASSWORD = $(sql_quote "$REPL_PASSWORD"), MASTER_USE_GTID = slave_pos, MASTER_CONNECT_RETRY = 1;
START SLAVE;
SQL
  local gtid result
  gtid=$(client "$dir" "$p" <<<'SELECT @@GLOBAL.gtid_binlog_pos')
  result=$(client "$dir" "$k" <<<"SELECT MASTER_GTID_WAIT($(sql_quote "$gtid"), $REBUILD_WAIT_SECONDS)")
  [[ $result == 0 ]] || die "node $k did not catch up with node $p"
  rm -f "$nd/failed-primary"
  semi_sync_master "$dir" "$p" 1
  echo "rebuild: node $k made anew from node $p, took $(since "$t0")"
}

main() { # <command> <absolute dir> [arguments]
  local cmd=$1 dir=$2
  shift 2
  case $cmd in
    start)
      local n=3 semi='' parallel=''
      while (($#)); do
        case $1 in
          --parallel=*)
            parallel=${1#--parallel=}
            [[ $parallel =~ ^[0-9]+$ ]] && ((10#$parallel >= 1 && 10#$parallel <= 64)) ||
              die "--parallel takes a number of threads from 1 to 64"
            parallel=$((10#$parallel))
            ;;
          --semi-sync) semi=$DEFAULT_SEMI_SYNC_MS ;;
          --semi-sync=*)
            semi=${1#--semi-sync=}
            [[ $semi =~ ^[0-9]+$ ]] && ((10#$semi > 0)) || die "--semi-sync takes a timeout in milliseconds"
            semi=$((10#$semi))
            ;;
          [0-9]*)
            [[ $1 =~ ^[0-9]+$ ]] || die "the node count must be a number, not '$1'"
            n=$((10#$1))
            ;;
          *) die "unknown option: $1" ;;
        esac
        shift
      done
      start "$dir" "$n" "$semi" "$parallel"
      ;;
    stop | dsn | nodes | primary | status | catchup | failover)
      (($# == 0)) || usage
      [[ $cmd == stop ]] || node_count "$dir" >/dev/null
      case $cmd in
        stop) stop "$dir" ;;
        dsn) cat "$dir/dsn" ;;
        nodes) node_count "$dir" ;;
        primary) primary_of "$dir" ;;
        status) status "$dir" ;;
        catchup) catchup "$dir" ;;
        failover) failover "$dir" ;;
      esac
      ;;
    lag | catchup-after)
      (($# == 1)) && [[ $1 =~ ^[0-9]+$ ]] || die "$cmd takes a number of seconds"
      node_count "$dir" >/dev/null
      if [[ $cmd == lag ]]; then
        lag "$dir" "$((10#$1))"
      else
        sleep "$((10#$1))"
        rm -f "$dir/lag.pid"
        catchup "$dir"
      fi
      ;;
    switchover)
      (($# <= 1)) || usage
      local want=''
      if (($#)); then
        check_node "$dir" "$1"
        want=$((10#$1))
      fi
      switchover "$dir" "$want"
      ;;
    port | socket | probe | kill | pause | resume | restart | rejoin | rebuild)
      (($# == 1)) || usage
      check_node "$dir" "$1"
      local k=$((10#$1))
      case $cmd in
        port) port_of "$dir" "$k" ;;
        socket) socket_in "$(ndir "$dir" "$k")" ;;
        probe) probe "$dir" "$k" ;;
        kill | pause | resume) bash "$mariadb_sh" "$cmd" "$(ndir "$dir" "$k")" ;;
        restart) restart "$dir" "$k" ;;
        rejoin) rejoin "$dir" "$k" ;;
        rebuild) rebuild "$dir" "$k" ;;
      esac
      ;;
    *) usage ;;
  esac
}

bed_main "$@"
