"""Dense accuracy scans of nig's cdf, ppf and mapping against the oracle of nig_oracle.py.

As a script it prints, per shape, the largest errors and the worst points:

    .venv/bin/python tests/nig_scan.py                       # every shape of SHAPES
    .venv/bin/python tests/nig_scan.py --shape prices --shape a200
    .venv/bin/python tests/nig_scan.py --a 2 --b 0.3 --loc 100 --scale 2
    .venv/bin/python tests/nig_scan.py --shape a200 --points 2000 --ppf-points 50   # quick

Errors beyond a target are checked with mpmath (`judge`) before they count: the oracle is
cheap, and a disagreement must be the extension's, not the oracle's.
"""

import argparse
import math
import sys
import time
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np
from mpmath import mp, mpf
from nig_oracle import Oracle, mean_sd, mp_cdf, mp_quantile_check

# 1e-13 absolute is a few hundred ulp of 1; below loc the tail itself is integrated, so
# there the quadrature's target holds relative to the value too, down to 1e-30.
CDF_ABS = 1e-13
LOWER_TAIL_REL = 1e-12
LOWER_TAIL_FLOOR = 1e-30
# Relative to max(|x|, scale), since a symmetric median is 0. Where the cdf's own resolution
# bounds the root more loosely, that bound applies (quantile_check).
PPF_REL = 1e-12
# The shapes that keep the fixed window [-60, 60] keep its quantile search too: Newton's stop
# test there is absolute, 1e-12 in the units of x, and where Newton gives up the 30-bit
# bisection answers, to half its final bracket.
FIXED_WINDOW_SHAPES = {(1.5, 0.5, 0.0, 1.0), (0.8, 0.3, -1.0, 0.5), (5.0, 4.5, 2.0, 0.2)}
FIXED_WINDOW_PPF_REL = 1e-11
BISECTION_REL = 2.0**-29

DENSE_POINTS = 100_000
TAIL_POINTS = 300
# Probabilities for the quantile scan: both far tails and the body.
PPF_Q = np.concatenate(
    [
        np.geomspace(1e-12, 1e-3, 250),
        np.linspace(1e-3, 1 - 1e-3, 502)[1:-1],
        1 - np.geomspace(1e-3, 1e-9, 250),
    ]
)
SPLINE_POINTS = 200
JUDGED = 5  # the worst points of a check that mpmath recomputes

SHAPES = [
    # The defaults and the sets of tests/data/reference.json.
    ("default", 1.5, 0.5, 0.0, 1.0),
    ("symmetric", 1.0, 0.0, 0.0, 1.0),
    ("left-skewed", 3.0, -1.2, 0.5, 0.7),
    ("heavy", 0.8, 0.3, -1.0, 0.5),
    ("near-limit", 5.0, 4.5, 2.0, 0.2),
    # What users meet: prices, basis points, currency P&L, daily returns.
    ("prices", 2.0, 0.3, 100.0, 2.0),
    ("basis-points", 1.0, 0.05, 10.0, 150.0),
    ("currency", 1.5, 0.2, 0.0, 5000.0),
    ("loc-55", 1.5, 0.5, 55.0, 2.0),
    ("scale-10", 1.5, 0.5, 0.0, 10.0),
    ("scale-25", 1.5, 0.5, 0.0, 25.0),
    ("daily-returns", 1.5, 0.5, 0.0, 0.01),
    ("scale-1e-3", 1.5, 0.5, 0.0, 1e-3),
    ("loc-minus-100", 3.0, 1.0, -100.0, 0.5),
    # Heavy tails and sharp skew.
    ("heavy-0.05", 0.05, 0.01, 0.0, 1.0),
    ("heavy-0.3", 0.3, 0.1, 0.0, 1.0),
    ("skew-0.05-right", 0.05, 0.045, 0.0, 1.0),
    ("skew-0.05-left", 0.05, -0.045, 0.0, 1.0),
    ("left-heavy", 0.7, -0.5, 2.0, 3.0),
    ("skew-2-left", 2.0, -1.8, 5.0, 1.0),
    ("wide-skewed", 0.9, -0.6, 0.0, 300.0),
    # Narrow: near-Gaussian and large a.
    ("near-gaussian", 50.0, 1.0, 0.0, 1.0),
    ("a20-symmetric", 20.0, 0.0, 0.0, 1.0),
    ("a200", 200.0, 0.0, 0.0, 1.0),
    ("a200-right", 200.0, 180.0, 0.0, 1.0),
    ("a200-left", 200.0, -180.0, 0.0, 1.0),
]
SHAPE_IDS = [s[0] for s in SHAPES]


