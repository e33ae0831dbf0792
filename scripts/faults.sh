#!/usr/bin/env bash
# Faults against a cluster that scripts/galera.sh, scripts/replication.sh or scripts/spider.sh started,
# to run beside a driver run.
#
#   faults.sh <dir> --every N[-M] [--for S] [--kinds kill,pause,isolate,crash-all] [--hold H] [--seed S] [--log FILE]
#   faults.sh <dir> --plan FILE [--log FILE]
#
# --every  a fault on a random node every N seconds (or every N to M), counted from the start
#          of the previous fault, and never before the previous node is back
# --for    stop after S seconds (default: at SIGINT or SIGTERM); a fault starts only if its hold
#          ends in time
# --hold   seconds a fault lasts once in place (default 10)
# --plan   lines "<second> <fault> <node> [<hold seconds>]", seconds from the start; '#' comments;
#          the node of crash-all is "all"
#
# kill is undone by restart, pause by resume, isolate by heal: one node at a time, so the others
# keep a majority. crash-all (Galera) kills every node with -9 at once, logged as node=all; it is
# undone by recover (the most advanced node bootstrapped, the others joined to it), and is back once
# every node takes a write. A primary with replicas takes the kinds failover (the primary killed and
# a replica promoted; undone by rebuilding the old primary as a replica of the new one), switchover
# (the planned kind: the old primary made a replica of the new one at once; the undo only catches
# up) and lag (every replica's IO thread stopped for the hold; undone by catching up), on the
# primary whatever the node named; failover is its default. On a Spider bed the nodes are its
# backends, and the kinds kill and pause; a kill is undone by recover (a restart, then the XA
# branches the backends hold in doubt are ended as the front decided; spider.sh names those it
# cannot end). Every event is one line with its UTC time, on stdout and appended to the log:
#   2026-12-15T17:03:21.512Z fault kill node=2
#   2026-12-15T17:03:21.640Z in-place kill node=2 took=0.1s
#   2026-12-15T17:03:31.650Z undo restart node=2
#   2026-12-15T17:03:39.120Z back node=2 took=7.5s down=17.6s    (synced, and took a write)
#   2026-12-15T17:05:10.410Z writable node=1 took=4.1s    (a failover's new primary took over)
#   2026-12-15T17:04:00.003Z fault crash-all node=all
#   2026-12-15T17:04:00.061Z in-place crash-all node=all took=0.1s spread=0.2ms
#   2026-12-15T17:04:05.070Z undo recover node=all
#   2026-12-15T17:04:16.300Z back node=all took=11.2s down=16.3s bootstrapped=2
# SIGINT or SIGTERM undoes a fault in place and ends with status 0 (started with & from a script,
# bash ignores SIGINT: use SIGTERM); a node that does not come back (within FAULTS_BACK_WAIT
# seconds, 180 by default) ends it with status 1.
set -euo pipefail

# How long a node may take to come back once its fault is undone (FAULTS_BACK_WAIT, seconds): a
# Galera node that rejoins catches up on every write it missed, which on two busy cores was seen to
# take more than a minute.
readonly BACK_WAIT_SECONDS=${FAULTS_BACK_WAIT:-180}
galera=$(cd "$(dirname "$0")" && pwd)/galera.sh
replication=''
spider=''

die() {
  echo "faults.sh: $*" >&2
  exit 2
}

usage() {
  sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

now_us() { echo "${EPOCHREALTIME/./}"; }
secs() { awk -v d="$1" 'BEGIN { printf "%.1f", d / 1e6 }'; } # microseconds as seconds

log_file=''
log() {
  local line
  line="$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ) $*"
  echo "$line"
  [[ -z $log_file ]] || echo "$line" >>"$log_file"
}

stopping=''
trap 'stopping=1' INT TERM

# galera.sh in its own session, so that a ^C meant for us does not cut a restart in half: an
# interrupted wait is resumed until the command is done.
g() {
  local pid rc
  setsid bash "${replication:-${spider:-$galera}}" "$@" </dev/null &
  pid=$!
  while :; do
    rc=0
    wait "$pid" || rc=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  return "$rc"
}

# Sleeps until <microseconds since the epoch>, or less when asked to stop.
sleep_until() {
  local left
  while [[ -z $stopping ]]; do
    left=$(($1 - $(now_us)))
    ((left > 0)) || return 0
    ((left < 500000)) || left=500000
    sleep "$(awk -v d="$left" 'BEGIN { printf "%.3f", d / 1e6 }')" || true
  done
}

undo_of() {
  case $1 in
    kill) if [[ -n $spider ]]; then echo recover; else echo restart; fi ;;
    pause) echo resume ;;
    isolate) [[ -n $replication$spider ]] || echo heal ;;
    crash-all) [[ -n $replication$spider ]] || echo recover ;;
    failover) [[ -z $replication ]] || echo rebuild ;;
    switchover) [[ -z $replication ]] || echo catchup ;;
    lag) [[ -z $replication ]] || echo catchup ;;
  esac
}

