"""Density against SciPy and mpmath, and its behaviour at the edges of its domain."""

import math

import mpmath
import numpy as np
import pytest
from nig_platform import BESSEL_DIGITS, bessel_kn
from scipy import stats

import nig

# (a, b, loc, scale): body, skewed both ways, heavy and light tails, wide and narrow scales.
PARAMETERS = [
    (1.5, 0.5, 0.0, 1.0),
    (1.0, 0.0, 0.0, 1.0),
    (0.5, -0.3, 2.0, 0.5),
    (3.0, 2.5, -1.0, 2.0),
    (10.0, -1.0, 0.0, 0.01),
    (0.2, 0.1, 5.0, 30.0),
]
# SciPy evaluates the same closed form in double precision; both should agree to a few ulps
# of the Bessel function, far inside this bound.
SCIPY_RTOL = 1e-12


def bessel_message(argument, kind):
    return bessel_kn(
        f"Got x = {argument}, but argument x must be {kind}, complex number result not supported."
    )


def mp_density(x, a=1.5, b=0.5, loc=0.0, scale=1.0):
    with mpmath.workdps(40):
        a, b, loc, scale, x = map(mpmath.mpf, (a, b, loc, scale, x))
        z = (x - loc) / scale
        s = mpmath.sqrt(1 + z * z)
        g = mpmath.sqrt(a * a - b * b)
        return float(a * mpmath.besselk(1, a * s) / (mpmath.pi * s) * mpmath.exp(g + b * z) / scale)


@pytest.mark.parametrize("params", PARAMETERS, ids=lambda p: "a{}-b{}-loc{}-s{}".format(*p))
def test_density_matches_scipy(params):
    a, b, loc, scale = params
    x = loc + scale * np.linspace(-30, 30, 2001)
    got = nig.NIG(*params).pdf(x)
    expected = stats.norminvgauss(a, b, loc=loc, scale=scale).pdf(x)
    mask = expected > 1e-280  # both lose precision where the density nears underflow
    np.testing.assert_allclose(got[mask], expected[mask], rtol=SCIPY_RTOL, atol=0)


@pytest.mark.parametrize(
    ("params", "x"),
    [
        ((1.5, 0.5, 0.0, 1.0), 0.0),
        ((1.5, 0.5, 0.0, 1.0), 1.0),
        ((1.5, 0.5, 0.0, 1.0), -1.0),
        ((1.5, 0.5, 0.0, 1.0), 25.0),
        ((1.5, 0.5, 0.0, 1.0), -40.0),
        ((0.5, -0.3, 2.0, 0.5), 2.7),
        ((10.0, -1.0, 0.0, 0.01), -0.02),
    ],
    ids=["zero", "one", "minus-one", "right-tail", "left-tail", "heavy", "narrow"],
)
def test_density_matches_mpmath(params, x):
    got = nig.NIG(*params).pdf(np.array([x]))[0]
    assert got == pytest.approx(mp_density(x, *params), rel=4e-15)


def test_symmetric_density_is_bitwise_symmetric():
    d = nig.NIG(2.0, 0.0, 1.0, 3.0)
    z = np.linspace(0.0, 20.0, 401)
    assert np.array_equal(d.pdf(1.0 + 3.0 * z), d.pdf(1.0 - 3.0 * z))


@pytest.mark.parametrize(
    ("params", "x", "expected"),
    [
        ((1.5, 0.5), np.inf, 0.0),
        ((1.5, -0.5), np.inf, 0.0),
        ((1.5, 0.0), np.inf, 0.0),
        ((1.5, 0.5), -np.inf, 0.0),
        ((1.5, -0.5), -np.inf, 0.0),
        ((1.5, 0.0), -np.inf, 0.0),
        ((1.5, 0.5), np.nan, np.nan),
        # Outside the domain the formula's own values stand: NaN from exp_gamma or 0 * inf.
        ((1.0, 2.0), np.inf, np.nan),
        ((1.0, 1.0), np.inf, np.nan),
    ],
    ids=[
        "+inf-b>0",
        "+inf-b<0",
        "+inf-b=0",
        "-inf-b>0",
        "-inf-b<0",
        "-inf-b=0",
        "nan",
        "+inf-b>a",
        "+inf-b=a",
    ],
)
def test_infinite_and_nan_points(params, x, expected):
    got = nig.NIG(*params).pdf(np.array([x]))[0]
    assert got == expected or (math.isnan(got) and math.isnan(expected))


