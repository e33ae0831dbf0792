#!/usr/bin/env bash
# The shared steps of the quick starts that need no server: the run folder, DURATION as the run's
# duration key, and the configuration the run reads (the report file and the duration go before
# every section, the same keys of the user's file give way, sections keep theirs). No build, no server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
work=$(mktemp -d /tmp/quickstart-lib-test.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT TERM
cd "$top"
# shellcheck source-path=SCRIPTDIR/../../.. source=scripts/lib/quickstart.sh
source scripts/lib/quickstart.sh

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}

# DURATION: seconds become a duration, durations stay as written, anything else stops the script.
while read -r given want; do
  got=$( (duration_value "$given") 2>/dev/null) || got=refused
  [[ $got == "$want" ]] || fail "DURATION=$given gave '$got', not '$want'"
done <<'CASES'
20 20s
1.5 1.5s
90s 90s
5m 5m
1h30m 1h30m
300ms 300ms
-5s refused
5x refused
20;rm refused
"20s" refused
CASES
for given in '' ' 20' $'20\n'; do
  (duration_value "$given") 2>/dev/null && fail "DURATION='$given' was taken"
done

# Two runs in the same second get two folders, both under transfer-runs/ of the caller's folder.
make_run_folder "$work/caller"
first=$RUN_DIR
make_run_folder "$work/caller"
[[ $first != "$RUN_DIR" && -d $first && -d $RUN_DIR ]] || fail "the run folders $first and $RUN_DIR"
[[ $first == "$work/caller/transfer-runs/"[0-9]*-[0-9]* ]] || fail "the run folder $first"
(make_run_folder /proc/no-such-folder) 2>/dev/null && fail "a folder that cannot be made was taken"

# The configuration the run reads.
WORK_DIR=$work
cat >"$work/user.toml" <<'TOML'
# a duration written here gives way to DURATION
duration = "1h"
Report_File = "mine.json"
row_count = 3

[read_long]
total = "20s"
duration = "stays"
report_file = "stays"
TOML
DURATION=20 quickstart_config "$work/user.toml"
want=$(printf '%s\n' "# $work/user.toml, as the quick start runs it" 'duration = "20s"' \
  "report_file = \"$work/report.json\"" '# a duration written here gives way to DURATION' 'row_count = 3' '' \
  '[read_long]' 'total = "20s"' 'duration = "stays"' 'report_file = "stays"')
[[ $(cat "$RUN_CONFIG") == "$want" ]] || fail "with DURATION=20 the configuration reads:
$(cat "$RUN_CONFIG")"
# Without DURATION the file's own duration stays; the report still goes to the temporary folder.
DURATION='' quickstart_config "$work/user.toml"
grep -qx 'duration = "1h"' "$RUN_CONFIG" || fail "without DURATION the file's duration went"
grep -q '^Report_File' "$RUN_CONFIG" && fail "the file's report_file stayed without DURATION"
(DURATION=20 quickstart_config "$work/none.toml") 2>/dev/null && fail "a missing configuration was taken"

if ((failed)); then
  echo "$failed failed" >&2
  exit 1
fi
echo "quickstart_lib: all passed"
