"""sf, isf, logpdf, logcdf and logsf against SciPy's norminvgauss, whose conventions they keep.

Edge values and invalid parameters give exactly what SciPy gives. Finite values are compared
with SciPy's at points over the body and the tails of shapes users meet; where the two
disagree by more than SciPy's own accuracy allows (PEER), mpmath judges, and nig must be
within its target there (SciPy integrates the density with quad's default tolerances, takes
the log of what it computes, and so loses the relative digits of its far tails and of
logcdf near 0).
"""

import warnings

import numpy as np
import pytest
from mpmath import mp, mpf
from nig_oracle import mean_sd, mp_cdf, mp_pdf, mp_quantile_check
from nig_scan import LOG_PDF_REL, LOG_REL, PPF_REL, SMALLEST, TAIL_ABS, TAIL_REL
from scipy.stats import norminvgauss

import nig

SHAPES = [
    ("default", 1.5, 0.5, 0.0, 1.0),
    ("symmetric", 1.0, 0.0, 0.0, 1.0),
    ("prices", 2.0, 0.3, 100.0, 2.0),
    ("basis-points", 1.0, 0.05, 10.0, 150.0),
    ("daily-returns", 1.5, 0.5, 0.0, 0.01),
    ("heavy-0.3", 0.3, 0.1, 0.0, 1.0),
    ("skew-2-left", 2.0, -1.8, 5.0, 1.0),
    ("a200-right", 200.0, 180.0, 0.0, 1.0),
]
SHAPE_IDS = [s[0] for s in SHAPES]

# How far SciPy's values may lie from nig's before mpmath is asked which is right: its
# quad targets 1.5e-8 (absolute and relative), its isf's brentq 1e-14 in x; its logpdf is
# the log of a density whose exponent b*x - a*s cancels.
PEER = {"sf": 1e-8, "isf": 1e-10, "logpdf": 1e-13, "logcdf": 1e-8, "logsf": 1e-8}
# Standard deviations from the mean at which the x methods are compared, and the quantile
# probabilities of isf.
SD_STEPS = np.array([-20, -12, -8, -5, -3, -2, -1, -0.5, 0, 0.5, 1, 2, 3, 5, 8, 12, 20])
ISF_Q = np.array([1e-14, 1e-10, 1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999, 1 - 1e-6])


def scipy_values(name, shape, points):
    """SciPy's method at the points, its warnings (log of 0, quad's complaints) silenced."""
    a, b, loc, scale = shape
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return getattr(norminvgauss(a, b, loc=loc, scale=scale), name)(points)


def points_of(shape):
    a, b, loc, scale = shape
    mean, sd = mean_sd(a, b, loc, scale)
    return mean + sd * SD_STEPS


def mp_check(name, shape, point, got):
    """nig's error at one point against mpmath, and its target there."""
    a, b, loc, scale = shape
    if name == "isf":
        error = abs(mp_quantile_check(a, b, loc, scale, point, got, upper=True))
        return error, PPF_REL  # no point of ISF_Q is so near 1 that its spacing counts
    with mp.workdps(40):
        z = (mpf(point) - mpf(loc)) / mpf(scale)
        if name == "logpdf":
            truth = mp.log(mp_pdf(a, b, z) / mpf(scale))
            return float(abs(got - truth) / max(1, abs(truth))), LOG_PDF_REL
        upper = mp_cdf(a, b, z, upper=True)
        lower = mp_cdf(a, b, z) if upper > 0.5 else 1 - upper
        if name == "sf":
            # 2e-15 absolute, and 1e-12 relative where the upper tail is the smaller.
            limit = TAIL_ABS if upper > 0.5 else min(TAIL_ABS, TAIL_REL * float(upper))
            return float(abs(got - upper)), limit
        this, other = (lower, upper) if name == "logcdf" else (upper, lower)
        truth = mp.log(this) if this <= 0.5 else mp.log1p(-other)
        size = max(abs(truth), mpf(SMALLEST))
        return float(abs(got - truth) / size), max(LOG_REL, SMALLEST / float(size))


def peer_comparison(name, shape, points):
    """Points where nig and SciPy disagree, and among them where mpmath faults nig."""
    got = getattr(nig.NIG(*shape), name)(points)
    peer = scipy_values(name, shape, points)
    if name == "isf":
        size = np.maximum(np.abs(peer), shape[3])
    elif name == "sf":
        size = np.abs(peer)
    else:
        size = np.maximum(1.0, np.abs(peer))
    with np.errstate(invalid="ignore"):
        agree = np.abs(got - peer) <= PEER[name] * size
    disagree = np.flatnonzero(~agree)
    faults = []
    for i in disagree:
        error, limit = mp_check(name, shape, float(points[i]), float(got[i]))
        if not error <= limit:
            faults.append((float(points[i]), float(got[i]), float(peer[i]), error, limit))
    return disagree, faults


