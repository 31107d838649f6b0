"""CubicSpline on its own, through the test-only probe extension."""

import math

import numpy as np
import pytest
from scipy import interpolate

NOT_1D = "x and y arrays must be one-dimensional"
LENGTHS = "x and y arrays must have the same length"
TOO_FEW = "At least two data points are required for spline interpolation"
UNEVEN = "x array is not evenly spaced"


@pytest.fixture
def spline(spline_probe):
    def make(x, y):
        return spline_probe.CubicSpline(np.asarray(x, dtype=float), np.asarray(y, dtype=float))

    return make


def test_two_nodes_give_the_chord(spline):
    s = spline([0.0, 1.0], [1.0, 3.0])
    assert s(0.25) == 1.5
    assert s(0.5) == 2.0


def test_straight_line_reproduced(spline):
    x = np.linspace(-2.0, 3.0, 11)
    s = spline(x, 2.5 * x - 1.0)
    t = np.random.default_rng(1).uniform(-2.0, 3.0, 500)
    np.testing.assert_allclose([s(v) for v in t], 2.5 * t - 1.0, rtol=0, atol=1e-13)


def test_matches_clamped_spline_with_chord_end_slopes(spline):
    # SciPy's clamped spline with the same end slopes is the same interpolant.
    x = np.linspace(-1.0, 4.0, 26)
    y = np.sin(2 * x) + 0.1 * x**2
    h = x[1] - x[0]
    slopes = ((1, (y[1] - y[0]) / h), (1, (y[-1] - y[-2]) / h))
    reference = interpolate.CubicSpline(x, y, bc_type=slopes)
    s = spline(x, y)
    t = np.linspace(-1.0, 4.0, 1001)[1:-1]
    np.testing.assert_allclose([s(v) for v in t], reference(t), rtol=0, atol=1e-13)
    np.testing.assert_allclose([s(v) for v in x[1:-1]], y[1:-1], rtol=0, atol=1e-14)


@pytest.mark.parametrize(
    ("t", "expected"),
    [(0.0, 10.0), (-1e-300, 10.0), (-math.inf, 10.0), (3.0, 40.0), (3.5, 40.0), (math.inf, 40.0)],
    ids=["first-node", "just-below", "-inf", "last-node", "beyond", "+inf"],
)
def test_no_extrapolation(spline, t, expected):
    s = spline([0.0, 1.0, 2.0, 3.0], [10.0, 25.0, 20.0, 40.0])
    assert s(t) == expected


def test_nan_gives_nan(spline):
    assert math.isnan(spline([0.0, 1.0, 2.0], [1.0, 2.0, 0.0])(math.nan))


def test_just_below_last_node_lands_on_last_piece(spline):
    # Find nodes where the piece index of the double below the last node rounds up to n - 1;
    # it must be clamped onto the last piece rather than read past the coefficients.
    for n in range(3, 400):
        x = np.linspace(0.0, 0.7, n)
        t = math.nextafter(x[-1], -math.inf)
        if (t - x[0]) * (1.0 / (x[1] - x[0])) >= n - 1:
            break
    else:
        pytest.fail("no node set rounds the last piece index up")
    y = np.cos(x)
    assert spline(x, y)(t) == pytest.approx(math.cos(t), abs=1e-12)


def test_nan_value_poisons_the_interior_only(spline):
    y = [1.0, 2.0, 3.0, math.nan, 5.0, 6.0]
    s = spline(np.arange(6.0), y)
    assert all(math.isnan(s(t)) for t in (0.1, 1.5, 4.9))
    assert s(0.0) == 1.0
    assert s(5.0) == 6.0


def test_end_slopes_are_the_chord_slopes(spline):
    x = np.linspace(0.0, 2.0, 9)
    y = np.exp(x)
    s = spline(x, y)
    h, eps = x[1] - x[0], 1e-7
    assert (s(eps) - y[0]) / eps == pytest.approx((y[1] - y[0]) / h, rel=1e-6)
    assert (y[-1] - s(x[-1] - eps)) / eps == pytest.approx((y[-1] - y[-2]) / h, rel=1e-6)


@pytest.mark.parametrize(
    ("x", "y", "message"),
    [
        (np.zeros((2, 3)), np.zeros(3), NOT_1D),
        (np.zeros(3), np.zeros((3, 1)), NOT_1D),
        (np.zeros((2, 2)), np.zeros(7), NOT_1D),
        (np.zeros(1), np.zeros(2), LENGTHS),
        (np.zeros(0), np.zeros(0), TOO_FEW),
        (np.zeros(1), np.zeros(1), TOO_FEW),
        (np.array([0.0, 1.0, 2.02]), np.zeros(3), UNEVEN),
        (np.array([0.0, 1.0, 2.0, 3.5]), np.zeros(3), LENGTHS),
    ],
    ids=[
        "2-d-x",
        "2-d-y",
        "2-d-x-any-length",
        "lengths-1-2",
        "empty",
        "one",
        "uneven",
        "uneven-vs-length",
    ],
)
def test_validation_errors_in_order(spline, x, y, message):
    with pytest.raises(RuntimeError) as excinfo:
        spline(x, y)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "x",
    [[0.0, 0.001, 0.005], [0.0, 1.0, 2.01], [0.0, 1.0, math.nan]],
    ids=["within-tolerance", "at-the-tolerance", "nan-spacing"],
)
def test_spacing_tolerance_is_absolute(spline, x):
    spline(x, [0.0, 1.0, 0.0])