# Far out, K1(a s) and exp(b z) leave the double range on their own although the density does
# not: the step-by-step product would be 0, a subnormal without digits, or 0 * inf.
FAR_TAILS = [
    ((1.5, 0.5, 0.0, 1.0), [480.0, 495.0, 650.0, -300.0]),
    ((200.0, 180.0, 0.0, 1.0), [3.6, 4.0, 4.5, 6.0]),
    ((200.0, -180.0, 1.0, 0.5), [-1.0, -1.5]),
    ((800.0, 0.0, 0.0, 1.0), [0.0, 0.1, 1.0]),
    ((1e-3, 9e-4, 0.0, 1.0), [6.9e5, 7.5e5]),
    ((5.0, 4.9, 0.0, 1.0), [150.0, 400.0]),
]


@pytest.mark.parametrize(("params", "x"), FAR_TAILS, ids=lambda v: str(v))
def test_far_tails_match_mpmath(params, x):
    got = nig.NIG(*params).pdf(np.array(x))
    expected = np.array([mp_density(v, *params) for v in x])
    assert (expected > 1e-300).all()
    # The exponent a s - b z is a few hundred: each ulp of it is ~1e-13 of the density.
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)


def test_beyond_the_double_range_the_density_is_zero():
    # Far beyond the last representable densities: 0, never NaN.
    x = np.array([1420.0, 5000.0, 1e300, -370.0, -1e6, -1e300])
    assert np.array_equal(nig.NIG().pdf(x), np.zeros(len(x)))


@pytest.mark.parametrize(
    ("params", "x", "message"),
    [
        ((0.0, 0.0, 0.0, 1.0), 3.0, bessel_message("0", "positive")),
        ((-0.0, 0.5, 0.0, 1.0), 0.0, bessel_message("-0", "positive")),
        ((-1.0, 0.5, 0.0, 1.0), 0.0, bessel_message("-1", "non-negative")),
        # The argument a*s is printed in Boost's working precision (see nig_platform).
        (
            (-1.5, 0.0, 0.0, 1.0),
            1.0,
            bessel_message(f"{-1.5 * math.sqrt(2):.{BESSEL_DIGITS}g}", "non-negative"),
        ),
    ],
    ids=["a=0", "a=-0", "a=-1-at-loc", "a=-1.5"],
)
def test_domain_errors(params, x, message):
    with pytest.raises(ValueError) as excinfo:
        nig.NIG(*params).pdf(np.array([x, 0.25]))
    assert str(excinfo.value) == message


def test_subnormal_a_overflows():
    with pytest.raises(OverflowError) as excinfo:
        nig.NIG(a=5e-324, b=0.0).pdf(np.array([0.0]))
    assert str(excinfo.value) == (
        "Error in function boost::math::cyl_bessel_k<double>(double,double): numeric overflow"
    )


@pytest.mark.parametrize(
    ("params", "x", "finite"),
    [
        ((0.0, 0.0, 0.0, 1.0), np.inf, False),
        ((1.0, 2.0, 0.0, 1.0), 0.0, False),
        ((1.0, 1.0, 0.0, 1.0), 0.0, True),
    ],
    ids=["a=0-at-inf", "b>a", "b=a"],
)
def test_outside_domain_without_error(params, x, finite):
    got = nig.NIG(*params).pdf(np.array([x]))[0]
    assert math.isfinite(got) == finite


def test_b_equal_a_uses_unit_exp_gamma():
    # gamma = 0: the density is the closed form with exp(gamma) = 1.
    assert nig.NIG(1.0, 1.0).pdf(np.array([-0.5]))[0] == pytest.approx(
        mp_density(-0.5, 1.0, 1.0), rel=4e-15
    )


def test_negative_scale_mirrors_and_negates():
    x = np.linspace(-4, 4, 81)
    mirrored = nig.NIG(1.5, 0.5, 0.0, -1.0).pdf(x)
    assert np.array_equal(mirrored, -nig.NIG(1.5, 0.5, 0.0, 1.0).pdf(-x))


def test_zero_scale_gives_no_finite_density():
    got = nig.NIG(scale=0.0).pdf(np.array([-1.0, 1.0]))
    assert not np.isfinite(got).any()


def test_integrand_bessel_is_within_a_few_ulp_of_the_density_bessel(spline_probe):
    # Integrals over an object's own window take K1 in double precision, pdf under Boost's
    # default policy (long double on x86-64). Over every argument a * s that the integrals give
    # the plain Bessel function, up to 700 where their far-tail form takes over, the two agree
    # to a few ulp: the cdf's digits do not depend on which is used.
    t = np.geomspace(1e-6, 700.0, 100_000)
    density = np.array([spline_probe.density_bessel_k1(v) for v in t])
    integrand = np.array([spline_probe.integrand_bessel_k1(v) for v in t])
    ulps = np.abs(integrand - density) / np.spacing(density)
    assert ulps.max() <= 4, (t[np.argmax(ulps)], ulps.max())


