"""The extremes of valid input: NaN probabilities, the fixed window's misses, history, huge
inputs, tiny and huge a, subnormal scales and the density of narrow shapes.

mpmath's values come from tests/data/make_edges.py (edges.json).
"""

import json
import math
from pathlib import Path

import mpmath
import numpy as np
import pytest
from nig_oracle import mp_cdf

import nig

EDGES = json.loads((Path(__file__).parent / "data" / "edges.json").read_text())

NAN_BOUNDS = (
    "Error in function tanh_sinh<double>::integrate: The domain of integration is not sensible; "
    "please check the bounds."
)
TAIL_REL = 1e-12
U = 2.0**-53


def mp_float(text):
    return float(mpmath.mpf(text))


# Where the density at the bracket's midpoint (loc) was below Newton's floor, the search
# bisected on NaN values and returned an end of its bracket, loc + 100 scale.
NAN_SHAPES = [
    (1.5, 0.5, 0.0, 1.0),
    (2.0, 0.3, 100.0, 2.0),
    (200.0, 180.0, 0.0, 1.0),
    (200.0, -180.0, 0.0, 1.0),
    (1000.0, 999.0, 0.0, 1.0),
    (1e4, 5e3, 0.0, 1.0),
    (1.5, 0.5, 0.0, 1e20),
    (1.0, 0.0, 0.0, 1e25),
    (1.0, 2.0, 0.0, 1.0),
    (0.0, 0.0, 0.0, 1.0),
]


@pytest.mark.parametrize("params", NAN_SHAPES, ids=str)
def test_ppf_of_nan_raises_the_same_error_on_every_object(params):
    with pytest.raises(ValueError) as excinfo:
        nig.NIG(*params).ppf(np.array([np.nan, 0.5]))
    assert str(excinfo.value) == NAN_BOUNDS


@pytest.mark.parametrize("params", NAN_SHAPES[:8], ids=str)
def test_one_spline_node_fails_on_its_nan_probability(params):
    with pytest.raises(ValueError) as excinfo:
        nig.NIG(*params, spline_points=1).nig_values_from_normal_values(np.array([0.0]))
    assert str(excinfo.value) == NAN_BOUNDS


@pytest.mark.parametrize("params", NAN_SHAPES[:8], ids=str)
def test_nan_in_the_new_methods_gives_nan(params):
    d = nig.NIG(*params)
    for method in ("isf", "sf", "logcdf", "logsf", "logpdf", "pdf", "expected_shortfall"):
        assert np.isnan(getattr(d, method)(np.array([np.nan]))).all(), method


# Inside (-60, 60) the fixed window answers from its table where its integral misses; cdf,
# sf and logcdf then tell one story, each within 1e-12 of the smaller tail.
@pytest.mark.parametrize(
    "case", EDGES["fixed_window"], ids=lambda c: f"{tuple(c['params'])}-{c['x']}"
)
def test_fixed_window_agrees_with_mpmath_and_its_tail_methods(case):
    d = nig.NIG(*case["params"])
    x = np.array([case["x"]])
    lower, upper = mp_float(case["F"]), mp_float(case["S"])
    small = min(lower, upper)
    cdf, sf, logcdf = d.cdf(x)[0], d.sf(x)[0], d.logcdf(x)[0]
    assert abs(cdf - lower) <= TAIL_REL * small + 2 * U * lower
    assert abs(sf - upper) <= TAIL_REL * small + 2 * U * upper
    assert abs(math.exp(logcdf) - lower) <= TAIL_REL * small + 2 * U * lower


@pytest.mark.parametrize(
    "case",
    [c for c in EDGES["fixed_window"] if c["x"] > -46],
    ids=lambda c: f"{tuple(c['params'])}-{c['x']}",
)
def test_fixed_window_quantile_does_not_inherit_a_miss(case):
    a, b, loc, scale = case["params"]
    d = nig.NIG(a, b, loc, scale)
    lower, upper = mp_float(case["F"]), mp_float(case["S"])
    x = case["x"]
    got = d.ppf(np.array([lower]))[0]
    density = d.pdf(np.array([x]))[0]
    # The search's own figures, 1e-11 of max(|x|, scale) or 2^-29 where its bisection answers,
    # and what the resolution of q and the tails' 1e-12 move the root by.
    limit = 2.0**-29 * max(abs(x), scale) + (TAIL_REL * min(lower, upper) + U * lower) / density
    assert abs(got - x) <= limit


