"""Dense accuracy scans of every method of nig against the oracle of nig_oracle.py.

Both tails are scanned: cdf and sf down to tails of 2.2e-308, their logarithms and the log
density further out, to log tails of -1e5, and the quantiles (ppf and isf) from q = 2.2e-308
to 1 - 2^-53. The committed mpmath values of tests/data/tails.json hold what lies beyond
(subnormal q), and test_accuracy_scan.py checks nig and the screens against them.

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
from nig_oracle import Oracle, mean_sd, mp_cdf, mp_pdf, mp_quantile_check

# The fixed window [-60, 60] keeps its cdf: 1e-13 absolute is a few hundred ulp of 1; below
# loc, inside the window, its integral or (where that misses) its table holds the target
# relative to the value too, down to the normal doubles.
FIXED_WINDOW_SHAPES = {(1.5, 0.5, 0.0, 1.0), (0.8, 0.3, -1.0, 0.5), (5.0, 4.5, 2.0, 0.2)}
CDF_ABS = 1e-13
LOWER_TAIL_REL = 1e-12
FIXED_LOW = -60.0
# Every other cdf, and every sf: 2e-15 absolute everywhere, and 1e-12 relative to whichever
# tail the method returns where that is the smaller one, down to the smallest normal double.
TAIL_ABS = 2e-15
TAIL_REL = 1e-12
TAIL_FLOOR = 2.2250738585072014e-308
# One ulp of z moves the tails by eps |z| pdf(z), beyond their targets for narrow shapes far
# from 0 (as in test_distribution_function.py); elsewhere below them, so no limit moves.
ROUNDINGS_OF_Z = 2
SMALLEST = 2.0**-1074
# logcdf and logsf: 1e-12 relative everywhere, to log tails of -1e5; only a value below the
# smallest subnormal (log1p of a tail that underflows) may be off by that subnormal.
LOG_REL = 1e-12
FAR_LOG_TAILS = (700.0, 1e5)  # the stretch beyond the doubles that the log scans cover
FAR_Z = np.array([1e6, 1e10, 1e15, 1e20])  # and standard units further out still
# The log density also at the ends of the doubles, where z * z overflows.
EXTREME_X = np.array([1e50, 1e100, 1e200, 1e300, 1e308, 1.7976931348623157e308])
# logpdf: 2e-15 of max(1, |logpdf|), also where pdf underflows.
LOG_PDF_REL = 2e-15
# Quantiles relative to max(|x|, scale), since a symmetric median is 0. Where the spacing of
# the double q bounds the root more loosely, that bound applies (quantile_check).
PPF_REL = 1e-12
# The fixed window keeps its quantile search too, but for the far lower tail: Newton's stop
# test there is absolute, 1e-12 in the units of x, and where Newton gives up the 30-bit
# bisection answers, to half its final bracket. Below 2^40 times the mass that the window
# leaves out on the left, its own table answers, to the general target.
FIXED_WINDOW_PPF_REL = 1e-11
BISECTION_REL = 2.0**-29
FIXED_WINDOW_FAR_FACTOR = 2.0**40
FIXED_WINDOW_EDGE = -60.0

DENSE_POINTS = 100_000
TAIL_POINTS = 300
# Probabilities for the quantile scans: both far tails and the body.
PPF_Q = np.concatenate(
    [
        np.geomspace(TAIL_FLOOR, 1e-3, 400),
        np.linspace(1e-3, 1 - 1e-3, 502)[1:-1],
        1 - np.geomspace(1e-3, 2.0**-53, 300),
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


def far_points(oracle, n=TAIL_POINTS):
    """Points whose lower, then upper, tail runs from 2.2e-308 to 1e-3, evenly in its log."""
    tails = np.geomspace(TAIL_FLOOR, 1e-3, n)
    return np.concatenate([oracle.quantile(tails), oracle.quantile(tails, upper=True)])


def beyond_points(oracle, n=TAIL_POINTS):
    """Points of each tail (lower, then upper) whose log tail runs from -700 to -1e5, and
    a few from 1e6 to 1e20 standard units out.

    Placed by the tail's exponential rate alone: they need not hit the logs exactly.
    """
    logs = np.geomspace(*FAR_LOG_TAILS, n)
    sides = []
    for rate, sign in ((oracle.rate_left, -1), (oracle.rate_right, 1)):
        z = np.concatenate([sign * (logs + oracle.gamma) / rate, sign * FAR_Z])
        sides.append(oracle.loc + oracle.scale * z)
    return sides


def spline_nodes(n=SPLINE_POINTS):
    # The nodes exactly as the extension forms them, i * step - 5 by one fma.
    step = 10.0 / (n - 1)
    return np.array([math.fma(float(i), step, -5.0) for i in range(n)])


def norm_cdf(z):
    # The extension's own formula, so that both invert the same double q.
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in z])


def evaluate(method, values):
    """method(values), with NaN (and the message kept) for the elements that raise.

    A method the build lacks raises AttributeError at once: that is a failure of every check.
    """
    try:
        return np.asarray(method(values), dtype=float), []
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


def is_fixed_window(oracle):
    return (oracle.a, oracle.b, oracle.loc, oracle.scale) in FIXED_WINDOW_SHAPES


def tail_checks(name, x, got, small, large, raised, fixed_loc=None, floor=0.0):
    """An absolute check of a method that returns the tail `small` (complement `large`, both
    from the oracle), and a relative one where that tail is the smaller.

    With fixed_loc, the fixed window's cdf: its relative check holds below loc, to 1e-30.
    floor: what the roundings of z move the tails by, where it exceeds the targets.
    """
    # Near 1 the complement is what the oracle holds to its digits; got - 1 is exact.
    error = np.where(small > 0.5, (got - 1) + large, got - small)
    floor = np.broadcast_to(floor, x.shape)
    limit = np.maximum(TAIL_ABS if fixed_loc is None else CDF_ABS, floor)
    absolute = Check(name, x, got, error, limit, small, raised)
    if fixed_loc is None:
        tail, rel = (small <= 0.5) & (small >= TAIL_FLOOR), TAIL_REL
    else:
        # Inside the window its table answers where the integral misses: relative to the
        # normal doubles; from -60 down it keeps its 0.
        inside = (x < fixed_loc) & (x > FIXED_LOW)
        tail, rel = inside & (small >= TAIL_FLOOR), LOWER_TAIL_REL
    relative = Check(
        "lower-tail" if name == "cdf" else "upper-tail",
        x[tail],
        got[tail],
        (got[tail] - small[tail]) / small[tail],
        np.maximum(rel, floor[tail] / small[tail]),
        small[tail],
        raised,
    )
    return [absolute, relative]


def cdf_checks(dist, oracle, x, tails=None):
    """cdf and sf: absolute errors everywhere, relative errors in the tail each returns.

    tails: oracle.cdf(x), if already at hand.
    """
    lower, upper = oracle.cdf(x) if tails is None else tails
    fixed_loc = oracle.loc if is_fixed_window(oracle) else None
    floor = ROUNDINGS_OF_Z * np.finfo(float).eps * np.abs(x - oracle.loc) * oracle.pdf(x)
    got, raised = evaluate(dist.cdf, x)
    cdf_floor = floor if fixed_loc is None else 0.0  # the fixed window keeps its own limits
    checks = tail_checks("cdf", x, got, lower, upper, raised, fixed_loc, cdf_floor)
    got, raised = evaluate(method(dist, "sf"), x)
    return checks + tail_checks("sf", x, got, upper, lower, raised, floor=floor)


def method(dist, name):
    """The bound method, or one that raises for every element if this build lacks it."""

    def missing(values):
        raise RuntimeError(f"nig.NIG has no method {name}")

    return getattr(dist, name, missing)


def log_relative(got, truth):
    """(got - truth) / |truth| and its limit: 1e-12, or a subnormal's spacing where truth
    lies below the normal doubles (or underflows to 0)."""
    scale = np.maximum(np.abs(truth), SMALLEST)
    return (got - truth) / scale, np.maximum(LOG_REL, SMALLEST / scale)


def log_checks(dist, oracle, x, beyond, tails=None):
    """logcdf and logsf at the points x, where the tables reach, and at the points beyond.

    beyond = (lower points, upper points), far out in the lower and the upper tail; tails:
    oracle.cdf(x), if already at hand.
    """
    lower, upper = oracle.cdf(x) if tails is None else tails
    with np.errstate(divide="ignore"):
        log_lower = np.where(lower <= 0.5, np.log(lower), np.log1p(-upper))
        log_upper = np.where(upper <= 0.5, np.log(upper), np.log1p(-lower))
    far_lower, far_upper = beyond
    # The other tail is within an ulp of 1 there: its log is minus the far tail, or -0.
    ll, lu = oracle.log_tail(far_lower), oracle.log_tail(far_upper, upper=True)
    points = np.concatenate([x, far_lower, far_upper])
    truths = {
        "logcdf": np.concatenate([log_lower, ll, -np.exp(lu)]),
        "logsf": np.concatenate([log_upper, -np.exp(ll), lu]),
    }
    checks = []
    for name, truth in truths.items():
        got, raised = evaluate(method(dist, name), points)
        error, limit = log_relative(got, truth)
        checks.append(Check(name, points, got, error, limit, truth, raised))
    return checks


def log_pdf_check(dist, oracle, x):
    got, raised = evaluate(method(dist, "logpdf"), x)
    truth = oracle.log_pdf(x)
    with np.errstate(invalid="ignore"):
        error = (got - truth) / np.maximum(1, np.abs(truth))
    # A log density below -DBL_MAX (at the ends of the doubles) is -inf, rounded.
    error[(truth == -math.inf) & (got == -math.inf)] = 0
    return Check("logpdf", x, got, error, np.full(x.size, LOG_PDF_REL), truth, raised)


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


def spacing_limit(oracle, q, truth, width):
    """A double q is known only to its spacing, which leaves x uncertain by that over the
    density: more than 1e-12 of it in an upper tail (about 6e-10 at q = 1 - 1e-9 for the
    defaults). Formed in logs, since the density may be subnormal there."""
    return np.maximum(PPF_REL, np.exp(np.log(np.spacing(q)) - oracle.log_pdf(truth)) / width)


def fixed_window_far_q(oracle):
    """Below this q the fixed window's ppf answers from its own table."""
    edge = np.array([FIXED_WINDOW_EDGE])
    if (FIXED_WINDOW_EDGE - oracle.loc) / oracle.scale < oracle.z[0]:
        mass = math.exp(oracle.log_tail(edge)[0])  # beyond the table: 0 to rounding
    else:
        mass = float(oracle.cdf(edge)[0][0])
    return FIXED_WINDOW_FAR_FACTOR * mass


