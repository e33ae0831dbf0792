#!/usr/bin/python3
# Debian's own python3 on purpose: python3-matplotlib is installed for it, not for another python3
# that may come first on PATH.
"""Draws a run's report file as one PNG.

    plot_report.py report.json [--faults faults.log] [-o report.png]

Rounds per second and p99 latency per plugin over time, the periods with failures by class, the
faults that scripts/faults.sh logged (--faults), and the run's verdict. The picture goes to the
report's path with .png unless -o names another. Exit status: 0 written; 2 bad input or the picture
could not be written, with one line on stderr."""

import argparse
import datetime
import importlib.util
import io
import json
import logging
import math
import os
import re
import stat
import sys
import textwrap

PROG = "plot_report.py"
REPORT_FORMAT = 1
FAILURE_CLASSES = ("inconsistency", "indeterminate", "unavailable", "aborted", "error")
FAILURE_COLOURS = {"inconsistency": "#d62728", "indeterminate": "#9467bd", "unavailable": "#ff7f0e",
                   "aborted": "#1f77b4", "error": "#8c564b"}
FAULT_COLOURS = {"kill": "#d62728", "pause": "#ff7f0e", "isolate": "#9467bd"}
WARNED_LINES_MAX = 5


class Bad(Exception):
    """Input or output that ends the script with status 2; its text is the one line printed."""


def one_line(text):
    return re.sub(r"[\x00-\x1f\x7f]", " ", text)


def shown(value, limit=60):
    """A value from the input as it may appear in a message: one line, bounded."""
    text = one_line(value if isinstance(value, str) else json.dumps(value))
    return text if len(text) <= limit else text[: limit - 3] + "..."


def label(text, limit=60):
    """Text from the input as matplotlib draws it literally: a '$' would start a formula, and a
    formula that does not parse fails the whole drawing."""
    return shown(text, limit).replace("$", r"\$")


# --- reading --------------------------------------------------------------------------------------------


def read_text(path, what):
    try:
        st = os.stat(path)
    except OSError as e:
        raise Bad(f"cannot read the {what} {path}: {e.strerror}") from None
    # A FIFO or a device would block the read or never end it.
    if not stat.S_ISREG(st.st_mode):
        raise Bad(f"the {what} {path} is not a regular file")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Bad(f"cannot read the {what} {path}: {e.strerror}") from None


def reject_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def number(value, where):
    # bool is an int to Python, not a number to JSON.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise Bad(f"{where} is not a number: {shown(value)}")
    return float(value)


