"""The README's speed tables and docs/speed.png from the JSON that pytest-benchmark saved.

    python bench/report.py RUN.json [--one-thread PART.json]... [--baseline PART.json]...
        [--png PATH]

RUN is a run of all benchmarks; --one-thread a run of the `nig`-marked ones at
OMP_NUM_THREADS=1, saved whole or in parts; --baseline the same on another build (`./dev bench
--baseline REV`), whose parts took turns with those of --one-thread. Per element is the fastest
round over the elements of a call: on a shared machine the fastest round is the one least
disturbed. Ratios are the peer's time per element over nig's, so above 1 nig is faster.
With --readme the tables replace the README's marked speed, drop-in and cluster sections.
"""

import argparse
import functools
import json
import re
import textwrap
from pathlib import Path

NIG_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.")

ROOT = Path(__file__).resolve().parent.parent
TIMES, NONE = "\N{MULTIPLICATION SIGN}", "\N{EN DASH}"
SHAPES = ["defaults", "prices", "basis points", "daily returns"]
PARAMS = {
    "defaults": "(1.5, 0.5, 0, 1)",
    "prices": "(2, 0.3, 100, 2)",
    "basis points": "(1, 0.05, 10, 150)",
    "daily returns": "(1.5, 0.5, 0, 0.01)",
    "narrow skewed": "(200, 180, 0, 1)",
}
# (method, peer): the rows of the main table.
ROWS = [
    ("pdf", "SciPy"),
    ("cdf", "SciPy"),
    ("ppf", "SciPy"),
    ("mapping", "SciPy ppf(norm.cdf(z))"),
    ("mapping", "np.interp"),
    ("mapping", "NumPy z * 1.0"),
]


class Run:
    """One run, saved in one or more parts: per (group, who) the fastest round per element."""

    def __init__(self, paths):
        parts = [json.loads(Path(p).read_text()) for p in paths]
        self.machine = parts[0]["machine_info"]
        self.commit = parts[0].get("commit_info", {})
        self.date = parts[0]["datetime"][:10]
        self.entries = {}
        for b in (b for data in parts for b in data["benchmarks"]):
            info = b["extra_info"]
            self.entries[b["group"], info["who"]] = {**info, "min": b["stats"]["min"]}

    def get(self, group, who):
        return self.entries.get((group, who))

    def per_element(self, group, who):
        e = self.get(group, who)
        return None if e is None else e["min"] / e["elements"]

    def threads(self):
        return self.machine.get("nig_threads")

    def describe(self):
        m = self.machine
        return (
            f"{m['cpu'].get('brand_raw', m.get('processor'))}, {m['usable_cpus']} usable cores, "
            f"Python {m['python_version']}, NumPy {m['numpy']}, SciPy {m['scipy']}, "
            f"nig at {self.threads()} OpenMP thread{'s' if self.threads() != 1 else ''}"
        )

    def build(self):
        revision = self.machine.get("nig_revision")
        if not revision:
            dirty = " with changes" if self.commit.get("dirty") else ""
            revision = f"{self.commit.get('id', '?')[:10]}{dirty}"
        return f"git {revision}, {self.machine['nig_module']}"


def seconds(value):
    if value is None:
        return NONE
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def ratio(peer, ours):
    if peer is None or ours is None:
        return NONE
    r = peer / ours
    return f"{float(f'{r:.2g}'):,.0f}{TIMES}" if r >= 100 else f"{r:.2g}{TIMES}"


def count(n):
    return f"10^{len(str(n)) - 1}" if n >= 1000 and str(n).strip("0") == "1" else f"{n:,}"


