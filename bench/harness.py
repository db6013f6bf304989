"""Side-by-side timing and the result table of the benchmarks.

Every row times two sides, A (the subject) and B (its yardstick), in the same
process and the same run. A side is a statement run in a ``timeit`` loop whose
names are fast locals of the timing function, so the per-call figure carries
only the loop's own few nanoseconds, the same for both sides. Each repeat times
both sides, A first on even repeats and B first on odd ones, so that a drift of
the machine (clock, caches, a neighbour's load) falls on both. The figure of a
side is the median of its repeats, printed with their spread (10th to 90th
percentile): a best-of-N figure hides how much the runs differ.
"""
import contextlib
import gc
import statistics
import time
import timeit
import traceback
from dataclasses import dataclass, field
from typing import Callable, Optional


class Side:
    """One side of a row: ``stmt`` run with the names of ``env`` as locals.

    ``prepare`` runs before every timed block, outside the timing (it installs
    the implementation that the statement reaches, or resets records that
    the calls append to).
    """

    def __init__(self, stmt, env, prepare: Optional[Callable[[], None]] = None):
        self.stmt = stmt
        self.env = dict(env)
        self.prepare = prepare
        setup = "\n".join("{0} = _env[{0!r}]".format(name) for name in self.env)
        self.timer = timeit.Timer(stmt, setup=setup or "pass", globals={"_env": self.env})
        self.loops = 1

    def run_once(self):
        """Runs the statement once in the side's own namespace (for checks and profiles)."""
        if self.prepare is not None:
            self.prepare()
        return eval(self.stmt, {}, dict(self.env))

    def block(self, loops):
        """Seconds for ``loops`` runs of the statement."""
        if self.prepare is not None:
            self.prepare()
        return self.timer.timeit(loops)

    def calibrate(self, min_time):
        """Picks the loop count of a block that lasts at least ``min_time`` seconds."""
        loops = 1
        while True:
            for step in (1, 2, 5):
                n = loops * step
                if self.block(n) >= min_time:
                    self.loops = n
                    return
            loops *= 10


@dataclass(frozen=True)
class Target:
    """What a row should reach; ``check`` takes the row and answers True/False."""
    text: str
    check: Optional[Callable[["Row"], bool]] = None


def at_least(x):
    return Target(">= {:g}x".format(x), lambda row: row.ratio >= x)


def within(percent):
    floor = 1.0 - percent / 100.0
    return Target("within {:g}%".format(percent), lambda row: row.ratio >= floor)


NO_TARGET = Target("-")


@dataclass
class Row:
    name: str
    a: Side
    b: Side
    target: Target = NO_TARGET
    # Tables behind a reflection row: per-table costs are printed for it.
    tables: Optional[int] = None
    # A context the row's checks and timing run in (e.g. a stubbed function).
    around: Callable = contextlib.nullcontext
    # Repeats as a multiple of the run's setting: rows of few long calls,
    # whose figures a neighbour's load moves most, take more.
    repeat_factor: int = 1
    # A fixed number of repeats instead (rows of calls that take seconds).
    repeats: Optional[int] = None
    # Filled in after the run: medians and (p10, p90) per call.
    a_ns: float = 0.0
    b_ns: float = 0.0
    a_spread: tuple = (0.0, 0.0)
    b_spread: tuple = (0.0, 0.0)
    note: str = ""
    met: Optional[bool] = None
    # "<exception type>: <message>" when a side could not be timed.
    error: Optional[str] = None
    extra: dict = field(default_factory=dict)

    @property
    def ratio(self):
        return self.b_ns / self.a_ns


@dataclass
class Section:
    title: str
    a_label: str
    b_label: str
    rows: list


def percentile(values, q):
    """The ``q``-th percentile (0-100) of ``values``, interpolated between ranks."""
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0]
    pos = (len(ordered) - 1) * q / 100.0
    low = int(pos)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (pos - low)


def summary(values):
    """(median, p10, p90) of ``values``."""
    return statistics.median(values), percentile(values, 10), percentile(values, 90)


def measure(row, repeats, min_time):
    """Times both sides of ``row``: ``repeats`` alternating blocks each; medians and spreads kept.

    A row whose time is mostly a library's (SQLAlchemy building a URL, the
    host's own code) names that part as ``row.extra["library"]``, a Side of
    its own: it is timed in the same rounds, and its median and spread go to
    ``row.extra["library_ns"]`` and ``row.extra["library_spread"]``.
    """
    sides = [("a", row.a), ("b", row.b)]
    if row.extra.get("library") is not None:
        sides.append(("library", row.extra["library"]))
    for _, side in sides:
        side.calibrate(min_time)
    figures = {key: [] for key, _ in sides}
    for r in range(repeats):
        for key, side in (sides if r % 2 == 0 else sides[::-1]):
            figures[key].append(side.block(side.loops) / side.loops * 1e9)
    row.a_ns, *a_spread = summary(figures["a"])
    row.b_ns, *b_spread = summary(figures["b"])
    row.a_spread, row.b_spread = tuple(a_spread), tuple(b_spread)
    if "library" in figures:
        row.extra["library_ns"], *library_spread = summary(figures["library"])
        row.extra["library_spread"] = tuple(library_spread)


def error_text(exc):
    """One line naming an exception and where it was raised."""
    frames = traceback.extract_tb(exc.__traceback__)
    where = ""
    if frames:
        last = frames[-1]
        where = " (at {}:{})".format(last.filename.rsplit("/", 1)[-1], last.lineno)
    message = " ".join(str(exc).split())
    if len(message) > 160:
        message = message[:157] + "..."
    return "{}: {}{}".format(type(exc).__name__, message, where)