def dense_points(a, b, loc, scale, n=DENSE_POINTS):
    """n points over 8 standard deviations beyond loc and the mean on either side."""
    mean, sd = mean_sd(a, b, loc, scale)
    return np.linspace(min(loc, mean) - 8 * sd, max(loc, mean) + 8 * sd, n)


def far_left_points(oracle, n=TAIL_POINTS):
    """Points whose lower tail runs from 1e-30 to 1e-3, evenly in its logarithm."""
    return oracle.ppf(np.geomspace(LOWER_TAIL_FLOOR, 1e-3, n))


def spline_nodes(n=SPLINE_POINTS):
    # The nodes exactly as the extension forms them, i * step - 5 by one fma.
    step = 10.0 / (n - 1)
    return np.array([math.fma(float(i), step, -5.0) for i in range(n)])


def norm_cdf(z):
    # The extension's own formula, so that both invert the same double q.
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in z])


def evaluate(method, values):
    """method(values), with NaN (and the message kept) for the elements that raise."""
    try:
        return method(values), []
    except (RuntimeError, ValueError) as error:
        if values.size == 1:
            return np.array([np.nan]), [str(error)]
    half = values.size // 2
    first, first_errors = evaluate(method, values[:half])
    second, second_errors = evaluate(method, values[half:])
    return np.concatenate([first, second]), first_errors + second_errors


@dataclass
class Check:
    """One kind of comparison over many points: errors, limits and the judged violations."""

    name: str
    points: np.ndarray  # x for cdf checks, q for quantile checks
    got: np.ndarray
    error: np.ndarray  # the measure compared with the limit; NaN counts as a violation
    limit: np.ndarray
    expected: np.ndarray
    raised: list = field(default_factory=list)  # messages of the elements that raised
    judged: list = field(default_factory=list)

    @property
    def violations(self):
        return np.flatnonzero(~(np.abs(self.error) <= self.limit))

    def worst(self, k=JUDGED):
        ratio = np.nan_to_num(np.abs(self.error) / self.limit, nan=np.inf)
        order = np.argsort(-ratio, kind="stable")
        return order[:k]

    def largest(self, only_base=False):
        """The largest |error|, inf if any is NaN; only where the base limit applies if asked."""
        error = np.abs(self.error)
        if only_base:
            error = error[self.limit == self.limit.min(initial=np.inf)]
        if np.any(np.isnan(error)):
            return math.inf
        return float(error.max(initial=0.0))

    def confirmed(self):
        """The judged points where mpmath agrees that the target is missed."""
        return [j for j in self.judged if not j["mp_error"] <= j["limit"]]

    def unresolved(self):
        """Violations that mpmath did not clear: confirmed, or too many to judge."""
        cleared = {j["index"] for j in self.judged if j["mp_error"] <= j["limit"]}
        return [i for i in self.violations if i not in cleared]

    def failure(self):
        """The message of a failed check: counts, then the worst points."""
        lines = [
            f"{len(self.unresolved())} of {self.points.size} points beyond target "
            f"({len(self.confirmed())} of the {len(self.judged)} worst confirmed by mpmath)",
            *self.report(),
        ]
        if self.raised:
            lines.append(f"    {len(self.raised)} elements raised, first: {self.raised[0]}")
        return "\n".join(lines)

    def report(self, k=JUDGED):
        lines = []
        for i in self.worst(k):
            line = (
                f"    {self.name} at {float(self.points[i])!r}: nig {float(self.got[i])!r}, "
                f"oracle {float(self.expected[i])!r}, error {self.error[i]:.3e} "
                f"(limit {self.limit[i]:.1e})"
            )
            for j in self.judged:
                if j["index"] == i:
                    line += f", mpmath's error {j['mp_error']:.3e}"
            lines.append(line)
        return lines


def cdf_checks(dist, oracle, x):
    """Absolute errors everywhere, and lower-tail relative errors where x < loc."""
    got, raised = evaluate(dist.cdf, x)
    lower, upper = oracle.cdf(x)
    # Near 1 the complement is what the oracle holds to its digits; got - 1 is exact.
    error = np.where(lower > 0.5, (got - 1) + upper, got - lower)
    absolute = Check("cdf", x, got, error, np.full(x.size, CDF_ABS), lower, raised)
    tail = (x < oracle.loc) & (lower >= LOWER_TAIL_FLOOR)
    relative = Check(
        "lower-tail",
        x[tail],
        got[tail],
        (got[tail] - lower[tail]) / lower[tail],
        np.full(int(tail.sum()), LOWER_TAIL_REL),
        lower[tail],
        raised,
    )
    return [absolute, relative]


