#!/usr/bin/env bash
# Throwaway MariaDB Galera clusters on loopback, for tests and fault runs.
#
#   galera.sh start <dir> [N] [options]   starts N nodes (default 3) with the server options below;
#                                     returns once every node is synced
#   galera.sh stop <dir>              stops every node, removes <dir>
#   galera.sh dsn <dir> [K]           prints the DSN naming every node, or node K's alone
#   galera.sh port <dir> K            prints node K's TCP port
#   galera.sh socket <dir> K          prints node K's unix socket path (root logs in there)
#   galera.sh nodes <dir>             prints the number of nodes
#   galera.sh status <dir> K          prints node K's state, cluster size, readiness, component, view
#   galera.sh probe <dir> K           one replicated write on node K; fails if K takes no writes
#   galera.sh kill|pause|isolate <dir> K     kill -9, SIGSTOP, or cut K off from the others
#   galera.sh restart|resume|heal <dir> K    undo it; returns once K is synced in a full cluster
#   galera.sh crash-all <dir>         kill -9 every running node within 100 ms; prints the spread
#   galera.sh recover <dir>           brings a cluster that is down whole back as an operator does:
#                                     each node's last position (mariadbd --wsrep-recover), the most
#                                     advanced node bootstrapped (safe_to_bootstrap: 1 in its grastate.dat
#                                     alone), the others joined to it; prints every node's seqno and the
#                                     node bootstrapped; returns once all are synced in one primary component
#
# Server options of start, for every node: --flush-log-at-trx-commit=0|1|2, --sync-wait=0..15
# (wsrep_sync_wait), --snapshot-isolation=on|off (innodb_snapshot_isolation), and any other mariadbd
# option as --server-option <--opt[=value]> (repeatable; checked by mariadbd before anything starts).
# They go into each node's option file <dir>/nK/my.cnf, which every start of the node reads: restart
# and recover keep them. A bad value ends start with status 2 before anything starts.
#
# Environment: MARIADB_TEST_USER (default "transfer"), MARIADB_TEST_PASSWORD (default: generated),
# GALERA_RECOVER_WAIT (seconds recover gives each node to recover its position and to rejoin; 300).
# The password is only ever written to <dir>/dsn (mode 0600); it never appears on a command line.
# Runs without systemd; meant to run as root (the nodes run as root too).
set -euo pipefail

readonly MARKER=.transfer-galera
readonly START_WAIT_SECONDS=300
readonly STOP_WAIT_SECONDS=60
readonly FAULT_WAIT_SECONDS=60
readonly CRASH_SPREAD_MS=100
readonly MAX_NODES=9
# Below the ephemeral range, so that a client's port never takes a node's port before a restart.
readonly PORT_LOW=20000 PORT_HIGH=32000

readonly NEED_HINT="mariadb-server, mariadb-client, galera-4 and rsync"
readonly USAGE_LINES=31
# shellcheck source-path=SCRIPTDIR source=lib/server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/server.sh"

# A bad argument: status 2, as for a wrong command line, and nothing started.
bad() {
  echo "${0##*/}: $*" >&2
  exit 2
}

[[ ${GALERA_RECOVER_WAIT:-300} =~ ^[1-9][0-9]{0,4}$ ]] ||
  bad "GALERA_RECOVER_WAIT must be a whole number of seconds, not '${GALERA_RECOVER_WAIT}'"
