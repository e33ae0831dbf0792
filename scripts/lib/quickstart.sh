# shellcheck shell=bash
# What scripts/quickstart.sh and scripts/galera_quickstart.sh share: the build and the driver's run.
# Sourced, not run, from the top of the tree.

build_driver() {
  scripts/setup.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target transfer
}

# The DSN goes through the environment, so its password stays out of the process list.
export_dsn() { # <DSN>
  MYSQL_TRANSFER_DSN=$1
  export MYSQL_TRANSFER_DSN
}

# Until interrupted, or for DURATION seconds when set; returns the run's status.
run_driver() { # <config>
  local status=0
  if [ -n "${DURATION:-}" ]; then
    # --foreground: the stop reaches the driver once (without it, timeout signals the driver and then
    # its whole process group, the driver again: a second signal, which stops at once).
    timeout --foreground --signal=INT "$DURATION" build/transfer run -config "$1" || status=$?
    # timeout's own status for "time is up" is the expected end of a timed run.
    if [ "$status" -eq 124 ]; then status=0; fi
  else
    build/transfer run -config "$1" || status=$?
  fi
  return "$status"
}
