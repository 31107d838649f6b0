"""NIG.cdf: accuracy against mpmath, the [-60, 60] integration window, errors, threads."""

import json
from pathlib import Path

import mpmath
import numpy as np
import pytest
from scipy import integrate
from scipy.stats import norminvgauss

import nig

REFERENCE = json.loads((Path(__file__).parent / "data" / "reference.json").read_text())
SETS = REFERENCE["sets"]
SET_IDS = [s["id"] for s in SETS]

# 1e-13 absolute is a few hundred ulp of 1: tanh-sinh stopping at its 1e-12 target is
# already converged far past that. Below loc the tail itself is integrated, so there the
# integrator's target holds relative to the value too.
CDF_ABS = 1e-13
LOWER_TAIL_REL = 1e-12

NAN_BOUNDS = (
    "Error in function tanh_sinh<double>::integrate: The domain of integration is not sensible; "
    "please check the bounds."
)
BESSEL_AT_ZERO = (
    "Error in function boost::math::bessel_kn<long double>(long double,long double): Got x = 0, "
    "but argument x must be positive, complex number result not supported."
)
SINGULAR_POINT = (
    "Error in function tanh_sinh<double>::integrate: The tanh_sinh quadrature evaluated your "
    "function at a singular point and got 0. Integration bounds were automatically narrowed, "
    "but the integral was found to be increasing at the new endpoint.  Please check your "
    "function, and consider providing a 2-argument functor."
)


def params(s):
    return s["a"], s["b"], s["loc"], s["scale"]


def standard_mass(a, b, lo, hi):
    """mpmath integral of the standard NIG density over [lo, hi]."""

    def pdf(z):
        s = mpmath.sqrt(1 + z * z)
        bessel = mpmath.besselk(1, a * s)
        return a * bessel / (mpmath.pi * s) * mpmath.exp(mpmath.sqrt(a * a - b * b) + b * z)

    with mpmath.workdps(25):
        return float(mpmath.quad(pdf, [lo, 0, hi]))


@pytest.mark.parametrize("ref", SETS, ids=SET_IDS)
def test_cdf_matches_mpmath(ref):
    x = np.array([float(p["x"]) for p in ref["cdf"]])
    expected = np.array([float(p["cdf"]) for p in ref["cdf"]])
    got = nig.NIG(*params(ref)).cdf(x)

    error = np.abs(got - expected)
    assert error.max() <= CDF_ABS, dict(zip(x, error, strict=True))
    lower = x < ref["loc"]
    relative = error[lower] / expected[lower]
    assert relative.max() <= LOWER_TAIL_REL, dict(zip(x[lower], relative, strict=True))


@pytest.mark.parametrize("ref", SETS, ids=SET_IDS)
def test_cdf_body_agrees_with_scipy(ref):
    # SciPy's own quadrature is good to ~1e-12 in the body, so this is only a loose check.
    a, b, loc, scale = params(ref)
    x = loc + scale * np.array([-0.8, -0.1, 0.3, 1.1])
    expected = norminvgauss(a, b, loc, scale).cdf(x)
    np.testing.assert_allclose(nig.NIG(a, b, loc, scale).cdf(x), expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    ("x", "expected"),
    [
        (-np.inf, 0.0),
        (-1e300, 0.0),
        (np.nextafter(-60.0, -np.inf), 0.0),
        (-60.0, 0.0),
        (60.0, 1.0),
        (np.nextafter(60.0, np.inf), 1.0),
        (1e300, 1.0),
        (np.inf, 1.0),
    ],
    ids=["-inf", "-1e300", "below-60", "-60", "60", "above60", "1e300", "inf"],
)
def test_cdf_is_exact_at_and_beyond_the_window(x, expected):
    assert nig.NIG().cdf(np.array([x]))[0] == expected


def test_nan_is_rejected_by_the_integrator():
    with pytest.raises(ValueError, match="tanh_sinh") as excinfo:
        nig.NIG().cdf(np.array([0.5, np.nan]))
    assert str(excinfo.value) == NAN_BOUNDS


@pytest.mark.parametrize("x", [0.0, -5.0, 5.0], ids=["loc", "lower-form", "upper-form"])
def test_zero_a_fails_inside_the_window(x):
    with pytest.raises(ValueError, match="bessel_kn") as excinfo:
        nig.NIG(a=0.0).cdf(np.array([x]))
    assert str(excinfo.value) == BESSEL_AT_ZERO


