#!/usr/bin/env python3
"""The driver beside the tools users know, on one throwaway MariaDB; prints one table of ratios.

Run by bench/run.sh, which builds the programs and starts the server. Every comparison alternates
ours and the peer (A B A B ...) so that a machine whose speed drifts slows both alike, and quotes
the median of the per-pair ratios with their range. CPU seconds and peak memory are the processes'
own accounting (wait4's rusage), so the server's work is never counted for either side.
"""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPORT_PERIOD = 10  # seconds between the driver's TPS lines
TPS_LINE = re.compile(r"TPS transfer_simple: ([0-9.]+)")
SYSBENCH_TX = re.compile(r"transactions:\s+(\d+)\s+\(([0-9.]+) per sec")
SYSBENCH_IGNORED = re.compile(r"ignored errors:\s+(\d+)")
HISTORY_ENTRY_BYTES = 24  # the timestamp, balance and version one history entry holds
BATCHED = "?batchStatements=true"  # the DSN parameter of the driver's batched form


class BenchError(Exception):
    pass


def run_main(script, main):
    """Runs a bench script's main: a BenchError ends it with status 1 and one line naming the script."""
    try:
        main()
    except BenchError as e:
        print(f"{script}: {e}", file=sys.stderr)
        sys.exit(1)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Measured:
    """One finished process: wall, user and system seconds, peak resident memory, output."""

    def __init__(self, wall, user, sys_, maxrss_kib, status, output):
        self.wall, self.user, self.sys, self.maxrss_kib = wall, user, sys_, maxrss_kib
        self.status, self.output = status, output

    @property
    def cpu(self):
        return self.user + self.sys


def run(argv, *, env=None, stdin=None, stdout_to_null=False, stop_when=None, on_start=None, timeout):
    """Runs argv to its end, or until stop_when(lines) holds, then SIGTERM. Never waits past timeout.
    on_start(pid) is called once the process exists."""
    proc = subprocess.Popen(argv, env=env, stdin=stdin,
                            stdout=subprocess.DEVNULL if stdout_to_null else subprocess.PIPE,
                            stderr=subprocess.STDOUT if not stdout_to_null else subprocess.PIPE,
                            text=True, errors="replace")
    started = time.monotonic()
    if on_start is not None:
        on_start(proc.pid)
    killer = threading.Timer(timeout, lambda: proc.send_signal(signal.SIGKILL))
    killer.start()
    lines = []
    try:
        stream = proc.stdout if proc.stdout is not None else proc.stderr
        for line in stream:
            lines.append(line)
            if stop_when is not None and stop_when(lines):
                proc.send_signal(signal.SIGTERM)
                break
        stream.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        killer.cancel()
        if proc.returncode is None:
            proc.kill()
            proc.wait()
    if wall >= timeout:
        raise BenchError(f"{argv[0]} ran past {timeout} s and was killed:\n{''.join(lines[-20:])}")
    return Measured(wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, proc.returncode, "".join(lines))


