"""Monte Carlo with NIG draws on a Dask cluster: moments, tail exceedances and a histogram.

Run as a script (`--help` lists the options):

    .venv/bin/python examples/cluster_monte_carlo.py --draws 100_000_000
    .venv/bin/python examples/cluster_monte_carlo.py --scheduler tcp://HOST:8786

Without `--scheduler` the run starts a `LocalCluster` of process workers on this machine.

How a run is laid out:

- The draws are cut into chunks of `chunk_length` (the last one may be shorter). Chunk `i`
  takes its generator from `numpy.random.SeedSequence(seed, spawn_key=(i,))`, which is
  `SeedSequence(seed).spawn(i + 1)[i]`, so a chunk's draws depend on the seed and its index
  only, never on the worker that runs it or on how often it runs. Inside a chunk the draws are
  generated and reduced in blocks of `BLOCK` values, so a task's memory does not grow with the
  chunk length.
- The draws are exact by default (`sampler="exact"`): each block is `NIG.rvs(n,
  random_state=generator)`, whose key is one 64-bit draw of the chunk's generator and whose
  element j comes from counter j of that key, the same at any OpenMP thread count. The mapping
  (`sampler="mapping"`, `--sampler mapping`) maps the generator's standard normals through
  `nig_values_from_normal_values` instead: no cheaper once the generator's normals are counted,
  and its spline clamps beyond |z| = 5, which shows in the variance from about 10^9 draws on.
- A chunk returns a `Partial`: its count, mean and sum of squared deviations from its mean,
  its counts of draws at or below the thresholds `ppf(level)`, and its counts on the fixed
  histogram bins. The client folds the partials in chunk order (Chan's pairwise update for the
  moments), so the figures are bitwise the same for any number of workers, for a plain loop in
  one process (`run_in_process`), and after a worker dies and its chunks run again.
- The spline behind `nig_values_from_normal_values` is built on an object's first call, and a
  `NIG` that travels with a task is rebuilt, spline and all, wherever it lands. Tasks therefore
  carry only the parameters (`Parameters`); each worker process builds one `NIG` per parameter
  set on first use and keeps it for every later task (`distribution`). `worker_report`, run
  with `client.run`, returns each process's build counts and the line its `NIG` printed at
  construction.

Threads. A `nig` call holds the interpreter lock for its whole duration, so more than one Dask
thread per worker adds no parallelism; the cores are used through worker processes and, inside
each, the module's OpenMP team. Dask's nanny (distributed 2026.11.0,
`distributed.nanny.pre-spawn-environ`) starts its workers with `OMP_NUM_THREADS=1`, and
`MKL_NUM_THREADS` and `OPENBLAS_NUM_THREADS` at 1, unless the nanny's own environment already
sets them. `local_cluster` chooses explicitly: one worker process per core, one Dask thread
each, and `OMP_NUM_THREADS=1` put into the client's environment before the workers are
spawned, so that workers x OpenMP threads equals the core count whatever the shell exports.
Each worker's `NIG` reports its team in its construction line ("NIG is using: 2 Processors
and 1 Threads." on a 2-core machine), which the run prints. Start remote workers the same way:
`dask worker ADDRESS --nworkers C --nthreads 1` on a machine with C cores, with
`OMP_NUM_THREADS` unset or 1.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import functools
import json
import math
import os
import re
import sys
import tempfile
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

import numpy as np

import nig

# A chunk's fixed cost on the cluster path (scheduling, transfers, the client's fold) is a few
# ms against 10 to 30 ns per draw (the cluster benchmarks of bench/): under 1% of the chunk's
# work from 2^24 draws on. A chunk's memory does not grow with its length.
DEFAULT_CHUNK_LENGTH = 2**24
# Draws generated and reduced at a time inside a chunk: the buffers stay in the L2 cache.
BLOCK = 2**16
LEVELS = (1e-2, 1e-3)
SAMPLERS = ("exact", "mapping")
BINS = 200
# The histogram spans ppf(HISTOGRAM_TAIL) to ppf(1 - HISTOGRAM_TAIL); draws outside fall into
# one extra bin on each side.
HISTOGRAM_TAIL = 1e-6

FIGURE = Path("cluster_histogram.png")  # in the working directory
CONSTRUCTION_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.")


@dataclasses.dataclass(frozen=True)
class Parameters:
    """The arguments of `nig.NIG`: what a task needs to build its distribution."""

    a: float = 1.5
    b: float = 0.5
    loc: float = 0.0
    scale: float = 1.0
    spline_points: int = 200

    def build(self) -> nig.NIG:
        return nig.NIG(self.a, self.b, self.loc, self.scale, self.spline_points)

    @property
    def gamma(self) -> float:
        return math.sqrt(self.a * self.a - self.b * self.b)

    @property
    def mean(self) -> float:
        return self.loc + self.scale * self.b / self.gamma

    @property
    def variance(self) -> float:
        return self.scale**2 * self.a**2 / self.gamma**3

    @property
    def excess_kurtosis(self) -> float:
        return 3.0 * (1.0 + 4.0 * self.b**2 / self.a**2) / self.gamma


@dataclasses.dataclass(frozen=True)
class Plan:
    """Everything that fixes a run's figures: change any field and the figures change."""

    parameters: Parameters
    draws: int
    chunk_length: int
    seed: int
    levels: tuple[float, ...]
    thresholds: tuple[float, ...]  # ppf(level) of each level, by the exact quantile kernel
    low: float  # the first histogram edge
    width: float  # the bin width
    bins: int
    sampler: str = "exact"  # or "mapping": what the chunks draw with

    @property
    def chunks(self) -> int:
        return -(-self.draws // self.chunk_length)

    def chunk_size(self, index: int) -> int:
        return min(self.chunk_length, self.draws - index * self.chunk_length)

    def edges(self) -> np.ndarray:
        return self.low + self.width * np.arange(self.bins + 1)


@functools.cache
def exact(parameters: Parameters) -> nig.NIG:
    """The client's NIG: the exact kernels (ppf, cdf, pdf) and the spline of `mapped_moments`."""
    return parameters.build()


def make_plan(
    parameters: Parameters = Parameters(),
    draws: int = 10**6,
    chunk_length: int = DEFAULT_CHUNK_LENGTH,
    seed: int = 2026,
    levels: Sequence[float] = LEVELS,
    bins: int = BINS,
    sampler: str = "exact",
) -> Plan:
    """A plan whose thresholds and histogram range come from the distribution's `ppf`."""
    if draws < 1 or chunk_length < 1 or bins < 1:
        raise ValueError("draws, chunk_length and bins must be positive")
    if sampler not in SAMPLERS:
        raise ValueError(f"sampler must be one of {', '.join(SAMPLERS)}")
    quantiles = exact(parameters).ppf(
        np.array([*levels, HISTOGRAM_TAIL, 1.0 - HISTOGRAM_TAIL], dtype=float)
    )
    low, high = float(quantiles[-2]), float(quantiles[-1])
    return Plan(
        parameters=parameters,
        draws=int(draws),
        chunk_length=int(chunk_length),
        seed=int(seed),
        levels=tuple(float(v) for v in levels),
        thresholds=tuple(float(v) for v in quantiles[: len(levels)]),
        low=low,
        width=(high - low) / bins,
        bins=int(bins),
        sampler=sampler,
    )


@dataclasses.dataclass(frozen=True)
class Partial:
    """The reduction of some draws; `merged` combines two in a fixed order."""

    count: int
    mean: float
    m2: float  # the sum of squared deviations from `mean`
    exceedances: tuple[int, ...]  # draws <= each threshold
    histogram: tuple[int, ...]  # below the first edge, the bins, at or above the last edge

    def merged(self, later: Partial) -> Partial:
        count, mean, m2 = merge_moments(
            (self.count, self.mean, self.m2), (later.count, later.mean, later.m2)
        )
        return Partial(
            count=count,
            mean=mean,
            m2=m2,
            exceedances=tuple(map(int.__add__, self.exceedances, later.exceedances)),
            histogram=tuple(map(int.__add__, self.histogram, later.histogram)),
        )

    @property
    def variance(self) -> float:
        return self.m2 / (self.count - 1)


def merge_moments(first, later):
    """Chan's update of (count, mean, m2) for the draws of `first` followed by `later`'s."""
    n1, mean1, m2_1 = first
    n2, mean2, m2_2 = later
    if n2 == 0:
        return first
    if n1 == 0:
        return later
    count = n1 + n2
    delta = mean2 - mean1
    return count, mean1 + delta * (n2 / count), m2_1 + m2_2 + delta * delta * (n1 * n2 / count)


def empty(plan: Plan) -> Partial:
    return Partial(0, 0.0, 0.0, (0,) * len(plan.thresholds), (0,) * (plan.bins + 2))


def fold(plan: Plan, partials: Iterable[Partial]) -> Partial:
    """Combine partials in the order given, which must be the chunk order."""
    total = empty(plan)
    for partial in partials:
        total = total.merged(partial)
    return total


# ---------------------------------------------------------------------------------------------
# Worker side: one NIG per parameter set and process, and the chunk kernel.

_lock = threading.Lock()
_distributions: dict[Parameters, nig.NIG] = {}
_builds: Counter[Parameters] = Counter()
_chunks: Counter[Parameters] = Counter()
_lines: dict[Parameters, str] = {}


def _construct(parameters: Parameters) -> tuple[nig.NIG, str]:
    """Build a NIG and return it with the line it wrote to file descriptor 1."""
    # The module writes through C++ std::cout and flushes, so only swapping the descriptor
    # catches the line; anything else the process writes to it meanwhile is caught too.
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            dist = parameters.build()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        found = CONSTRUCTION_LINE.search(sink.read().decode(errors="replace"))
    return dist, found[0] if found else ""


def distribution(parameters: Parameters) -> nig.NIG:
    """This process's NIG for `parameters`, its spline built; made on first use only."""
    with _lock:
        dist = _distributions.get(parameters)
        if dist is None:
            dist, line = _construct(parameters)
            dist.nig_values_from_normal_values(np.zeros(0))  # the first call builds the spline
            _distributions[parameters] = dist
            _lines[parameters] = line
            _builds[parameters] += 1
        _chunks[parameters] += 1
        return dist


def chunk_generator(seed: int, index: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(index,)))


