"""rvs and expected_shortfall beside their SciPy peers, one group per method and shape.

rvs: nig's exact draws, SciPy's norminvgauss.rvs, and, for the cost of a draw through the
mapping, nig_values_from_normal_values on given normals and NumPy's standard normals. The
expected shortfall: SciPy's expect(x, ub=ppf(q), conditional=True), a quadrature per element.
"""

import functools

import numpy as np
import pytest
from cases import QUICK, SEED, SHAPES, beside, case
from numpy.testing import assert_allclose
from scipy.integrate import quad
from scipy.stats import norminvgauss

DRAWS = 10**4 if QUICK else 10**7
SCIPY_DRAWS = 10**3 if QUICK else 10**6
SHORTFALL_Q = 20 if QUICK else 200
SCIPY_SHORTFALL_Q = 2 if QUICK else 5
# SciPy's own expect(x, ub=ppf(q), conditional=True) divides one quad by another, each held to
# ~1.5e-8 absolute in the units of x: at q = 1e-6 it is off by 3e-7 relative at scale 1, by
# 1e-4 at scale 0.01. The peer is therefore quad in standard units, relative 1e-12, of z pdf(z)
# and pdf(z) up to SciPy's ppf(q), one over the other, which leaves it off by about SciPy's
# quantile error there (2.6e-8 relative at q = 1e-6). nig holds 1e-12 relative
# (tests/test_shortfall.py).
SHORTFALL_RTOL = 1e-6

nig_bench = pytest.mark.nig
shapes = pytest.mark.parametrize("name", SHAPES)


def close_to_the_mean(c, x):
    """The sample mean within 6 standard errors of the closed form."""
    mean, var = (float(v) for v in c.nig.stats("mv"))
    assert abs(x.mean() - mean) < 6 * np.sqrt(var / x.size)


@nig_bench
@shapes
def test_rvs_nig(info, name):
    c = case(name)
    rng = np.random.default_rng(SEED)
    bench = info(f"rvs-{name}", "nig", DRAWS)

    def scipy_draws():
        return c.scipy.rvs(SCIPY_DRAWS, random_state=rng)

    x = beside(bench, "scipy_ns", scipy_draws, elements=SCIPY_DRAWS)(c.nig.rvs, DRAWS, SEED)
    close_to_the_mean(c, x)


@shapes
def test_rvs_scipy(info, name):
    c = case(name)
    rng = np.random.default_rng(SEED)
    x = info(f"rvs-{name}", "SciPy", SCIPY_DRAWS)(c.scipy.rvs, SCIPY_DRAWS, random_state=rng)
    close_to_the_mean(c, x)


@nig_bench
@shapes
def test_rvs_mapping(info, name):
    # The mapping given its normals: the per-draw cost that rvs is held against.
    c = case(name)
    z = c.inputs("mapping")
    info(f"rvs-{name}", "nig mapping, normals given", z.size)(
        c.nig.nig_values_from_normal_values, z
    )


@shapes
def test_rvs_numpy_normals(info, name):
    rng = np.random.default_rng(SEED)
    z = info(f"rvs-{name}", "NumPy standard_normal", DRAWS)(rng.standard_normal, DRAWS)
    assert abs(z.mean()) < 6 / np.sqrt(DRAWS)


@functools.cache
def probabilities(count):
    # The lower tail where risk lives: 1e-6 to 0.5, evenly in log q.
    return np.geomspace(1e-6, 0.5, count)


def scipy_shortfall(c, q):
    standard = norminvgauss(c.a, c.b)

    def below(function, top):
        return quad(function, -np.inf, top, epsabs=0, epsrel=1e-12, limit=500)[0]

    def conditional_mean(v):
        # The moment over the mass below the same point: SciPy's ppf error then cancels to
        # first order.
        top = standard.ppf(v)
        return below(lambda z: z * standard.pdf(z), top) / below(standard.pdf, top)

    return c.loc + c.scale * np.array([conditional_mean(v) for v in q])


@nig_bench
@shapes
def test_shortfall_nig(info, name):
    c = case(name)
    q = probabilities(SHORTFALL_Q)
    c.nig.expected_shortfall(q[:1])  # the table is built on first use
    x = c.inputs("logpdf")
    bench = info(f"expected_shortfall-{name}", "nig", q.size)
    got = beside(bench, "pdf_ns", c.nig.pdf, x, elements=x.size)(c.nig.expected_shortfall, q)
    sub = q[:: q.size // SCIPY_SHORTFALL_Q][:SCIPY_SHORTFALL_Q]
    assert_allclose(
        got[:: q.size // SCIPY_SHORTFALL_Q][:SCIPY_SHORTFALL_Q],
        scipy_shortfall(c, sub),
        rtol=SHORTFALL_RTOL,
    )


@shapes
def test_shortfall_scipy(info, name):
    c = case(name)
    q = probabilities(SHORTFALL_Q)
    sub = q[:: q.size // SCIPY_SHORTFALL_Q][:SCIPY_SHORTFALL_Q]
    got = info(f"expected_shortfall-{name}", "SciPy quad", sub.size)(scipy_shortfall, c, sub)
    assert_allclose(got, c.nig.expected_shortfall(sub), rtol=SHORTFALL_RTOL)