# Where the search's last point lies where the integral misses (the mass below -60 is more
# than half its tolerance), the table's quantile answers: before, these were 1e-8 off in q.
@pytest.mark.parametrize(
    ("params", "q"),
    [
        ((1.5, 0.5, 0.0, 1.0), 2.1251604142354567e-43),
        ((1.5, 0.5, 0.0, 1.0), 2.675005536874843e-43),
        ((0.8, 0.3, -1.0, 0.5), 2.6957294451853626e-48),
        ((0.8, 0.3, -1.0, 0.5), 4.2711245665907244e-48),
    ],
    ids=str,
)
def test_fixed_window_quantile_in_its_truncated_tail(params, q):
    a, b, loc, scale = params
    x = nig.NIG(*params).ppf(np.array([q]))[0]
    with mpmath.workdps(30):
        reached = float(mp_cdf(a, b, (mpmath.mpf(x) - loc) / scale))
    assert reached == pytest.approx(q, rel=1e-12)


def test_fixed_window_keeps_its_values_from_its_ends_outward():
    d = nig.NIG()
    x = np.array([-1e300, -60.5, -60.0, 60.0, 60.5, 1e300])
    np.testing.assert_array_equal(d.cdf(x), [0, 0, 0, 1, 1, 1])


SHAPES = [
    (1.5, 0.5, 0.0, 1.0),
    (0.8, 0.3, -1.0, 0.5),
    (5.0, 4.5, 2.0, 0.2),
    (2.0, 0.3, 100.0, 2.0),
    (1.0, 0.05, 10.0, 150.0),
    (1.5, 0.2, 0.0, 5000.0),
    (1.5, 0.5, 0.0, 0.01),
    (1.0, 0.0, 0.0, 1.0),
    (3.0, -1.2, 0.5, 0.7),
    (0.05, 0.01, 0.0, 1.0),
    (0.3, 0.1, 0.0, 1.0),
    (200.0, 180.0, 0.0, 1.0),
    (200.0, -180.0, 1.0, 0.5),
    (2.0, -1.8, 5.0, 1.0),
    (0.9, -0.6, 0.0, 300.0),
    (50.0, 1.0, 0.0, 1.0),
]
Q = np.array([1e-300, 1e-12, 0.01, 0.3, 0.5, 0.9, 1 - 1e-9])
Z = np.linspace(-4.5, 4.5, 7)


POINTS = np.array([-30.0, -3.0, -0.4, 0.0, 0.7, 2.5, 40.0])
METHODS = (
    "pdf",
    "cdf",
    "sf",
    "logpdf",
    "logcdf",
    "logsf",
    "ppf",
    "isf",
    "es",
    "mapped",
    "median",
    "interval",
    "moments",
)


def bits(d, method):
    """`method`'s result bytes on `d`."""
    if method in METHODS[:6]:
        return getattr(d, method)(d.loc + d.scale * POINTS).tobytes()
    if method in ("ppf", "isf"):
        return getattr(d, method)(Q).tobytes()
    if method == "es":
        return d.expected_shortfall(Q).tobytes()
    if method == "mapped":
        return d.nig_values_from_normal_values(Z).tobytes()
    if method == "median":
        return np.array([d.median()]).tobytes()
    if method == "interval":
        return np.array([*d.interval(0.9), *d.interval(1 - 1e-300)]).tobytes()
    return np.array([d.mean(), d.var(), d.std(), *d.stats("mvsk")]).tobytes()


@pytest.mark.parametrize("params", SHAPES, ids=str)
def test_every_method_gives_the_same_bits_whatever_came_before(params):
    # Each method first on an object of its own, then last on one that ran all the others
    # (twice, in two orders).
    first = {m: bits(nig.NIG(*params), m) for m in METHODS}
    used = nig.NIG(*params)
    for order in (METHODS, METHODS[::-1]):
        assert {m: bits(used, m) for m in order} == first


@pytest.mark.parametrize(
    ("params", "method", "x", "expected"),
    [
        # The log tail beyond the doubles: -(a + b)|x| and -(a - b) x are below -1e308.
        ((1e8, 0.0, 0.0, 1.0), "logcdf", -1e308, -math.inf),
        ((1e8, 0.0, 0.0, 1.0), "logsf", 2e300, -math.inf),
        ((1e8, 0.0, 0.0, 1.0), "logpdf", -1e308, -math.inf),
        ((1e8, 0.0, 0.0, 1.0), "cdf", -1e308, 0.0),
        ((1e8, 0.0, 0.0, 1.0), "sf", 2e300, 0.0),
        ((1.0, 0.0, 0.0, 1.0), "logsf", -1.7e308, -0.0),
        ((1.0, 0.0, 0.0, 1e-300), "logcdf", 1.7e308, 0.0),
    ],
    ids=lambda v: str(v),
)
def test_huge_finite_inputs(params, method, x, expected):
    got = getattr(nig.NIG(*params), method)(np.array([x]))[0]
    assert got == expected