def main_table(run):
    head = "| method, inputs | peer | " + " | ".join(f"{s} {PARAMS[s]}" for s in SHAPES) + " |"
    lines = [head, "|---|---|" + "---|" * len(SHAPES)]
    for method, peer in ROWS:
        first = run.get(f"{method}-defaults", "nig")
        theirs = run.get(f"{method}-defaults", peer)
        if first is None or theirs is None:
            continue
        what = {"pdf": "points", "cdf": "points", "ppf": "probabilities"}.get(
            method, "normal draws"
        )
        name = f"`{method}`" if method != "mapping" else method
        inputs = f"{name}, {count(first['elements'])} {what}"
        if theirs["elements"] != first["elements"]:
            inputs += f" (peer: every {count(first['elements'] // theirs['elements'])}th)"
        cells = []
        for shape in SHAPES:
            group = f"{method}-{shape}"
            ours, theirs = run.per_element(group, "nig"), run.per_element(group, peer)
            cells.append(f"{seconds(ours)}, {ratio(theirs, ours)}")
        lines.append(f"| {inputs} | {peer} | " + " | ".join(cells) + " |")
    narrow = run.get("ppf-narrow skewed", "nig")
    if narrow:
        peer = run.get("ppf-narrow skewed", "SciPy")
        ours = run.per_element("ppf-narrow skewed", "nig")
        theirs = run.per_element("ppf-narrow skewed", "SciPy")
        lines.append(
            f"\n`ppf` of the narrow, skewed {PARAMS['narrow skewed']}, {narrow['elements']} "
            f"probabilities (SciPy: {peer['elements'] if peer else 0} of them): "
            f"{seconds(ours)} per element, {ratio(theirs, ours)} against SciPy."
        )
    return lines


def drop_in_table(one):
    """At one thread, both sides: nig.norminvgauss over scipy.stats.norminvgauss per element, 200
    assets' parameter arrays, and a scalar call beside norm.cdf's."""
    if one is None or one.get("drop-in cdf-defaults", "nig.norminvgauss") is None:
        return []
    head = "| `nig.norminvgauss`, 1 thread | " + " | ".join(f"{s} {PARAMS[s]}" for s in SHAPES)
    lines = [
        "`nig.norminvgauss` beside `scipy.stats.norminvgauss`, both at one thread (the run of "
        "`nig`-marked benchmarks): in each cell the drop-in's time per element, then SciPy's "
        "over it.",
        "",
        head + " |",
        "|---|" + "---|" * len(SHAPES),
    ]
    for method in ("cdf", "ppf", "logpdf"):
        first = one.get(f"drop-in {method}-defaults", "nig.norminvgauss")
        peer = one.get(f"drop-in {method}-defaults", "SciPy")
        what = "probabilities" if method == "ppf" else "points"
        inputs = f"`{method}`, {count(first['elements'])} {what}"
        if peer and peer["elements"] != first["elements"]:
            inputs += f" (SciPy: every {count(first['elements'] // peer['elements'])}th)"
        cells = []
        for shape in SHAPES:
            group = f"drop-in {method}-{shape}"
            ours = one.per_element(group, "nig.norminvgauss")
            cells.append(f"{seconds(ours)}, {ratio(one.per_element(group, 'SciPy'), ours)}")
        lines.append(f"| {inputs} | " + " | ".join(cells) + " |")
    assets = one.get("drop-in cdf-200 assets", "nig.norminvgauss")
    if assets:
        ours = one.per_element("drop-in cdf-200 assets", "nig.norminvgauss")
        theirs = one.per_element("drop-in cdf-200 assets", "SciPy")
        lines.append(
            f"\n`cdf` of 200 assets' parameter arrays (a, b, loc, scale of shape (200,)) broadcast "
            f"against x of shape ({assets['elements'] // 200:,}, 1): {seconds(ours)} per element, "
            f"{ratio(theirs, ours)} against SciPy; the first call on parameter sets never seen, "
            f"which builds the 200 tails tables, {seconds(assets['first_ns'] * 1e-9)} per element."
        )
    scalar = one.per_element("drop-in scalar", "nig.norminvgauss.cdf(0.5, 1.5, 0.5)")
    norm = one.per_element("drop-in scalar", "scipy.stats.norm.cdf(0.5)")
    if scalar and norm:
        lines.append(
            f"\nA scalar call, `nig.norminvgauss.cdf(0.5, 1.5, 0.5)`: {seconds(scalar)}, "
            f"{scalar / norm:.2g} of `scipy.stats.norm.cdf(0.5)`'s {seconds(norm)}."
        )
    return lines