def quantile_check(name, dist, oracle, q, got, truth, raised=(), fixed=False):
    """Relative errors of quantiles, against limits that say what bounds them.

    fixed: the fixed window's own quantile search, which keeps its looser limits.
    """
    width = np.maximum(np.abs(truth), oracle.scale)
    error = (got - truth) / width
    limit = spacing_limit(oracle, q, truth, width)
    if not fixed:
        return Check(name, q, got, error, limit, truth, list(raised))
    # The fixed window's cdf resolves probability no finer than the spacing of q below loc
    # and that of numbers near 1 from loc on, where it is 1 minus an integral.
    general = q < fixed_window_far_q(oracle)
    resolution = np.where(truth < oracle.loc, np.spacing(q), 2.0**-53)
    old = np.maximum(FIXED_WINDOW_PPF_REL, resolution / (oracle.pdf(truth) * width))
    limit = np.where(general, limit, old)
    candidates = np.flatnonzero(
        ~general & ~(np.abs(error) <= limit) & (np.abs(error) <= BISECTION_REL)
    )
    if candidates.size:
        replayed = bisection_answers(dist, oracle.loc, oracle.scale, q[candidates])
        bisected = candidates[got[candidates] == replayed]
        limit[bisected] = np.maximum(limit[bisected], BISECTION_REL)
    return Check(name, q, got, error, limit, truth, list(raised))


