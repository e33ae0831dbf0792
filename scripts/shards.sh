#!/usr/bin/env bash
# Several driver processes on one bank, on this machine, as the Kubernetes Indexed Job of deploy/
# runs them: `prepare` once for the whole bank, then N processes, process i with
# MYSQL_TRANSFER_SHARD=i/N in its environment (the Job's completion index) and a report file of its
# own, all through one DSN; once every one has ended, `transfer merge` of their reports, whose
# verdict is printed last and whose status is the script's.
#
#   scripts/shards.sh N                 a throwaway 3-node Galera cluster of its own (removed at the end),
#                                       or the DSN in MYSQL_TRANSFER_DSN when it is set
#   scripts/shards.sh N <galera dir>    the cluster scripts/galera.sh started in <dir>, every node
#   scripts/shards.sh N <DSN>           any bank (prefer MYSQL_TRANSFER_DSN: an argument shows in
#                                       the process list with its password)
#
# Environment:
#   CONFIG=path      the configuration every process runs (examples/galera.toml by default)
#   DURATION=60s     each process's duration (seconds, or 90s, 5m...); else the configuration's
#   REPORTS=dir      where the shares' configurations, reports and logs go (a new folder under /tmp
#                    by default, kept and named at the end)
#   FAULTS='--every 15-20'   scripts/faults.sh with these arguments beside the shares, against the
#                    Galera cluster (a folder only), its log in REPORTS/faults.log
#   PREPARE=0        the bank is ready: no prepare
#   TRANSFER=path    the driver (build/transfer, built when missing)
# Ctrl-C (or SIGTERM to the script) stops every process in order; their reports are merged anyway.
#
# Exit status: the merge's (0 every share passed, 1 an inconsistency, 3 nothing proven, ...);
# 2 a bad argument or a set-up that failed.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

die() {
  echo "shards.sh: $*" >&2
  exit 2
}
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib/run_config.sh
source scripts/lib/run_config.sh
# Relative paths are the caller's.
from_caller() { if [[ $1 == /* ]]; then echo "$1"; else echo "$caller/$1"; fi; }

[[ $# -ge 1 && $# -le 2 ]] || die "usage: shards.sh N [galera dir or DSN]"
if ! [[ $1 =~ ^[1-9][0-9]?$ ]] || (($1 > 64)); then die "N must be a number of processes from 1 to 64, not '$1'"; fi
readonly shares=$1
target=${2:-}

config=$(from_caller "${CONFIG:-examples/galera.toml}")
[[ -f $config && -r $config ]] || die "cannot read the configuration $config"
duration=''
[[ -z ${DURATION:-} ]] || duration=$(duration_value "$DURATION" die)

transfer=$(from_caller "${TRANSFER:-build/transfer}")
if [[ ! -x $transfer ]]; then
  [[ -z ${TRANSFER:-} ]] || die "no driver at $transfer"
  echo "Building the driver (output in build/shards-build.log)." >&2
  { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j"$(nproc)" --target transfer; } \
    >build/shards-build.log 2>&1 || die "the build failed; its output is in build/shards-build.log"
fi

reports=${REPORTS:+$(from_caller "$REPORTS")}
if [[ -z $reports ]]; then
  reports=$(mktemp -d /tmp/transfer-shards.XXXXXX)
else
  mkdir -p -- "$reports" || die "cannot make $reports"
fi

cluster=''    # a Galera folder, for the fault injector
own_cluster=''
pids=()
faults_pid=''
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $faults_pid ]]; then
    kill -TERM "$faults_pid" 2>/dev/null || true
    wait "$faults_pid" 2>/dev/null || true
  fi
  [[ -z $own_cluster ]] || scripts/galera.sh stop "$own_cluster" >/dev/null 2>&1 || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z $target && -n ${MYSQL_TRANSFER_DSN:-} ]]; then
  : # the caller's DSN, from the environment
elif [[ -z $target ]]; then
  own_cluster=$reports/cluster
  echo "Starting a 3-node Galera cluster on loopback in $own_cluster." >&2
  scripts/galera.sh start "$own_cluster" 3 >/dev/null || die "the cluster did not start"
  cluster=$own_cluster
  MYSQL_TRANSFER_DSN=$(scripts/galera.sh dsn "$cluster")
elif [[ -d $(from_caller "$target") ]]; then
  cluster=$(from_caller "$target")
  MYSQL_TRANSFER_DSN=$(scripts/galera.sh dsn "$cluster") || die "$cluster holds no cluster of scripts/galera.sh"
else
  MYSQL_TRANSFER_DSN=$target
fi
# Through the environment, so that the password stays out of the process list.
export MYSQL_TRANSFER_DSN
unset MYSQL_TRANSFER_SHARD
[[ -z ${FAULTS:-} || -n $cluster ]] || die "FAULTS needs a Galera cluster folder (or none, for a cluster of its own)"

# Each process's configuration: the caller's, with its own report file and the duration first,
# before any section, where top-level keys must be; the same keys of the caller's file left out.
share_config() { # <index>
  local out=$reports/share-$1.toml
  # The share comes from the environment, never from the file.
  config_with_keys_first "$config" "$config, as share $1/$shares of scripts/shards.sh runs it" shard \
    ${duration:+"duration = \"$duration\""} "report_file = \"$reports/share-$1.json\"" >"$out"
  echo "$out"
}

for ((i = 0; i < shares; i++)); do
  share_config "$i" >/dev/null
  rm -f -- "$reports/share-$i.json"
done
if [[ ${PREPARE:-1} != 0 ]]; then
  echo "Preparing the bank once, without a share." >&2
  "$transfer" prepare -config "$reports/share-0.toml" >"$reports/prepare.out" 2>"$reports/prepare.log" || {
    tail -n 20 "$reports/prepare.log" >&2
    die "prepare failed (its log: $reports/prepare.log)"
  }
fi
if [[ -n ${FAULTS:-} ]]; then
  # Word splitting on purpose: the arguments of faults.sh.
  # shellcheck disable=SC2086
  setsid scripts/faults.sh "$cluster" $FAULTS --log "$reports/faults.log" >/dev/null &
  faults_pid=$!
fi

echo "Starting $shares processes, shares 0/$shares to $((shares - 1))/$shares; their logs: $reports/share-<i>.log" >&2
for ((i = 0; i < shares; i++)); do
  MYSQL_TRANSFER_SHARD=$i/$shares "$transfer" run -config "$reports/share-$i.toml" \
    >"$reports/share-$i.out" 2>"$reports/share-$i.log" &
  pids+=("$!")
done
# A stop asked of the script goes to every process, which ends its run in order and writes its report.
trap 'for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done' INT TERM
for ((i = 0; i < shares; i++)); do
  status=0
  while kill -0 "${pids[$i]}" 2>/dev/null; do wait "${pids[$i]}" || true; done
  wait "${pids[$i]}" || status=$?
  echo "share $i/$shares ended with status $status: $(tail -n 1 "$reports/share-$i.log" 2>/dev/null | cut -c1-300)" >&2
done
pids=()
trap 'exit 130' INT TERM
if [[ -n $faults_pid ]]; then
  kill -TERM "$faults_pid" 2>/dev/null || true
  wait "$faults_pid" 2>/dev/null || true
  faults_pid=''
fi

echo "Reports, configurations and logs: $reports" >&2
files=()
for ((i = 0; i < shares; i++)); do files+=("$reports/share-$i.json"); done
merged=0
"$transfer" merge "${files[@]}" || merged=$?
exit "$merged"