def thread_table(run, one):
    head = f"| time at 1 thread / at {run.threads()} | "
    lines = [head + " | ".join(SHAPES) + " |", "|---|" + "---|" * 4]
    for method in ("pdf", "cdf", "ppf", "mapping"):
        cells = [
            ratio(one.per_element(f"{method}-{s}", "nig"), run.per_element(f"{method}-{s}", "nig"))
            for s in SHAPES
        ]
        lines.append(f"| `{method}` | " + " | ".join(cells) + " |")
    return lines


def fit_table(run, one):
    """NIG.fit per call at each size, at the run's threads and at one, beside SciPy's fit."""
    group = "fit-daily returns"
    sizes = sorted({e["elements"] for (g, _), e in run.entries.items() if g == group})
    if not sizes:
        return []
    threads = run.threads()
    lines = [
        f"`NIG.fit` on simulated daily returns {PARAMS['daily returns']}, time per call:",
        "",
        f"| values | nig, {threads} thread{'s' if threads != 1 else ''} | nig, 1 thread | "
        "SciPy `norminvgauss.fit` | "
        "SciPy / nig at 1 thread |",
        "|---|---|---|---|---|",
    ]
    for n in sizes:
        who = f"nig, {n:,} values"
        ours = run.get(group, who)
        single = one.get(group, who) if one else None
        theirs = run.get(group, f"SciPy, {n:,} values")
        cells = [seconds(e["min"]) if e else NONE for e in (ours, single, theirs)]
        base = single or ours
        cells.append(ratio(theirs["min"] if theirs else None, base["min"] if base else None))
        lines.append(f"| {count(n)} | " + " | ".join(cells) + " |")
    return lines


TAIL_SHAPES = ["prices", "basis points", "daily returns", "narrow skewed"]