def chunk_partial(plan: Plan, index: int) -> Partial:
    """The reduction of chunk `index`: the task every worker runs."""
    dist = distribution(plan.parameters)
    rng = chunk_generator(plan.seed, index)
    size = plan.chunk_size(index)
    block = min(BLOCK, size)
    normals = np.empty(block)
    scratch = np.empty(block)
    bin_index = np.empty(block, dtype=np.intp)
    thresholds = plan.thresholds
    exceedances = [0] * len(thresholds)
    histogram = np.zeros(plan.bins + 2, dtype=np.int64)
    moments = (0, 0.0, 0.0)
    exact = plan.sampler == "exact"
    for start in range(0, size, block):
        n = min(block, size - start)
        z, work, where = normals[:n], scratch[:n], bin_index[:n]
        if exact:
            x = dist.rvs(n, random_state=rng)
        else:
            rng.standard_normal(out=z)
            x = dist.nig_values_from_normal_values(z)
        # np.sum's pairwise order is fixed by the length alone; a BLAS dot product's is not
        # (it depends on the kernel chosen at run time and on its threads).
        mean = float(np.sum(x)) / n
        np.subtract(x, mean, out=work)
        np.multiply(work, work, out=work)
        m2 = float(np.sum(work))
        for k, threshold in enumerate(thresholds):
            exceedances[k] += int(np.count_nonzero(x <= threshold))
        np.subtract(x, plan.low, out=work)
        np.divide(work, plan.width, out=work)
        np.floor(work, out=work)
        np.clip(work, -1.0, plan.bins, out=work)
        np.copyto(where, work, casting="unsafe")
        where += 1
        histogram += np.bincount(where, minlength=plan.bins + 2)
        moments = merge_moments(moments, (n, mean, m2))
    return Partial(*moments, tuple(exceedances), tuple(int(v) for v in histogram))


