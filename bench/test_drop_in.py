"""nig.norminvgauss against scipy.stats.norminvgauss, the calls existing code makes: cdf, ppf and
logpdf per shape, 200 assets' parameter arrays broadcast against x, and one scalar call beside
scipy.stats.norm.cdf(0.5), the cheapest call SciPy's machinery makes.

Both sides are marked `nig`, so that ./dev bench times them at one thread too; the report's
drop-in table reads that run.
"""

import time

import numpy as np
import pytest
from cases import QUICK, SHAPES
from numpy.testing import assert_allclose
from scipy import stats

import nig

drop_in_bench = pytest.mark.nig
shapes = pytest.mark.parametrize("name", SHAPES)

# Elements given to nig and, evenly strided, to SciPy, which integrates (cdf) or searches (ppf)
# per element in Python.
SIZES = {"cdf": (10**4, 20), "ppf": (10**4, 10), "logpdf": (10**5, 10**5)}
if QUICK:
    SIZES = {"cdf": (100, 4), "ppf": (100, 4), "logpdf": (1000, 1000)}
# The bounds both sides meet (see test_speed.py): SciPy's quadrature and root search.
TOLERANCE = {
    "cdf": {"atol": 1e-9, "rtol": 0},
    "ppf": {"rtol": 1e-7},
    "logpdf": {"rtol": 1e-12, "atol": 1e-13},
}
ASSETS = 200
ASSET_POINTS = 10 if QUICK else 1000
ASSET_POINTS_SCIPY = 2


def inputs(method, params, count):
    a, b, loc, scale = params
    if method == "ppf":
        return (np.arange(count) + 0.5) / count
    d = stats.norminvgauss(a, b, loc, scale)
    return np.linspace(*d.ppf([1e-6, 1 - 1e-6]), count)


@drop_in_bench
@pytest.mark.parametrize("method", list(SIZES))
@shapes
def test_drop_in(info, name, method):
    params = SHAPES[name]
    x = inputs(method, params, SIZES[method][0])
    call = getattr(nig.norminvgauss, method)
    call(x[:1], *params)  # the tails table, built once per parameter set
    got = info(f"drop-in {method}-{name}", "nig.norminvgauss", x.size)(call, x, *params)
    sub = x[:: x.size // SIZES[method][1]]
    expected = getattr(stats.norminvgauss, method)(sub, *params)
    assert_allclose(got[:: x.size // SIZES[method][1]], expected, **TOLERANCE[method])


@drop_in_bench
@pytest.mark.parametrize("method", list(SIZES))
@shapes
def test_drop_in_scipy(info, name, method):
    params = SHAPES[name]
    x = inputs(method, params, SIZES[method][0])
    sub = x[:: x.size // SIZES[method][1]]
    call = getattr(stats.norminvgauss, method)
    got = info(f"drop-in {method}-{name}", "SciPy", sub.size)(call, sub, *params)
    assert_allclose(got, getattr(nig.norminvgauss, method)(sub, *params), **TOLERANCE[method])


def assets():
    """200 assets' daily-return shapes, as a fit per asset gives them."""
    a = np.linspace(0.8, 3.0, ASSETS)
    b = np.linspace(-0.3, 0.6, ASSETS) * a
    loc = np.linspace(-1e-3, 1e-3, ASSETS)
    scale = np.linspace(0.005, 0.03, ASSETS)
    return a, b, loc, scale


@drop_in_bench
def test_drop_in_assets(info):
    a, b, loc, scale = assets()
    x = np.linspace(-0.1, 0.1, ASSET_POINTS)[:, None]
    # One call on parameter sets never seen builds one table per asset; later calls find them
    # in the cache.
    fresh = a * (1 + 2**-40)
    start = time.perf_counter()
    nig.norminvgauss.cdf(x, fresh, b, loc, scale)
    first_ns = (time.perf_counter() - start) / (x.size * ASSETS) * 1e9
    bench = info("drop-in cdf-200 assets", "nig.norminvgauss", x.size * ASSETS, first_ns=first_ns)
    got = bench(nig.norminvgauss.cdf, x, a, b, loc, scale)
    assert got.shape == (ASSET_POINTS, ASSETS)
    rows = np.linspace(0, ASSET_POINTS - 1, ASSET_POINTS_SCIPY).astype(int)
    expected = stats.norminvgauss.cdf(x[rows], a, b, loc, scale)
    assert_allclose(got[rows], expected, **TOLERANCE["cdf"])


@drop_in_bench
def test_drop_in_assets_scipy(info):
    a, b, loc, scale = assets()
    x = np.linspace(-0.1, 0.1, ASSET_POINTS_SCIPY)[:, None]
    bench = info("drop-in cdf-200 assets", "SciPy", x.size * ASSETS)
    got = bench(stats.norminvgauss.cdf, x, a, b, loc, scale)
    assert_allclose(got, nig.norminvgauss.cdf(x, a, b, loc, scale), **TOLERANCE["cdf"])


@drop_in_bench
def test_drop_in_scalar(info):
    nig.norminvgauss.cdf(0.5, 1.5, 0.5)
    got = info("drop-in scalar", "nig.norminvgauss.cdf(0.5, 1.5, 0.5)", 1)(
        nig.norminvgauss.cdf, 0.5, 1.5, 0.5
    )
    assert got == pytest.approx(stats.norminvgauss.cdf(0.5, 1.5, 0.5), abs=1e-9)


@drop_in_bench
def test_drop_in_scalar_norm(info):
    got = info("drop-in scalar", "scipy.stats.norm.cdf(0.5)", 1)(stats.norm.cdf, 0.5)
    assert got == pytest.approx(0.6914624612740131, rel=1e-15)
