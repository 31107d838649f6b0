"""Every method against an independent oracle, densely, over many shapes.

The oracle (nig_oracle.py) is shown first to agree with mpmath by two routes that share no
formula with it: the committed Bessel-function references and the normal mixture integral at
random points, and its log screens with the mixture's far tails of tests/data/tails.json.
nig itself meets those far tails (log tails to -1e5, the log density where the density
underflows, the quantiles of subnormal q). Then every shape of nig_scan.SHAPES is scanned:
cdf, sf, logcdf, logsf and logpdf at 10^5 points over 8 standard deviations beyond loc and
the mean, at 600 points of both tails from 2.2e-308 to 1e-3 and at 600 beyond (log tails
from -700 to -1e5, and a few to 1e20 standard units out), logpdf also at the ends of the
doubles; ppf and isf at 1200 probabilities from 2.2e-308 to 1 - 2^-53; the mapping at its
spline nodes. A miss is recomputed with mpmath before it counts.
`python tests/nig_scan.py` prints the same scans as a table.
"""

import json
import math
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from mpmath import mp, mpf
from nig_oracle import Oracle, compensated_prefix, mp_cdf
from nig_scan import (
    LOG_PDF_REL,
    LOG_REL,
    SHAPE_IDS,
    SHAPES,
    SMALLEST,
    ShapeScan,
    bisection_answers,
    is_fixed_window,
    judge,
    log_pdf_check,
    quantile_check,
)

import nig

DATA = Path(__file__).parent / "data"
REFERENCE = json.loads((DATA / "reference.json").read_text())
SETS = REFERENCE["sets"]
SET_IDS = [s["id"] for s in SETS]
TAILS = json.loads((DATA / "tails.json").read_text())["shapes"]
TAIL_IDS = [s["id"] for s in TAILS]

# The oracle's own errors, as measured against mpmath here, with a little room; far inside
# the targets it judges (cdf 1e-13 absolute, 1e-12 relative in the lower tail, quantiles
# 1e-11).
ORACLE_ABS = 5e-16
ORACLE_LOWER_REL = 5e-14
ORACLE_PPF_REL = 2e-15
# The two tails of a table are summed from opposite ends and must add up to 1 within this.
ORACLE_CLOSURE = 4.5e-16
# The log screens against the mixture's far tails: a few ulp of the log, which is where
# the long double exponent and the double Bessel factor leave them (the targets they judge
# are 1e-12 and 2e-15).
ORACLE_LOG_REL = 1e-15
ORACLE_LOG_PDF = 5e-16
# mpmath's mixture integral against the Bessel-function references: both are 30-digit
# integrals, printed to 25 digits.
MIXTURE_REL = 1e-23


@pytest.fixture(scope="module")
def scans():
    """ShapeScan per shape, shared by the tests of this module; each check runs once."""
    cache = {}

    def scan(shape):
        if shape[0] not in cache:
            cache[shape[0]] = ShapeScan(*shape[1:])
        return cache[shape[0]]

    return scan


def params(s):
    return s["a"], s["b"], s["loc"], s["scale"]


# The oracle's own accuracy.


def test_compensated_prefix_sums_are_right_to_an_ulp():
    rng = np.random.default_rng(9)
    terms = np.exp(rng.uniform(-45, 0, 20_000)) * rng.choice([1e-3, 1.0], 20_000)
    got = compensated_prefix(1e-40, terms)
    exact = Fraction(1e-40)
    errors = [abs(Fraction(float(got[0])) - exact)]
    for t, g in zip(terms, got[1:], strict=True):
        exact += Fraction(float(t))
        errors.append(abs(Fraction(float(g)) - exact) / Fraction(math.ulp(float(exact))))
    assert max(errors[1:]) <= 1