readonly RECOVER_WAIT_SECONDS=$((10#${GALERA_RECOVER_WAIT:-300}))

provider() {
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so; do
    [[ -r $p ]] && {
      echo "$p"
      return 0
    }
  done
  die "the Galera provider library was not found; install galera-4 (scripts/setup.sh)"
}

port_is_free() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
EOF
}

# <count>: that many distinct ports free right now; a node that loses the race is retried.
free_ports() {
  local want=$1 port tries=0
  local -A taken=()
  while ((${#taken[@]} < want)); do
    ((++tries < 2000)) || die "no free ports found on 127.0.0.1 below $PORT_HIGH"
    port=$((PORT_LOW + RANDOM % (PORT_HIGH - PORT_LOW)))
    [[ -z ${taken[$port]:-} ]] || continue
    port_is_free "$port" || continue
    taken[$port]=1
    echo "$port"
  done
}

node_count() { # <dir>
  local n
  [[ -e $1/$MARKER ]] || die "$1 is not a cluster folder made by this script"
  n=$(tr -dc '0-9' 2>/dev/null <"$1/nodes") || true
  [[ -n $n ]] || die "$1 has no node count (not started?)"
  echo "$n"
}

check_node() { # <dir> <K>
  local n
  n=$(node_count "$1")
  if ! [[ $2 =~ ^[1-9][0-9]*$ ]] || (($2 > n)); then
    die "node must be a number from 1 to $n, not '$2'"
  fi
}

ndir() { echo "$1/n$2"; }

# Ports of node K, in this order: client, replication, incremental transfer, full transfer.
ports_of() { # <dir> <K>
  local f
  f=$(ndir "$1" "$2")/ports
  [[ -s $f ]] || die "node $2 of $1 has no ports (not started?)"
  cat "$f"
}
client_port() { local p; read -r p _ < <(ports_of "$1" "$2"); echo "$p"; }

socket_of() { socket_in "$(ndir "$1" "$2")"; } # <dir> <K>

client() { # <dir> <K> [mariadb args...]; SQL on stdin, as root over the node's private socket
  local dir=$1 k=$2
  shift 2
  # A node stopped mid-statement would hold us for ever. The bed's own statements never wait for
  # the cluster, whatever wsrep_sync_wait the nodes were started with: a node that is joining or
  # cut off must still answer what its state is.
  timeout 30 mariadb --no-defaults --protocol=socket --socket="$(socket_of "$dir" "$k")" -uroot \
    --batch --skip-column-names --connect-timeout=5 --init-command='SET SESSION wsrep_sync_wait = 0' "$@"
}

node_pid() { running_pid "$(ndir "$1" "$2")"; } # <dir> <K>: prints the pid when node K runs
every_node_runs() { # <dir>
  local k
  for ((k = 1; k <= $(node_count "$1"); k++)); do node_pid "$1" "$k" >/dev/null || return 1; done
}

# Node K's view: "<state> <cluster size> <ready> <component> <view id>", e.g.
# "Synced 3 ON Primary 12".
status_of() { # <dir> <K>
  local out state='' size='' ready='' comp='' conf='' name value
  out=$(client "$1" "$2" <<'EOF'
SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state_comment', 'wsrep_cluster_size',
 'wsrep_ready', 'wsrep_cluster_status', 'wsrep_cluster_conf_id');
EOF
) || return 1
  while read -r name value; do
    case $name in
      wsrep_local_state_comment) state=$value ;;
      wsrep_cluster_size) size=$value ;;
      wsrep_ready) ready=$value ;;
      wsrep_cluster_status) comp=$value ;;
      wsrep_cluster_conf_id) conf=$value ;;
    esac
  done <<<"$out"
  echo "${state:-?} ${size:-?} ${ready:-?} ${comp:-?} ${conf:-?}"
}

# Waits until node K is synced and ready in a primary component of <size> members.
wait_synced() { # <dir> <K> <size> <seconds>
  local dir=$1 k=$2 size=$3 seconds=$4 i st=''
  for ((i = 0; i < seconds * 4; i++)); do
    alive_or_die "$dir" "$k"
    st=$(status_of "$dir" "$k" 2>/dev/null) || st=''
    [[ $st == "Synced $size ON Primary "* ]] && return 0
    sleep 0.25
  done
  die "node $k is not synced in a cluster of $size after ${seconds}s (it reports: ${st:-no answer})"
}