def worker_report() -> dict:
    """This process's pid and, per parameter set, its NIG builds and chunks since it started,
    and the line its NIG printed."""
    with _lock:
        return {
            "pid": os.getpid(),
            "builds": dict(_builds),
            "chunks": dict(_chunks),
            "lines": dict(_lines),
        }


# ---------------------------------------------------------------------------------------------
# Client side.


def run_in_process(plan: Plan) -> Partial:
    """The same chunks in a plain loop in this process."""
    return fold(plan, (chunk_partial(plan, i) for i in range(plan.chunks)))


def local_cluster(workers: int | None = None, **kwargs):
    """A LocalCluster of process workers, one Dask thread and one OpenMP thread each.

    `workers` defaults to the cores this process may use, so workers x threads = cores.
    Further keyword arguments go to `LocalCluster` (host, dashboard_address, ...). Sets
    OMP_NUM_THREADS=1 in this process's environment, for the workers it spawns.
    """
    from distributed import LocalCluster

    cores = len(os.sched_getaffinity(0))
    # The scheduler serves HTTP whatever the dashboard setting (health, metrics, and the
    # dashboard where bokeh is installed); port 0 keeps clear of another cluster's 8787.
    options = {"host": "127.0.0.1", "dashboard_address": "127.0.0.1:0", **kwargs}
    # The nanny gives its workers this process's OMP_NUM_THREADS where set (1 otherwise), and
    # a spawned worker re-imports the main module, and with it nig and its OpenMP runtime,
    # before the nanny's `env` argument would apply: the setting must be in this environment.
    # This process's own team was fixed when it loaded nig.
    os.environ["OMP_NUM_THREADS"] = "1"
    return LocalCluster(n_workers=workers or cores, threads_per_worker=1, processes=True, **options)