faults=0
# <kind> <node> <hold seconds>: the fault, its hold, its undo, and the wait until K takes writes.
inject() {
  local kind=$1 k=$2 hold=$3 undo t0 t1 t2 i ok=''
  undo=$(undo_of "$kind")
  faults=$((faults + 1))
  t0=$(now_us)
  local -a fault_args=("$k") undo_args=("$k")
  case $kind in
    # The primary fails over, whichever node was drawn; it comes back as a replica.
    failover) k=$(g primary "$dir") fault_args=() undo_args=("$k") ;;
    switchover) k=$(g primary "$dir") fault_args=() undo_args=() ;;
    lag) fault_args=("$hold") undo_args=() ;;
    crash-all) k=all fault_args=() undo_args=() ;;
  esac
  log "fault $kind node=$k"
  local said rc=0
  said=$(g "$kind" "$dir" "${fault_args[@]}") || rc=$?
  # What the command says still goes to stdout, as before it was read here.
  [[ -z $said ]] || printf '%s\n' "$said"
  if ((rc == 0)); then
    t1=$(now_us)
    # crash-all says how far apart its kills were.
    [[ $said =~ within\ ([0-9.]+)\ ms ]] && said=" spread=${BASH_REMATCH[1]}ms" || said=''
    log "in-place $kind node=$k took=$(secs $((t1 - t0)))s$said"
    # A failover's new primary takes writes once it is in place; only the old one waits for its undo.
    [[ $kind != failover ]] || log "writable node=$k took=$(secs $((t1 - t0)))s"
    sleep_until $((t1 + hold * 1000000))
  else
    log "error $kind node=$k did not take hold; undoing it"
  fi
  t1=$(now_us)
  log "undo $undo node=$k"
  local -a back=("$k")
  [[ $k != all ]] || mapfile -t back < <(seq 1 "$n")
  rc=0
  said=$(g "$undo" "$dir" "${undo_args[@]}") || rc=$?
  [[ -z $said ]] || printf '%s\n' "$said"
  if ((rc == 0)); then
    # Back once it, or every node after a crash of all, takes a write.
    for ((i = 0; i < BACK_WAIT_SECONDS * 4; i++)); do
      while ((${#back[@]})) && g probe "$dir" "${back[0]}" >/dev/null 2>&1; do
        back=("${back[@]:1}")
      done
      if ((${#back[@]} == 0)); then
        ok=1
        break
      fi
      sleep 0.25
    done
  fi
  # recover names the node it bootstrapped.
  [[ $said =~ bootstrapped\ node\ ([0-9]+) ]] && said=" bootstrapped=${BASH_REMATCH[1]}" || said=
  t2=$(now_us)
  if [[ -z $ok ]]; then
    log "error node=$k is not back $(secs $((t2 - t1)))s after $undo"
    exit 1
  fi
  log "back node=$k took=$(secs $((t2 - t1)))s down=$(secs $((t2 - t0)))s$said"
}

is_int() { [[ $1 =~ ^[0-9]+$ ]]; }

(($# >= 1)) || usage
[[ $1 != -* ]] || usage
dir=$1
shift
every='' run_for='' kinds='' hold=10 seed='' plan=''
while (($#)); do
  (($# >= 2)) || die "$1 needs a value"
  case $1 in
    --every) every=$2 ;;
    --for) run_for=$2 ;;
    --kinds) kinds=$2 ;;
    --hold) hold=$2 ;;
    --seed) seed=$2 ;;
    --log) log_file=$2 ;;
    --plan) plan=$2 ;;
    *) die "unknown option: $1" ;;
  esac
  shift 2
done

[[ -n $every || -n $plan ]] || die "give --every or --plan"
[[ -z $every || -z $plan ]] || die "give --every or --plan, not both"
is_int "$hold" || die "--hold must be a whole number of seconds, not '$hold'"
[[ -z $run_for ]] || { is_int "$run_for" && ((run_for > 0)); } || die "--for must be a positive number of seconds"
[[ -z $seed ]] || is_int "$seed" || die "--seed must be a number"
if [[ -e $dir/.transfer-replication ]]; then
  replication=$(cd "$(dirname "$0")" && pwd)/replication.sh
  kinds=${kinds:-failover}
  n=$(bash "$replication" nodes "$dir") || exit 2
  ((n >= 2)) || die "the cluster has $n nodes; a failover needs a replica"
  for ((k = 1; k <= n; k++)); do
    bash "$replication" probe "$dir" "$k" || die "node $k is neither the writable primary nor a replica that applies"
  done
elif [[ -e $dir/.transfer-spider ]]; then
  spider=$(cd "$(dirname "$0")" && pwd)/spider.sh
  kinds=${kinds:-kill,pause}
  n=$(bash "$spider" backends "$dir") || exit 2
  for ((k = 1; k <= n; k++)); do
    bash "$spider" probe "$dir" "$k" || die "backend $k does not answer through the front"
  done
else
kinds=${kinds:-kill,pause,isolate}
n=$(bash "$galera" nodes "$dir") || exit 2
((n >= 3)) || die "the cluster has $n nodes; with fewer than 3 a fault on one takes the majority away"
# A node already away would make the first fault take the majority with it.
for ((k = 1; k <= n; k++)); do
  st=$(bash "$galera" status "$dir" "$k" 2>/dev/null) || st='no answer'
  [[ $st == "Synced $n ON Primary "* ]] || die "node $k is not synced in a cluster of $n (it reports: $st)"
done
fi
if [[ -n $log_file ]]; then
  : >>"$log_file" || die "cannot write the log $log_file"
fi

hold=$((10#$hold))
[[ -z $run_for ]] || run_for=$((10#$run_for))

steps=()
if [[ -n $plan ]]; then
  [[ -r $plan ]] || die "cannot read the plan $plan"
  lineno=0
  last=0
  while IFS= read -r line || [[ -n $line ]]; do
    lineno=$((lineno + 1))
    line=${line%%#*}
    read -r -a f <<<"$line"
    ((${#f[@]})) || continue
    ((${#f[@]} <= 4)) || die "$plan:$lineno: too many fields"
    is_int "${f[0]}" || die "$plan:$lineno: '${f[0]}' is not a second"
    ((10#${f[0]} >= last)) || die "$plan:$lineno: the seconds must not go backwards"
    last=$((10#${f[0]}))
    [[ -n $(undo_of "${f[1]:-}") ]] ||
      die "$plan:$lineno: the fault must be kill, pause, isolate or crash-all (failover, switchover or lag for replication)"
    if [[ ${f[1]} == crash-all ]]; then
      [[ ${f[2]:-} == all ]] || die "$plan:$lineno: crash-all takes every node: write 'all' for the node"
      f[2]=0
    fi
    { is_int "${f[2]:-}" && { [[ ${f[1]} == crash-all ]] || ((10#${f[2]} >= 1 && 10#${f[2]} <= n)); }; } ||
      die "$plan:$lineno: the node must be from 1 to $n"
    is_int "${f[3]:-$hold}" || die "$plan:$lineno: the hold must be a whole number of seconds"
    steps+=("$last ${f[1]} $((10#${f[2]})) $((10#${f[3]:-$hold}))")
  done <"$plan"
else
  [[ $every =~ ^([0-9]+)(-([0-9]+))?$ ]] || die "--every must be N or N-M seconds, not '$every'"
  lo=$((10#${BASH_REMATCH[1]}))
  hi=$((10#${BASH_REMATCH[3]:-$lo}))
  ((lo >= 1 && hi >= lo)) || die "--every must be N or N-M seconds with 1 <= N <= M"
  IFS=, read -r -a kind_list <<<"$kinds"
  ((${#kind_list[@]})) || die "--kinds is empty"
  for kind in "${kind_list[@]}"; do
    [[ -n $(undo_of "$kind") ]] ||
      die "unknown fault '$kind'; the faults are kill, pause, isolate and crash-all (failover, switchover and lag for replication)"
  done
  [[ -z $seed ]] || RANDOM=$((10#$seed))
fi

start=$(now_us)
log "start dir=$dir nodes=$n"
if [[ -n $plan ]]; then
  for s in "${steps[@]}"; do
    read -r at kind k h <<<"$s"
    sleep_until $((start + at * 1000000))
    [[ -z $stopping ]] || break
    inject "$kind" "$k" "$h"
  done
else
  end=''
  [[ -z $run_for ]] || end=$((start + run_for * 1000000))
  next=$((start + (lo + RANDOM % (hi - lo + 1)) * 1000000))
  while [[ -z $stopping ]]; do
    # No fault that would still hold when the run is over.
    if [[ -n $end ]] && ((next + hold * 1000000 > end)); then
      sleep_until "$end"
      break
    fi
    sleep_until "$next"
    [[ -z $stopping ]] || break
    fault_at=$(now_us)
    inject "${kind_list[RANDOM % ${#kind_list[@]}]}" $((1 + RANDOM % n)) "$hold"
    next=$((fault_at + (lo + RANDOM % (hi - lo + 1)) * 1000000))
    now=$(now_us)
    ((next >= now)) || next=$now
  done
fi
log "end faults=$faults${stopping:+ (stopped)}"
