# shellcheck shell=bash
# What the tests of the bed scripts share: a work folder that goes on every way out, a failure
# with its message, and timed steps. Sourced, not run, after `set -euo pipefail`:
#
#   source "$(dirname "$0")/../support/script_test.sh"     $scripts, the tree's scripts/
#   begin_work <prefix>        $work, a new folder /tmp/<prefix>.XXXXXX
#   test_cleanup() { ... }     optional: what to stop first (servers, background processes)
#
# A test that says more when it fails defines its own fail after sourcing this.

# shellcheck disable=SC2034 # for the test that sources this
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts
# The beds make their own account and password, never the caller's.
unset MARIADB_TEST_USER MARIADB_TEST_PASSWORD

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step_start=0
step() {
  step_start=$EPOCHREALTIME
  echo "--- $*"
}
took() {
  awk -v a="$step_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1fs", b - a }'
}
done_step() { echo "ok $* ($(took))"; }

# A background process of the test: SIGTERM, then reaped. Nothing when the pid is empty.
stop_background() { # <pid or "">
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

begin_work() { # <prefix of the folder in /tmp>
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap end_work EXIT
  trap 'exit 130' INT TERM
}

# Each line of the input, "<part of the message>|<arguments>": the script given them must fail
# saying that.
expect_refusals() { # <script>
  local want args out
  local -a argv
  while IFS='|' read -r want args; do
    read -r -a argv <<<"$args"
    out=$(bash "$1" "${argv[@]}" 2>&1) && fail "${1##*/} $args succeeded"
    [[ $out == *"$want"* ]] || fail "${1##*/} $args said '$out', not '$want'"
  done
}

# After a stop: the folder is gone and no server with its data below <below> runs any more.
expect_stopped() { # <folder> <below>
  local p
  [[ ! -e $1 ]] || fail "$1 is still there after stop"
  for p in /proc/[0-9]*; do
    if tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -q -F -- "--datadir=$2/"; then
      fail "process ${p#/proc/} of $2 still runs after stop"
    fi
  done
}

# The test's status is kept whatever its clean-up meets.
end_work() {
  local rc=$?
  trap - EXIT INT TERM
  if declare -F test_cleanup >/dev/null; then test_cleanup || true; fi
  rm -rf -- "$work"
  exit "$rc"
}