@pytest.mark.parametrize("ref", SETS, ids=SET_IDS)
def test_oracle_matches_the_mpmath_reference(ref):
    a, b, loc, scale = params(ref)
    x = np.array([float(p["x"]) for p in ref["cdf"]])
    lower, upper = Oracle(a, b, loc, scale, span=(x.min(), x.max())).cdf(x)
    expected = [mpf(p["cdf"]) for p in ref["cdf"]]
    absolute = [
        abs(mpf(lo) - e) if e <= 0.5 else abs((1 - mpf(up)) - e)
        for lo, up, e in zip(lower, upper, expected, strict=True)
    ]
    relative = [abs(mpf(lo) - e) / e for lo, e in zip(lower, expected, strict=True) if e <= 0.5]
    assert max(absolute) <= ORACLE_ABS, dict(zip(x, map(float, absolute), strict=True))
    assert max(relative) <= ORACLE_LOWER_REL, [float(r) for r in relative]

    q = np.array([float(p["q"]) for p in ref["ppf"]])
    expected = np.array([float(p["x"]) for p in ref["ppf"]])
    got = Oracle(a, b, loc, scale).ppf(q)
    error = np.abs(got - expected) / np.maximum(np.abs(expected), scale)
    assert error.max() <= ORACLE_PPF_REL, dict(zip(q, error, strict=True))


@pytest.mark.parametrize("ref", SETS, ids=SET_IDS)
def test_mixture_integral_matches_the_mpmath_reference(ref):
    # One point of each tail: the mixture route is what the oracle's anchors and the
    # scans' second opinions use.
    a, b, loc, scale = params(ref)
    points = ref["cdf"]
    lower = min(points, key=lambda p: abs(mpf(p["cdf"]) - mpf("1e-6")))
    upper = min(points, key=lambda p: abs(mpf(p["cdf"]) - mpf("0.9")))
    with mp.workdps(30):
        for p, is_upper in ((lower, False), (upper, True)):
            z = (mpf(float(p["x"])) - mpf(loc)) / mpf(scale)
            value = mp_cdf(a, b, z, upper=is_upper)
            expected = 1 - mpf(p["cdf"]) if is_upper else mpf(p["cdf"])
            assert abs(value - expected) <= MIXTURE_REL * expected, (p, value)


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_oracle_tails_add_up_to_one(scans, shape):
    assert scans(shape).oracle.closure <= ORACLE_CLOSURE


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_oracle_matches_mpmath_at_random_points(scans, shape):
    oracle = scans(shape).oracle
    rng = np.random.default_rng(SHAPE_IDS.index(shape[0]))
    body = rng.uniform(oracle.mean - 4 * oracle.sd, oracle.mean + 4 * oracle.sd)
    far_left = float(oracle.ppf(10.0 ** rng.uniform(-30, -3)))
    far_right = float(oracle.quantile(10.0 ** rng.uniform(-12, -3), upper=True))
    for x in (body, far_left, far_right):
        lower, upper = (float(v[0]) for v in oracle.cdf(np.array([x])))
        is_upper = lower > 0.5
        with mp.workdps(30):
            z = (mpf(x) - mpf(oracle.loc)) / mpf(oracle.scale)
            truth = mp_cdf(oracle.a, oracle.b, z, upper=is_upper, dps=20)
            error = abs(mpf(upper if is_upper else lower) - truth)
        assert error <= ORACLE_ABS, (x, float(error))
        if not is_upper:
            assert error <= ORACLE_LOWER_REL * truth, (x, float(error / truth))


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_oracle_far_tables_match_mpmath(scans, shape):
    # Down to the smallest normal double on both sides, where the scans of cdf and sf end.
    oracle = scans(shape).oracle
    rng = np.random.default_rng(100 + SHAPE_IDS.index(shape[0]))
    for upper in (False, True):
        x = float(oracle.quantile(10.0 ** rng.uniform(-307.5, -30), upper=upper))
        got = float(oracle.cdf(np.array([x]))[upper][0])
        with mp.workdps(30):
            z = (mpf(x) - mpf(oracle.loc)) / mpf(oracle.scale)
            truth = mp_cdf(oracle.a, oracle.b, z, upper=upper, dps=20)
            assert abs(mpf(got) - truth) <= ORACLE_LOWER_REL * truth, (x, upper)


