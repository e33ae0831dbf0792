# shellcheck shell=bash
# The steps the quick starts share: the run folder, the build, the configuration of the run, the
# run itself, and the picture with the paths printed last. Sourced, not run, from the top of the
# tree; each quick start calls them in order:
#
#   caller=$PWD; cd <top>; source scripts/lib/quickstart.sh
#   quickstart_begin "$caller" <name>     run folder, temporary folder, build
#   ... start the servers, export_dsn ...
#   quickstart_config <config>            the configuration the run reads: DURATION, report file
#   quickstart_prepare                    `transfer prepare`, its echo kept in the temporary folder
#   quickstart_run                        the run; Ctrl-C stops it in order
#   quickstart_finish <fault log or "">   the picture, the paths, the run's status
# A cluster quick start begins with quickstart_cluster_begin instead, starts its injector after
# prepare (quickstart_faults) and stops it before quickstart_finish (quickstart_faults_stop); it
# leaves by quickstart_cluster_cleanup.

# Set by quickstart_begin: where the user finds the run's files, and where its scratch goes.
RUN_DIR=''
WORK_DIR=''
RUN_CONFIG=''
RUN_STATUS=0

# shellcheck source-path=SCRIPTDIR source=run_config.sh
source "$(dirname "${BASH_SOURCE[0]}")/run_config.sh"

quickstart_die() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# The run folder, ./transfer-runs/<YYYYmmdd-HHMMSS>/ under the folder the user called the script
# from (git ignores transfer-runs/), made before the build so that a folder that cannot be
# written ends the script at once rather than after it.
make_run_folder() { # <caller dir>
  local base=$1/transfer-runs stamp n=1
  mkdir -p -- "$base" || quickstart_die "cannot make $base"
  stamp=$(date +%Y%m%d-%H%M%S)
  RUN_DIR=$base/$stamp
  # Two quick starts in the same second each get their own folder.
  until mkdir -- "$RUN_DIR" 2>/dev/null; do
    [[ -d $base ]] || quickstart_die "cannot make a folder in $base"
    n=$((n + 1))
    ((n < 100)) || quickstart_die "cannot make a folder in $base"
    RUN_DIR=$base/$stamp-$n
  done
}

# The first build compiles the whole driver; its output goes to a file beside it (kept: the
# temporary folder goes with the script), the end of it shown when it fails.
build_driver() {
  local log=build/quickstart-build.log
  scripts/setup.sh
  mkdir -p build
  echo "Building the driver: the first build takes about 10 minutes on two cores, later ones seconds" \
    "(output in $log)." >&2
  if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j"$(nproc)" --target transfer; } \
    >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    quickstart_die "the build failed; its whole output is in $log"
  fi
}

quickstart_begin() { # <caller dir> <name>
  make_run_folder "$1"
  WORK_DIR=$(mktemp -d "/tmp/transfer-$2.XXXXXX")
  build_driver
}

