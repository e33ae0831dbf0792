#!/usr/bin/env python3
"""A stop signal in the first milliseconds after exec: how many runs end as documented.

    bench/early_signal.py [--binary build/transfer] [--signals 100] [--within-ms 20] [--signal TERM] [--blocked]

Starts `transfer run` against a loopback port that takes connections and never answers (start-up
then waits in its connect for the DSN's 200 ms timeout), sends the signal at a moment drawn
uniformly between 0 and --within-ms after exec, and sorts the endings: status 0 with "Test stopped
by signal before the run began: nothing was checked." as the last line (as documented), or killed
by the signal. Prints a table by moment. Nothing is left behind. --blocked starts the driver with
the stop signals blocked, as a launcher can (the mask is inherited across exec): a signal that
comes while the dynamic loader runs then waits for the driver instead of ending it.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DOCUMENTED = "Test stopped by signal before the run began: nothing was checked."


STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def one(binary, config, dsn, sig, delay, blocked):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYSQL_TRANSFER_")}
    block = (lambda: signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)) if blocked else None
    # Popen returns once the child has exec'd (it reports a failed exec through a pipe).
    proc = subprocess.Popen([binary, "run", "-config", config, "-dsn", dsn], env=env, preexec_fn=block,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    while time.monotonic() - started < delay:
        pass  # a busy wait: time.sleep would overshoot by more than the window's grain
    sent = time.monotonic() - started
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=30)
    lines = err.rstrip("\n").split("\n")
    if proc.returncode == -sig:
        return sent, "killed by the signal"
    if proc.returncode == 0 and lines and lines[-1].endswith(DOCUMENTED):
        return sent, "documented"
    return sent, f"status {proc.returncode}: {lines[-1][-120:] if lines else ''}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/transfer")
    ap.add_argument("--signals", type=int, default=100)
    ap.add_argument("--within-ms", type=float, default=20)
    ap.add_argument("--signal", default="TERM")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--blocked", action="store_true")
    args = ap.parse_args()
    sig = getattr(signal, "SIG" + args.signal)
    rng = random.Random(args.seed)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1024)
    dsn = f"u:p@tcp(127.0.0.1:{silent.getsockname()[1]})/db?timeout=200ms"
    tmp = tempfile.mkdtemp(prefix="transfer-early-signal-")
    try:
        config = os.path.join(tmp, "run.toml")
        with open(config, "w") as f:
            f.write("[check_balance]\nenabled = true\nthreads = 1\n")
        results = [one(args.binary, config, dsn, sig, rng.uniform(0, args.within_ms) / 1000, args.blocked)
                   for _ in range(args.signals)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        silent.close()
    edges = [e for e in (0, 1, 2, 3, 5, 10, 15) if e < args.within_ms] + [args.within_ms]
    kinds = sorted({k for _, k in results}, key=lambda k: (k != "documented", k))
    print(f"| sent after exec | " + " | ".join(kinds) + " |")
    print("|---|" + "---:|" * len(kinds))
    for lo, hi in zip(edges, edges[1:]):
        got = [k for t, k in results if lo <= t * 1000 < hi]
        if got:
            print(f"| {lo:g}-{hi:g} ms | " + " | ".join(str(got.count(k)) for k in kinds) + " |")
    print(f"| all | " + " | ".join(str(sum(1 for _, k in results if k == kind)) for kind in kinds) + " |")
    return 0 if all(k == "documented" for _, k in results) else 1


if __name__ == "__main__":
    sys.exit(main())