alive_or_die() { # <dir> <K>
  # The pid file comes late: until then the process launch() started stands for the node.
  node_pid "$1" "$2" >/dev/null && return 0
  [[ -n ${LAUNCHED:-} ]] && kill -0 "$LAUNCHED" 2>/dev/null && return 0
  tail -n 20 "$(ndir "$1" "$2")/error.log" >&2 || true
  die "node $2 stopped while joining (log: $(ndir "$1" "$2")/error.log)"
}

# Waits until every node is synced in one primary component of all of them. A node woken from
# SIGSTOP still reports the view it had before, so one node's word is not enough: all must name
# the same view.
wait_whole() { # <dir> <seconds> <K, the node to blame>
  local dir=$1 seconds=$2 k=$3 n i j st views
  n=$(node_count "$dir")
  for ((i = 0; i < seconds * 4; i++)); do
    alive_or_die "$dir" "$k"
    views=''
    for ((j = 1; j <= n; j++)); do
      st=$(status_of "$dir" "$j" 2>/dev/null) || break
      [[ $st == "Synced $n ON Primary "* ]] || break
      views+="${st##* }"$'\n'
    done
    if ((j > n)) && (($(sort -u <<<"$views" | sed '/^$/d' | wc -l) == 1)); then
      return 0
    fi
    sleep 0.25
  done
  for ((j = 1; j <= n; j++)); do
    note "node $j reports: $(status_of "$dir" "$j" 2>/dev/null || echo 'no answer')"
  done
  die "the cluster is not whole ${seconds}s after node $k came back"
}

cluster_address() { # <dir>
  local p g addrs=''
  for ((p = 1; p <= $(node_count "$1"); p++)); do
    read -r _ g _ _ < <(ports_of "$1" "$p")
    addrs+="${addrs:+,}127.0.0.1:$g"
  done
  echo "gcomm://$addrs"
}

# What the bed itself sets on each node's command line: where the node lives and how it finds the
# others. A server option may not set these (the command line would quietly win over it).
readonly OWNED_OPTIONS=(datadir socket pid-file tmpdir log-error port bind-address user wsrep-on
  wsrep-provider wsrep-cluster-name wsrep-cluster-address wsrep-node-name wsrep-node-address
  wsrep-node-incoming-address wsrep-provider-options wsrep-sst-method wsrep-sst-receive-address
  wsrep-new-cluster wsrep-start-position wsrep-recover networking
  defaults-file defaults-extra-file defaults-group-suffix no-defaults print-defaults)

# Sizes and settings that every node starts with, in its option file ahead of the options given to
# start, so that a server option can change them.
readonly TUNABLES=(--max-connections=1100 --innodb-buffer-pool-size=64M --innodb-log-file-size=16M
  --binlog-format=ROW --innodb-autoinc-lock-mode=2 --default-storage-engine=InnoDB --skip-name-resolve)