def test_zero_a_needs_no_density_outside_the_window():
    x = np.array([-np.inf, -61.0, -60.0, 60.0, 61.0, np.inf])
    np.testing.assert_array_equal(nig.NIG(a=0.0).cdf(x), [0, 0, 0, 1, 1, 1])


def test_b_beyond_a_is_a_step_at_loc():
    # The density is NaN everywhere, and non-finite densities carry no mass.
    x = np.array([-61.0, -60.0, -5.0, np.nextafter(0.0, -1.0), 0.0, 5.0, 60.0, 61.0])
    np.testing.assert_array_equal(nig.NIG(a=1.0, b=2.0).cdf(x), [0, 0, 0, 0, 1, 1, 1, 1])


def test_loc_beyond_the_window_integrates_from_below_throughout():
    x = np.array([-30.0, 0.0, 59.0, 60.0])
    got = nig.NIG(loc=100.0).cdf(x)
    pdf = norminvgauss(1.5, 0.5, 100.0).pdf
    expected = [integrate.quad(pdf, -60, v, epsabs=0, epsrel=1e-13)[0] for v in x]
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=0)
    np.testing.assert_array_equal(nig.NIG(loc=100.0).cdf(np.array([np.nextafter(60, 61)])), [1])


def test_wide_scale_steps_at_loc_by_the_mass_outside_the_window():
    d = nig.NIG(scale=100.0)
    np.testing.assert_array_equal(d.cdf(np.array([-61.0, 61.0])), [0.0, 1.0])
    below, at = d.cdf(np.array([np.nextafter(0.0, -1.0), 0.0]))
    outside = 1 - standard_mass(1.5, 0.5, -0.6, 0.6)
    assert at - below == pytest.approx(outside, rel=0, abs=CDF_ABS)


# The interval next to the window's end holds a single ulp of 60; the result must be a
# value, not an abort, so each case gets its own interpreter.
@pytest.mark.parametrize(
    ("loc", "x", "lower"),
    [
        (0.0, np.nextafter(-60.0, 0.0), True),
        (-59.9, np.nextafter(-60.0, 0.0), True),
        (0.0, np.nextafter(60.0, 0.0), False),
        (59.9, np.nextafter(60.0, 0.0), False),
    ],
    ids=["lower-default", "lower-loc-near-end", "upper-default", "upper-loc-near-end"],
)
def test_one_ulp_from_the_window_end(run_python, loc, x, lower):
    result = run_python(
        f"""
        import numpy as np, nig
        print(repr(float(nig.NIG(loc={loc!r}).cdf(np.array([{x!r}]))[0])))
        """
    )
    assert result.returncode == 0
    value = float(result.stdout.splitlines()[-1])
    density = norminvgauss(1.5, 0.5, loc).pdf(-60.0 if lower else 60.0)
    mass = value if lower else 1 - value
    assert 0 <= value <= 1
    assert 0 <= mass <= 1e-14 * density


# Node levels of the shared integrator grow lazily, so the first parallel call is where
# threads could meet a half-built level. Every thread's static block starts with points that
# need deep levels, so several threads want them at once.
STRESS = """
    import hashlib
    import numpy as np
    import nig

    threads = 8
    deep = np.array([4.9, -3.57, 4.67, 4.735])
    # Near -3.67 Boost raises its singular-point error; that is checked separately below.
    body = np.linspace(-4.0, 5.0, 4000)
    body = body[np.abs(body + 3.67) > 0.02]
    x = np.concatenate([np.concatenate([deep, b]) for b in np.array_split(body, threads)])
    cdf = nig.NIG(1.5, 0.5, 0.0, 0.01).cdf(x)

    q = np.concatenate([[1e-12, 1e-9], np.linspace(1e-6, 1 - 1e-6, 600), [1 - 1e-9]])
    ppf = nig.NIG(1.5, 0.5, 0.0, 0.01).ppf(q)

    try:
        nig.NIG(1.5, 0.5, 0.0, 0.01).cdf(np.concatenate([x, [-3.67], x]))
        failure = "none"
    except RuntimeError as e:
        failure = str(e)

    print(hashlib.sha256(cdf.tobytes() + ppf.tobytes()).hexdigest())
    print(failure)
"""


def test_threads_reproduce_the_single_thread_results(run_python):
    def run(threads):
        lines = run_python(STRESS, threads=threads).stdout.splitlines()
        return lines[-2], lines[-1]

    serial_hash, serial_failure = run(1)
    assert serial_failure == SINGULAR_POINT
    for _ in range(5):
        assert run(8) == (serial_hash, SINGULAR_POINT)