@pytest.mark.parametrize("name", ["sf", "logpdf", "logcdf", "logsf"])
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_agrees_with_scipy_or_mpmath(shape, name):
    _, faults = peer_comparison(name, shape[1:], points_of(shape[1:]))
    assert not faults, [
        f"x={x!r}: nig {g!r}, SciPy {p!r}, error {e:.2e} > {lim:.1e}" for x, g, p, e, lim in faults
    ]


@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_isf_agrees_with_scipy_or_mpmath(shape):
    _, faults = peer_comparison("isf", shape[1:], ISF_Q)
    assert not faults, faults


def test_scipy_logcdf_failure_is_answered():
    # SciPy's logcdf of this narrow, wide shape at mean + 3 sd stops with "value at x=1e306 is
    # NaN" or a warning; nig's must be right.
    shape = (100001.25, 500.0, 0.0, 10.0)
    mean, sd = mean_sd(*shape)
    x = np.array([mean + 3 * sd, mean - 3 * sd])
    got = nig.NIG(*shape).logcdf(x)
    for point, value in zip(x, got, strict=True):
        error, limit = mp_check("logcdf", shape, float(point), float(value))
        assert error <= limit, (point, value, error)


# Edge values: exactly SciPy's.

EDGE_X = np.array([np.nan, -np.inf, np.inf])
EDGE_Q = np.array([np.nan, -np.inf, -0.5, -0.0, 0.0, 1.0, 1.5, np.inf, 0.5])
INVALID = [
    ("a-negative", -1.0, 0.0, 0.0, 1.0),
    ("a-zero", 0.0, 0.0, 0.0, 1.0),
    ("b-equals-a", 1.0, 1.0, 0.0, 1.0),
    ("b-below-minus-a", 1.0, -1.5, 0.0, 1.0),
    ("scale-zero", 1.5, 0.5, 0.0, 0.0),
    ("scale-negative", 1.5, 0.5, 0.0, -1.0),
    ("a-nan", np.nan, 0.5, 0.0, 1.0),
    ("b-nan", 1.5, np.nan, 0.0, 1.0),
]
NON_FINITE = [
    ("a-inf", np.inf, 0.5, 0.0, 1.0),
    ("loc-nan", 1.5, 0.5, np.nan, 1.0),
    ("loc-inf", 1.5, 0.5, np.inf, 1.0),
    ("scale-nan", 1.5, 0.5, 0.0, np.nan),
    ("scale-inf", 1.5, 0.5, 0.0, np.inf),
]
X_METHODS = ["sf", "logpdf", "logcdf", "logsf"]


@pytest.mark.parametrize("name", X_METHODS)
@pytest.mark.parametrize("shape", SHAPES[:3], ids=SHAPE_IDS[:3])
def test_edge_values_are_scipys(shape, name):
    got = getattr(nig.NIG(*shape[1:]), name)(EDGE_X)
    np.testing.assert_array_equal(got, scipy_values(name, shape[1:], EDGE_X))


@pytest.mark.parametrize("shape", SHAPES[:3], ids=SHAPE_IDS[:3])
def test_isf_edge_values_are_scipys(shape):
    got = nig.NIG(*shape[1:]).isf(EDGE_Q)
    expected = scipy_values("isf", shape[1:], EDGE_Q)
    special = EDGE_Q != 0.5
    np.testing.assert_array_equal(got[special], expected[special])


@pytest.mark.parametrize("name", [*X_METHODS, "isf"])
@pytest.mark.parametrize("shape", INVALID, ids=[s[0] for s in INVALID])
def test_invalid_parameters_give_scipys_nan(shape, name):
    points = EDGE_Q if name == "isf" else np.concatenate([EDGE_X, [1.0, -2.0]])
    got = getattr(nig.NIG(*shape[1:]), name)(points)
    expected = scipy_values(name, shape[1:], points)
    assert np.isnan(expected).all()
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", [*X_METHODS, "isf"])
@pytest.mark.parametrize("shape", NON_FINITE, ids=[s[0] for s in NON_FINITE])
def test_non_finite_parameters_give_nan(shape, name):
    points = EDGE_Q if name == "isf" else np.concatenate([EDGE_X, [1.0, -2.0]])
    assert np.isnan(getattr(nig.NIG(*shape[1:]), name)(points)).all()


@pytest.mark.parametrize(
    "shape", [(1.0, 0.0, 0.0, 1.0), (2.0, 0.0, 3.0, 0.5)], ids=["1-0", "2-0-loc"]
)
def test_isf_of_sf_at_the_symmetric_median_is_exact(shape):
    # The round trip a user tests first: the median of a symmetric shape is loc itself.
    dist = nig.NIG(*shape)
    loc = np.array([shape[2]])
    assert dist.isf(dist.sf(loc))[0] == shape[2]
    assert dist.isf(np.array([0.5]))[0] == shape[2]
