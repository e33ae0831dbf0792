#!/usr/bin/env python3
"""Fails when a file of pkg/transfer includes a header of a layer above its own.

The layers link only downwards (pkg/transfer/CMakeLists.txt), but a header-only use of a layer
above would still build; this catches it. Usage: check_layers.py <pkg/transfer folder>
"""
import pathlib
import re
import sys

# Each layer and the layers it may include, itself among them.
ALLOWED = {
    "core": {"core"},
    "failure": {"core", "failure"},
    "observe": {"core", "failure", "observe"},
    "txn": {"core", "failure", "observe", "txn"},
    "checks": {"core", "failure", "observe", "txn", "checks"},
    "replica": {"core", "failure", "observe", "txn", "checks", "replica"},
    "background": {"core", "background"},
    "run": {"core", "failure", "observe", "txn", "checks", "replica", "background", "run"},
}
INCLUDE = re.compile(r'#include "pkg/transfer/([a-z_]+)/[a-z_]+\.h"')


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_layers.py <pkg/transfer folder>", file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    bad = []
    folders = sorted(p.name for p in root.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in ALLOWED:
            bad.append(f"{folder}/: a folder that is no layer; add it to ALLOWED here and to the CMakeLists")
            continue
        for f in sorted((root / folder).glob("*.[hc]*")):
            for n, line in enumerate(f.read_text().splitlines(), 1):
                m = INCLUDE.match(line)
                if m and m.group(1) not in ALLOWED[folder]:
                    bad.append(f"{folder}/{f.name}:{n}: includes {m.group(1)}/, a layer above {folder}/")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