def tails_table(run, one):
    """At one thread: each table method's time per element over pdf's on the same object, and
    SciPy's over the module's; the draws and the expected shortfall; construction plus a first
    cdf."""
    if one is None:
        return []

    def over(group, who, base_group, base_who):
        ours, base = one.per_element(group, who), one.per_element(base_group, base_who)
        return f"{ours / base:.2f}" if ours and base else NONE

    def over_own(group, who, key="pdf_ns"):
        # Against the yardstick timed in the same test, just before and after.
        e = one.get(group, who)
        if not e or key not in e:
            return NONE
        ours = e["min"] / e["elements"] * 1e9
        return f"{ours / e[key]:.2f}" if key == "pdf_ns" else f"{e[key] / ours:.1f}"

    def scipy_over(group):
        # Both from the run at its threads: SciPy's one thread against the module's default.
        ours, theirs = run.per_element(group, "nig"), run.per_element(group, "SciPy")
        return ratio(theirs, ours) if ours and theirs else NONE

    rows = []
    for method in ["cdf", "sf", "logcdf", "logsf"]:
        rows.append(
            (
                f"`{method}` / `pdf`",
                lambda s, m=method: over_own(f"{m}, whole table-{s}", "nig"),
            )
        )
    rows.append(("`logpdf` / `pdf`", lambda s: over_own(f"logpdf-{s}", "nig")))
    for method, who in [("ppf", "nig ppf"), ("isf", "nig")]:
        rows.append(
            (
                f"`{method}` / `pdf`",
                lambda s, w=who: over_own(f"isf-{s}", w),
            )
        )
    rows.append(
        (
            "`expected_shortfall` / `pdf`",
            lambda s: over_own(f"expected_shortfall-{s}", "nig"),
        )
    )
    threads = f"{run.threads()} thread{'s' if run.threads() != 1 else ''}"
    for method, group in [
        ("sf", "sf, whole table-{}"),
        ("isf", "isf-{}"),
        ("logpdf", "logpdf-{}"),
        ("logcdf", "logcdf, whole table-{}"),
    ]:
        rows.append(
            (
                f"SciPy `{method}` / nig, {threads}",
                lambda s, g=group: scipy_over(g.format(s)),
            )
        )

    def draws(s):
        ours = one.per_element(f"rvs-{s}", "nig")
        return f"{seconds(ours)}" if ours else NONE

    rows.append(("`rvs` per draw", draws))
    rows.append(("SciPy `rvs` / nig", lambda s: over_own(f"rvs-{s}", "nig", "scipy_ns")))
    rows.append(
        (
            "`rvs` / mapping (normals given)",
            lambda s: over(f"rvs-{s}", "nig", f"rvs-{s}", "nig mapping, normals given"),
        )
    )

    def first(s):
        made = one.per_element(f"first calls-{s}", "construction")
        call = one.per_element(f"first calls-{s}", "first cdf call")
        return seconds(made + call) if made and call else NONE

    rows.append(("construction + first `cdf`", first))
    lines = [
        "At one thread, per element: each method over `pdf` on the same object, timed in the "
        "same test just before and after it; SciPy over nig in the run at its threads; SciPy's "
        "`rvs` timed beside nig's:",
        "",
        "| | " + " | ".join(f"{s} {PARAMS[s]}" for s in TAIL_SHAPES) + " |",
        "|---|" + "---|" * len(TAIL_SHAPES),
    ]
    for label, cell in rows:
        cells = [cell(s) for s in TAIL_SHAPES]
        if any(c != NONE for c in cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def memory_line(run):
    """bench/object_memory.py: the heap of one object after its first calls."""
    e = run.get("memory", "bytes per object")
    if not e or "per_object" not in e:
        return []
    sizes = ", ".join(f"{name} {size / 1000:.0f} kB" for name, size in e["per_object"].items())
    return [f"Heap of one object after a first call of every method: {sizes}."]


def cores_line(run):
    one = run.get("cores", "one thread")
    two = run.get("cores", "two threads, twice the work")
    if not (one and two):
        return []
    share = two["min"] / one["min"]
    warning = " **The second core was not free: figures of two threads are void.**"
    return [
        f"Two cores, in the {run.threads()}-thread run: two Python threads doing twice the work "
        f"of one (`np.sin`, which releases the interpreter lock) took {share:.2f}{TIMES} its time "
        f"(1.0: two free cores; 2.0: one).{warning if share > 1.3 else ''}"
    ]


def first_calls(run, one):
    whos = [
        "construction",
        "first cdf call",
        "first mapping call",
        "spline build",
        "first expected_shortfall call",
    ]
    head = f"| first calls, {run.threads()} threads | "
    lines = [head + " | ".join(whos) + " |", "|---|" + "---|" * len(whos)]
    for shape in [*SHAPES, "narrow skewed"]:
        cells = [seconds(run.per_element(f"first calls-{shape}", w)) for w in whos]
        if any(c != NONE for c in cells):
            lines.append(f"| {shape} {PARAMS[shape]} | " + " | ".join(cells) + " |")
    lines.append("")
    for r in (run, one) if one else (run,):
        calls = [
            f"{w} {seconds(e['min'])}" for (g, w), e in r.entries.items() if g == "one element"
        ]
        threads = f"{r.threads()} thread{'s' if r.threads() != 1 else ''}"
        if calls:
            lines += [f"One-element calls at {threads}: {', '.join(calls)}.", ""]
    return lines


def team_ratio(by):
    """The default over 1 thread, as the run has it (runs before it was kept: from the medians)."""
    return by.get("ratio", by["default"] / by["1 thread"])


def teams_lines(run):
    """bench/teams.py: per call, the 1-thread median and the default thread count's over it."""
    e = run.get("teams", "default threads against 1")
    if not e or "figures" not in e:
        return []
    conditions = list(e["figures"])
    threads = NIG_LINE.search(e["lines"]["default"])
    default = f"{threads[2]} threads" if threads else "the default thread count"
    head = "| call | " + " | ".join(f"{c}: 1 thread, default / 1" for c in conditions)
    busy = e["spinners"][conditions[-1]]
    lines = [
        f"The default thread count ({default}, `OMP_NUM_THREADS` unset) against one thread in "
        f"the same run (`bench/teams.py`, the shape fitted to S&P 500 daily returns (0.41333, "
        f"-0.044564, 0.000976, 0.0076925)): per call the median time at 1 thread, then the "
        f"median at the default over it (each the lowest of the setting's worker interpreters' "
        f"medians; calls under 100 µs timed in batches of about 100 µs); {busy} of the "
        f"{e['cores']} cores busy with spinning "
        "subprocesses of the benchmark in the second condition. Load average (1, 5, 15 min) at "
        f"the start: {', '.join(f'{v:.2f}' for v in e['load_before'])}; at the end: "
        f"{', '.join(f'{v:.2f}' for v in e['load'])}.",
        "",
        head + " |",
        "|---|" + "---|" * len(conditions),
    ]
    for case in e["figures"][conditions[0]]:
        cells = []
        for c in conditions:
            by = e["figures"][c][case]
            one = by["1 thread"]
            cells.append(f"{seconds(one)}, {team_ratio(by):.2f}{TIMES}")
        method, n = case.split()
        lines.append(f"| `{method}`, {count(int(n))} | " + " | ".join(cells) + " |")
    worst = []
    for c in conditions:
        ratios = {k: team_ratio(by) for k, by in e["figures"][c].items()}
        case = max(ratios, key=ratios.get)
        worst.append(f"{c} {ratios[case]:.2f}{TIMES} (`{case.split()[0]}`, {case.split()[1]})")
    quiet = e["figures"][conditions[0]]
    speedups = [
        f"`{m}` {1 / team_ratio(quiet[k]):.1f}{TIMES}"
        for m in ("pdf", "cdf", "ppf", "rvs")
        if (k := f"{m} 1000000") in quiet
    ]
    lines += ["", f"Largest time at the default over the time at 1 thread: {'; '.join(worst)}."]
    if speedups:
        lines[-1] += f" Quiet, 10^6 elements, 1 thread over the default: {', '.join(speedups)}."
    return lines


def cluster_lines(run, one):
    entries = [e for (g, _), e in run.entries.items() if g == "cluster"]
    cluster = sorted((e for e in entries if "workers" in e), key=lambda e: e["chunk_length"])
    alone = run.get("cluster", "one process")
    if not cluster or not alone:
        return []
    default = cluster[-1]
    lines = [
        f"Cluster path ({default['elements']:,} draws of examples/cluster_monte_carlo.py, "
        "figures bitwise equal to one process's):",
        "",
        "| | chunk length | per draw | one process / this |",
        "|---|---|---|---|",
    ]
    for e in cluster:
        lines.append(
            f"| {e['who'].split(', chunks')[0]} | 2^{e['chunk_length'].bit_length() - 1} | "
            f"{seconds(e['min'] / e['elements'])} | {ratio(alone['min'], e['min'])} |"
        )
    lines.append(
        f"| one process, {run.threads()} threads | 2^{alone['chunk_length'].bit_length() - 1} | "
        f"{seconds(alone['min'] / alone['elements'])} | |"
    )
    single = one.get("cluster", "one process") if one else None
    if single:
        lines.append(
            f"| one process, 1 thread | 2^{single['chunk_length'].bit_length() - 1} | "
            f"{seconds(single['min'] / single['elements'])} | "
            f"{ratio(single['min'], default['min'])} (vs the cluster) |"
        )
    short = cluster[0]
    if short["chunks"] > default["chunks"]:
        per_chunk = (
            default["workers"]
            * (short["min"] - default["min"])
            / (short["chunks"] - default["chunks"])
        )
        lines.append(
            f"\nPer chunk the cluster costs about {seconds(per_chunk)} of a worker's time "
            f"(chunks of 2^{short['chunk_length'].bit_length() - 1} against the default)."
        )
    return lines


def baseline_table(one, old):
    lines = [
        "| 1 thread, per element | this build | baseline | baseline / this |",
        "|---|---|---|---|",
    ]
    for group, who in one.entries:
        if (group, who) not in old.entries:
            continue
        ours, theirs = one.per_element(group, who), old.per_element(group, who)
        lines.append(
            f"| {group}, {who} | {seconds(ours)} | {seconds(theirs)} | {ratio(theirs, ours)} |"
        )
    return lines


def figure(run, path):
    import matplotlib as mpl

    mpl.use("Agg")
    import matplotlib.pyplot as plt

    bars = []
    for method, peer in ROWS:
        for shape in SHAPES:
            ours = run.per_element(f"{method}-{shape}", "nig")
            theirs = run.per_element(f"{method}-{shape}", peer)
            if ours and theirs:
                bars.append((f"{method}, {shape}  vs  {peer}", theirs / ours, method))
    colors = {"pdf": "#1b6ca8", "cdf": "#d95f02", "ppf": "#1b9e77", "mapping": "#7570b3"}
    fig, ax = plt.subplots(figsize=(10, 0.3 * len(bars) + 1.6), dpi=110)
    y = list(range(len(bars)))[::-1]
    ax.barh(y, [b[1] for b in bars], color=[colors[b[2]] for b in bars], height=0.65)
    for yi, (_, r, _) in zip(y, bars, strict=True):
        ax.text(r * 1.1, yi, ratio(r, 1.0), va="center", fontsize=7)
    ax.set_yticks(y, [b[0] for b in bars], fontsize=7)
    ax.set_xscale("log")
    ax.set_xlim(0.1, max(b[1] for b in bars) * 10)
    ax.axvline(1, color="0.3", lw=0.8)
    ax.set_xlabel("peer time / nig time per element (log scale; > 1: nig is faster)")
    cpu = run.machine["cpu"].get("brand_raw", "")
    title = f"nig speed, {run.date}: {cpu}, {run.threads()} OpenMP threads"
    check = [line.replace("**", "") for line in cores_line(run)]
    ax.set_title("\n".join([title, *check]), fontsize=8, wrap=True)
    ax.grid(alpha=0.3, axis="x", which="both")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def text(lines):
    """Prose wrapped as the README is; tables stay one line a row."""
    lines = [part for line in lines for part in line.split("\n")]
    wrap = functools.partial(textwrap.fill, width=100, break_long_words=False)
    out = "\n".join(
        line if line.startswith("|") else wrap(line, break_on_hyphens=False) for line in lines
    )
    return re.sub(r"\n{3,}", "\n\n", out).strip()


def into_readme(path, parts):
    """Replace what stands between <!-- NAME --> and <!-- /NAME --> with each part."""
    readme = path.read_text()
    for name, part in parts.items():
        pattern = re.compile(rf"(<!-- {name} -->\n).*?(\n<!-- /{name} -->)", re.S)
        readme, found = pattern.subn(lambda m, p=part: m[1] + p + m[2], readme)
        if not found:
            raise SystemExit(f"{path}: no <!-- {name} --> ... <!-- /{name} --> section")
    path.write_text(readme)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("run", type=Path)
    parser.add_argument("--one-thread", type=Path, action="append", help="(a part of) a run")
    parser.add_argument("--baseline", type=Path, action="append", help="(a part of) a run")
    parser.add_argument("--png", type=Path, help="draw the ratios here")
    parser.add_argument("--readme", type=Path, help="write the speed and cluster sections here")
    args = parser.parse_args()
    run = Run([args.run])
    one = Run(args.one_thread) if args.one_thread else None
    speed = [
        f"From one run of `./dev bench` on {run.date}: {run.describe()}. In each cell nig's "
        "time per element, then the peer's time over nig's on the same inputs.",
        "",
        *main_table(run),
        "",
        *cores_line(run),
    ]
    if one:
        speed += ["", *thread_table(run, one)]
    speed += ["", *tails_table(run, one)]
    speed += ["", *memory_line(run)]
    speed += ["", *fit_table(run, one)]
    speed += ["", *first_calls(run, one)]
    speed += ["", *teams_lines(run)]
    parts = {"speed": text(speed), "cluster": text(cluster_lines(run, one))}
    parts["drop-in"] = text(drop_in_table(one))
    print(parts["speed"] + "\n\n" + parts["drop-in"] + "\n\n" + parts["cluster"])
    if args.baseline:
        old = Run(args.baseline)
        intro = (
            f"This build ({one.build()}) against the baseline ({old.build()}), at one thread, "
            "taking turns:"
        )
        print("\n" + text([intro, "", *baseline_table(one, old)]))
    if args.readme:
        into_readme(args.readme, parts)
        print(f"\nwrote the speed and cluster sections of {args.readme}")
    if args.png:
        figure(run, args.png)
        print(f"wrote {args.png}")


if __name__ == "__main__":
    main()