@pytest.mark.parametrize("params", [(1.0, 0.0), (1.0, 0.9), (1e8, 0.0), (0.05, 0.01)], ids=str)
def test_huge_finite_inputs_are_never_nan(params):
    x = np.array([-1.7976931348623157e308, -1e308, -1e300, -1e200, 1e200, 1e300, 1e308, 1.7e308])
    d = nig.NIG(*params)
    for method in ("pdf", "cdf", "sf", "logpdf", "logcdf", "logsf"):
        got = getattr(d, method)(x)
        assert not np.isnan(got).any(), method
    # Where the log tail is a double, it is the log density's order of magnitude.
    log_lower = d.logcdf(x[:3])
    assert np.all(log_lower <= 0)
    finite = np.isfinite(log_lower)
    a, b = params
    np.testing.assert_allclose(log_lower[finite], -(a + b) * np.abs(x[:3][finite]), rtol=1e-6)


def tail_case_id(case):
    return f"a={case['a']:g}-b={case['b']:g}"


TAIL_CASES = [
    pytest.param(c, p, id=f"{tail_case_id(c)}-z={float.fromhex(p['z']):g}")
    for c in EDGES["tails"]
    for p in c["points"]
]


@pytest.mark.parametrize(("case", "point"), TAIL_CASES)
def test_extreme_shapes_tails_match_mpmath(case, point):
    d = nig.NIG(case["a"], case["b"])
    z = float.fromhex(point["z"])
    lower, upper = mp_float(point["F"]), mp_float(point["S"])
    small = min(lower, upper)
    x = np.array([z])
    for method, expected in (("cdf", lower), ("sf", upper)):
        got = getattr(d, method)(x)[0]
        assert abs(got - expected) <= TAIL_REL * small + 2 * U * expected, method
    for method, expected in (("logcdf", lower), ("logsf", upper)):
        got = getattr(d, method)(x)[0]
        # The larger tail's log from the smaller one: its own value is 1 to 25 digits.
        log_expected = math.log(expected) if expected == small else math.log1p(-small)
        assert abs(got - log_expected) <= TAIL_REL * abs(log_expected) + 2 * U * small, method


EXTREME = [(a, r * a) for a in (1e-300, 1e-200, 1e-152, 1e-100) for r in (0.0, 0.5, -0.9)]
EXTREME += [(a, 0.0) for a in (1e20, 1e100, 1e155, 1e300)] + [(1e20, 5e19), (1e20, -9e19)]


@pytest.mark.parametrize("shape", EXTREME, ids=str)
def test_extreme_shapes_quantiles_moments_and_draws(shape):
    a, b = shape
    d = nig.NIG(a, b)
    q = np.array([1e-300, 1e-10, 0.01, 0.25, 0.5, 0.75, 0.99, 1 - 1e-10])
    x = d.ppf(q)
    assert np.isfinite(x).all()
    assert np.all(np.diff(x) >= 0)
    # What one rounding of x moves the tails by (narrow shapes far from 0).
    moved = 2 * np.spacing(np.abs(x)) * d.pdf(x)
    assert np.all(np.abs(d.cdf(x[1:-1]) - q[1:-1]) <= 1e-10 * q[1:-1] + moved[1:-1])
    upper = d.isf(q[1:])
    assert np.all(
        np.abs(d.sf(upper) - q[1:]) <= 1e-10 * q[1:] + 2 * np.spacing(np.abs(upper)) * d.pdf(upper)
    )
    with mpmath.workdps(40):
        A, B = mpmath.mpf(a), mpmath.mpf(b)
        g = mpmath.sqrt((A - B) * (A + B))
        mean, sd = float(B / g), float(mpmath.sqrt(A * A / g**3))
    assert d.mean() == pytest.approx(mean, rel=1e-15, abs=1e-300)
    assert d.std() == pytest.approx(sd, rel=1e-15)
    # Draws: the share at or below each quartile is the quartile's probability.
    draws = d.rvs(40_000, random_state=7)
    assert np.isfinite(draws).all()
    for p, v in zip(q[3:6], x[3:6], strict=True):
        share = np.mean(draws <= v)
        assert abs(share - p) <= 5 * math.sqrt(p * (1 - p) / draws.size)


