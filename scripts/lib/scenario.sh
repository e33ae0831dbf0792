# shellcheck shell=bash
# What the scenarios share (scripts/galera_lost_commits.sh, scripts/mariadb_torn_read.sh): their
# messages, a set-up that fails with status 2, the driver built, and a throwaway bed in a temporary
# folder that goes, with the driver's run, on every way out. Sourced, not run, from the top of the
# tree; the caller sets SCENARIO (the messages' prefix), BED (the bed's script) and BED_KIND
# ("server", "cluster": the bed's folder in the temporary one, and its name in messages), then:
#
#   scenario_build                the driver, after scripts/setup.sh
#   scenario_work <prefix>        $work, a new folder /tmp/<prefix>.XXXXXX; $bed, the bed's folder in it
#   ... start the bed in $bed ...
#   scenario_prepare <config>     `transfer prepare` on the bed, its DSN exported for the run
#   ... the run in the background, its pid in $driver ...

note() { echo "$SCENARIO: $*" >&2; }
setup_failed() {
  note "$*"
  exit 2
}

work=
bed=
driver=
scenario_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $driver ]] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  if [[ -n $work ]]; then
    "$BED" stop "$bed" >/dev/null 2>&1 || note "could not stop the $BED_KIND in $bed"
    rm -rf -- "$work"
  fi
  exit "$status"
}
trap scenario_cleanup EXIT
trap 'exit 130' INT TERM

scenario_build() {
  scripts/setup.sh || setup_failed "scripts/setup.sh failed"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null || setup_failed "cmake configure failed"
  cmake --build build -j"$(nproc)" --target transfer >/dev/null || setup_failed "the driver did not build"
}

scenario_work() { # <prefix of the folder in /tmp>
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  bed=$work/$BED_KIND
}

scenario_prepare() { # <config>
  # Through the environment, so that the password stays out of the process list.
  MYSQL_TRANSFER_DSN=$("$BED" dsn "$bed")
  export MYSQL_TRANSFER_DSN
  build/transfer prepare -config "$1" >/dev/null 2>"$work/prepare.log" || {
    tail -n 20 "$work/prepare.log" >&2
    setup_failed "prepare failed"
  }
}
