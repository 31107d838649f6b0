"""mean, var, std, stats, median and interval: the closed forms and the quantiles, as SciPy."""

import json
import math
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import nig

DATA = json.loads((Path(__file__).parent / "data" / "shortfall.json").read_text())
SHAPES = {s["id"]: (s["a"], s["b"], s["loc"], s["scale"]) for s in DATA["shapes"]}
MOMENTS = {m["id"]: m for m in DATA["moments"]}
# Shapes users fit, and two where gamma = sqrt(a^2 - b^2) nears 0.
PEER_SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "basis points": (1.0, 0.05, 10.0, 150.0),
    "daily returns": (1.5, -0.5, 0.0, 0.01),
    "narrow": (200.0, 180.0, 0.0, 1.0),
    "near limit": (5.0, 4.5, 2.0, 0.2),
    "symmetric": (1.0, 0.0, 0.0, 1.0),
}
INVALID = {
    "|b| = a": (1.5, 1.5, 0.0, 1.0),
    "|b| > a": (1.5, -2.0, 0.0, 1.0),
    "a = 0": (0.0, 0.0, 0.0, 1.0),
    "a < 0": (-1.0, 0.0, 0.0, 1.0),
    "scale = 0": (1.5, 0.5, 0.0, 0.0),
    "scale < 0": (1.5, 0.5, 0.0, -1.0),
    "a nan": (math.nan, 0.5, 0.0, 1.0),
}
peer_shapes = pytest.mark.parametrize("params", PEER_SHAPES.values(), ids=PEER_SHAPES.keys())
invalid = pytest.mark.parametrize("params", INVALID.values(), ids=INVALID.keys())
BAD_CONFIDENCE = "alpha must be between 0 and 1 inclusive"
DOCS = {
    "mean": "mean(self: nig.NIG) -> object\n\nThe mean of the distribution (NaN for invalid "
    "parameters)\n",
    "var": "var(self: nig.NIG) -> object\n\nThe variance of the distribution (NaN for invalid "
    "parameters)\n",
    "std": "std(self: nig.NIG) -> object\n\nThe standard deviation of the distribution (NaN for "
    "invalid parameters)\n",
    "median": "median(self: nig.NIG) -> object\n\nThe median of the distribution, ppf(0.5)\n",
    "stats": "stats(self: nig.NIG, moments: str = 'mv') -> object\n\nMean ('m'), variance ('v'), "
    "skewness ('s') and excess kurtosis ('k'), those of the letters given, in this order, as "
    "scipy.stats gives them\n",
    "interval": "interval(self: nig.NIG, confidence: float) -> tuple\n\nThe "
    "interval (ppf((1 - confidence) / 2), ppf((1 + confidence) / 2)) that holds the given "
    "probability, as scipy.stats gives it\n",
}


@pytest.mark.parametrize("name", DOCS, ids=DOCS)
def test_docstrings(name):
    assert getattr(nig.NIG, name).__doc__ == DOCS[name]


def peer(params):
    a, b, loc, scale = params
    return stats.norminvgauss(a, b, loc=loc, scale=scale)


@pytest.mark.parametrize("name", MOMENTS, ids=MOMENTS)
def test_moments_against_mpmath_integrals(name):
    dist = nig.NIG(*SHAPES[name])
    m = MOMENTS[name]
    assert float(m["mass"]) == pytest.approx(1, rel=1e-20)
    got = dist.stats("mvsk")
    expected = [float(m[k]) for k in ("mean", "variance", "skewness", "excess_kurtosis")]
    # The closed forms to a few ulp; integrals to 25 digits.
    assert got == pytest.approx(expected, rel=4e-15, abs=1e-300)


@peer_shapes
def test_moments_against_scipy(params):
    dist, theirs = nig.NIG(*params), peer(params)
    ours = dist.stats("mvsk")
    # SciPy forms gamma as sqrt(a^2 - b^2), which loses b^2 / gamma^2 ulp as |b| nears a.
    assert ours == pytest.approx(theirs.stats("mvsk"), rel=1e-13)
    assert dist.mean() == ours[0]
    assert dist.var() == ours[1]
    assert dist.std() == np.sqrt(ours[1])


def test_gamma_near_the_limit_keeps_its_digits():
    # b = a (1 - 2^-30): a^2 - b^2 formed as a fused a a - b b would be off by ~2^-23.
    a = 1.0
    b = 1.0 - 2.0**-30
    dist = nig.NIG(a, b, 0.0, 1.0)
    gamma = math.sqrt((a - b) * (a + b))  # exact to an ulp here: a - b is exact
    assert dist.mean() == pytest.approx(b / gamma, rel=4e-16)
    assert dist.var() == pytest.approx(a * a / gamma**3, rel=1e-15)


def test_types_and_letters_as_scipy():
    dist, theirs = nig.NIG(), peer((1.5, 0.5, 0.0, 1.0))
    for moments in ("mv", "mvsk", "m", "k", "kms", "", "x"):
        ours, their = dist.stats(moments=moments), theirs.stats(moments=moments)
        assert type(ours) is type(their), moments
        if isinstance(ours, tuple):
            assert [type(v) for v in ours] == [type(v) for v in their]
            assert ours == pytest.approx(their, rel=1e-15)
    assert dist.stats() == dist.stats("mv")
    for method in ("mean", "var", "std", "median"):
        assert type(getattr(dist, method)()) is np.float64
    assert [type(v) for v in dist.interval(0.5)] == [np.float64, np.float64]


@peer_shapes
def test_median_and_interval_against_scipy(params):
    dist, theirs = nig.NIG(*params), peer(params)
    scale = params[3]
    # Both quantile searches stop within ~2e-9 of max(|x|, scale).
    tolerance = 4e-9 * max(abs(float(theirs.median())), scale)
    assert abs(dist.median() - theirs.median()) < tolerance
    for confidence in (0.5, 0.9, 0.99, 1e-6):
        ours = dist.interval(confidence)
        their = theirs.interval(confidence)
        for o, t in zip(ours, their, strict=True):
            assert abs(o - t) < 4e-9 * max(abs(t), scale), confidence


def test_interval_edges():
    dist = nig.NIG(2.0, 0.3, 100.0, 2.0)
    assert dist.interval(1) == (-np.inf, np.inf)
    assert dist.interval(0) == (dist.median(), dist.median())
    low, high = dist.interval(math.nan)
    assert math.isnan(low)
    assert math.isnan(high)
    for confidence in (1.5, -0.1, np.inf):
        with pytest.raises(ValueError) as error:
            dist.interval(confidence)
        assert str(error.value) == BAD_CONFIDENCE


@invalid
def test_invalid_parameters_give_nan(params):
    dist = nig.NIG(*params)
    assert all(math.isnan(v) for v in dist.stats("mvsk"))
    for method in ("mean", "var", "std", "median"):
        assert math.isnan(getattr(dist, method)())
    for confidence in (0.0, 0.5, 1.0):
        assert all(math.isnan(v) for v in dist.interval(confidence))
    if not math.isnan(params[0]):
        assert all(math.isnan(v) for v in peer(params).stats("mvsk"))