# <--name[=value]>: the option as a line of an option file, the value quoted so that no '#', quote
# or backslash in it can end it early or start another option.
cnf_line() {
  local opt=${1#--} name value
  name=${opt%%=*}
  if [[ $opt != *=* ]]; then
    printf '%s\n' "$name"
    return 0
  fi
  value=${opt#*=}
  value=${value//\\/\\\\}
  value=${value//\"/\\\"}
  printf '%s="%s"\n' "$name" "$value"
}

write_node_cnf() { # <file> <--opt=value>...: the node's own option file
  local f=$1 o
  shift
  {
    echo "# Read at every start of this node (start, restart, recover); the options given to start last."
    echo "[mariadbd]"
    for o in "${TUNABLES[@]}" "$@"; do cnf_line "$o"; done
  } >"$f.tmp"
  mv "$f.tmp" "$f"
}

# <args...>: turns start's server options into SERVER_OPTIONS (--opt=value each); a bad one is
# refused with status 2.
parse_server_options() {
  local name value owned
  SERVER_OPTIONS=()
  while (($#)); do
    case $1 in
      --flush-log-at-trx-commit=*)
        value=${1#*=}
        [[ $value =~ ^[012]$ ]] || bad "--flush-log-at-trx-commit must be 0, 1 or 2, not '$value'"
        SERVER_OPTIONS+=("--innodb-flush-log-at-trx-commit=$value")
        ;;
      --sync-wait=*)
        value=${1#*=}
        # A bitmask of the statement kinds that wait for the cluster; 15 is all of them.
        { [[ $value =~ ^[0-9]{1,2}$ ]] && ((10#$value <= 15)); } || bad "--sync-wait must be a number from 0 to 15, not '$value'"
        SERVER_OPTIONS+=("--wsrep-sync-wait=$((10#$value))")
        ;;
      --snapshot-isolation=*)
        value=${1#*=}
        case ${value,,} in
          on | off) SERVER_OPTIONS+=("--innodb-snapshot-isolation=${value^^}") ;;
          *) bad "--snapshot-isolation must be on or off, not '$value'" ;;
        esac
        ;;
      --server-option)
        (($# >= 2)) || bad "--server-option needs a value"
        [[ $2 =~ ^--[A-Za-z0-9][A-Za-z0-9_-]*(=.*)?$ ]] ||
          bad "--server-option takes one mariadbd option such as --innodb-buffer-pool-size=128M, not '$2'"
        [[ $2 != *[[:cntrl:]]* ]] || bad "--server-option must not contain control characters or newlines"
        name=${2%%=*}
        name=${name#--}
        name=${name//_/-}
        name=${name#loose-}
        [[ ! $name =~ ^(skip|enable|disable)-(.*)$ ]] || name=${BASH_REMATCH[2]}
        for owned in "${OWNED_OPTIONS[@]}"; do
          [[ $name != "$owned" ]] || bad "--server-option cannot set --$name: galera.sh sets it itself"
        done
        SERVER_OPTIONS+=("$2")
        shift
        ;;
      *) bad "unknown option of start: '$1'" ;;
    esac
    shift
  done
  ((${#SERVER_OPTIONS[@]})) || return 0
  # mariadbd itself is the judge of what it takes: an unknown option, a value it would adjust or
  # not recognise, read from an option file as the nodes will read it.
  local tmp out
  tmp=$(mktemp -d /tmp/galera-options.XXXXXX)
  write_node_cnf "$tmp/my.cnf" "${SERVER_OPTIONS[@]}"
  local rc=0
  out=$(mariadbd --defaults-file="$tmp/my.cnf" --help --verbose 2>&1 >/dev/null) || rc=$?
  rm -rf -- "$tmp"
  local said
  said=$(grep -E "\[ERROR\]|\[Warning\] .*option '" <<<"$out" | sed 's/^.*\] //' | paste -sd ';') || true
  if ((rc)) || [[ -n $said ]]; then
    bad "mariadbd refuses the server options: ${said:-$(tail -n 2 <<<"$out" | paste -sd ';')}"
  fi
}

node_options() { # <dir> <K>: sets OPTS to what node K always runs with
  local dir=$1 k=$2 d cport gport iport sport
  d=$(ndir "$dir" "$k")
  read -r cport gport iport sport < <(ports_of "$dir" "$k")
  mkdir -p "$d/tmp"  # temporary tables of its own, apart from every other server's
  [[ -s $d/my.cnf ]] || write_node_cnf "$d/my.cnf"  # a folder of an older galera.sh
  OPTS=(--defaults-file="$d/my.cnf"
    --datadir="$d/data" --socket="$(socket_of "$dir" "$k")" --pid-file="$d/mysqld.pid" --tmpdir="$d/tmp"
    --log-error="$d/error.log" --port="$cport" --bind-address=127.0.0.1 --user=root
    --wsrep-on=ON --wsrep-provider="$(provider)" --wsrep-cluster-name="$(<"$dir/cluster")"
    --wsrep-cluster-address="$(cluster_address "$dir")" --wsrep-node-name="n$k"
    --wsrep-node-address="127.0.0.1" --wsrep-node-incoming-address="127.0.0.1:$cport"
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gport;ist.recv_addr=127.0.0.1:$iport;gcache.size=64M"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$sport")
}

launch() { # <dir> <K> [extra server options...]: starts node K in the background
  local dir=$1 k=$2 d
  shift 2
  d=$(ndir "$dir" "$k")
  node_options "$dir" "$k"
  # rsync's daemon on a joiner runs as nobody: it must be able to reach and fill the data folder.
  chown -R nobody: "$d/data"
  : >"$d/error.log"
  setsid mariadbd "${OPTS[@]}" "$@" </dev/null >>"$d/server.out" 2>&1 &
  LAUNCHED=$!
}

# After kill -9 the node only rejoins by incremental transfer when told where it stopped.
recovered_position() { # <dir> <K>
  local d pos
  d=$(ndir "$1" "$2")
  node_options "$1" "$2"
  # The crash recovery of InnoDB runs here; a data folder that hangs it must not hang us.
  : >"$d/recover.log"
  timeout -k 10 "$RECOVER_WAIT_SECONDS" mariadbd "${OPTS[@]}" --log-error="$d/recover.log" --pid-file="$d/recover.pid" \
    --socket="$d/recover.sock" --skip-networking --wsrep-recover </dev/null >"$d/recover.out" 2>&1 || true
  pos=$(cat "$d/recover.log" "$d/recover.out" 2>/dev/null | grep -o 'Recovered position: [^ ]*' |
    tail -n 1 | cut -d' ' -f3)
  [[ $pos =~ ^[0-9a-f-]{36}:-?[0-9]+$ ]] && echo "$pos"
  return 0
}

start() { # <dir> <N> [--opt=value...]
  local dir=$1 n=$2 k
  shift 2
  need mariadbd
  need mariadb-install-db
  need mariadb
  need rsync
  need python3
  provider >/dev/null
  ((n >= 1 && n <= MAX_NODES)) || die "the node count must be from 1 to $MAX_NODES, not $n"

  already_running "$dir" "a cluster that is not fully running" every_node_runs && return 0

  local user=${MARIADB_TEST_USER:-transfer} password=${MARIADB_TEST_PASSWORD:-$(generate_password)}
  check_credentials "$user" "$password"

  umask 077
  mkdir -p "$dir"
  touch "$dir/$MARKER"
  # A start that fails leaves no node running; the folder stays for its logs.
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "start_failed $(printf '%q' "$dir")" EXIT
  # Traversable, not readable, by others: rsync's daemon (as nobody) must reach the data folders.
  chmod 711 "$dir"
  echo "$n" >"$dir/nodes"
  echo "transfer-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/cluster"

  local ports
  mapfile -t ports < <(free_ports $((4 * n)))
  for ((k = 1; k <= n; k++)); do
    local d
    d=$(ndir "$dir" "$k")
    mkdir -p "$d/data"
    chmod 711 "$d"
    echo "${ports[@]:$((4 * (k - 1))):4}" >"$d/ports"
    write_node_cnf "$d/my.cnf" "$@"
    private_socket_if_deep "$d" galera-sock
  done

  note "initialising node 1 in $dir"
  local d1
  d1=$(ndir "$dir" 1)
  install_db "$d1" root || die "mariadb-install-db failed (log: $d1/install.log)"

  local t0=$SECONDS
  launch "$dir" 1 --wsrep-new-cluster
  wait_synced "$dir" 1 1 "$START_WAIT_SECONDS"
  note "node 1 synced after $((SECONDS - t0))s"

  # Before the others join, so that they get all of it with their full state transfer.
  local drops
  drops=$(list_drops_sql | client "$dir" 1)
  client "$dir" 1 <<EOF
$drops
$(account_sql "$user" "$password")
CREATE DATABASE IF NOT EXISTS galera_probe;
CREATE TABLE IF NOT EXISTS galera_probe.beat (node INT PRIMARY KEY, n BIGINT NOT NULL) ENGINE=InnoDB;
EOF

  # One joiner at a time: each full transfer comes from a synced donor, and two cores stay usable.
  for ((k = 2; k <= n; k++)); do
    launch "$dir" "$k"
    wait_synced "$dir" "$k" "$k" "$START_WAIT_SECONDS"
    note "node $k synced after $((SECONDS - t0))s"
  done
  wait_whole "$dir" "$FAULT_WAIT_SECONDS" "$n"

  local addrs=
  for ((k = 1; k <= n; k++)); do
    addrs+="${addrs:+,}127.0.0.1:$(client_port "$dir" "$k")"
  done
  write_dsn "$dir" "$user:$password@tcp($addrs)/test"
  trap - EXIT
  note "$n nodes synced on $addrs in $((SECONDS - t0))s (data in $dir)"
  echo "$dir/dsn"
}

start_failed() { # <dir>
  local k
  for ((k = $(node_count "$1"); k >= 1; k--)); do
    stop_node "$1" "$k"
  done
  sweep "$1"
  note "the logs are in $1/n*/error.log; remove the folder with: $0 stop $1"
}

# A joiner killed during a state transfer can leave the transfer's helpers behind. Only servers
# and transfer helpers that name a node folder of <dir> qualify, never a caller's shell.
sweep() { # <dir>
  local p pid args pids=() i
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $pid != "$$" && $pid != "$PPID" ]] || continue
    args=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    [[ $args =~ "$1"/n[0-9]+/ ]] || continue
    case $(cat "$p/comm" 2>/dev/null) in
      mariadbd | rsync) pids+=("$pid") ;;
      *) [[ $args != *wsrep_sst_* ]] || pids+=("$pid") ;;
    esac
  done
  ((${#pids[@]})) || return 0
  note "stopping leftover processes of $1: ${pids[*]}"
  kill -CONT "${pids[@]}" 2>/dev/null || true
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && break
    done
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

stop_node() { # <dir> <K>
  local pid
  pid=$(node_pid "$1" "$2") || return 0
  terminate "$pid" "node $2 ($pid)" "$STOP_WAIT_SECONDS"
}

stop() {
  local dir=$1 k n=0
  [[ -e $dir ]] || return 0
  [[ -e $dir/$MARKER ]] || die "$dir was not made by this script; not touching it"
  [[ -s $dir/nodes ]] && n=$(tr -dc '0-9' <"$dir/nodes")
  # Node 1 last would need no state transfer on a restart; here it only spares a few view changes.
  for ((k = n; k >= 1; k--)); do
    stop_node "$dir" "$k"
  done
  sweep "$dir"
  for ((k = 1; k <= n; k++)); do
    remove_private_socket "$(ndir "$dir" "$k")" galera-sock
  done
  rm -rf -- "$dir"
}

fault() { # <kind> <dir> <K>
  local kind=$1 dir=$2 k=$3 n pid i
  n=$(node_count "$dir")
  case $kind in
    kill)
      pid=$(node_pid "$dir" "$k") || die "node $k is not running"
      kill -KILL "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
      ;;
    restart)
      ! node_pid "$dir" "$k" >/dev/null || die "node $k is running; kill it first"
      # Alone it would wait for a primary component that no longer exists.
      local j others=0
      for ((j = 1; j <= n; j++)); do
        ((j == k)) || ! node_pid "$dir" "$j" >/dev/null || others=$((others + 1))
      done
      ((others)) || die "no other node is running; bring the whole cluster back with: $0 recover $dir"
      local pos
      pos=$(recovered_position "$dir" "$k")
      if [[ -n $pos ]]; then
        launch "$dir" "$k" --wsrep-start-position="$pos"
      else
        note "node $k recovered no position; it will need a full state transfer"
        launch "$dir" "$k"
      fi
      wait_whole "$dir" "$START_WAIT_SECONDS" "$k"
      ;;
    pause)
      pid=$(node_pid "$dir" "$k") || die "node $k is not running"
      pause_process "$pid" "node $k"
      ;;
    resume)
      pid=$(node_pid "$dir" "$k") || die "node $k is not running"
      kill -CONT "$pid"
      wait_whole "$dir" "$FAULT_WAIT_SECONDS" "$k"
      ;;
    isolate | heal)
      node_pid "$dir" "$k" >/dev/null || die "node $k is not running"
      local flag=1
      [[ $kind == heal ]] && flag=0
      echo "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=$flag';" | client "$dir" "$k"
      if [[ $kind == heal ]]; then
        wait_whole "$dir" "$FAULT_WAIT_SECONDS" "$k"
        return 0
      fi
      # In place once the node has left the primary component and the others have let it go.
      local st
      for ((i = 0; i < FAULT_WAIT_SECONDS * 4; i++)); do
        st=$(status_of "$dir" "$k" 2>/dev/null) || st=
        if [[ $st == *" non-Primary "* || $st == *" Disconnected "* ]] && others_see "$dir" "$k" $((n - 1)); then
          return 0
        fi
        sleep 0.25
      done
      die "node $k still reports '${st:-no answer}' ${FAULT_WAIT_SECONDS}s after isolating it"
      ;;
  esac
}

others_see() { # <dir> <K> <size>: every running node but K is in a primary component of <size>
  local dir=$1 k=$2 size=$3 j
  for ((j = 1; j <= $(node_count "$dir"); j++)); do
    ((j != k)) || continue
    node_pid "$dir" "$j" >/dev/null || continue
    [[ $(status_of "$dir" "$j" 2>/dev/null) == "Synced $size ON Primary "* ]] || return 1
  done
}

# Every running node killed with -9 at (nearly) one instant, as a power cut takes a rack: no node
# outlives another long enough to commit what the others did not. Nodes already down stay down.
crash_all() { # <dir>
  local dir=$1 n k pid first='' last='' spread
  local -a pids=() killed=() down=()
  n=$(node_count "$dir")
  for ((k = 1; k <= n; k++)); do
    if pid=$(node_pid "$dir" "$k"); then
      pids+=("$pid")
      killed+=("$k")
    else
      down+=("$k")
    fi
  done
  ((${#pids[@]})) || die "no node is running"
  # Nothing between two kills but the clock, so that the spread is the signals' own.
  for pid in "${pids[@]}"; do
    kill -KILL "$pid"
    last=$EPOCHREALTIME
    first=${first:-$last}
  done
  spread=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.3f", (b - a) * 1000 }')
  for pid in "${pids[@]}"; do
    for ((k = 0; k < STOP_WAIT_SECONDS * 20; k++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    ! kill -0 "$pid" 2>/dev/null || die "process $pid is still there ${STOP_WAIT_SECONDS}s after kill -9"
  done
  # A joiner killed mid-transfer leaves its transfer daemon, which would hold the node's port.
  sweep "$dir"
  echo "killed node${killed[1]:+s} ${killed[*]} within ${spread} ms${down[*]:+ (down already: ${down[*]})}"
  awk -v s="$spread" -v m="$CRASH_SPREAD_MS" 'BEGIN { exit !(s <= m) }' ||
    die "the kills were ${spread} ms apart, more than ${CRASH_SPREAD_MS} ms"
}

# Brings back a cluster whose every node is down, the way an operator does: no grastate.dat is
# trusted after a crash (its seqno is -1), so each node is asked for the last position its storage
# committed; the node that holds the most is bootstrapped, and only it is marked safe to bootstrap.
# The others then join it one at a time, each from its own position.
recover() { # <dir>
  local dir=$1 n k pos seqno best=0 best_seqno=-1 t0=$SECONDS
  local -a positions=()
  n=$(node_count "$dir")
  for ((k = 1; k <= n; k++)); do
    ! node_pid "$dir" "$k" >/dev/null || die "node $k is running; recover brings back a cluster whose every node is down"
  done
  sweep "$dir"
  for ((k = 1; k <= n; k++)); do
    pos=$(recovered_position "$dir" "$k")
    positions[k]=$pos
    seqno=${pos##*:}
    # A node without a position (no data, or a transfer cut short) can only join by a full transfer.
    if [[ -z $pos || $pos == 00000000-0000-0000-0000-000000000000:* ]]; then
      echo "node $k seqno -1 (no position recovered: it joins by a full state transfer)"
      positions[k]=''
      continue
    fi
    echo "node $k seqno $seqno (uuid ${pos%:*})"
    if ((seqno > best_seqno)); then
      best=$k
      best_seqno=$seqno
    fi
  done
  ((best)) || die "no node recovered a position (logs: $dir/n*/recover.log); there is nothing to bootstrap from"
  for ((k = 1; k <= n; k++)); do
    [[ -z ${positions[k]} || ${positions[k]%:*} == "${positions[best]%:*}" ]] ||
      note "node $k holds another history (${positions[k]%:*}) than node $best; it will need a full state transfer"
  done

  local grastate
  grastate=$(ndir "$dir" "$best")/data/grastate.dat
  if [[ -e $grastate ]]; then
    if grep -q '^safe_to_bootstrap:' "$grastate"; then
      sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$grastate"
    else
      echo "safe_to_bootstrap: 1" >>"$grastate"
    fi
  fi
  echo "bootstrapping node $best (seqno $best_seqno)"
  launch "$dir" "$best" --wsrep-new-cluster --wsrep-start-position="${positions[best]}"
  wait_synced "$dir" "$best" 1 "$RECOVER_WAIT_SECONDS"
  note "node $best synced after $((SECONDS - t0))s"
  local size=1
  for ((k = 1; k <= n; k++)); do
    ((k != best)) || continue
    if [[ -n ${positions[k]} ]]; then
      launch "$dir" "$k" --wsrep-start-position="${positions[k]}"
    else
      launch "$dir" "$k"
    fi
    size=$((size + 1))
    wait_synced "$dir" "$k" "$size" "$RECOVER_WAIT_SECONDS"
    note "node $k synced after $((SECONDS - t0))s"
  done
  LAUNCHED=''
  wait_whole "$dir" "$FAULT_WAIT_SECONDS" "$best"
  echo "recovered $n nodes in $((SECONDS - t0))s, bootstrapped node $best"
}

probe() { # <dir> <K>
  client "$1" "$2" <<EOF
INSERT INTO galera_probe.beat VALUES ($2, 1) ON DUPLICATE KEY UPDATE n = n + 1;
EOF
}

main() { # <command> <absolute dir> [arguments]
  local cmd=$1 dir=$2
  shift 2
  case $cmd in
    start)
      local n=3
      if (($#)) && [[ $1 != --* ]]; then
        [[ $1 =~ ^[0-9]+$ ]] || die "the node count must be a number, not '$1'"
        n=$1
        shift
      fi
      parse_server_options "$@"
      start "$dir" "$((10#$n))" "${SERVER_OPTIONS[@]}"
      ;;
    stop)
      (($# == 0)) || usage
      stop "$dir"
      ;;
    dsn)
      (($# <= 1)) || usage
      local dsn
      dsn=$(dsn_of "$dir")
      if (($# == 0)); then
        echo "$dsn"
      else
        check_node "$dir" "$1"
        printf '%s@tcp(127.0.0.1:%s)/%s\n' "${dsn%@tcp(*}" "$(client_port "$dir" "$1")" "${dsn##*)/}"
      fi
      ;;
    nodes)
      (($# == 0)) || usage
      node_count "$dir"
      ;;
    crash-all)
      (($# == 0)) || usage
      crash_all "$dir"
      ;;
    recover)
      (($# == 0)) || usage
      recover "$dir"
      ;;
    port | socket | status | probe | kill | restart | pause | resume | isolate | heal)
      (($# == 1)) || usage
      check_node "$dir" "$1"
      case $cmd in
        port) client_port "$dir" "$1" ;;
        socket) socket_of "$dir" "$1" ;;
        status) status_of "$dir" "$1" || die "node $1 does not answer" ;;
        probe) probe "$dir" "$1" ;;
        *) fault "$cmd" "$dir" "$1" ;;
      esac
      ;;
    *) usage ;;
  esac
}

bed_main "$@"