def private_file(directory, name, text):
    path = os.path.join(directory, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def parse_dsn(dsn):
    m = re.fullmatch(r"([^:]*):(.*)@tcp\(([^:)]*):(\d+)\)/(\w+)", dsn.strip())
    if not m:
        raise BenchError("the DSN must read user:password@tcp(host:port)/db")
    return dict(zip(("user", "password", "host", "port", "db"), m.groups()))


def toml_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Pairs:
    """Ours and the peer's figure from each alternating pair, with their ratio."""

    def __init__(self):
        self.ours, self.peer, self.ratios = [], [], []

    def add(self, ours, peer):
        self.ours.append(ours)
        self.peer.append(peer)
        self.ratios.append(ours / peer)


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="transfer-bench-")
        os.chmod(self.tmp, 0o700)
        with open(args.dsn_file) as f:
            self.dsn = f.read().strip()
        d = parse_dsn(self.dsn)
        if not d["host"].startswith("127."):
            raise BenchError("benchmarks run only against a server on loopback")
        # Secrets go through 0600 files and the environment, never a command line.
        self.client_cnf = private_file(
            self.tmp, "client.cnf",
            f"[client]\nhost={d['host']}\nport={d['port']}\nuser={d['user']}\n"
            f"password={d['password']}\ndatabase={d['db']}\n")
        self.sysbench_cfg = private_file(
            self.tmp, "sysbench.cfg",
            f"mysql-host={d['host']}\nmysql-port={d['port']}\nmysql-user={d['user']}\n"
            f"mysql-password={d['password']}\nmysql-db={d['db']}\n")
        self.env = dict(os.environ, MYSQL_TRANSFER_DSN=self.dsn)
        self.rows = []  # (measure, Pairs, unit, note)

    # --- helpers -----------------------------------------------------------------------------
    def config(self, name, row_count, threads, dsn_params=""):
        return private_file(self.tmp, name,
                            f"dsn = {toml_string(self.dsn + dsn_params)}\nrow_count = {row_count}\nfor_mysql = true\n"
                            f"[transfer_simple]\nenabled = true\nthreads = {threads}\n")

    def sql(self, statement, root=False):
        """As the test user, or as root over the server's socket for what that user may not do
        (the general log, FLUSH STATUS)."""
        login = (["--no-defaults", "--protocol=socket", f"--socket={self.args.root_socket}", "-uroot"] if root
                 else [f"--defaults-file={self.client_cnf}"])
        out = subprocess.run([self.args.mariadb, *login, "--batch", "--skip-column-names", "-e", statement],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise BenchError(f"mariadb -e {statement!r} failed: {out.stderr.strip()}")
        return out.stdout.strip()

    def client(self, extra, what, **kw):
        """The mariadb client with our credentials, measured; a failure ends the bench."""
        p = run([self.args.mariadb, f"--defaults-file={self.client_cnf}", "--batch", *extra], **kw)
        if p.status != 0:
            raise BenchError(f"mariadb {what} failed:\n{p.output[-2000:]}")
        return p

    def prepare(self, row_count, threads=1):
        m = run([self.args.transfer, "prepare", "-config", self.config("prepare.toml", row_count, threads)],
                timeout=1800)
        if m.status != 0:
            raise BenchError(f"transfer prepare failed:\n{m.output[-2000:]}")
        return m

    def transfer_run(self, conf, seconds):
        """`transfer run` until its seconds/10-th TPS line; the mean of those rates."""
        lines_wanted = max(1, seconds // REPORT_PERIOD)

        def enough(lines):
            return sum(1 for l in lines if TPS_LINE.search(l)) >= lines_wanted or "Test failed." in lines[-1]

        m = run([self.args.transfer, "run", "-config", conf], stop_when=enough,
                timeout=lines_wanted * REPORT_PERIOD + 120)
        rates = [float(x) for x in TPS_LINE.findall(m.output)]
        if "Test failed." in m.output or len(rates) < lines_wanted:
            raise BenchError(f"transfer run did not finish cleanly:\n{m.output[-3000:]}")
        rate = statistics.fmean(rates)
        return m, rate, rate * REPORT_PERIOD * len(rates)

    def sysbench_run(self, threads, seconds, row_count):
        m = run([self.args.sysbench, f"--config-file={self.sysbench_cfg}", self.args.lua,
                 f"--threads={threads}", f"--time={seconds}", f"--row_count={row_count}", "run"],
                timeout=seconds + 300)
        tx = SYSBENCH_TX.search(m.output)
        if m.status != 0 or not tx:
            raise BenchError(f"sysbench failed:\n{m.output[-3000:]}")
        ignored = int(SYSBENCH_IGNORED.search(m.output).group(1))
        return m, float(tx.group(2)), int(tx.group(1)), ignored

    def add(self, measure, pairs, unit, note=""):
        self.rows.append((measure, pairs, unit, note))

    # --- the comparisons ---------------------------------------------------------------------
    def throughput(self):
        """Each of ours (one statement a packet, and batched) beside sysbench, in turns A B C A B C."""
        a = self.args
        self.prepare(a.rows)
        modes = [("", "one statement a packet"), (BATCHED, "batchStatements")]
        for threads in a.threads:
            confs = [self.config(f"run{threads}-{i}.toml", a.rows, threads, params)
                     for i, (params, _) in enumerate(modes)]
            rates, cpus = [Pairs() for _ in modes], [Pairs() for _ in modes]
            ignored_total = 0
            for pair in range(a.pairs):
                ours = [self.transfer_run(conf, a.seconds) for conf in confs]
                s, srate, stx, ignored = self.sysbench_run(threads, a.seconds, a.rows)
                ignored_total += ignored
                c_peer = s.cpu / stx * 1000
                for i, (m, rate, done) in enumerate(ours):
                    rates[i].add(rate, srate)
                    cpus[i].add(m.cpu / done * 1000, c_peer)
                log(f"threads {threads} pair {pair + 1}: "
                    + ", ".join(f"ours ({label}) {r.ours[-1]:.0f}/s {c.ours[-1]:.3f} cpu-s/1000"
                                for (_, label), r, c in zip(modes, rates, cpus))
                    + f", sysbench {srate:.0f}/s {c_peer:.3f} cpu-s/1000")
            note = f"sysbench restarted {ignored_total} deadlocked events" if ignored_total else ""
            label = f"{threads} thread{'' if threads == 1 else 's'}"
            for (_, mode), r, c in zip(modes, rates, cpus):
                self.add(f"transfer_simple, {label} (rounds/s), {mode}", r, "/s", note)
                self.add(f"client CPU per 1000 transfers, {label}, {mode}", c, "s")

    def capture_load_statements(self):
        """The statements `transfer prepare` sends, from the server's general log, as a client script."""
        log_path = os.path.join(self.tmp, "general.log")
        self.sql(f"SET GLOBAL log_output = 'FILE'; SET GLOBAL general_log_file = '{log_path}'; "
                 "SET GLOBAL general_log = 1", root=True)
        try:
            self.prepare(self.args.bulk_rows)
        finally:
            self.sql("SET GLOBAL general_log = 0", root=True)
        query = re.compile(r"\t\s*\d+ Query\t(.*)$")
        keep = ("DROP TABLE", "CREATE TABLE", "CREATE INDEX", "BEGIN", "INSERT INTO", "COMMIT")
        statements = []
        with open(log_path, errors="replace") as f:
            for line in f:
                m = query.search(line.rstrip("\n"))
                if m and m.group(1).startswith(keep):
                    statements.append(m.group(1))
        inserts = sum(1 for s in statements if s.startswith("INSERT"))
        if inserts == 0 or not statements[-1].startswith("COMMIT"):
            raise BenchError(f"the general log did not hold the load ({log_path})")
        os.remove(log_path)
        script = os.path.join(self.tmp, "load.sql")
        with open(script, "w") as f:
            f.writelines(s + ";\n" for s in statements)
        log(f"captured {len(statements)} statements ({inserts} INSERTs) of `transfer prepare`")
        return script

    def load(self):
        script = self.capture_load_statements()
        walls, cpus = Pairs(), Pairs()
        for pair in range(self.args.pairs):
            m = self.prepare(self.args.bulk_rows)
            with open(script) as f:
                p = self.client([], "< load.sql", stdin=f, timeout=1800)
            log(f"load pair {pair + 1}: ours {m.wall:.2f} s ({m.cpu:.2f} cpu-s), "
                f"mariadb {p.wall:.2f} s ({p.cpu:.2f} cpu-s)")
            walls.add(m.wall, p.wall)
            cpus.add(m.cpu, p.cpu)
        n = f"{self.args.bulk_rows:,}"
        self.add(f"load {n} accounts, wall (prepare vs mariadb < same INSERTs)", walls, "s")
        self.add(f"load {n} accounts, client CPU", cpus, "s")

    def ensure_bulk_table(self):
        try:
            rows = int(self.sql("SELECT COUNT(*) FROM accounts"))
        except BenchError:
            rows = -1
        if rows != self.args.bulk_rows:
            self.prepare(self.args.bulk_rows)

    def bulk_read(self):
        self.ensure_bulk_table()
        statement = "SELECT id, balance, version FROM accounts ORDER BY balance"
        walls, cpus, rss, quick = Pairs(), Pairs(), Pairs(), Pairs()
        for pair in range(self.args.pairs + 2):
            m = run([self.args.read_accounts], env=self.env, timeout=600)
            if m.status != 0 or f"{self.args.bulk_rows} rows" not in m.output:
                raise BenchError(f"read_accounts failed:\n{m.output[-2000:]}")
            p = self.client(["-e", statement], "-e", stdout_to_null=True, timeout=600)
            # The client reading rows as they come, as ours does: how fast the server hands them out.
            q = self.client(["--quick", "-e", statement], "--quick -e", stdout_to_null=True, timeout=600)
            log(f"read pair {pair + 1}: ours {m.wall:.2f} s ({m.cpu:.2f} cpu-s, {m.maxrss_kib / 1024:.0f} MiB), "
                f"mariadb {p.wall:.2f} s ({p.cpu:.2f} cpu-s, {p.maxrss_kib / 1024:.0f} MiB), "
                f"mariadb --quick {q.wall:.2f} s ({q.cpu:.2f} cpu-s)")
            walls.add(m.wall, p.wall)
            cpus.add(m.cpu, p.cpu)
            rss.add(m.maxrss_kib / 1024, p.maxrss_kib / 1024)
            quick.add(m.wall, q.wall)
        n = f"{self.args.bulk_rows:,}"
        self.add(f"read {n} accounts (ReadAccounts vs mariadb -e), wall", walls, "s")
        self.add(f"read {n} accounts, wall, against mariadb --quick -e", quick, "s",
                 "the server's pace: both take rows as they come")
        self.add(f"read {n} accounts, client CPU", cpus, "s")
        self.add(f"read {n} accounts, client peak memory", rss, "MiB")

    def max_used_connections(self):
        return int(self.sql("SHOW GLOBAL STATUS LIKE 'Max_used_connections'").split()[-1])

    def memory(self):
        """Peak memory at --conns sessions, over --rows accounts (what the sessions cost) and over
        --bulk-rows (where 1024 sessions do not queue on each other's row locks, and what the
        per-account state adds)."""
        a = self.args
        for rows in (a.rows, a.bulk_rows):
            if rows == a.bulk_rows:
                self.ensure_bulk_table()
            else:
                self.prepare(rows)
            # 1024 handshakes at once on a busy machine can take longer than the default 5 s.
            conf = self.config(f"conns{rows}.toml", rows, a.conns, dsn_params=BATCHED + "&timeout=60s")
            self.sql("FLUSH STATUS", root=True)
            m, _, _ = self.transfer_run(conf, 2 * REPORT_PERIOD)
            ours_conns = self.max_used_connections()
            self.sql("FLUSH STATUS", root=True)
            s, _, _, _ = self.sysbench_run(a.conns, 2 * REPORT_PERIOD, rows)
            peer_conns = self.max_used_connections()
            rss = Pairs()
            rss.add(m.maxrss_kib / 1024, s.maxrss_kib / 1024)
            log(f"{a.conns} connections, {rows} accounts: ours {rss.ours[0]:.0f} MiB ({ours_conns} used), "
                f"sysbench {rss.peer[0]:.0f} MiB ({peer_conns} used)")
            self.add(f"peak memory, {a.conns} threads and connections, {rows:,} accounts", rss, "MiB",
                     f"server saw {ours_conns} and {peer_conns} connections at most")

    def microbenchmarks(self):
        def gbench(binary, pattern):
            out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                                  "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                                 capture_output=True, text=True, timeout=900)
            if out.returncode != 0:
                raise BenchError(f"{binary} failed: {out.stderr[-2000:]}")
            try:
                found = json.loads(out.stdout)["benchmarks"]
            except (ValueError, KeyError) as e:
                raise BenchError(f"{binary}: unreadable output ({e})") from e
            medians = {b["run_name"]: b for b in found if b.get("aggregate_name") == "median"}
            if not medians:
                raise BenchError(f"{binary}: nothing matched {pattern!r}")
            return medians

        ssot = gbench(self.args.ssot_bench, "BM_HistoryBytesPerEntry/1000/")
        per_entry = Pairs()
        per_entry.add(next(iter(ssot.values()))["bytes_per_entry"], HISTORY_ENTRY_BYTES)
        self.add("source of truth, bytes per history entry after 1,000,000 transfers", per_entry, "B",
                 "floor: the entry's own 24 bytes")
        tso = gbench(self.args.tso_bench, "BM_AtomicFetchAdd|BM_TsoNext")
        for threads in (1, 2):
            nxt = Pairs()
            nxt.add(tso[f"BM_TsoNext/threads:{threads}"]["cpu_time"],
                    tso[f"BM_AtomicFetchAdd/threads:{threads}"]["cpu_time"])
            self.add(f"TSO Next, {threads} thread{'s' if threads > 1 else ''}", nxt, "ns",
                     "floor: a bare atomic fetch_add")

    # --- the table ---------------------------------------------------------------------------
    def machine(self):
        model = ""
        try:
            with open("/proc/cpuinfo") as f:
                model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
        except OSError:
            pass
        server = self.sql("SELECT VERSION()")
        sb = subprocess.run([self.args.sysbench, "--version"], capture_output=True, text=True).stdout.strip()
        return (f"{os.cpu_count()} CPUs ({model}), {platform.system()} {platform.release()}, "
                f"MariaDB {server}, {sb}")

    def table(self):
        a = self.args
        print(f"\nMachine: {self.machine()}")
        print(f"Settings: {a.pairs} alternating pairs, {a.seconds} s per throughput run, "
              f"row_count {a.rows:,}, bulk {a.bulk_rows:,} accounts; median of each (min-max of the ratio)\n")
        print("| measure | ours | peer | ours/peer | note |")
        print("|---|---:|---:|---:|---|")
        for measure, pairs, unit, note in self.rows:
            r = pairs.ratios
            span = f" ({min(r):.2f}-{max(r):.2f})" if len(r) > 1 else ""
            print(f"| {measure} | {fmt(statistics.median(pairs.ours), unit)} | "
                  f"{fmt(statistics.median(pairs.peer), unit)} | {statistics.median(r):.2f}{span} | {note} |")
        sys.stdout.flush()


def fmt(value, unit):
    if unit == "/s":
        return f"{value:,.0f}/s"
    if unit == "s":
        return f"{value:.3f} s"
    if unit == "MiB":
        return f"{value:,.0f} MiB"
    if unit == "B":
        return f"{value:.1f} B"
    return f"{value:.1f} {unit}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dsn-file", required=True)
    p.add_argument("--root-socket", required=True, help="the server's socket, where root logs in")
    p.add_argument("--transfer", required=True)
    p.add_argument("--read-accounts", required=True)
    p.add_argument("--tso-bench", required=True)
    p.add_argument("--ssot-bench", required=True)
    p.add_argument("--lua", required=True)
    p.add_argument("--sysbench", default="sysbench")
    p.add_argument("--mariadb", default="mariadb")
    p.add_argument("--seconds", type=int, default=20, help="per throughput run; a multiple of 10")
    p.add_argument("--pairs", type=int, default=3)
    p.add_argument("--threads", type=lambda s: [int(x) for x in s.replace(",", " ").split()], default=[1, 8, 64])
    p.add_argument("--rows", type=int, default=10000)
    p.add_argument("--bulk-rows", type=int, default=1000000)
    p.add_argument("--conns", type=int, default=1024)
    p.add_argument("--only", default="throughput,load,read,memory,micro")
    args = p.parse_args()
    if args.seconds < REPORT_PERIOD or args.seconds % REPORT_PERIOD or args.pairs < 1 or args.rows < 2:
        p.error(f"--seconds must be a multiple of {REPORT_PERIOD}, --pairs at least 1, --rows at least 2")
    # 1024 sessions need more descriptors than the usual soft limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    bench = Bench(args)
    steps = {"throughput": bench.throughput, "load": bench.load, "read": bench.bulk_read,
             "memory": bench.memory, "micro": bench.microbenchmarks}
    only = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = [s for s in only if s not in steps]
    if unknown:
        p.error(f"--only: unknown step(s) {unknown}; choose from {list(steps)}")
    failure = None
    try:
        try:
            for name in steps:
                if name in only:
                    log(f"{name} ...")
                    steps[name]()
        except (BenchError, subprocess.TimeoutExpired) as e:
            failure = e
        bench.table()
    finally:
        subprocess.run(["rm", "-rf", bench.tmp])
    if failure is not None:
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
