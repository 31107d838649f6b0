"""NIG.ppf: accuracy against mpmath, the round trip through cdf, the bracket's limits."""

import json
import math
from pathlib import Path

import mpmath
import numpy as np
import pytest
from nig_oracle import mp_cdf, mp_pdf
from scipy.stats import norminvgauss

import nig

REFERENCE = json.loads((Path(__file__).parent / "data" / "reference.json").read_text())

CASES = [
    pytest.param(s, p, id=f"{s['id']}-q={p['q']}") for s in REFERENCE["sets"] for p in s["ppf"]
]

# Relative to max(|x|, scale), since the symmetric median is 0, or the spacing of the double q
# over the density where that moves the quantile more (near q = 1).
PPF_REL = 1e-12
# The three shapes that keep the fixed window keep its search: Newton's absolute stop test,
# 1e-12 in the units of x, and the 30-bit bisection where Newton gives up. For the sharply
# skewed set, Newton from the bracket's midpoint 2 cycles 2 -> 3.72 -> -27.6 (outside
# [-18, 22]) -> 2 ..., so the bisection answers: to within half its final bracket, 2^-29.
FIXED_WINDOW = {"default", "heavy", "near-limit"}
FIXED_WINDOW_PPF_REL = 1e-11
BISECTION_REL = 2.0**-29
CYCLING = {("near-limit", q) for q in ("0.3", "0.5", "0.7", "0.95", "0.999")}

NAN_BOUNDS = (
    "Error in function tanh_sinh<double>::integrate: The domain of integration is not sensible; "
    "please check the bounds."
)
NO_LOWER = "Failed to find a suitable lower bound for PPF computation."
NO_UPPER = "Failed to find a suitable upper bound for PPF computation."


def params(s):
    return s["a"], s["b"], s["loc"], s["scale"]


def own_window_limit(ref, x, q):
    """The quantile target of a shape with its own window, in the units of x."""
    width = np.maximum(np.abs(x), ref["scale"])
    return np.maximum(PPF_REL * width, np.spacing(q) / norminvgauss(*params(ref)).pdf(x))


@pytest.mark.parametrize(("ref", "point"), CASES)
def test_ppf_matches_mpmath(ref, point):
    expected, q = float(point["x"]), float(point["q"])
    got = nig.NIG(*params(ref)).ppf(np.array([q]))[0]
    if (ref["id"], point["q"]) in CYCLING:
        assert abs(got - expected) <= BISECTION_REL * abs(expected)
    elif ref["id"] in FIXED_WINDOW:
        assert abs(got - expected) <= FIXED_WINDOW_PPF_REL * max(abs(expected), ref["scale"])
    else:
        assert abs(got - expected) <= own_window_limit(ref, expected, q)


@pytest.mark.parametrize(
    "ref",
    [s for s in REFERENCE["sets"] if s["id"] in ("default", "heavy")],
    ids=lambda s: s["id"],
)
def test_ppf_body_agrees_with_scipy(ref):
    # SciPy inverts its own cdf to ~1e-7 relative, so this is only a loose check.
    q = np.array([0.2, 0.5, 0.8])
    expected = norminvgauss(*params(ref)).ppf(q)
    np.testing.assert_allclose(nig.NIG(*params(ref)).ppf(q), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "ref",
    [pytest.param(s, id=s["id"]) for s in REFERENCE["sets"]],
)
def test_cdf_undoes_ppf(ref):
    d = nig.NIG(*params(ref))
    q = np.concatenate([np.geomspace(1e-10, 0.01, 25), np.linspace(0.02, 0.98, 49)])
    x = d.ppf(q)
    # A quantile within its target moves the cdf by at most density * target. In the fixed
    # window a converged Newton step is below 1e-12, and the bisection's answer within 2^-29.
    if ref["id"] not in FIXED_WINDOW:
        step = PPF_REL * np.maximum(np.abs(x), ref["scale"])
    elif ref["id"] == "near-limit":
        step = BISECTION_REL * np.maximum(np.abs(x), ref["scale"])
    else:
        step = 1e-12
    slack = (step + 1e-12) * d.pdf(x) + 4 * np.spacing(q)
    assert np.all(np.abs(d.cdf(x) - q) <= slack)


def test_probability_ends_land_on_the_first_bracket():
    np.testing.assert_array_equal(nig.NIG().ppf(np.array([0.0, 1.0])), [-100.0, 100.0])