@pytest.mark.parametrize("k", [0.0, 1.0, -3.0, 25.0, -400.0])
def test_subnormal_scale_is_the_standard_shape_rescaled(k):
    scale = 2.0**-1040
    d, standard = nig.NIG(1.5, 0.5, 0.0, scale), nig.NIG(1.5, 0.5, 0.0, 1.0)
    x, z = np.array([k * scale]), np.array([k])
    for method in ("sf", "logcdf", "logsf", "logpdf"):
        expected = getattr(standard, method)(z)[0]
        if method == "logpdf":
            expected -= math.log(scale)
        assert getattr(d, method)(x)[0] == pytest.approx(expected, rel=1e-15), method
    assert d.cdf(x)[0] == pytest.approx(1 - standard.sf(z)[0], rel=1e-12, abs=1e-300)
    # The density itself is beyond the doubles where f(z) / scale is: inf, never NaN.
    pdf = d.pdf(x)[0]
    log_expected = standard.logpdf(z)[0] - math.log(scale)
    if log_expected > math.log(1.7976931348623157e308):
        assert pdf == math.inf
    else:
        assert pdf == pytest.approx(math.exp(log_expected), rel=1e-13)


DENSITY_CASES = [
    pytest.param(c, p, id=f"a={c['a']:g}-b={c['b']:g}-z={float.fromhex(p['z']):.6g}")
    for c in EDGES["density"]
    for p in c["points"]
]


@pytest.mark.parametrize(("case", "point"), DENSITY_CASES)
def test_narrow_density_as_exact_as_its_log(case, point):
    d = nig.NIG(case["a"], case["b"])
    z = np.array([float.fromhex(point["z"])])
    expected = mp_float(point["pdf"])
    log_expected = mp_float(point["logpdf"])
    got, log_got = d.pdf(z)[0], d.logpdf(z)[0]
    assert math.isfinite(got)
    assert abs(log_got - log_expected) <= 2e-15 * max(1.0, abs(log_expected))
    if expected > 1e-300:
        # The log's own figure, carried into the density by exp.
        assert got == pytest.approx(expected, rel=4e-15 * max(1.0, abs(log_expected) / 40))


def closed_form_error(a, b, z, got):
    with mpmath.workdps(40):
        A, B, Z = mpmath.mpf(a), mpmath.mpf(b), mpmath.mpf(z)
        s = mpmath.sqrt(1 + Z * Z)
        g = mpmath.sqrt(A * A - B * B)
        exact = A * mpmath.besselk(1, A * s) / (mpmath.pi * s) * mpmath.exp(g + B * Z)
        return float(abs(got / exact - 1))


@pytest.mark.parametrize(
    "shape", [(200.0, 180.0), (300.0, 0.0), (100.0, 99.0), (250.0, -20.0)], ids=str
)
def test_density_keeps_the_closed_form_only_within_1e_13(shape):
    # Around the switch (the exponents' sum gamma + |b z| + a s of 600) on both sides the
    # density is within 1e-13 of mpmath; it is the closed form's on the near side.
    a, b = shape
    g = math.sqrt(a * a - b * b)
    z = np.linspace(-3.0, 5.0, 161)
    total = g + np.abs(b * z) + a * np.sqrt(1 + z * z)
    z = z[(total > 350) & (total < 900)]
    got = nig.NIG(a, b).pdf(z)
    normal = got >= 2.2250738585072014e-308  # a subnormal keeps fewer digits
    errors = [closed_form_error(a, b, v, f) for v, f in zip(z[normal], got[normal], strict=True)]
    assert len(errors) > 20
    assert max(errors) <= 1e-13


NO_TABLE = (
    "The tails of this NIG shape cannot be tabulated in double precision: its spread is below "
    "the spacing of doubles at its mean, or a is beyond about 1e307."
)


@pytest.mark.parametrize("shape", [(1e32, 5e31), (1e50, -9e49), (1e300, 5e299)], ids=str)
def test_narrow_shape_below_the_doubles_refuses_its_table_methods(shape):
    # Spread in standard units below two ulps of the mean: no double lies inside its body.
    # Before, cdf(loc) was 1.0 (the true value is 0) and the new methods NaN.
    d = nig.NIG(*shape)
    for method in ("cdf", "sf", "logcdf", "logsf", "ppf", "isf", "expected_shortfall"):
        with pytest.raises(ValueError) as excinfo:
            getattr(d, method)(np.array([0.5]))
        assert str(excinfo.value) == NO_TABLE, method
    with pytest.raises(ValueError):
        d.median()
    a, b = shape
    r = b / a
    assert d.mean() == pytest.approx(r / math.sqrt((1 - r) * (1 + r)), rel=1e-15)
    assert np.isfinite(d.logpdf(np.array([0.0, d.mean()]))).all()
    assert np.isfinite(d.rvs(100, random_state=1)).all()