def tail_points(entry, side=None):
    points = [p for p in entry["points"] if side is None or p["side"] == side]
    x = np.array([float(p["x"]) for p in points])
    return points, x


@pytest.mark.parametrize("entry", TAILS, ids=TAIL_IDS)
def test_log_screens_match_the_mixture_tails(scans, entry):
    oracle = scans(SHAPES[SHAPE_IDS.index(entry["id"])]).oracle
    points, x = tail_points(entry)
    log_pdf = oracle.log_pdf(x)
    for p, value in zip(points, log_pdf, strict=True):
        truth = mpf(p["logpdf"])
        assert abs(value - truth) <= ORACLE_LOG_PDF * max(1, abs(truth)), p
    for side in ("lower", "upper"):
        points, x = tail_points(entry, side)
        screen = oracle.log_tail(x, upper=side == "upper")
        for p, value in zip(points, screen, strict=True):
            truth = mpf(p["log_tail"])
            assert abs(value - truth) <= ORACLE_LOG_REL * abs(truth), (p, value)
        # And the tables where they reach (a tail of 1e-300).
        near = [(p, v) for p, v in zip(points, x, strict=True) if mpf(p["log_tail"]) > -700]
        for p, v in near:
            table = oracle.cdf(np.array([v]))[side == "upper"][0]
            with mp.workdps(30):  # a log of 690 to 15 digits leaves its exp 5e-14 off
                truth = mp.exp(mpf(p["log_tail"]))
                assert abs(table - truth) <= ORACLE_LOWER_REL * truth, (p, table)


# nig at the mixture's far tails.


def shape_of(entry):
    return entry["a"], entry["b"], entry["loc"], entry["scale"]


@pytest.mark.parametrize("entry", TAILS, ids=TAIL_IDS)
def test_log_tails_beyond_the_doubles(entry):
    dist = nig.NIG(*shape_of(entry))
    for side, this, other in (("lower", "logcdf", "logsf"), ("upper", "logsf", "logcdf")):
        points, x = tail_points(entry, side)
        got = getattr(dist, this)(x)
        truth = [mpf(p["log_tail"]) for p in points]
        errors = [float(abs(g - t) / abs(t)) for g, t in zip(got, truth, strict=True)]
        assert max(errors) <= LOG_REL, dict(zip(x, errors, strict=True))
        # The other tail is 1 to rounding: its log is minus this tail, or 0 below the doubles.
        complement = getattr(dist, other)(x)
        expected = [-mp.exp(t) for t in truth]
        errors = [float(abs(c - e)) for c, e in zip(complement, expected, strict=True)]
        limits = [max(LOG_REL * float(abs(e)), SMALLEST) for e in expected]
        assert all(e <= lim for e, lim in zip(errors, limits, strict=True)), dict(
            zip(x, complement, strict=True)
        )


@pytest.mark.parametrize("entry", TAILS, ids=TAIL_IDS)
def test_logpdf_where_the_density_underflows(entry):
    points, x = tail_points(entry)
    got = nig.NIG(*shape_of(entry)).logpdf(x)
    truth = [mpf(p["logpdf"]) for p in points]
    errors = [float(abs(g - t) / max(1, abs(t))) for g, t in zip(got, truth, strict=True)]
    assert max(errors) <= LOG_PDF_REL, dict(zip(x, errors, strict=True))


