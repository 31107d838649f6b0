"""The benchmarks' inputs: the shapes, the sizes (small in the quick pass), one Case per shape."""

import dataclasses
import functools
import os
import time

import numpy as np

# NIG_BENCH_QUICK=1 (with --benchmark-disable: one call each) shrinks every input, so that the
# test command can check that each benchmark still runs and asserts.
QUICK = os.environ.get("NIG_BENCH_QUICK") == "1"

# (a, b, loc, scale): the shapes users fit.
SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "basis points": (1.0, 0.05, 10.0, 150.0),
    "daily returns": (1.5, 0.5, 0.0, 0.01),
}
# Narrow and skewed: nearly every quantile comes from the bisection (about 1 ms each).
NARROW = {"narrow skewed": (200.0, 180.0, 0.0, 1.0)}

# Elements given to nig, and the evenly strided subset of them given to SciPy's cdf and ppf,
# which integrate or search per element in Python. A call of nig takes 5 to 20 ms on one
# thread: on a shared machine the fastest of many short rounds is one that ran undisturbed.
# The mapping keeps 10^7 draws, a Monte Carlo batch whose result is fresh memory.
SIZES = {
    "pdf": (10**5, 10**5),
    "cdf": (1000, 20),
    "ppf": (200, 10),
    "ppf narrow": (20, 4),
    "mapping": (10**7, 100),
    # The tail methods read one table per object: as many elements as pdf; SciPy's sf and
    # logcdf integrate per element, its isf searches.
    "tails": (10**5, 20),
    "logpdf": (10**5, 10**5),
    "isf": (10**4, 10),
}
if QUICK:
    SIZES = {"pdf": (1000, 1000), "cdf": (100, 5), "ppf": (20, 4), "ppf narrow": (4, 2)}
    SIZES["mapping"] = (10**4, 5)
    SIZES.update(tails=(1000, 5), logpdf=(1000, 1000), isf=(100, 4))
SEED = 20261216
SPLINE_POINTS = 200


def fastest_ns(function, *args, elements, rounds=7):
    """The fastest of `rounds` calls, in ns per element.

    A yardstick timed in the same test as a benchmark, just before and after it, so that their
    ratio holds where the machine's speed drifts between one test and the next."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        function(*args)
        best = min(best, time.perf_counter() - start)
    return best / elements * 1e9


def beside(bench, key, function, *args, elements):
    """Runs the benchmark `bench` between two timings of the yardstick, kept as `key`."""

    def run(measured, *measured_args):
        before = fastest_ns(function, *args, elements=elements)
        result = bench(measured, *measured_args)
        after = fastest_ns(function, *args, elements=elements)
        bench.extra_info[key] = min(before, after)
        return result

    return run


def subset(values, count):
    return values[:: values.size // count][:count]


@dataclasses.dataclass
class Case:
    """One shape: nig and SciPy objects, each method's inputs and the peer's subset of them."""

    name: str
    a: float
    b: float
    loc: float
    scale: float

    def __post_init__(self):
        from scipy.stats import norminvgauss

        import nig

        a, b, loc, scale = self.params
        self.nig = nig.NIG(a, b, loc, scale, SPLINE_POINTS)
        self.scipy = norminvgauss(a, b, loc=loc, scale=scale)
        gamma = np.sqrt(a * a - b * b)
        mean, sd = loc + scale * b / gamma, scale * a / gamma**1.5
        # Each method's inputs span the mean +- 6 standard deviations of this shape.
        self.x = {
            m: mean + sd * np.linspace(-6.0, 6.0, SIZES[m][0]) for m in ("pdf", "cdf", "tails")
        }
        n = SIZES[self.size_key("ppf")][0]
        self.q = (np.arange(n) + 0.5) / n
        n = SIZES["isf"][0]
        self.q_tails = (np.arange(n) + 0.5) / n
        self.z = normal_values()
        # Timings leave out the first-call costs, which have benchmarks of their own.
        self.nig.cdf(self.x["cdf"][:1])
        self.nig.nig_values_from_normal_values(self.z[:1])

    @property
    def params(self):
        return self.a, self.b, self.loc, self.scale

    def inputs(self, method):
        values = {"pdf": self.x["pdf"], "cdf": self.x["cdf"], "ppf": self.q, "mapping": self.z}
        values.update(tails=self.x["tails"], logpdf=self.x["pdf"], isf=self.q_tails)
        return values[method]

    def size_key(self, method):
        if method in ("tails", "logpdf", "isf"):
            return method
        return f"{method} narrow" if self.name in NARROW else method

    def peer_part(self, method, values):
        """The elements of `values` (inputs or nig's results) that SciPy is given."""
        return subset(values, SIZES[self.size_key(method)][1])

    def peer_inputs(self, method):
        return self.peer_part(method, self.inputs(method))


@functools.cache
def normal_values():
    return np.random.default_rng(SEED).standard_normal(SIZES["mapping"][0])


@functools.cache
def case(name):
    return Case(name, *{**SHAPES, **NARROW}[name])