def ppf_check(dist, oracle, q=PPF_Q):
    got, raised = evaluate(dist.ppf, q)
    return quantile_check(
        "ppf", dist, oracle, q, got, oracle.ppf(q), raised, is_fixed_window(oracle)
    )


def isf_truth(oracle, q):
    """The x whose upper tail holds q: 1 - q is exact where q > 1/2."""
    upper = q <= 0.5
    return oracle.quantile(np.where(upper, q, 1 - q), upper)


def isf_check(dist, oracle, q=PPF_Q):
    got, raised = evaluate(method(dist, "isf"), q)
    return quantile_check("isf", dist, oracle, q, got, isf_truth(oracle, q), raised)


def mapping_check(dist, oracle, n=SPLINE_POINTS):
    z = spline_nodes(n)
    q = norm_cdf(z)
    try:
        got, raised = dist.nig_values_from_normal_values(z), []
    except (RuntimeError, ValueError) as error:
        got, raised = np.full(n, np.nan), [str(error)]
    return quantile_check(
        "mapping", dist, oracle, q, got, oracle.ppf(q), raised, is_fixed_window(oracle)
    )


# mpmath's judgement.


def mp_tails(a, b, z):
    """(F, 1 - F) at z with mpmath, each computed as the smaller tail or its complement."""
    lower = mp_cdf(a, b, z)
    if lower <= 0.5:
        return lower, 1 - lower
    upper = mp_cdf(a, b, z, upper=True)
    return 1 - upper, upper


