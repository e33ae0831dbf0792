#!/usr/bin/env python3
"""Two builds or two settings of the driver, one against the other, on transfer_simple.

Alternates A and B (A B A B ...) on one server, each running `transfer run` for --periods report
periods, and prints per pair and as medians with their range: rounds per second and client CPU
(the process's own, wait4) per 1000 transfers. Used to decide what stays in the driver; see
bench/README.md.

  python3 bench/ab.py --dsn-file DSN_FILE --a build/transfer --b /tmp/old/transfer \
      [--a-params '?batchStatements=true'] [--b-params ''] [--threads 8] [--pairs 5] [--extra TOML]
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the shared process runner and helpers)


def measure(binary, config, env, periods):
    m = compare.run([binary, "run", "-config", config], env=env, timeout=periods * compare.REPORT_PERIOD + 120,
                    stop_when=lambda lines: sum(1 for l in lines if compare.TPS_LINE.search(l)) >= periods
                    or "Test failed." in lines[-1])
    rates = [float(x) for x in compare.TPS_LINE.findall(m.output)][:periods]
    if "Test failed." in m.output or len(rates) < periods:
        raise compare.BenchError(f"{binary} did not run cleanly:\n{m.output[-3000:]}")
    transfers = sum(rates) * compare.REPORT_PERIOD
    return statistics.fmean(rates), m.cpu / transfers * 1000, m.maxrss_kib / 1024


def span(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dsn-file", required=True)
    ap.add_argument("--a", required=True, help="the driver binary of side A")
    ap.add_argument("--b", required=True, help="the driver binary of side B")
    ap.add_argument("--a-params", default="", help="appended to the DSN of side A")
    ap.add_argument("--b-params", default="", help="appended to the DSN of side B")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--periods", type=int, default=2)
    ap.add_argument("--extra", default="", help="TOML lines added to both configurations")
    ap.add_argument("--no-prepare", action="store_true")
    args = ap.parse_args()
    # Many sessions need more descriptors than the usual soft limit.
    soft, hard = compare.resource.getrlimit(compare.resource.RLIMIT_NOFILE)
    compare.resource.setrlimit(compare.resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    dsn = open(args.dsn_file).read().strip()
    if not compare.parse_dsn(dsn)["host"].startswith("127."):
        raise compare.BenchError("benchmarks run only against a server on loopback")
    tmp = compare.tempfile.mkdtemp(prefix="transfer-ab-")
    try:
        extra = args.extra.replace("\\n", "\n")

        def config(name, params):
            return compare.private_file(
                tmp, name, f"dsn = {compare.toml_string(dsn + params)}\nrow_count = {args.rows}\nfor_mysql = true\n"
                f"{extra}\n[transfer_simple]\nenabled = true\nthreads = {args.threads}\n")

        conf_a, conf_b = config("a.toml", args.a_params), config("b.toml", args.b_params)
        env = dict(os.environ)
        if not args.no_prepare:
            compare.subprocess.run([args.a, "prepare", "-config", conf_a], env=env, check=True,
                                   stdout=compare.subprocess.DEVNULL, stderr=compare.subprocess.DEVNULL)
        rate_r, cpu_r, a_cpu, b_cpu, a_rate, b_rate = [], [], [], [], [], []
        for i in range(args.pairs):
            ra, ca, ma = measure(args.a, conf_a, env, args.periods)
            rb, cb, mb = measure(args.b, conf_b, env, args.periods)
            a_rate.append(ra), b_rate.append(rb), a_cpu.append(ca), b_cpu.append(cb)
            rate_r.append(ra / rb)
            cpu_r.append(ca / cb)
            compare.log(f"pair {i + 1}: A {ra:.0f}/s {ca:.4f} cpu-s/1000 {ma:.0f} MiB, "
                        f"B {rb:.0f}/s {cb:.4f} cpu-s/1000 {mb:.0f} MiB")
        print(f"| {args.threads} threads, {args.pairs} pairs | A | B | A/B (min-max) |")
        print("|---|---:|---:|---:|")
        print(f"| rounds/s | {statistics.median(a_rate):,.0f} | {statistics.median(b_rate):,.0f} | {span(rate_r)} |")
        print(f"| client CPU per 1000 transfers | {statistics.median(a_cpu):.4f} s | {statistics.median(b_cpu):.4f} s "
              f"| {span(cpu_r)} |")
    finally:
        # The configuration files hold the DSN, password included.
        compare.shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    compare.run_main("ab", main)