def bisection_answers(dist, loc, scale, q):
    """The extension's bracket search and 30-bit bisection for each q, replayed through its cdf.

    A quantile equal to this is the bisection's, not Newton's: 2^-29 is its tolerance. The
    replay follows boost::math::tools::bisect step by step, for all q at once.
    """
    q = np.asarray(q, dtype=float)

    def f(x):
        return dist.cdf(x) - q

    def search(direction, wrong_side):
        end = np.full(q.size, math.fma(direction * 100.0, scale, loc))
        value = f(end)
        while np.any(moving := wrong_side(value)):
            end[moving] = [math.fma(direction * 100.0, scale, v) for v in end[moving]]
            value = f(end)
        return end, value

    lower, f_lower = search(-1, lambda v: v > 0)
    upper, f_upper = search(1, lambda v: v < 0)
    a, b, fa = lower.copy(), upper.copy(), f_lower.copy()
    done = (f_lower == 0) | (f_upper == 0)
    b[f_lower == 0] = a[f_lower == 0]
    a[(f_lower != 0) & (f_upper == 0)] = b[(f_lower != 0) & (f_upper == 0)]
    while True:
        done |= np.abs(a - b) <= 2.0**-29 * np.minimum(np.abs(a), np.abs(b))
        if done.all():
            return (a + b) / 2
        mid = (a + b) / 2
        fm = f(mid)
        stuck = done | (mid == a) | (mid == b)
        done |= stuck
        exact = ~stuck & (fm == 0)
        a[exact] = b[exact] = mid[exact]
        done |= exact
        go = ~done
        left = go & (np.sign(fm) * np.sign(fa) < 0)
        b[left] = mid[left]
        right = go & ~left
        a[right], fa[right] = mid[right], fm[right]


def quantile_check(name, dist, oracle, q, got, truth, raised=()):
    """Relative errors of quantiles, against limits that say what bounds them."""
    width = np.maximum(np.abs(truth), oracle.scale)
    error = (got - truth) / width
    shape = (oracle.a, oracle.b, oracle.loc, oracle.scale)
    if shape not in FIXED_WINDOW_SHAPES:
        # A double q is known only to its spacing, which leaves x uncertain by that over the
        # density: more than 1e-12 of it in an upper tail (about 6e-10 at q = 1 - 1e-9 for
        # the defaults).
        limit = np.maximum(PPF_REL, np.spacing(q) / (oracle.pdf(truth) * width))
        return Check(name, q, got, error, limit, truth, list(raised))
    # The fixed window's cdf resolves probability no finer than the spacing of q below loc
    # and that of numbers near 1 from loc on, where it is 1 minus an integral.
    resolution = np.where(truth < oracle.loc, np.spacing(q), 2.0**-53)
    limit = np.maximum(FIXED_WINDOW_PPF_REL, resolution / (oracle.pdf(truth) * width))
    candidates = np.flatnonzero(~(np.abs(error) <= limit) & (np.abs(error) <= BISECTION_REL))
    if candidates.size:
        replayed = bisection_answers(dist, oracle.loc, oracle.scale, q[candidates])
        bisected = candidates[got[candidates] == replayed]
        limit[bisected] = np.maximum(limit[bisected], BISECTION_REL)
    return Check(name, q, got, error, limit, truth, list(raised))


def ppf_check(dist, oracle, q=PPF_Q):
    got, raised = evaluate(dist.ppf, q)
    return quantile_check("ppf", dist, oracle, q, got, oracle.ppf(q), raised)


def mapping_check(dist, oracle, n=SPLINE_POINTS):
    z = spline_nodes(n)
    q = norm_cdf(z)
    try:
        got, raised = dist.nig_values_from_normal_values(z), []
    except (RuntimeError, ValueError) as error:
        got, raised = np.full(n, np.nan), [str(error)]
    return quantile_check("mapping", dist, oracle, q, got, oracle.ppf(q), raised)


def judge(check, oracle, k=JUDGED):
    """Recompute the worst k violations with mpmath; keeps them in check.judged."""
    a, b, loc, scale = oracle.a, oracle.b, oracle.loc, oracle.scale
    check.judged = []
    for i in check.worst(k):
        got, point = float(check.got[i]), float(check.points[i])
        if np.abs(check.error[i]) <= check.limit[i]:
            continue
        if not math.isfinite(got):
            mp_error = math.inf
        elif check.name in ("ppf", "mapping"):
            mp_error = abs(mp_quantile_check(a, b, loc, scale, point, got))
        else:
            with mp.workdps(40):
                z = (mpf(point) - mpf(loc)) / mpf(scale)
                if check.name == "lower-tail":
                    truth = mp_cdf(a, b, z)
                    mp_error = abs(mpf(got) - truth) / truth
                elif check.expected[i] <= 0.5:
                    mp_error = abs(mpf(got) - mp_cdf(a, b, z))
                else:
                    mp_error = abs((mpf(got) - 1) + mp_cdf(a, b, z, upper=True))
                mp_error = float(mp_error)
        check.judged.append({"index": int(i), "mp_error": mp_error, "limit": float(check.limit[i])})
    return check