@pytest.mark.parametrize("entry", TAILS, ids=TAIL_IDS)
def test_quantiles_of_the_smallest_probabilities(scans, entry):
    # Down to the smallest subnormal q: the right quantile to the spacing of q over the
    # density, never a window's edge; the limits are the scans' (quantile_check), the truth
    # mpmath's.
    scan = scans(SHAPES[SHAPE_IDS.index(entry["id"])])
    for side, name in (("lower", "ppf"), ("upper", "isf")):
        quantiles = [p for p in entry["quantiles"] if p["side"] == side]
        q = np.array([float(p["q"]) for p in quantiles])
        truth = np.array([float(p["x"]) for p in quantiles])
        got = getattr(scan.dist, name)(q)
        fixed = name == "ppf" and is_fixed_window(scan.oracle)
        check = quantile_check(name, scan.dist, scan.oracle, q, got, truth, fixed=fixed)
        assert not check.violations.size, "\n".join(check.report())


@pytest.mark.parametrize("q", [0.3, 0.5, 0.7])
def test_bisection_replay_reproduces_the_extension(scans, q):
    # For the sharply skewed set Newton cycles and the bisection answers (test_quantile.py);
    # the ppf scan allows 2^-29 only where this replay gives the extension's answer exactly.
    scan = scans(SHAPES[SHAPE_IDS.index("near-limit")])
    got = scan.dist.ppf(np.array([q]))[0]
    assert bisection_answers(scan.dist, scan.oracle.loc, scan.oracle.scale, [q])[0] == got


# The scans.


def meets_target(shape, check):
    if check.unresolved():
        pytest.fail(f"{shape[0]}: {check.failure()}", pytrace=False)


# Each of ShapeScan's scans, named as its attribute.
SCANS = [
    "cdf",
    "lower_tail",
    "ppf",
    "mapping",
    "sf",
    "upper_tail",
    "logcdf",
    "logsf",
    "logpdf",
    "isf",
]


@pytest.mark.parametrize("name", SCANS)
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_scan_meets_target(scans, shape, name):
    meets_target(shape, getattr(scans(shape), name))


# The log density reads log(e^t K1(t)) at t = a s, s = sqrt(1 + z^2), from pieces an eighth of
# an octave long from 2^-6 to 2^8, a series in 1 / t above and Boost's K1 below, and changes
# its form at t = 1. Its seams are scanned from both sides (the three doubles either side of
# the z where t is each piece's end) and densely in log t, for shapes whose t starts below
# each range: heavy tails at small scales, the symmetric shape, narrow and skewed.
SEAM_SHAPES = [
    ("a0.01", 0.01, 0.004, 0.0, 1e-3),
    ("a0.3", 0.3, -0.1, 2.0, 0.01),
    ("a1", 1.0, 0.0, 0.0, 1.0),
    ("a200", 200.0, 180.0, 0.0, 1.0),
]
PIECE_ENDS = [2.0**e * (1 + p / 8) for e in range(-6, 8) for p in range(8)] + [2.0**8]
SEAM_DENSE = 20_000


def seam_points(a, loc, scale):
    ends = np.array([t for t in PIECE_ENDS if t > a])
    z = np.sqrt((ends / a) ** 2 - 1)
    z = np.concatenate([z, -z])
    x = loc + scale * z
    near = [x]
    for direction in (-np.inf, np.inf):
        step = x
        for _ in range(3):
            step = np.nextafter(step, direction)
            near.append(step)
    s = np.exp(np.linspace(0, np.log(2.0**10 / a), SEAM_DENSE))
    dense = np.sqrt(s * s - 1)
    return np.concatenate([*near, loc + scale * dense, loc - scale * dense])


@pytest.mark.parametrize("shape", SEAM_SHAPES, ids=[s[0] for s in SEAM_SHAPES])
def test_logpdf_across_the_seams_of_its_table(shape):
    a, b, loc, scale = shape[1:]
    oracle = Oracle(a, b, loc, scale)
    check = judge(
        log_pdf_check(nig.NIG(a, b, loc, scale), oracle, seam_points(a, loc, scale)), oracle
    )
    meets_target(shape, check)
