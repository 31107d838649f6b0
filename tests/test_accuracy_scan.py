"""cdf, ppf and the mapping against an independent oracle, densely, over many shapes.

The oracle (nig_oracle.py) is shown first to agree with mpmath by two routes that share no
formula with it: the committed Bessel-function references and the normal mixture integral at
random points. Then every shape of nig_scan.SHAPES is scanned: cdf at 10^5 points over 8
standard deviations beyond loc and the mean, the lower tail down to 1e-30, 1000 quantiles
from 1e-12 to 1 - 1e-9, and the mapping at its spline nodes. A miss is recomputed with
mpmath before it counts. `python tests/nig_scan.py` prints the same scans as a table.
"""

import json
import math
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from mpmath import mp, mpf
from nig_oracle import Oracle, compensated_prefix, mp_cdf
from nig_scan import SHAPE_IDS, SHAPES, ShapeScan, bisection_answers

REFERENCE = json.loads((Path(__file__).parent / "data" / "reference.json").read_text())
SETS = REFERENCE["sets"]
SET_IDS = [s["id"] for s in SETS]

# The oracle's own errors, as measured against mpmath here, with a little room; far inside
# the targets it judges (cdf 1e-13 absolute, 1e-12 relative in the lower tail, quantiles
# 1e-11).
ORACLE_ABS = 5e-16
ORACLE_LOWER_REL = 5e-14
ORACLE_PPF_REL = 2e-15
# The two tails of a table are summed from opposite ends and must add up to 1 within this.
ORACLE_CLOSURE = 4.5e-16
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


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_cdf_dense_scan(scans, shape):
    meets_target(shape, scans(shape).cdf)


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_cdf_lower_tail_scan(scans, shape):
    meets_target(shape, scans(shape).lower_tail)


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_ppf_scan(scans, shape):
    meets_target(shape, scans(shape).ppf)


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_mapping_at_the_spline_nodes(scans, shape):
    meets_target(shape, scans(shape).mapping)
