#!/usr/bin/env python3
"""README.md and docs/*.md hold together: every relative link reaches a file (and its anchor), every
page under docs/ is linked from the README, and every script, benchmark or example a command or
a code span names exists (runnable as written when it is run directly), as does every
`transfer <command>`.

Usage: docs_links_test.py
"""
import os
import pathlib
import re
import sys
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parents[1]

FENCE = re.compile(r"^```.*?^```[ \t]*$", re.S | re.M)
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
SPAN = re.compile(r"`([^`\n]+)`")
# A path of the tree; braces as in `config.{h,cpp}` name several.
PATH = re.compile(r"(?<![\w./<-])((?:scripts|bench|examples|deploy|tests|pkg|cmd|tools|docs)/[\w./{},+-]*)")
# The driver at the start of a command: after a line's start, a separator or $(, and after
# VAR=value assignments.
DRIVER = re.compile(r"(?:^|[;&|]\s*|\$\(\s*)(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*(?:[\w./-]*/)?transfer\s+([\w-]+)", re.M)
# A script run as the command itself rather than handed to an interpreter.
RUN_DIRECTLY = re.compile(r"(?:^|[;&|]\s*|\$\(\s*)(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*((?:scripts|bench)/[\w./-]+)", re.M)


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"`|\*\*|\[([^\]]*)\]\([^)]*\)", lambda m: m.group(1) or "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    out = set()
    for line in FENCE.sub("", text).splitlines():
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def expand(path):
    m = re.search(r"\{([^{}]*)\}", path)
    if not m:
        return [path]
    return [p for alt in m.group(1).split(",") for p in expand(path[: m.start()] + alt + path[m.end():])]


def subcommands(top):
    main = (top / "cmd" / "transfer" / "main.cpp").read_text()
    return set(re.findall(r'command\s*[!=]=\s*"([\w-]+)"', main))


def pages(top):
    return [top / "README.md", *sorted((top / "docs").glob("*.md"))]


def problems(top):
    """Every fault found, one line each."""
    out = []
    commands = subcommands(top)
    readme_targets = set()
    for page in pages(top):
        text = page.read_text()
        name = page.relative_to(top)
        prose = FENCE.sub("", text)
        for target in LINK.findall(prose):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            if not dest.exists():
                out.append(f"{name}: link to {target}: no such file")
                continue
            if page.name == "README.md" and page.parent == top:
                readme_targets.add(dest)
            if anchor and dest.suffix == ".md" and anchor not in anchors(dest.read_text()):
                out.append(f"{name}: link to {target}: no such heading")
        blocks = FENCE.findall(text)
        # A span may run over a line break within its paragraph.
        spans = SPAN.findall(re.sub(r"(?<!\n)\n(?!\n)", " ", prose))
        for piece in blocks + spans:
            for word in PATH.findall(piece):
                word = word.rstrip(".,;:)")
                if "..." in word or not word:
                    continue
                for p in expand(word):
                    if not (top / p).exists():
                        out.append(f"{name}: {p}: no such file")
        # A span that is a path alone names the file; one with more is a command.
        for piece in blocks + [s for s in spans if re.search(r"\s", s.strip())]:
            for word in RUN_DIRECTLY.findall(piece):
                f = top / word
                if f.is_file() and not os.access(f, os.X_OK):
                    out.append(f"{name}: {word} is run directly but is not executable: write bash {word}")
            for sub in DRIVER.findall(piece):
                if sub not in commands:
                    out.append(f"{name}: transfer {sub}: no such command")
    for page in pages(top)[1:]:
        if page.resolve() not in readme_targets:
            out.append(f"README.md does not link {page.relative_to(top)}")
    return out


class TheDocuments(unittest.TestCase):
    def test_links_pages_and_commands_hold(self):
        self.assertEqual(problems(TOP), [])

    def test_the_commands_are_read_from_the_driver(self):
        self.assertTrue({"run", "prepare", "merge", "version", "help"} <= subcommands(TOP))


class TheChecker(unittest.TestCase):
    """A small tree with one fault of each kind: each is reported, and nothing else."""

    def test_each_fault_is_reported(self):
        with tempfile.TemporaryDirectory() as d:
            top = pathlib.Path(d)
            for sub in ("docs", "scripts", "cmd/transfer", "examples"):
                (top / sub).mkdir(parents=True)
            (top / "cmd/transfer/main.cpp").write_text('if (command == "run") {}\nif (command != "merge") {}\n')
            (top / "scripts/go.sh").write_text("#!/bin/sh\n")
            (top / "scripts/go.sh").chmod(0o755)
            (top / "scripts/plain.sh").write_text("#!/bin/sh\n")
            (top / "examples/a.toml").write_text("")
            (top / "docs/a.md").write_text(
                "# A page\n\n## What `prepare` drops\n\n[back](../README.md#quick-start-fresh-debian-machine)\n"
                "[same page](#what-prepare-drops) [gone](#nowhere)\n\n"
                "```sh\nscripts/go.sh examples/a.toml; bash scripts/plain.sh\nscripts/plain.sh\n"
                "build/transfer merge r.json && build/transfer frobnicate\n# a comment, not a heading\n```\n")
            (top / "docs/orphan.md").write_text("# Orphan\n")
            (top / "README.md").write_text(
                "# t\n\n## Quick start (fresh Debian machine)\n\n[a](docs/a.md#a-page) [b](docs/missing.md)\n"
                "![p](docs/p.png) [web](https://example.com/x)\n`examples/b.toml`, `scripts/{go,gone}.sh`,"
                " `transfer run -config=x`\n")
            self.assertEqual(sorted(problems(top)), sorted([
                "README.md: link to docs/missing.md: no such file",
                "README.md: link to docs/p.png: no such file",
                "README.md: examples/b.toml: no such file",
                "README.md: scripts/gone.sh: no such file",
                "docs/a.md: link to #nowhere: no such heading",
                "docs/a.md: scripts/plain.sh is run directly but is not executable: write bash scripts/plain.sh",
                "docs/a.md: transfer frobnicate: no such command",
                "README.md does not link docs/orphan.md",
            ]))

    def test_anchors_follow_githubs_rule(self):
        cases = [
            ("Quick start (fresh Debian machine)", "quick-start-fresh-debian-machine"),
            ("What `prepare` makes, and what it drops", "what-prepare-makes-and-what-it-drops"),
            ("A primary with replicas: `haMode=sequential`", "a-primary-with-replicas-hamodesequential"),
            ("A finding on MariaDB 10.11: torn snapshots", "a-finding-on-mariadb-1011-torn-snapshots"),
            ("Merging the shares' reports", "merging-the-shares-reports"),
        ]
        for heading, want in cases:
            with self.subTest(heading=heading):
                self.assertEqual(slug(heading), want)
        self.assertEqual(anchors("# Notes\n## Notes\n```\n# not a heading\n```\n"), {"notes", "notes-1"})


if __name__ == "__main__":
    sys.exit(unittest.main())