def mp_log_tail(a, b, z, upper):
    """log F(z) (log(1 - F(z)) if upper) with mpmath: log1p of the other tail near 0."""
    this = mp_cdf(a, b, z, upper=upper)
    if this <= 0.5:
        return mp.log(this)
    return mp.log1p(-mp_cdf(a, b, z, upper=not upper))


def mp_error(check, i, oracle):
    """check's error measure at its point i, with mpmath for the truth."""
    a, b, loc, scale = oracle.a, oracle.b, oracle.loc, oracle.scale
    got, point = float(check.got[i]), float(check.points[i])
    if math.isnan(got) or (math.isinf(got) and check.name not in ("logcdf", "logsf")):
        return math.inf
    if check.name in ("ppf", "mapping"):
        return abs(mp_quantile_check(a, b, loc, scale, point, got))
    if check.name == "isf":
        return abs(mp_quantile_check(a, b, loc, scale, point, got, upper=True))
    with mp.workdps(40):
        z = (mpf(point) - mpf(loc)) / mpf(scale)
        if check.name == "logpdf":
            truth = mp.log(mp_pdf(a, b, z) / mpf(scale))
            if got == -math.inf and truth < -sys.float_info.max:
                return 0.0
            return float(abs(mpf(got) - truth) / max(1, abs(truth)))
        if check.name in ("logcdf", "logsf"):
            truth = mp_log_tail(a, b, z, upper=check.name == "logsf")
            if got == -math.inf:
                return math.inf
            return float(abs(mpf(got) - truth) / max(abs(truth), mpf(SMALLEST)))
        lower, upper = mp_tails(a, b, z)
        small, large = (lower, upper) if check.name in ("cdf", "lower-tail") else (upper, lower)
        if check.name in ("lower-tail", "upper-tail"):
            return float(abs(mpf(got) - small) / small)
        if small <= 0.5:
            return float(abs(mpf(got) - small))
        return float(abs((mpf(got) - 1) + large))


def judge(check, oracle, k=JUDGED):
    """Recompute the worst k violations with mpmath; keeps them in check.judged."""
    check.judged = []
    for i in check.worst(k):
        if np.abs(check.error[i]) <= check.limit[i]:
            continue
        error = mp_error(check, i, oracle)
        check.judged.append({"index": int(i), "mp_error": error, "limit": float(check.limit[i])})
    return check


