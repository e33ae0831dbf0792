#!/usr/bin/env bash
# scripts/plot_report.py on a small report and fault injector log: a PNG is written where asked and
# nowhere else; bad input of every kind ends with status 2 and one line, never a traceback or a hang.
# Needs python3-matplotlib (scripts/setup.sh); no server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
plot=$(cd "$here/../../.." && pwd)/scripts/plot_report.py

work=$(mktemp -d /tmp/plot-report-test.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT TERM
# The inputs and the pictures in data/, what the script printed in out/: data/ must hold nothing
# but what the script was asked to write.
out_dir=$work/out
mkdir "$work/data" "$out_dir"
cd "$work/data"

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}

# <name> <args...>: runs the script in $work, bounded, into $out and $err, status in $rc.
run() {
  local name=$1
  shift
  rc=0
  timeout 60 "$plot" "$@" >"$out_dir/$name.out" 2>"$out_dir/$name.err" || rc=$?
  out=$(cat "$out_dir/$name.out")
  err=$(cat "$out_dir/$name.err")
}

expect_png() { # <name> <path>
  local magic
  [[ -f $2 ]] || { fail "$1: no picture at $2"; return; }
  magic=$(head -c 8 "$2" | od -An -tx1 | tr -d ' \n')
  [[ $magic == 89504e470d0a1a0a ]] || fail "$1: $2 is not a PNG (starts with $magic)"
  (($(stat -c %s "$2") > 10240)) || fail "$1: $2 has only $(stat -c %s "$2") bytes"
}

# Six 10-second periods of two plugins; failures while node 2 is down and the inconsistency at the
# end; '$' in the verdict, which matplotlib would take for formulas, one of which does not parse.
cat >report.json <<'EOF'
{ "format": 1, "started_at": "2026-12-15T19:40:00.123Z", "period_seconds": 10,
  "config": { "row_count": 100, "dsn": "bank:***@tcp(127.0.0.1:3306)/test" },
  "series": [
    { "start": 0.0, "end": 10.002, "plugins": {
      "transfer_simple": { "rounds": 1234, "rate": 123.38, "failures": {}, "refused": 0,
                           "latency_ms": { "p50": 1.2, "p95": 3.4, "p99": 5.6, "max": 12.3 } },
      "check_balance": { "rounds": 300, "rate": 30.0, "failures": {}, "refused": 0,
                         "latency_ms": { "p50": 8, "p95": 12, "p99": 20, "max": 31 } } } },
    { "start": 10.002, "end": 20.004, "plugins": {
      "transfer_simple": { "rounds": 400, "rate": 40.0, "failures": { "aborted": 3, "unavailable": 12 }, "refused": 0,
                           "latency_ms": { "p50": 2.2, "p95": 9.4, "p99": 25.6, "max": 912.3 } },
      "check_balance": { "rounds": 0, "rate": 0, "latency_ms": null, "failures": { "unavailable": 7 } } } },
    { "start": 20.004, "end": 30.01, "plugins": {
      "transfer_simple": { "rounds": 0, "rate": 0, "latency_ms": null, "refused": 0,
                           "failures": { "unavailable": 40, "indeterminate": 1 } },
      "check_balance": { "rounds": 0, "rate": 0, "latency_ms": null, "failures": { "unavailable": 9 } } } },
    { "start": 30.01, "end": 40.0, "plugins": {
      "transfer_simple": { "rounds": 1100, "rate": 110.1, "failures": {}, "refused": 0,
                           "latency_ms": { "p50": 1.3, "p95": 3.1, "p99": 6.6, "max": 14.0 } },
      "check_balance": { "rounds": 280, "rate": 28.0, "failures": {}, "refused": 0,
                         "latency_ms": { "p50": 8, "p95": 13, "p99": 22, "max": 35 } } } },
    { "start": 40.0, "end": 50.0, "plugins": {
      "transfer_simple": { "rounds": 1200, "rate": 120.0, "failures": {}, "refused": 0,
                           "latency_ms": { "p50": 1.2, "p95": 3.0, "p99": 5.9, "max": 13.0 } },
      "check_balance": { "rounds": 290, "rate": 29.0, "failures": {}, "refused": 0,
                         "latency_ms": { "p50": 8, "p95": 12, "p99": 21, "max": 33 } } } },
    { "start": 50.0, "end": 53.5, "plugins": {
      "transfer_simple": { "rounds": 420, "rate": 120.0, "failures": {}, "refused": 0,
                           "latency_ms": { "p50": 1.2, "p95": 3.0, "p99": 5.9, "max": 13.0 } },
      "check_balance": { "rounds": 101, "rate": 28.8, "failures": { "inconsistency": 1 }, "refused": 0,
                         "latency_ms": { "p50": 8, "p95": 12, "p99": 21, "max": 33 } } } }
  ],
  "summary": { "duration_seconds": 53.5, "stopped_by": "inconsistency", "inconsistency": true,
    "verdict": "inconsistency: the total is $999 where $1000 was expected, after a server message with $x^$ in it",
    "plugins": {}, "transfers": { "committed": 4354, "aborted": 3, "indeterminate": 1 }, "reads_checked": 971 },
  "diagnosis": null }