def submit(
    client, plan, workers: Sequence[str] | None = None, task: Callable = chunk_partial
) -> list:
    """One future per chunk, in chunk order; `workers` restricts the run to those addresses.

    `task(plan, index)` is the chunk's reduction (this file's, or another example's).
    """
    # pure=False: a run always computes its chunks, even if an equal plan ran before.
    return client.map(
        task,
        [plan] * plan.chunks,
        range(plan.chunks),
        pure=False,
        workers=workers,
        allow_other_workers=False,
    )


def collect(client, plan: Plan, futures: list, timeout: float | None = None) -> Partial:
    """Fold the chunks' results in chunk order, releasing each batch once it is folded."""
    return fold_gathered(client, futures, empty(plan), timeout)


def fold_gathered(client, futures: list, total, timeout: float | None = None):
    """`total` merged with the futures' results in their order, each batch released once folded.

    `total` is an empty reduction with a `merged` method (this file's `Partial`, or another
    example's).
    """
    from distributed import wait

    deadline = None if timeout is None else time.monotonic() + timeout
    batch = 256
    for start in range(0, len(futures), batch):
        part = futures[start : start + batch]
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        wait(part, timeout=left)
        for partial in client.gather(part):
            total = total.merged(partial)
        for future in part:
            future.release()
    return total


def run_on_cluster(
    client,
    plan: Plan,
    progress: bool = False,
    timeout: float | None = None,
    workers: Sequence[str] | None = None,
) -> Partial:
    futures = submit(client, plan, workers)
    if progress:
        from distributed import progress as progress_bar

        progress_bar(futures)  # blocks until every chunk is done
        print()
    return collect(client, plan, futures, timeout)


def import_on_workers(client) -> None:
    """Send this file to the scheduler and the workers, present and future, and import it."""
    client.upload_file(str(Path(__file__).resolve()))


# ---------------------------------------------------------------------------------------------
# Figures.


@dataclasses.dataclass(frozen=True)
class Check:
    name: str
    sample: float
    expected: float
    standard_error: float

    @property
    def z(self) -> float:
        return (self.sample - self.expected) / self.standard_error


def checks(plan: Plan, total: Partial) -> list[Check]:
    """Sample figures against the closed forms and the levels, with Monte Carlo errors."""
    p, n = plan.parameters, total.count
    out = [
        Check("mean", total.mean, p.mean, math.sqrt(p.variance / n)),
        Check(
            "variance",
            total.variance,
            p.variance,
            p.variance * math.sqrt((2.0 + p.excess_kurtosis) / n),
        ),
    ]
    for level, count in zip(plan.levels, total.exceedances, strict=True):
        out.append(
            Check(f"P(X <= ppf({level:g}))", count / n, level, math.sqrt(level * (1 - level) / n))
        )
    return out


def mapped_moments(parameters: Parameters) -> tuple[float, float]:
    """Mean and variance of what the mapping draws: the spline, and its end values beyond the
    grid, over a standard normal z; by Gauss-Legendre quadrature on each spline piece."""
    dist = exact(parameters)
    n = parameters.spline_points
    step = 10.0 / (n - 1)
    nodes = np.array([math.fma(float(i), step, -5.0) for i in range(n)])  # the spline's grid
    t, w = np.polynomial.legendre.leggauss(16)
    low, high = nodes[:-1, None], nodes[1:, None]
    z = ((high - low) / 2 * t + (high + low) / 2).ravel()
    weights = ((high - low) / 2 * w).ravel() * np.exp(-0.5 * z * z) / math.sqrt(2 * math.pi)
    x = dist.nig_values_from_normal_values(z)
    ends = dist.nig_values_from_normal_values(np.array([-np.inf, np.inf]))
    tails = np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in (nodes[0], -nodes[-1])])
    mean = float(np.dot(weights, x) + np.dot(tails, ends))
    variance = float(np.dot(weights, (x - mean) ** 2) + np.dot(tails, (ends - mean) ** 2))
    return mean, variance


