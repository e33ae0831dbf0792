#!/usr/bin/env python3
"""Where the resident memory of `transfer run` goes, at its peak, part by part.

Runs one `transfer run` with N transfer_simple sessions (a config file from the caller), reads
/proc/<pid>/smaps once every session is at work (after the first TPS line) and sorts the resident
kilobytes into parts by what mapped them: thread stacks (the mapping each thread's stack pointer
is in), malloc's arenas (the main heap and the 64 MiB reservations of the others), binary and
libraries (file-backed), and other anonymous memory (large allocations malloc maps on their own).
The peak is the process's own (wait4's ru_maxrss). Run as root or as the driver's own user.

  python3 bench/memory_parts.py --transfer build/transfer --config conns.toml [--runs 3]
"""

import argparse
import collections
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the shared process runner)

HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ (\d+)\s*(.*)$")
ARENA_RESERVE = 64 << 20  # glibc reserves each non-main arena as one aligned 64 MiB block


def mappings(pid):
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HEADER.match(line)
            if m:
                cur = {"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "perms": m.group(3),
                       "inode": int(m.group(4)), "path": m.group(5).strip(), "rss": 0}
                out.append(cur)
            elif line.startswith("Rss:") and cur is not None:
                cur["rss"] = int(line.split()[1])
    return out


def stack_pointers(pid):
    sps = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 3 and fields[0] != "running":
            sps.append(int(fields[-2], 16))
    return sps


def parts(pid):
    maps = mappings(pid)
    sps = sorted(stack_pointers(pid))
    stack_sizes = collections.Counter()
    for m in maps:
        if any(m["lo"] <= sp < m["hi"] for sp in sps):
            m["stack"] = True
            stack_sizes[m["hi"] - m["lo"]] += 1
    usual = stack_sizes.most_common(1)[0][0] if stack_sizes else None
    kib = collections.Counter()
    for i, m in enumerate(maps):
        size = m["hi"] - m["lo"]
        if m["path"] in ("[stack]",) or m.get("stack") or (
                m["inode"] == 0 and not m["path"] and m["perms"].startswith("rw") and size == usual):
            part = "thread stacks"
        elif m["path"] == "[heap]":
            part = "malloc arenas"
        elif m["inode"] != 0 or m["path"].startswith("/"):
            part = "binary and libraries"
        elif not m["path"] and m["lo"] % ARENA_RESERVE == 0 and size < ARENA_RESERVE and \
                i + 1 < len(maps) and maps[i + 1]["lo"] == m["hi"] and maps[i + 1]["perms"].startswith("---"):
            part = "malloc arenas"
        elif m["path"].startswith("["):
            part = "kernel ([vdso] and the like)"
        else:
            part = "other anonymous (large allocations)"
        kib[part] += m["rss"]
        if os.environ.get("MEMORY_PARTS_LIST") and m["rss"] >= 1024:
            compare.log(f"{part}: {m['lo']:x} {size >> 10} KiB mapped, {m['rss']} KiB resident {m['perms']} {m['path']}")
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return kib, threads, usual


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--transfer", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    samples, peaks = collections.defaultdict(list), []
    for run in range(args.runs):
        seen = {}

        def at_first_tps(lines):
            # The driver's pid is the child's; read it through /proc once work has begun.
            if "pid" not in seen:
                return False
            if sum(1 for l in lines if compare.TPS_LINE.search(l)) >= 1 and "parts" not in seen:
                seen["parts"] = parts(seen["pid"])
            return sum(1 for l in lines if compare.TPS_LINE.search(l)) >= 2

        m = compare.run([args.transfer, "run", "-config", args.config], timeout=300,
                        stop_when=at_first_tps, on_start=lambda pid: seen.setdefault("pid", pid))
        if "parts" not in seen:
            raise compare.BenchError(f"transfer run did not report:\n{m.output[-2000:]}")
        kib, threads, stack = seen["parts"]
        for k, v in kib.items():
            samples[k].append(v / 1024)
        peaks.append(m.maxrss_kib / 1024)
        compare.log(f"run {run + 1}: peak {m.maxrss_kib / 1024:.1f} MiB, {threads} threads, stack mapping "
                    f"{(stack or 0) / 1024:.0f} KiB, " + ", ".join(f"{k} {v / 1024:.1f}" for k, v in kib.items()))
    print("| part (at the first report) | resident MiB, median (min-max) |")
    print("|---|---:|")
    for k in sorted(samples, key=lambda k: -statistics.median(samples[k])):
        v = samples[k]
        print(f"| {k} | {statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f}) |")
    print(f"| **peak resident (wait4)** | {statistics.median(peaks):.1f} ({min(peaks):.1f}-{max(peaks):.1f}) |")


if __name__ == "__main__":
    compare.run_main("memory_parts", main)