EOF

# A kill undone in time, a pause still in place at the end, and one line of something else.
cat >faults.log <<'EOF'
2026-12-15T19:40:00.200Z start dir=/tmp/cluster nodes=3
2026-12-15T19:40:11.512Z fault kill node=2
2026-12-15T19:40:11.640Z in-place kill node=2 took=0.1s
2026-12-15T19:40:21.650Z undo restart node=2
2026-12-15T19:40:29.120Z back node=2 took=7.5s down=17.6s
this is not an event
2026-12-15T19:40:45.000Z fault pause node=1
2026-12-15T19:40:45.100Z in-place pause node=1 took=0.1s
2026-12-15T19:40:55.100Z undo resume node=1
2026-12-15T19:41:55.100Z error node=1 is not back 60.0s after resume
EOF

echo "--- a finished run with faults, to the default path"
before=$(ls -A | sort)
run finished report.json --faults faults.log
[[ $rc -eq 0 ]] || fail "finished: status $rc: $err"
expect_png finished report.png
[[ $out == report.png ]] || fail "finished: stdout is '$out', not the picture's path"
[[ $(wc -l <"$out_dir/finished.err") -eq 1 && $err == *"faults.log:6: "*"this is not an event"* ]] ||
  fail "finished: expected one warning for line 6 of the log, got: $err"
after=$(ls -A | sort | grep -vx report.png)
[[ $after == "$before" ]] ||
  fail "finished: files other than the picture appeared: $(comm -13 <(echo "$before") <(echo "$after"))"

echo "--- a running run, a plugin that came late, odd plugin names, to -o"
# The summary is null until the run ends; a plugin name is outside input too.
sed -e 's/"summary": {/"summary": null, "old_summary": {/' \
  -e '0,/"check_balance"/s//"read_$snap^$"/' report.json >running.json
mkdir pictures
run running running.json -o pictures/running.png
[[ $rc -eq 0 ]] || fail "running: status $rc: $err"
expect_png running pictures/running.png
[[ -z $err ]] || fail "running: unexpected stderr: $err"
[[ ! -e running.png ]] || fail "running: wrote running.png beside the report although -o was given"

echo "--- no failure, no latency at all"
cat >quiet.json <<'EOF'
{ "format": 1, "started_at": "2026-12-15T19:40:00.123Z", "series": [
  { "start": 0, "end": 10,
    "plugins": { "read_long": { "rounds": 0, "rate": 0, "latency_ms": null, "failures": {} } } } ],
  "summary": null }
EOF
run quiet quiet.json
[[ $rc -eq 0 ]] || fail "quiet: status $rc: $err"
expect_png quiet quiet.png

echo "--- bad input: status 2 and one line"
printf '{"format": 1, "series": [' >truncated.json
echo '{"format": 2, "series": [{"start": 0, "end": 10, "plugins": {}}]}' >format2.json
echo '{"format": "1", "series": [{"start": 0, "end": 10, "plugins": {}}]}' >format_text.json
echo '{"series": [{"start": 0, "end": 10, "plugins": {}}]}' >no_format.json
echo '{"format": 1, "started_at": "2026-12-15T19:40:00.123Z", "series": [], "summary": null}' >empty.json
echo '{"format": 1, "summary": null}' >no_series.json
echo '[1, 2, 3]' >array.json
echo '{"format": 1, "series": [{"start": 0, "end": NaN, "plugins": {}}]}' >nan.json
echo '{"format": 1, "series": [{"start": 0, "end": 10, "plugins": {"p": {"rate": "fast"}}}]}' >bad_rate.json
echo '{"format": 1, "series": [{"start": 0, "end": 10, "plugins": {"p": {"rate": 1, "failures": [3]}}}]}' \
  >bad_failures.json