def histogram_fit(plan: Plan, total: Partial) -> tuple[float, int]:
    """Pearson's chi-square of the bin counts against `cdf`, over bins expecting >= 5 draws."""
    cdf = exact(plan.parameters).cdf(plan.edges())
    probabilities = np.diff(np.concatenate(([0.0], cdf, [1.0])))
    expected = total.count * probabilities
    observed = np.array(total.histogram, dtype=float)
    used = expected >= 5.0
    statistic = float(np.sum((observed[used] - expected[used]) ** 2 / expected[used]))
    return statistic, int(np.count_nonzero(used)) - 1


def report(plan: Plan, total: Partial, workers: Sequence[dict] = ()) -> str:
    p = plan.parameters
    lines = [
        f"NIG(a={p.a:g}, b={p.b:g}, loc={p.loc:g}, scale={p.scale:g}, "
        f"spline_points={p.spline_points}): {total.count:,} {plan.sampler} draws in "
        f"{plan.chunks:,} chunks of {plan.chunk_length:,}, seed {plan.seed}",
        f"  {'':<22}{'sample':>14}{'expected':>14}{'std. error':>12}{'z':>8}",
    ]
    for c in checks(plan, total):
        lines.append(
            f"  {c.name:<22}{c.sample:14.7g}{c.expected:14.7g}{c.standard_error:12.2e}{c.z:8.2f}"
        )
    mean, variance = mapped_moments(p)
    gap = variance - p.variance
    # Draws at which that gap is three standard errors of the sample variance.
    visible = (3 * p.variance * math.sqrt(2.0 + p.excess_kurtosis) / gap) ** 2 if gap else math.inf
    what = "the mapping itself" if plan.sampler == "mapping" else "the mapping (--sampler mapping)"
    lines += [
        f"  {what} (draws beyond |z| = 5 take its end values) has mean {mean:.7g} and",
        f"  variance {variance:.7g}; the variance's gap, {gap:+.1e}, is 3 standard errors from "
        f"{visible:.1e} draws",
    ]
    statistic, dof = histogram_fit(plan, total)
    lines.append(
        f"  histogram vs cdf: chi-square {statistic:.1f} on {dof} degrees of freedom "
        f"(z {(statistic - dof) / math.sqrt(2 * dof):.2f})"
    )
    for w in workers:
        builds = w["builds"].get(p, 0)
        lines.append(
            f"  worker pid {w['pid']}: {w['chunks'].get(p, 0)} chunks, {builds} NIG "
            f"build{'' if builds == 1 else 's'}, {w['lines'].get(p) or 'no NIG built'}"
        )
    return "\n".join(lines)


def plot(plan: Plan, total: Partial, path: Path) -> None:
    """The histogram as a density over the bins, against `pdf`, linear and log scale."""
    import matplotlib as mpl

    mpl.use("Agg")
    import matplotlib.pyplot as plt

    edges = plan.edges()
    density = np.array(total.histogram[1:-1]) / (total.count * plan.width)
    grid = np.linspace(edges[0], edges[-1], 2000)
    pdf = exact(plan.parameters).pdf(grid)
    p = plan.parameters
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), dpi=110)
    for ax, log in zip(axes, (False, True), strict=True):
        ax.stairs(density, edges, fill=True, color="#8fb8de", label="draws")
        ax.plot(grid, pdf, color="#b2182b", lw=1.2, label="pdf")
        for level, threshold in zip(plan.levels, plan.thresholds, strict=True):
            ax.axvline(threshold, color="0.4", lw=0.7, ls=":")
            if log:
                ax.annotate(
                    f"ppf({level:g})", (threshold, 0.5), rotation=90, fontsize=7, ha="right"
                )
        ax.set_xlim(edges[0], edges[-1])
        ax.set_xlabel("x")
        ax.set_ylabel("density")
        if log:
            ax.set_yscale("log")
            ax.set_ylim(0.5 / (total.count * plan.width), 2 * max(pdf.max(), density.max()))
            ax.set_title("log scale")
        else:
            ax.set_title("linear scale")
    axes[0].legend(frameon=False)
    fig.suptitle(
        f"{total.count:,} NIG(a={p.a:g}, b={p.b:g}, loc={p.loc:g}, scale={p.scale:g}) draws "
        f"in {plan.chunks:,} chunks, seed {plan.seed}"
    )
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def figures_json(plan: Plan, total: Partial) -> dict:
    """The run's exact figures (floats as hex, so equality is bitwise)."""
    return {
        "plan": dataclasses.asdict(plan),
        "count": total.count,
        "mean": total.mean.hex(),
        "m2": total.m2.hex(),
        "exceedances": list(total.exceedances),
        "histogram": list(total.histogram),
    }