@pytest.mark.parametrize(
    "params",
    [(2.0, 0.3, 100.0, 2.0), (1.0, 0.05, 10.0, 150.0), (0.05, 0.01, 0.0, 1.0)],
    ids=["prices", "basis-points", "heavy-0.05"],
)
def test_probability_ends_of_an_own_window_are_the_first_steps_with_cdf_exactly_0_and_1(params):
    # ppf(0) is the first of loc - 100 scale k at which cdf is exactly 0, ppf(1) the first of
    # loc + 100 scale k at which it is exactly 1, each step one fused multiply-add.
    _, _, loc, scale = params
    d = nig.NIG(*params)

    def first_step(direction, value):
        x = math.fma(direction * 100.0, scale, loc)
        while d.cdf(np.array([x]))[0] != value:
            x = math.fma(direction * 100.0, scale, x)
        return x

    expected = [first_step(-1, 0.0), first_step(1, 1.0)]
    np.testing.assert_array_equal(d.ppf(np.array([0.0, 1.0])), expected)


@pytest.mark.parametrize(
    ("q", "message"),
    [
        (-1e-300, NO_LOWER),
        (-0.5, NO_LOWER),
        (-np.inf, NO_LOWER),
        (np.nextafter(1.0, 2.0), NO_UPPER),
        (1.5, NO_UPPER),
        (np.inf, NO_UPPER),
    ],
    ids=["tiny-negative", "negative", "-inf", "above-one", "1.5", "inf"],
)
def test_probability_outside_unit_interval_has_no_bracket(q, message):
    with pytest.raises(RuntimeError, match="suitable") as excinfo:
        nig.NIG().ppf(np.array([0.5, q]))
    assert str(excinfo.value) == message


def test_nan_probability_fails_in_the_cdf():
    with pytest.raises(ValueError, match="tanh_sinh") as excinfo:
        nig.NIG().ppf(np.array([np.nan]))
    assert str(excinfo.value) == NAN_BOUNDS


# isf, and ppf of an own window, solve the tail table's interpolant: to 1e-12 of
# max(|x|, scale), or the spacing of q over the density where that is larger, for q down to
# the subnormals. mpmath judges each answer by its tail there (tests/nig_oracle.py's mixture).
TAIL_QUANTILE_REL = 1e-12


def mp_quantile_error(params, q, x, upper):
    """|x - x(q)| / max(|x|, scale), to first order, and the allowance for the spacing of q."""
    a, b, loc, scale = params
    with mpmath.workdps(40):
        z = (mpmath.mpf(x) - loc) / scale
        tail = mp_cdf(a, b, z, upper=upper)
        density = mp_pdf(a, b, z) / scale
        width = max(abs(x), scale)
        error = float(abs(tail - q) / density) / width
        spacing = float(mpmath.mpf(np.spacing(q)) / density) / width
    return error, spacing


QUANTILE_TAILS = [
    ("daily-returns-1e-50", (1.0, 0.05, 0.001, 0.015), 1e-50, False),
    ("daily-returns-1e-100", (1.0, 0.05, 0.001, 0.015), 1e-100, False),
    ("daily-returns-1e-300", (1.0, 0.05, 0.001, 0.015), 1e-300, False),
    ("prices-1e-50", (2.0, 0.3, 100.0, 2.0), 1e-50, False),
    ("prices-1e-100", (2.0, 0.3, 100.0, 2.0), 1e-100, False),
    ("narrow-skewed-subnormal", (200.0, 180.0, 0.0, 1.0), 5e-324, False),
    ("defaults-1e-60", (1.5, 0.5, 0.0, 1.0), 1e-60, False),
    ("defaults-1e-100", (1.5, 0.5, 0.0, 1.0), 1e-100, False),
    ("defaults-subnormal", (1.5, 0.5, 0.0, 1.0), 1e-320, False),
    ("isf-prices-1e-17", (2.0, 0.3, 100.0, 2.0), 1e-17, True),
    ("isf-symmetric-1e-300", (1.0, 0.0, 0.0, 1.0), 1e-300, True),
    ("isf-narrow-skewed-1e-200", (200.0, 180.0, 0.0, 1.0), 1e-200, True),
    ("isf-heavy-subnormal", (0.05, 0.01, 0.0, 1.0), 4e-320, True),
    ("isf-fixed-defaults-1e-30", (1.5, 0.5, 0.0, 1.0), 1e-30, True),
]