echo '{"format": 1, "series": [{"start": 0, "end": 10, "plugins": {}}]}' >no_start_time.json
python3 -c 'print("[" * 100000 + "]" * 100000)' >deep.json
printf '{"format": 1, "series": "\xff\xfe"}' >latin.json
mkdir folder.json
mkfifo fifo.json
cases=(
  "missing file|nothing.json"
  "truncated JSON|truncated.json"
  "format 2|format2.json"
  "format as text|format_text.json"
  "no format|no_format.json"
  "no period yet|empty.json"
  "no series|no_series.json"
  "not an object|array.json"
  "NaN|nan.json"
  "rate not a number|bad_rate.json"
  "failures not an object|bad_failures.json"
  "nested too deep|deep.json"
  "not UTF-8|latin.json"
  "a folder|folder.json"
  "a FIFO, which would block a read|fifo.json"
  "missing faults log|report.json --faults nothing.log"
  "faults but no started_at|no_start_time.json --faults faults.log"
  "output folder missing|report.json -o no/such/folder/x.png"
  "output over the report|report.json -o report.json"
  "output over the faults log|report.json --faults faults.log -o faults.log"
  "unknown option|report.json --colour red"
  "no report|"
)
sum_before=$(md5sum report.json faults.log)
i=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  read -r -a args <<<"${c#*|}"
  i=$((i + 1))
  before=$(ls -A | sort)
  run "bad$i" "${args[@]}"
  lines=$(wc -l <"$out_dir/bad$i.err")
  if [[ $rc -ne 2 ]]; then
    fail "$name: status $rc, not 2 (stderr: $err)"
  elif [[ $lines -ne 1 || $err != "plot_report.py: "* ]]; then
    fail "$name: expected one line on stderr, got $lines: $err"
  elif [[ -n $out ]]; then
    fail "$name: stdout is not empty: $out"
  else
    echo "ok $name: $err"
  fi
  new=$(comm -13 <(echo "$before") <(ls -A | sort))
  [[ -z $new ]] || fail "$name: wrote $new"
done
run newline $'no\nsuch.json'
[[ $rc -eq 2 && $(wc -l <"$out_dir/newline.err") -eq 1 ]] ||
  fail "a path with a line break: status $rc and $(wc -l <"$out_dir/newline.err") lines, not 2 and one: $err"
[[ $(md5sum report.json faults.log) == "$sum_before" ]] || fail "the report or the faults log was changed"

# A failover's shading ends when the new primary takes writes, not when the old one is rebuilt; a
# fault the injector was stopped in (at a quick start's verdict) stays open.
spans=$(python3 - "$plot" <<'PY'
import datetime, importlib.machinery, sys
plot = importlib.machinery.SourceFileLoader("plot_report", sys.argv[1]).load_module()
import tempfile, os
log = "\n".join([
    "2026-12-15T19:40:10.000Z fault failover node=1",
    "2026-12-15T19:40:12.000Z in-place failover node=1 took=2.0s",
    "2026-12-15T19:40:12.000Z writable node=1 took=2.0s",
    "2026-12-15T19:40:22.000Z undo rebuild node=1",
    "2026-12-15T19:42:00.000Z back node=1 took=98.0s down=110.0s",
    "2026-12-15T19:42:10.000Z fault failover node=2",
    "2026-12-15T19:42:11.000Z end stopped at the verdict",
]) + "\n"
with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
    f.write(log)
started = datetime.datetime(2026, 12, 15, 19, 40, 0, tzinfo=datetime.timezone.utc)
print(" ".join(f"{s['kind']}:{s['from']:.0f}-{s['to'] if s['to'] is None else round(s['to'])}"
               for s in plot.load_faults(f.name, started)))
os.unlink(f.name)
PY
)
[[ $spans == "failover:10-12 failover:130-None" ]] || fail "failover spans: $spans"

if ((failed)); then
  echo "$failed failed" >&2
  exit 1
fi
echo "all passed"
