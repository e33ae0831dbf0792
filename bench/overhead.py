#!/usr/bin/env python3
"""The client CPU per transfer with round latencies and the metrics endpoint, against a build without.

Run by bench/overhead.sh. Alternates the two binaries (A B A B ...) on one throwaway MariaDB, each
running transfer_simple alone for two report periods; ours also serves metrics and is scraped every
two seconds, as Prometheus would. CPU is the process's own (wait4); transfers are its TPS lines.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the shared process runner and helpers)

PERIODS = 2


def measure(binary, config, env, scrape_port=None):
    stop = threading.Event()
    scrapes = [0]

    def scraper():
        while not stop.wait(2):
            r = subprocess.run(["curl", "-sf", "--max-time", "2", f"http://127.0.0.1:{scrape_port}/metrics"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            scrapes[0] += r.returncode == 0

    t = threading.Thread(target=scraper) if scrape_port else None
    if t:
        t.start()
    try:
        m = compare.run([binary, "run", "-config", config], env=env, timeout=120,
                        stop_when=lambda lines: sum(1 for l in lines if compare.TPS_LINE.search(l)) >= PERIODS)
    finally:
        stop.set()
        if t:
            t.join()
    rates = [float(x) for x in compare.TPS_LINE.findall(m.output)][:PERIODS]
    transfers = sum(rates) * compare.REPORT_PERIOD
    if transfers <= 0:
        raise compare.BenchError(f"{binary} reported no transfers:\n{m.output[-2000:]}")
    if scrape_port and scrapes[0] == 0:
        raise compare.BenchError("the metrics endpoint never answered")
    return m.cpu / transfers * 1000, transfers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dsn-file", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--port", type=int, default=19464)
    args = ap.parse_args()
    dsn = open(args.dsn_file).read().strip()
    if not compare.parse_dsn(dsn)["host"].startswith("127."):
        raise compare.BenchError("benchmarks run only against a server on loopback")
    tmp = compare.tempfile.mkdtemp(prefix="transfer-overhead-")
    try:
        body = f"row_count = 10000\nfor_mysql = true\n[transfer_simple]\nenabled = true\nthreads = {args.threads}\n"
        base_cfg = compare.private_file(tmp, "base.toml", body)
        ours_cfg = compare.private_file(tmp, "ours.toml", f'metrics_addr = "127.0.0.1:{args.port}"\n' + body)
        env = dict(os.environ, MYSQL_TRANSFER_DSN=dsn)
        subprocess.run([args.ours, "prepare", "-config", base_cfg], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours, base, ratios = [], [], []
        for i in range(args.pairs):
            b, bt = measure(args.base, base_cfg, env)
            o, ot = measure(args.ours, ours_cfg, env, args.port)
            base.append(b)
            ours.append(o)
            ratios.append(o / b)
            compare.log(f"pair {i + 1}: base {b:.4f} s, ours {o:.4f} s CPU per 1000 transfers "
                        f"({bt:.0f} and {ot:.0f} transfers), ratio {o / b:.3f}")
        print(f"| measure | with latencies and metrics | without | ratio (min-max) |")
        print(f"|---|---:|---:|---:|")
        print(f"| client CPU per 1000 transfers, transfer_simple at {args.threads} threads | "
              f"{statistics.median(ours):.4f} s | {statistics.median(base):.4f} s | "
              f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) |")
    finally:
        # Not left in the temporary folder run after run.
        compare.shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    compare.run_main("overhead", main)