# A path the user gave, relative to the folder the script was called from: absolute, or empty as given.
caller_path() { # <caller dir> <path or empty>
  if [[ -z $2 || $2 == /* ]]; then echo "$2"; else echo "$1/$2"; fi
}

# The fault injector of a cluster quick start: started after prepare, stopped (its fault in place
# undone and logged) before the picture is drawn and on the way out.
# In a process group of its own, so that a stop at once takes what it runs with it.
FAULTS_PID=''
quickstart_faults() { # <faults.sh arguments...>
  setsid scripts/faults.sh "$@" &
  FAULTS_PID=$!
}
# `at-once`: the cluster goes away next, so a fault in place is not undone (a failover's rebuild of
# the old primary took minutes after the verdict); the log says where it stopped.
quickstart_faults_stop() { # [at-once] [fault log]
  if [[ -n $FAULTS_PID ]]; then
    if [[ ${1:-} == at-once ]]; then
      kill -KILL -- "-$FAULTS_PID" 2>/dev/null || true
      # The injector runs each command in a session of its own: what works on the cluster now goes
      # too, the servers it may be starting included, before the cluster is removed.
      pkill -KILL -f -- "$WORK_DIR/cluster" 2>/dev/null || true
      [[ -z ${2:-} ]] || echo "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ) end stopped at the verdict" >>"$2"
    else
      kill -TERM "$FAULTS_PID" 2>/dev/null || true
    fi
    wait "$FAULTS_PID" 2>/dev/null || true
    FAULTS_PID=''
  fi
}

# On the way out of a cluster quick start: the injector, the cluster (`<script> stop`) and the
# temporary folder go.
quickstart_cluster_cleanup() { # <cluster script>
  quickstart_faults_stop
  if [[ -n $WORK_DIR ]]; then
    "$1" stop "$WORK_DIR/cluster" >/dev/null 2>&1 || true
    rm -rf -- "$WORK_DIR"
  fi
}

# A cluster quick start's beginning: CONFIG (else <default config>) and FAULT_LOG, relative to the
# caller's folder, in CLUSTER_CONFIG and CLUSTER_FAULT_LOG (else faults.log in the run folder); the
# cluster of <cluster script> removed on the way out; then quickstart_begin.
CLUSTER_CONFIG=''
CLUSTER_FAULT_LOG=''
quickstart_cluster_begin() { # <caller dir> <name> <cluster script> <default config>
  CLUSTER_CONFIG=$(caller_path "$1" "${CONFIG:-}")
  CLUSTER_CONFIG=${CLUSTER_CONFIG:-$4}
  CLUSTER_FAULT_LOG=$(caller_path "$1" "${FAULT_LOG:-}")
  # The script's path is fixed now, on purpose.
  # shellcheck disable=SC2064
  trap "quickstart_cluster_cleanup $3" EXIT
  trap 'exit 130' INT TERM
  quickstart_begin "$1" "$2"
  CLUSTER_FAULT_LOG=${CLUSTER_FAULT_LOG:-$RUN_DIR/faults.log}
}

# The DSN goes through the environment, so its password stays out of the process list.
export_dsn() { # <DSN>
  MYSQL_TRANSFER_DSN=$1
  export MYSQL_TRANSFER_DSN
}

# DURATION as the configuration's duration: a number of seconds (60, 1.5) or a duration as the
# configuration writes it (90s, 5m, 1h30m). Checked here, since it is written into a file.
# The configuration the run reads, in the temporary folder: <config> with the report file in the
# temporary folder and, when DURATION is set, `duration` from it, so that the run ends itself and
# says so. The two keys go first, before any section, where top-level keys must be; the same keys
# written before the first section of <config> are left out (a key twice is no TOML).
quickstart_config() { # <config>
  local config=$1 duration=''
  [[ -f $config && -r $config ]] || quickstart_die "cannot read the configuration $config"
  [[ -z ${DURATION:-} ]] || duration=$(duration_value "$DURATION" quickstart_die)
  RUN_CONFIG=$WORK_DIR/run.toml
  config_with_keys_first "$config" "$config, as the quick start runs it" '' \
    ${duration:+"duration = \"$duration\""} "report_file = \"$WORK_DIR/report.json\"" >"$RUN_CONFIG"
}

# The run echoes the configuration; prepare's echo (and its DDL) would say the same 119 lines
# before it, so they go to a file, shown when prepare fails.
quickstart_prepare() {
  local out=$WORK_DIR/prepare.txt
  echo "Preparing the accounts." >&2
  if ! build/transfer prepare -config "$RUN_CONFIG" >"$out"; then
    tail -n 20 "$out" >&2
    quickstart_die "prepare failed"
  fi
}

# Runs the driver until its duration passes or Ctrl-C; RUN_STATUS is its status. Ctrl-C reaches
# the driver from the terminal: the script only waits on, so that the picture is still drawn. A
# SIGTERM sent to the script alone is passed on.
quickstart_run() {
  local pid
  build/transfer run -config "$RUN_CONFIG" &
  pid=$!
  trap ':' INT
  trap 'kill -TERM '"$pid"' 2>/dev/null || true' TERM
  # wait returns early for every signal trapped; the driver's status is the one it ends with.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
  RUN_STATUS=0
  wait "$pid" || RUN_STATUS=$?
  trap 'exit 130' INT TERM
}

# Draws the picture of the report (with the fault log, unless empty), copies the report and the
# picture into the run folder and prints their paths last. Returns the run's status. A report
# without a period yet (a run that ended in its first seconds) is kept without a picture.
quickstart_finish() { # <fault log, or empty>
  local faults=${1:-} report=$WORK_DIR/report.json picture=$WORK_DIR/report.png
  local args=("$report" -o "$picture")
  [[ -z $faults || ! -f $faults ]] || args+=(--faults "$faults")
  if [[ -s $report ]]; then
    cp -- "$report" "$RUN_DIR/report.json"
    if scripts/plot_report.py "${args[@]}" >/dev/null; then
      cp -- "$picture" "$RUN_DIR/report.png"
    else
      echo "No picture: scripts/plot_report.py could not draw the report." >&2
    fi
  else
    echo "No report: the run ended before it wrote one." >&2
  fi
  # On standard output, last, where a script finds them with tail.
  echo
  [[ -z $faults || ! -f $faults ]] || echo "Fault log: $faults"
  [[ ! -f $RUN_DIR/report.json ]] || echo "Report:    $RUN_DIR/report.json"
  [[ ! -f $RUN_DIR/report.png ]] || echo "Picture:   $RUN_DIR/report.png"
  return "$RUN_STATUS"
}