def parse_utc(text):
    """A UTC time as the driver and the fault injector write it, 2026-12-15T17:03:21.512Z."""
    if not isinstance(text, str) or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", text):
        return None
    try:
        return datetime.datetime.fromisoformat(text[:-1]).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def load_report(path):
    raw = read_text(path, "report")
    try:
        doc = json.loads(raw.decode("utf-8"), parse_constant=reject_constant)
    except UnicodeDecodeError:
        raise Bad(f"{path} is not a report: not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise Bad(f"{path} is not valid JSON: {e.msg} at line {e.lineno} column {e.colno}") from None
    except ValueError as e:
        raise Bad(f"{path} is not valid JSON: {e}") from None
    except RecursionError:
        raise Bad(f"{path} is not valid JSON: nested too deeply") from None

    if not isinstance(doc, dict):
        raise Bad(f"{path} is not a report of transfer: not a JSON object")
    if "format" not in doc:
        raise Bad(f"{path} is not a report of transfer: it has no \"format\"")
    fmt = doc["format"]
    if isinstance(fmt, bool) or fmt != REPORT_FORMAT:
        raise Bad(f"{path} has report format {shown(json.dumps(fmt))}; this script reads format {REPORT_FORMAT}")
    series = doc.get("series")
    if not isinstance(series, list):
        raise Bad(f"{path} has no series")
    if not series:
        raise Bad(f"{path} has no series yet: the run has not ended its first report period")

    periods = [load_period(p, f"{path}: series[{i}]") for i, p in enumerate(series)]
    summary = doc.get("summary")
    if summary is not None and not isinstance(summary, dict):
        raise Bad(f"{path}: summary is neither null nor an object")
    return {"started_at": doc.get("started_at"), "periods": periods, "summary": summary}


def load_period(entry, where):
    if not isinstance(entry, dict):
        raise Bad(f"{where} is not an object")
    start = number(entry.get("start"), f"{where}.start")
    end = number(entry.get("end"), f"{where}.end")
    plugins = entry.get("plugins", {})
    if not isinstance(plugins, dict):
        raise Bad(f"{where}.plugins is not an object")
    stats = {}
    for name, p in plugins.items():
        at = f"{where}.plugins.{shown(name)}"
        if not isinstance(p, dict):
            raise Bad(f"{at} is not an object")
        p99 = None
        latency = p.get("latency_ms")
        if latency is not None:
            if not isinstance(latency, dict):
                raise Bad(f"{at}.latency_ms is neither null nor an object")
            if latency.get("p99") is not None:
                p99 = number(latency["p99"], f"{at}.latency_ms.p99")
        failures = p.get("failures") or {}
        if not isinstance(failures, dict):
            raise Bad(f"{at}.failures is not an object")
        counts = {}
        for cls, n in failures.items():
            n = number(n, f"{at}.failures.{shown(cls)}")
            if n > 0:
                counts[cls] = n
        stats[name] = {"rate": number(p.get("rate"), f"{at}.rate"), "p99": p99, "failures": counts}
    return {"start": start, "end": end, "plugins": stats}


FAULT_LINE = re.compile(r"(\S+) (fault|back|writable|in-place|undo|error|start|end)(?: (.*))?")
NODE = re.compile(r"(?:^| )node=(\d+)(?: |$)")


def parse_fault_line(line):
    """(time, event, kind, node) of a line of the fault injector, or None. Only "fault" and "back"
    need a node, and "fault" a kind."""
    m = FAULT_LINE.fullmatch(line)
    at = parse_utc(m.group(1)) if m else None
    if at is None:
        return None
    event, rest = m.group(2), m.group(3) or ""
    node = NODE.search(rest)
    kind = rest.split(" ", 1)[0]
    if (event in ("fault", "back", "writable") and node is None) or (event == "fault" and kind.startswith("node=")):
        return None
    return at, event, kind, node.group(1) if node else None


def load_faults(path, started):
    """Spans [from, to) in seconds since the run's start, to None while the node is not back (or,
    after a failover, while no new primary takes writes)."""
    text = read_text(path, "faults log").decode("utf-8", errors="replace")
    spans = []
    open_spans = {}
    ignored = 0
    for lineno, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        parsed = parse_fault_line(line)
        if parsed is None:
            ignored += 1
            if ignored <= WARNED_LINES_MAX:
                print(f"{PROG}: warning: {one_line(path)}:{lineno}: not a line of the fault injector, ignored: "
                      f"{shown(line, 80)}", file=sys.stderr)
            continue
        at, event, kind, node = parsed
        t = (at - started).total_seconds()
        if event == "fault":
            # One fault at a time per node: a new one ends a fault whose "back" never came.
            if node in open_spans:
                open_spans[node]["to"] = t
            open_spans[node] = {"kind": kind, "node": node, "from": t, "to": None}
            spans.append(open_spans[node])
        # A failover's fault is over once the new primary takes writes, long before the old one
        # is rebuilt.
        elif event in ("back", "writable") and node in open_spans:
            open_spans.pop(node)["to"] = t
    if ignored > WARNED_LINES_MAX:
        print(f"{PROG}: warning: {one_line(path)}: {ignored - WARNED_LINES_MAX} more lines ignored", file=sys.stderr)
    return spans


# --- drawing --------------------------------------------------------------------------------------------


def plugin_styles(names, cmap):
    colours = cmap.colors
    dashes = ("-", "--", ":", "-.")
    return {n: (colours[i % len(colours)], dashes[(i // len(colours)) % len(dashes)]) for i, n in enumerate(names)}


def title_of(summary):
    if summary is None:
        return "running"
    verdict = summary.get("verdict")
    text = verdict if isinstance(verdict, str) and verdict.strip() else "ended (the report gives no verdict)"
    lines = textwrap.wrap(label(text, 300), 110)
    return "\n".join(lines[:3])


def subtitle_of(report):
    parts = []
    if isinstance(report["started_at"], str):
        parts.append(f"started {label(report['started_at'], 40)}")
    n = len(report["periods"])
    parts.append(f"{n} report period{'s' if n != 1 else ''}")
    summary = report["summary"]
    if summary is not None and isinstance(summary.get("stopped_by"), str):
        parts.append(f"stopped by {label(summary['stopped_by'], 40)}")
    return "  ·  ".join(parts)


def draw(report, spans):
    # A slow first start tells of its font cache on stderr, which keeps our errors and warnings alone.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import LogFormatter

    periods = report["periods"]
    summary = report["summary"]
    ends = [p["end"] for p in periods]
    names = sorted({n for p in periods for n in p["plugins"]})
    cmap = matplotlib.colormaps["tab10" if len(names) <= 10 else "tab20"]
    styles = plugin_styles(names, cmap)
    x_max = max(ends + [p["start"] for p in periods])
    inconsistency = summary is not None and summary.get("inconsistency") is True
    end_at = x_max
    if summary is not None:
        d = summary.get("duration_seconds")
        if not isinstance(d, bool) and isinstance(d, (int, float)) and math.isfinite(d) and d > 0:
            end_at = float(d)
            x_max = max(x_max, end_at)
    x_min = min(0.0, min(p["start"] for p in periods))
    x_max = x_max if x_max > x_min else x_min + 1.0
    # A little room on the right, so that the last point and the line at the end stay clear of the frame.
    x_max += (x_max - x_min) * 0.015

    fig = Figure(figsize=(13, 8.5), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(3, 1, height_ratios=(3, 3, 1.3))
    ax_rate = fig.add_subplot(grid[0])
    ax_lat = fig.add_subplot(grid[1], sharex=ax_rate)
    ax_fail = fig.add_subplot(grid[2], sharex=ax_rate)
    fig.suptitle(title_of(summary), fontsize=13, color="#b00000" if inconsistency else "black")
    ax_rate.set_title(subtitle_of(report), fontsize=9, color="#555555")

    few = len(periods) <= 200
    marker = dict(marker=".", markersize=4) if few else {}
    any_latency = False
    for n in names:
        colour, dash = styles[n]
        rate = [p["plugins"][n]["rate"] if n in p["plugins"] else math.nan for p in periods]
        p99 = [p["plugins"][n]["p99"] if n in p["plugins"] and (p["plugins"][n]["p99"] or 0) > 0 else math.nan
               for p in periods]
        any_latency = any_latency or any(not math.isnan(v) for v in p99)
        ax_rate.plot(ends, rate, color=colour, linestyle=dash, linewidth=1.4, label=label(n, 40), **marker)
        ax_lat.plot(ends, p99, color=colour, linestyle=dash, linewidth=1.4, **marker)

    ax_rate.set_ylabel("rounds per second")
    ax_rate.set_ylim(bottom=0)
    ax_rate.set_xlim(x_min, x_max)
    ax_lat.set_ylabel("p99 latency (ms)")
    if any_latency:
        ax_lat.set_yscale("log")
        # 20 and 0.5 rather than 2x10^1 and 5x10^-1.
        ax_lat.yaxis.set_major_formatter(LogFormatter(labelOnlyBase=False))
        ax_lat.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False, minor_thresholds=(2, 0.5)))
    else:
        ax_lat.text(0.5, 0.5, "no round completed", transform=ax_lat.transAxes, ha="center", va="center",
                    color="#777777")
        ax_lat.set_yticks([])
    for ax in (ax_rate, ax_lat):
        ax.grid(True, which="major", color="#dddddd", linewidth=0.6)
        ax.tick_params(labelbottom=False)

    draw_failures(ax_fail, periods, x_min, x_max)
    ax_fail.set_xlabel("seconds since the start of the run")

    extra = draw_faults((ax_rate, ax_lat, ax_fail), spans, x_min, x_max, Patch)
    if inconsistency:
        for ax in (ax_rate, ax_lat, ax_fail):
            ax.axvline(end_at, color="#d00000", linewidth=2)
        extra.append(Line2D([], [], color="#d00000", linewidth=2, label="inconsistency found"))

    if names:
        ax_rate.legend(title="plugin", loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, title_fontsize=9,
                       frameon=False, ncol=1 if len(names) <= 14 else 2)
    else:
        ax_rate.text(0.5, 0.5, "no plugin reported", transform=ax_rate.transAxes, ha="center", va="center",
                     color="#777777")
    if extra:
        ax_lat.legend(handles=extra, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)

    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return buf.getvalue()


def draw_failures(ax, periods, x_min, x_max):
    """One row per failure class, a bar over each period that had some, with the count when it fits."""
    found = {}
    for i, p in enumerate(periods):
        for stats in p["plugins"].values():
            for cls, n in stats["failures"].items():
                found.setdefault(cls, {}).setdefault(i, 0)
                found[cls][i] += n
    classes = [c for c in FAILURE_CLASSES if c in found] + sorted(c for c in found if c not in FAILURE_CLASSES)
    ax.set_ylabel("failures", rotation=0, ha="right", va="center")
    ax.grid(True, axis="x", color="#dddddd", linewidth=0.6)
    if not classes:
        ax.set_yticks([])
        ax.text(0.5, 0.5, "no failed round", transform=ax.transAxes, ha="center", va="center", color="#777777")
        return
    # Seconds per pixel, for the counts that fit into their bar.
    width_px = ax.get_position().width * ax.figure.get_figwidth() * ax.figure.dpi
    seconds_per_px = (x_max - x_min) / max(width_px, 1.0)
    rows = list(reversed(classes))
    for row, cls in enumerate(rows):
        colour = FAILURE_COLOURS.get(cls, "#7f7f7f")
        bars = [(periods[i]["start"], max(periods[i]["end"] - periods[i]["start"], seconds_per_px * 2))
                for i in sorted(found[cls])]
        ax.broken_barh(bars, (row - 0.35, 0.7), facecolors=colour, alpha=0.85)
        for i in sorted(found[cls]):
            p = periods[i]
            text = f"{found[cls][i]:.0f}"
            if (p["end"] - p["start"]) / seconds_per_px >= 7 * len(text) + 4:
                ax.text((p["start"] + p["end"]) / 2, row, text, ha="center", va="center", fontsize=7, color="white")
    total = {c: sum(found[c].values()) for c in classes}
    ax.set_yticks(range(len(rows)), [f"{label(c, 20)} ({total[c]:.0f})" for c in rows], fontsize=8)
    for tick, cls in zip(ax.get_yticklabels(), rows):
        tick.set_color(FAILURE_COLOURS.get(cls, "#555555"))
    ax.set_ylim(-0.6, len(rows) - 0.4)


def draw_faults(axes, spans, x_min, x_max, Patch):
    """Shades each fault from its start until its node is back, labelled on the top panel."""
    shown_spans = []
    for s in sorted(spans, key=lambda s: s["from"]):
        begin = max(s["from"], x_min)
        end = min(s["to"] if s["to"] is not None else x_max, x_max)
        if end > begin:
            shown_spans.append((begin, end, s))
    ax_top = axes[0]
    width_px = ax_top.get_position().width * ax_top.figure.get_figwidth() * ax_top.figure.dpi
    seconds_per_px = (x_max - x_min) / max(width_px, 1.0)
    # Past that many the labels are a blur; the shading and the legend's counts still tell.
    labelled = len(shown_spans) <= 60
    last_label = -math.inf
    kinds = {}
    for begin, end, s in shown_spans:
        colour = FAULT_COLOURS.get(s["kind"], "#7f7f7f")
        kinds.setdefault(s["kind"], [colour, 0])[1] += 1
        for ax in axes:
            ax.axvspan(begin, end, color=colour, alpha=0.13, linewidth=0)
        if labelled and (begin - last_label) / seconds_per_px >= 14:
            text = f"{label(s['kind'], 20)} node={s['node']}"
            if s["to"] is None:
                text += " (not back)"
            ax_top.text(begin, 0.98, text, transform=ax_top.get_xaxis_transform(), rotation=90, ha="right",
                        va="top", fontsize=7, color=colour,
                        bbox=dict(facecolor="white", alpha=0.7, edgecolor="none", pad=0.5))
            last_label = begin
    if last_label > -math.inf:
        # Room above the lines for the labels.
        ax_top.set_ylim(top=ax_top.get_ylim()[1] * 1.45)
    return [Patch(color=colour, alpha=0.3, label=f"fault: {label(kind, 20)} ({n})")
            for kind, (colour, n) in kinds.items()]


# --- main -----------------------------------------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def main(argv):
    parser = Parser(prog=PROG, description=__doc__.split("\n\n")[0],
                    epilog="Exit status: 0 written; 2 bad input or the picture could not be written.")
    parser.add_argument("report", help="the report file (JSON) of a run")
    parser.add_argument("--faults", metavar="LOG", help="the log of scripts/faults.sh, to shade the faults")
    parser.add_argument("-o", "--output", metavar="PNG", help="the picture (default: the report's path with .png)")
    args = parser.parse_args(argv)

    report_path = args.report
    output = args.output or os.path.splitext(report_path)[0] + ".png"
    for given, what in ((report_path, "report"), (args.faults, "faults log")):
        if given is not None and os.path.exists(output) and os.path.exists(given) and os.path.samefile(given, output):
            raise Bad(f"the picture {output} would overwrite the {what}; name another with -o")

    # Before the drawing, which takes a while.
    folder = os.path.dirname(output) or "."
    if not os.path.isdir(folder):
        raise Bad(f"cannot write the picture {output}: no folder {folder}")

    report = load_report(report_path)
    spans = []
    if args.faults is not None:
        started = parse_utc(report["started_at"])
        if started is None:
            raise Bad(f"{report_path} has no UTC started_at ({shown(report['started_at'])}) to place the faults by")
        spans = load_faults(args.faults, started)

    if importlib.util.find_spec("matplotlib") is None:
        raise Bad("matplotlib is missing: install python3-matplotlib (scripts/setup.sh does)")
    try:
        png = draw(report, spans)
    except Exception as e:  # noqa: BLE001 - input this script did not foresee still gets its one line
        raise Bad(f"cannot draw {report_path}: {type(e).__name__}: {shown(str(e), 200)}") from None
    # Drawn in memory first, so that a failure leaves an older picture as it was.
    try:
        with open(output, "wb") as f:
            f.write(png)
    except OSError as e:
        raise Bad(f"cannot write the picture {output}: {e.strerror}") from None
    print(output)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Bad as e:
        # One line, even for a path with a line break in it.
        print(f"{PROG}: {one_line(str(e))}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt:
        sys.exit(130)
