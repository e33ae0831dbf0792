# shellcheck shell=bash
# What the tests of scripts/galera.sh share beside the bed tests' own (support/script_test.sh):
# the script as `g`, and the check that every node of a cluster of 3 is back in it. The caller
# sets dir (the cluster's folder) before the first check.

# shellcheck source-path=SCRIPTDIR source=../support/script_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_test.sh"
galera=$scripts/galera.sh

g() { bash "$galera" "$@"; }

# shellcheck disable=SC2154 # dir is the caller's
expect_synced_everywhere() {
  local k st
  for k in 1 2 3; do
    st=$(g status "$dir" "$k") || fail "node $k does not answer"
    [[ $st == "Synced 3 ON Primary "* ]] || fail "node $k reports '$st', not synced in a cluster of 3"
  done
}