class ShapeScan:
    """The checks of one shape, each computed (and judged) on first use."""

    def __init__(self, a, b, loc, scale, dense=DENSE_POINTS, q=PPF_Q, judged=JUDGED):
        import nig  # here, so that the oracle alone imports without the extension

        self.dist = nig.NIG(a, b, loc, scale)
        self.x = dense_points(a, b, loc, scale, dense)
        self.oracle = Oracle(a, b, loc, scale, span=(self.x[0], self.x[-1]))
        self.tail_x = np.concatenate([self.x, far_points(self.oracle)])
        self.beyond = beyond_points(self.oracle)
        self.q, self.judged = q, judged

    def _judged(self, checks):
        return [judge(c, self.oracle, self.judged) for c in checks]

    @cached_property
    def _tails(self):
        return self.oracle.cdf(self.tail_x)

    @cached_property
    def _cdf_checks(self):
        return self._judged(cdf_checks(self.dist, self.oracle, self.tail_x, self._tails))

    @property
    def cdf(self):
        return self._cdf_checks[0]

    @property
    def lower_tail(self):
        return self._cdf_checks[1]

    @property
    def sf(self):
        return self._cdf_checks[2]

    @property
    def upper_tail(self):
        return self._cdf_checks[3]

    @cached_property
    def _log_checks(self):
        checks = log_checks(self.dist, self.oracle, self.tail_x, self.beyond, self._tails)
        return self._judged(checks)

    @property
    def logcdf(self):
        return self._log_checks[0]

    @property
    def logsf(self):
        return self._log_checks[1]

    @cached_property
    def logpdf(self):
        x = np.concatenate([self.tail_x, *self.beyond, -EXTREME_X, EXTREME_X])
        return judge(log_pdf_check(self.dist, self.oracle, x), self.oracle, self.judged)

    @cached_property
    def ppf(self):
        return judge(ppf_check(self.dist, self.oracle, self.q), self.oracle, self.judged)

    @cached_property
    def isf(self):
        return judge(isf_check(self.dist, self.oracle, self.q), self.oracle, self.judged)

    @cached_property
    def mapping(self):
        return judge(mapping_check(self.dist, self.oracle), self.oracle, self.judged)

    @property
    def checks(self):
        return [
            self.cdf,
            self.lower_tail,
            self.sf,
            self.upper_tail,
            self.logcdf,
            self.logsf,
            self.logpdf,
            self.ppf,
            self.isf,
            self.mapping,
        ]


COLUMNS = [
    ("cdf", "cdf abs", False),
    ("lower-tail", "cdf rel", False),
    ("sf", "sf abs", False),
    ("upper-tail", "sf rel", False),
    ("logcdf", "logcdf rel", False),
    ("logsf", "logsf rel", False),
    ("logpdf", "logpdf", False),
    ("ppf", "ppf rel", True),
    ("isf", "isf rel", True),
    ("mapping", "mapping", True),
]


def print_shape(name, scan, seconds):
    oracle, checks = scan.oracle, scan.checks
    c = {k.name: k for k in checks}
    cells = []
    for key, label, base in COLUMNS:
        cell = f"{label} {c[key].largest():8.1e}"
        if base:
            cell += f" ({c[key].largest(True):8.1e})"
        cells.append(cell)
    print(
        f"{name:<16} a={oracle.a:<6g} b={oracle.b:<6g} loc={oracle.loc:<5g} "
        f"scale={oracle.scale:<6g} " + "  ".join(cells) + f"  "
        f"{'FAIL' if any(k.unresolved() for k in checks) else 'ok'}  [{seconds:.1f} s]"
    )
    for k in checks:
        notes = []
        if k.name in ("ppf", "isf", "mapping"):
            if bisected := int(np.sum(k.limit == BISECTION_REL)):
                notes.append(f"{bisected} answered by the bisection")
            base = k.limit.min(initial=np.inf)
            if spaced := int(np.sum((k.limit > base) & (k.limit != BISECTION_REL))):
                notes.append(f"{spaced} limited by the spacing of q")
        if k.raised:
            print(f"  {k.name}: {len(k.raised)} elements raised, first: {k.raised[0]}")
        if k.violations.size:
            print(f"  {k.name}: " + k.failure())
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
        f"targets: cdf and sf abs {TAIL_ABS:g}, rel {TAIL_REL:g} of the smaller tail down to "
        f"{TAIL_FLOOR:g}, or {ROUNDINGS_OF_Z} eps |z| pdf where that is larger; logcdf and "
        f"logsf rel {LOG_REL:g} to log tails of "
        f"-{FAR_LOG_TAILS[1]:g};\nlogpdf {LOG_PDF_REL:g} of max(1, |logpdf|); ppf, isf and "
        f"mapping rel {PPF_REL:g} of max(|x|, scale), or the spacing of q over\n"
        "pdf * max(|x|, scale) where that is larger; the three fixed-window shapes keep cdf "
        f"abs {CDF_ABS:g}, rel {LOWER_TAIL_REL:g} below loc inside ({FIXED_LOW:g}, loc) to "
        f"{TAIL_FLOOR:g},\nand "
        f"for ppf and the mapping above q = 2^40 * (mass below {FIXED_WINDOW_EDGE:g}) "
        f"{FIXED_WINDOW_PPF_REL:g}, the cdf's resolution (spacing of q below loc, of 1 from "
        "loc on),\nor 2^-29 where the bisection answers (in brackets: the largest error where "
        "the base target applies)"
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