# logpdf: formed as logs, so it keeps its digits where pdf underflows to 0.
LOGPDF_TOL = 2e-15


def mp_log_density(x, a, b, loc, scale):
    with mpmath.workdps(40):
        a, b, loc, scale, x = map(mpmath.mpf, (a, b, loc, scale, x))
        z = (x - loc) / scale
        s = mpmath.sqrt(1 + z * z)
        g = mpmath.sqrt(a * a - b * b)
        k1 = mpmath.besselk(1, a * s)
        return float(mpmath.log(a * k1 / (mpmath.pi * s * scale)) + g + b * z)


LOGPDF_POINTS = [
    ((1.0, 0.0, 0.0, 1.0), [0.0, 3.0, 1000.0, -1e5, 1e12]),
    ((1.5, 0.5, 0.0, 0.01), [-5.0, 0.004, 3.0]),
    ((200.0, 180.0, 0.0, 1.0), [-10.0, 2.06, 50.0]),
    ((1.0, 0.999, 0.0, 1.0), [-50.0, 7e4, 1e7]),
    ((1e5, 500.0, 0.0, 10.0), [0.05, 0.3, 2.0]),
    ((0.05, 0.01, 0.0, 1.0), [1e6, -3e4]),
    ((1.5, 0.5, 0.0, 1.0), [-700.0, 900.0]),
]


@pytest.mark.parametrize(
    ("params", "x"),
    [(p, x) for p, xs in LOGPDF_POINTS for x in xs],
    ids=lambda v: str(v),
)
def test_logpdf_matches_mpmath(params, x):
    expected = mp_log_density(x, *params)
    got = nig.NIG(*params).logpdf(np.array([x]))[0]
    assert abs(got - expected) <= LOGPDF_TOL * max(1.0, abs(expected))


@pytest.mark.parametrize("params", PARAMETERS, ids=lambda p: "a{}-b{}-loc{}-s{}".format(*p))
def test_logpdf_is_the_log_of_pdf_where_that_is_normal(params):
    a, b, loc, scale = params
    x = loc + scale * np.linspace(-30.0, 30.0, 241)
    d = nig.NIG(*params)
    expected = stats.norminvgauss(a, b, loc, scale).logpdf(x)
    np.testing.assert_allclose(d.logpdf(x), expected, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(d.logpdf(x), np.log(d.pdf(x)), rtol=1e-13, atol=1e-13)


def test_logpdf_of_infinite_and_nan_points():
    got = nig.NIG(1.0, 0.0).logpdf(np.array([-np.inf, np.inf, np.nan]))
    assert got[0] == got[1] == -np.inf
    assert np.isnan(got[2])


# SciPy's convention for the new methods: parameters that give no distribution give NaN,
# without an error, where pdf raises or returns what the closed form gives.
INVALID = [
    (0.0, 0.0, 0.0, 1.0),
    (-1.0, 0.0, 0.0, 1.0),
    (1.0, 1.0, 0.0, 1.0),
    (1.0, -2.0, 0.0, 1.0),
    (1.0, 0.0, 0.0, 0.0),
    (1.0, 0.0, 0.0, -1.0),
    (np.inf, 0.0, 0.0, 1.0),
    (1.0, 0.0, np.nan, 1.0),
    (1.0, 0.0, 0.0, np.inf),
]


@pytest.mark.parametrize("params", INVALID, ids=lambda p: "a{}-b{}-loc{}-s{}".format(*p))
@pytest.mark.parametrize("method", ["logpdf", "sf", "logcdf", "logsf", "isf"])
def test_new_methods_give_nan_for_invalid_parameters(params, method):
    got = getattr(nig.NIG(*params), method)(np.array([-1.0, 0.0, 0.5, 1.0, np.inf]))
    assert np.isnan(got).all()


@pytest.mark.parametrize("method", ["logpdf", "sf", "logcdf", "logsf", "isf"])
def test_new_methods_refuse_two_dimensions(method):
    d = nig.NIG()
    with pytest.raises(RuntimeError) as excinfo:
        getattr(d, method)(np.zeros((2, 2)))
    assert str(excinfo.value) == "Input should be a 1-D NumPy array"
    assert getattr(d, method)(np.array([])).shape == (0,)
