"""Side-by-side timing and the result table of the benchmarks.

Every row times two sides, A (the subject) and B (its yardstick), in the same
process and the same run. A side is a statement run in a ``timeit`` loop whose
names are fast locals of the timing function, so the per-call figure carries
only the loop's own few nanoseconds, the same for both sides. Each repeat times
both sides, A first on even repeats and B first on odd ones, so that a drift of
the machine (clock, caches, a neighbour's load) falls on both; the figure kept
for a side is its best repeat, as ``timeit`` recommends.
"""
import contextlib
import gc
import time
import timeit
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
    # Filled in after the run.
    a_ns: float = 0.0
    b_ns: float = 0.0
    note: str = ""
    met: Optional[bool] = None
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


def measure(row, repeats, min_time):
    """Times both sides of ``row``: ``repeats`` alternating blocks each, best kept."""
    for side in (row.a, row.b):
        side.calibrate(min_time)
    best = {"a": float("inf"), "b": float("inf")}
    for r in range(repeats):
        order = (("a", row.a), ("b", row.b)) if r % 2 == 0 else (("b", row.b), ("a", row.a))
        for key, side in order:
            per_call = side.block(side.loops) / side.loops
            best[key] = min(best[key], per_call)
    row.a_ns = best["a"] * 1e9
    row.b_ns = best["b"] * 1e9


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


def render(sections, header_lines=()):
    """The one result table, as Markdown: a heading row per section, then its rows."""
    lines = list(header_lines)
    lines.append("| row | A | B | ratio B/A | target | met | note |")
    lines.append("|---|---:|---:|---:|---|---|---|")
    for section in sections:
        lines.append("| **{}** (A = {}, B = {}) | | | | | | |".format(
            section.title, section.a_label, section.b_label))
        for row in section.rows:
            met = "" if row.met is None else ("yes" if row.met else "NO")
            lines.append("| {} | {} | {} | {:.2f}x | {} | {} | {} |".format(
                row.name, format_ns(row.a_ns), format_ns(row.b_ns), row.ratio,
                row.target.text, met, row.note))
    return "\n".join(lines)


def run_sections(sections, repeats, min_time, progress=None):
    started = time.perf_counter()
    for section in sections:
        for row in section.rows:
            gc.collect()
            with row.around():
                measure(row, repeats * row.repeat_factor, min_time)
            if row.target.check is not None:
                row.met = bool(row.target.check(row))
            if progress is not None:
                progress(row, time.perf_counter() - started)