@pytest.mark.parametrize(
    ("params", "q", "upper"),
    [pytest.param(p, q, u, id=name) for name, p, q, u in QUANTILE_TAILS],
)
def test_tail_quantiles_match_mpmath(params, q, upper):
    d = nig.NIG(*params)
    x = (d.isf if upper else d.ppf)(np.array([q]))[0]
    error, spacing = mp_quantile_error(params, q, x, upper)
    assert error <= max(TAIL_QUANTILE_REL, spacing)


def test_fixed_window_quantile_is_mended_only_below_its_reach():
    # Above 2^40 times the mass below -60 the fixed window's search answers, as recorded.
    d = nig.NIG()
    q = np.array([1e-60, 1e-100, 1e-40, 1e-20, 0.3])
    got = d.ppf(q)
    assert abs(got[0] - -65.929) < 1e-3
    assert abs(got[1] - -111.59) < 1e-2
    assert got[2] > -60.0
    np.testing.assert_array_equal(got[2:], [d.ppf(np.array([v]))[0] for v in q[2:]])


@pytest.mark.parametrize(
    "params", [(1.0, 0.0, 0.0, 1.0), (0.5, 0.0, 3.0, 2.0)], ids=["standard", "shifted"]
)
def test_median_of_a_symmetric_shape_is_loc_exactly(params):
    d = nig.NIG(*params)
    loc = params[2]
    assert d.ppf(np.array([0.5]))[0] == loc
    assert d.isf(np.array([0.5]))[0] == loc
    assert d.isf(d.sf(np.array([loc])))[0] == loc


def test_isf_edge_values():
    d = nig.NIG(2.0, 0.3, 100.0, 2.0)
    got = d.isf(np.array([0.0, 1.0, np.nan, -1e-300, np.nextafter(1.0, 2.0), np.inf, -np.inf]))
    assert got[0] == np.inf
    assert got[1] == -np.inf
    assert np.isnan(got[2:]).all()


@pytest.mark.parametrize(
    "params",
    [(1.0, 0.05, 10.0, 150.0), (200.0, 180.0, 0.0, 1.0), (1.5, 0.5, 0.0, 1.0)],
    ids=["basis-points", "narrow-skewed", "fixed-defaults"],
)
def test_isf_and_sf_round_trip_and_match_scipy(params):
    a, b, loc, scale = params
    d = nig.NIG(*params)
    q = np.concatenate([10.0 ** -np.arange(300, 0, -7), np.linspace(0.05, 0.95, 19)])
    x = d.isf(q)
    assert np.all(np.diff(x) <= 0)
    width = np.maximum(np.abs(x), scale)
    density = np.exp(d.logpdf(x))
    # sf's own error, 1e-12 of q, adds to the quantile's.
    allowed = 2e-12 * width + np.spacing(q) / density
    np.testing.assert_array_less(np.abs(d.sf(x) - q) / density, allowed)
    # SciPy's isf inverts its own sf, good to ~1e-10 absolute: a peer in the body only.
    body = q >= 0.05
    expected = norminvgauss(a, b, loc, scale).isf(q[body])
    np.testing.assert_allclose(x[body], expected, rtol=0, atol=1e-8 * scale)


NARROW = json.loads((Path(__file__).parent / "data" / "narrow.json").read_text())
QUANTILE_POINTS = [
    pytest.param(s, p, id=f"{s['id']}-q={p['q']}")
    for s in NARROW["near_limit"]
    for p in s["points"]
]


@pytest.mark.parametrize(("shape", "point"), QUANTILE_POINTS)
def test_near_limit_quantiles_match_mpmath(shape, point):
    # Near-limit shapes whose table has pieces across a s = 700 once built none: ppf searched
    # the fixed window and isf gave NaN. The quantiles of the doubles nearest the point's tails
    # lie off the point by the tail's rounding over the density, to first order.
    d = nig.NIG(shape["a"], shape["b"])
    z = float.fromhex(point["z"])
    with mpmath.workdps(30):
        density = mpmath.mpf(point["pdf"])
        for method, log_tail, sign in (("ppf", point["log_cdf"], 1), ("isf", point["log_sf"], -1)):
            tail = mpmath.exp(mpmath.mpf(log_tail))
            q = float(tail)
            expected = float(z + sign * (q - tail) / density)
            got = getattr(d, method)(np.array([q]))[0]
            limit = max(PPF_REL * max(abs(expected), 1.0), float(np.spacing(q) / density))
            assert abs(got - expected) <= limit, method