class ShapeScan:
    """The checks of one shape, each computed (and judged) on first use."""

    def __init__(self, a, b, loc, scale, dense=DENSE_POINTS, q=PPF_Q, judged=JUDGED):
        import nig  # here, so that the oracle alone imports without the extension

        self.dist = nig.NIG(a, b, loc, scale)
        self.x = dense_points(a, b, loc, scale, dense)
        self.oracle = Oracle(a, b, loc, scale, span=(self.x[0], self.x[-1]))
        self.q, self.judged = q, judged

    @cached_property
    def _cdf_checks(self):
        x = np.concatenate([self.x, far_left_points(self.oracle)])
        return [judge(c, self.oracle, self.judged) for c in cdf_checks(self.dist, self.oracle, x)]

    @property
    def cdf(self):
        return self._cdf_checks[0]

    @property
    def lower_tail(self):
        return self._cdf_checks[1]

    @cached_property
    def ppf(self):
        return judge(ppf_check(self.dist, self.oracle, self.q), self.oracle, self.judged)

    @cached_property
    def mapping(self):
        return judge(mapping_check(self.dist, self.oracle), self.oracle, self.judged)

    @property
    def checks(self):
        return [self.cdf, self.lower_tail, self.ppf, self.mapping]


def print_shape(name, scan, seconds):
    oracle, checks = scan.oracle, scan.checks
    c = {k.name: k for k in checks}
    print(
        f"{name:<16} a={oracle.a:<6g} b={oracle.b:<6g} loc={oracle.loc:<5g} "
        f"scale={oracle.scale:<6g} cdf abs {c['cdf'].largest():8.1e}"
        f"  low-tail rel {c['lower-tail'].largest():8.1e}"
        f"  ppf rel {c['ppf'].largest():8.1e} ({c['ppf'].largest(True):8.1e})"
        f"  mapping rel {c['mapping'].largest():8.1e} ({c['mapping'].largest(True):8.1e})"
        f"  {'FAIL' if any(k.unresolved() for k in checks) else 'ok'}  [{seconds:.1f} s]"
    )
    for k in checks:
        notes = []
        if k.name in ("ppf", "mapping"):
            if bisected := int(np.sum(k.limit == BISECTION_REL)):
                notes.append(f"{bisected} answered by the bisection")
            base = k.limit.min(initial=np.inf)
            if spaced := int(np.sum((k.limit > base) & (k.limit != BISECTION_REL))):
                notes.append(f"{spaced} limited by the resolution of the cdf")
        if k.raised:
            print(f"  {k.name}: {len(k.raised)} elements raised, first: {k.raised[0]}")
        if k.violations.size:
            print(f"  {k.name}: " + k.failure().replace("\n    ", "\n    ", 1))
        if notes:
            print(f"  {k.name}: " + ", ".join(notes))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter
    )
    parser.add_argument("--shape", action="append", choices=SHAPE_IDS, help="a shape of SHAPES")
    parser.add_argument("--a", type=float)
    parser.add_argument("--b", type=float, default=0.0)
    parser.add_argument("--loc", type=float, default=0.0)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--points", type=int, default=DENSE_POINTS, help="dense cdf points")
    parser.add_argument("--ppf-points", type=int, default=PPF_Q.size, help="q values, at most")
    args = parser.parse_args(argv)
    if args.a is not None:
        shapes = [("given", args.a, args.b, args.loc, args.scale)]
    else:
        shapes = [s for s in SHAPES if not args.shape or s[0] in args.shape]
    print(
        f"targets: cdf abs {CDF_ABS:g}; lower-tail rel {LOWER_TAIL_REL:g} where x < loc and "
        f"cdf >= {LOWER_TAIL_FLOOR:g};\nppf and mapping rel {PPF_REL:g} of max(|x|, scale), or "
        "the spacing of q over pdf * max(|x|, scale) where that is larger;\nfor the three "
        f"fixed-window shapes {FIXED_WINDOW_PPF_REL:g}, the cdf's resolution (spacing of q below "
        "loc, of 1 from loc on), or 2^-29 where the bisection answers\n(in brackets: the "
        "largest error where the base target applies)"
    )
    failed = False
    for name, a, b, loc, scale in shapes:
        start = time.perf_counter()
        q = PPF_Q[np.unique(np.linspace(0, PPF_Q.size - 1, args.ppf_points).astype(int))]
        scan = ShapeScan(a, b, loc, scale, args.points, q)
        scan.checks  # noqa: B018  (computes every check before the clock stops)
        print_shape(name, scan, time.perf_counter() - start)
        sys.stdout.flush()
        failed |= any(k.unresolved() for k in scan.checks)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