def loop_overhead_ns(repeats=25):
    """Cost of one iteration of an empty timing loop, included in every figure."""
    timer = timeit.Timer("pass")
    return min(timer.timeit(200_000) for _ in range(repeats)) * 1e9 / 200_000


def format_ns(ns):
    if ns < 0:
        return "-" + format_ns(-ns)
    if ns >= 1e6:
        return "{:,.2f} ms".format(ns / 1e6)
    if ns >= 1e4:
        return "{:,.1f} us".format(ns / 1e3)
    return "{:,.0f} ns".format(ns)


def format_spread(spread):
    low, high = (format_ns(x) for x in spread)
    low_value, low_unit = low.rsplit(" ", 1)
    if high.endswith(" " + low_unit):
        return "{}–{}".format(low_value, high)
    return "{}–{}".format(low, high)


def render(sections, header_lines=()):
    """The one result table, as Markdown: a heading row per section, then its rows."""
    lines = list(header_lines)
    lines.append("| row | A | B | ratio B/A | p10–p90 A; B | target | met | note |")
    lines.append("|---|---:|---:|---:|---|---|---|---|")
    for section in sections:
        lines.append("| **{}** (A = {}, B = {}) | | | | | | | |".format(
            section.title, section.a_label, section.b_label))
        for row in section.rows:
            if row.error is not None:
                lines.append("| {} | error | error | - | - | {} | {} | {} |".format(
                    row.name, row.target.text, "NO" if row.target.check else "", row.error))
                continue
            met = "" if row.met is None else ("yes" if row.met else "NO")
            lines.append("| {} | {} | {} | {:.2f}x | {}; {} | {} | {} | {} |".format(
                row.name, format_ns(row.a_ns), format_ns(row.b_ns), row.ratio,
                format_spread(row.a_spread), format_spread(row.b_spread),
                row.target.text, met, row.note))
    return "\n".join(lines)


def run_sections(sections, repeats, min_time, progress=None):
    started = time.perf_counter()
    for section in sections:
        for row in section.rows:
            if row.error is not None:
                continue
            gc.collect()
            try:
                with row.around():
                    measure(row, row.repeats or repeats * row.repeat_factor, min_time)
            except Exception as exc:  # a side that fails is reported in its row, the run goes on
                row.error = error_text(exc)
                continue
            if row.target.check is not None:
                row.met = bool(row.target.check(row))
            if "library_ns" in row.extra:
                library = row.extra["library_ns"]
                share = "{}: {} ({}), {:.0%} of A; the package's own: A {}, B {}".format(
                    row.extra.get("library_text", "library calls"), format_ns(library),
                    format_spread(row.extra["library_spread"]), library / row.a_ns,
                    format_ns(row.a_ns - library), format_ns(row.b_ns - library))
                row.note = share if not row.note else row.note + "; " + share
            if progress is not None:
                progress(row, time.perf_counter() - started)


# ------------------------------------------------------------------ load --

@dataclass
class LoadRow:
    """A load level: ``clients`` threads sending requests for a bounded time.

    ``latencies`` are the seconds of each answered request, ``errors`` counts
    failures by their text; ``extra_cells`` fills the columns a load table
    adds (RSS, rows left)."""
    name: str
    clients: int
    seconds: float = 0.0
    latencies: list = field(default_factory=list)
    errors: dict = field(default_factory=dict)
    answers: dict = field(default_factory=dict)
    target: Target = NO_TARGET
    met: Optional[bool] = None
    note: str = ""
    error: Optional[str] = None

    @property
    def requests(self):
        return len(self.latencies) + sum(self.errors.values())

    @property
    def rate(self):
        return self.requests / self.seconds if self.seconds else 0.0

    @property
    def error_count(self):
        return sum(self.errors.values())

    def latency_ns(self, q):
        return percentile(self.latencies, q) * 1e9 if self.latencies else float("nan")


def format_errors(errors, limit=2):
    """The commonest failures with their counts, e.g. '41 x Binder Error: ...'."""
    common = sorted(errors.items(), key=lambda item: -item[1])[:limit]
    return "; ".join("{:,} x {}".format(n, text) for text, n in common)


def render_load(title, rows):
    """A load table: throughput, latency percentiles and failures per level."""
    lines = ["| {} | clients | requests | req/s | p50 | p99 | errors | target | met | note |".format(title),
             "|---|---:|---:|---:|---:|---:|---:|---|---|---|"]
    for row in rows:
        if row.error is not None:
            lines.append("| {} | {} | - | - | - | - | - | {} | NO | {} |".format(
                row.name, row.clients, row.target.text, row.error))
            continue
        met = "" if row.met is None else ("yes" if row.met else "NO")
        note = row.note
        if row.errors:
            note = (note + "; " if note else "") + format_errors(row.errors)
        p50 = format_ns(row.latency_ns(50)) if row.latencies else "-"
        p99 = format_ns(row.latency_ns(99)) if row.latencies else "-"
        if row.clients == 0:  # a check made after the load, not a level of its own
            lines.append("| {} | - | - | - | - | - | - | {} | {} | {} |".format(
                row.name, row.target.text, met, note))
            continue
        lines.append("| {} | {} | {:,} | {:,.1f} | {} | {} | {:,} | {} | {} | {} |".format(
            row.name, row.clients, row.requests, row.rate, p50, p99, row.error_count,
            row.target.text, met, note))
    return "\n".join(lines)