def whole_number(text: str, zero: bool = False) -> int:
    """A positive whole number (or 0 too, with `zero`), as an integer or in float notation (1e9)."""
    try:
        value = int(text)
    except ValueError:
        number = float(text)
        if not number.is_integer():
            raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
        value = int(number)
    if value < 0 or (value == 0 and not zero):
        raise argparse.ArgumentTypeError(f"negative: {text}" if zero else f"not positive: {text}")
    return value


def count(text: str) -> int:
    """A positive whole number written as an integer or in float notation (1e9)."""
    return whole_number(text)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="NIG Monte Carlo on a Dask cluster: moments, exceedances, a histogram."
    )
    parser.add_argument("--a", type=float, default=1.5)
    parser.add_argument("--b", type=float, default=0.5)
    parser.add_argument("--loc", type=float, default=0.0)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--spline-points", type=int, default=200)
    parser.add_argument("--draws", type=count, default=10**8, help="e.g. 1e8 or 100_000_000")
    parser.add_argument("--chunk-length", type=count, default=DEFAULT_CHUNK_LENGTH)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument(
        "--sampler",
        choices=SAMPLERS,
        default="exact",
        help="exact draws by NIG.rvs, or the spline mapping of normals (default: %(default)s)",
    )
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", help="a running scheduler (default: a LocalCluster)"
    )
    parser.add_argument(
        "--workers", type=int, help="LocalCluster worker processes (default: one per core)"
    )
    parser.add_argument(
        "--in-process", action="store_true", help="no cluster: the same chunks in a plain loop"
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="Dask's progress bar (default: when standard output is a terminal)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        help="give up waiting for the results after this many seconds (with --progress, from "
        "the end of the bar)",
    )
    parser.add_argument(
        "--png", type=Path, default=FIGURE, help="the histogram (default: %(default)s)"
    )
    parser.add_argument("--json", type=Path, help="also write the exact figures here")
    args = parser.parse_args(argv)

    parameters = Parameters(args.a, args.b, args.loc, args.scale, args.spline_points)
    plan = make_plan(parameters, args.draws, args.chunk_length, args.seed, sampler=args.sampler)
    progress = sys.stdout.isatty() if args.progress is None else args.progress
    workers: list[dict] = []
    if args.in_process:
        start = time.perf_counter()
        total = run_in_process(plan)
        elapsed = time.perf_counter() - start
        where = "in this process"
    else:
        from distributed import Client

        own = contextlib.nullcontext() if args.scheduler else local_cluster(args.workers)
        with own as cluster, Client(args.scheduler or cluster) as client:
            if args.scheduler:
                import_on_workers(client)
            start = time.perf_counter()
            total = run_on_cluster(client, plan, progress=progress, timeout=args.timeout)
            elapsed = time.perf_counter() - start
            workers = list(client.run(worker_report).values())
            where = f"on {len(workers)} workers at {client.scheduler.address}"
    print(report(plan, total, workers))
    print(f"  {elapsed:.2f} s {where}, {elapsed / plan.draws * 1e9:.2f} ns per draw")
    plot(plan, total, args.png)
    print(f"  wrote {args.png}")
    if args.json:
        args.json.write_text(json.dumps(figures_json(plan, total), indent=1) + "\n")
    return 0


if __name__ == "__main__":
    # Tasks must refer to this file as the module `cluster_monte_carlo`, which workers import
    # (and keep, with its NIG cache); functions of `__main__` would be pickled by value.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import cluster_monte_carlo

    sys.exit(cluster_monte_carlo.main())
