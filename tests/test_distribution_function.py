"""NIG.cdf: accuracy against mpmath, the integration windows, errors, threads."""

import functools
import json
import math
from pathlib import Path

import mpmath
import numpy as np
import pytest
from nig_oracle import mp_cdf
from nig_platform import RECORDED_BITS, bessel_kn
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
BESSEL_AT_ZERO = bessel_kn(
    "Got x = 0, but argument x must be positive, complex number result not supported."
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
        return float(mpmath.quad(pdf, [lo, *([0] if lo < 0 < hi else []), hi]))


@pytest.mark.parametrize("ref", SETS, ids=SET_IDS)
def test_cdf_matches_mpmath(ref):
    x = np.array([float(p["x"]) for p in ref["cdf"]])
    expected = np.array([float(p["cdf"]) for p in ref["cdf"]])
    got = nig.NIG(*params(ref)).cdf(x)

    error = np.abs(got - expected)
    assert error.max() <= CDF_ABS, dict(zip(x, error, strict=True))
    lower = (x < ref["loc"]) & (expected >= 1e-30)
    relative = error[lower] / expected[lower]
    assert (relative <= LOWER_TAIL_REL).all(), dict(zip(x[lower], relative, strict=True))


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


# The NIG class keeps the fixed window for the recorded shapes as the exact doubles they are
# (-0.0 equals 0.0): a shape one ulp away reads the tails table, as the quiet faces do for
# every shape. Below -60 the window's cdf is 0 and the table's the tail's positive mass.
@pytest.mark.parametrize(
    ("shape", "fixed"),
    [
        ((1.5, 0.5, 0.0, 1.0), True),
        ((1.5, 0.5, -0.0, 1.0), True),
        ((0.8, 0.3, -1.0, 0.5), True),
        ((1.5, math.nextafter(0.5, 1.0), 0.0, 1.0), False),
        ((1.5, 0.5, 0.0, math.nextafter(1.0, 2.0)), False),
        ((math.nextafter(0.8, 0.0), 0.3, -1.0, 0.5), False),
        ((0.8, 0.3, math.nextafter(-1.0, -2.0), 0.5), False),
    ],
    ids=["defaults", "negative-zero-loc", "heavy", "b-ulp", "scale-ulp", "a-ulp", "loc-ulp"],
)
def test_the_fixed_window_is_kept_by_the_exact_shape_alone(shape, fixed):
    x = np.array([-61.0, -3.0, 0.5])
    table = nig._native.cdf(x, *shape)
    assert table[0] > 0
    got = nig.NIG(*shape).cdf(x)
    if fixed:
        assert got[0] == 0.0
    else:
        np.testing.assert_array_equal(got, table)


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


# Shapes for which the fixed window [-60, 60] either cut off mass or was hundreds of standard
# deviations wide: prices, basis points, currency amounts, loc near 60, wide and narrow scales,
# heavy and light tails.
OWN_WINDOW = [
    (2.0, 0.3, 100.0, 2.0),
    (1.0, 0.05, 10.0, 150.0),
    (1.5, 0.2, 0.0, 5000.0),
    (1.5, 0.5, 55.0, 2.0),
    (1.5, 0.5, 0.0, 25.0),
    (1.5, 0.5, 0.0, 0.01),
    (0.05, 0.01, 0.0, 1.0),
    (50.0, 1.0, 0.0, 1.0),
    (200.0, 180.0, -3.0, 1e-3),
]
OWN_WINDOW_IDS = [
    "prices",
    "basis-points",
    "currency",
    "loc-55",
    "scale-25",
    "daily-returns",
    "heavy",
    "near-gaussian",
    "light-skewed",
]


@pytest.mark.parametrize("params", OWN_WINDOW, ids=OWN_WINDOW_IDS)
def test_lower_and_upper_forms_meet_at_loc(params):
    loc = params[2]
    below, at = nig.NIG(*params).cdf(np.array([np.nextafter(loc, -np.inf), loc]))
    assert abs(at - below) <= CDF_ABS


@pytest.mark.parametrize("params", OWN_WINDOW, ids=OWN_WINDOW_IDS)
def test_exact_zero_and_one_far_beyond_the_mass(params):
    _, _, loc, scale = params
    x = loc + scale * np.array([-1e6, -np.inf, 1e6, np.inf])
    np.testing.assert_array_equal(nig.NIG(*params).cdf(x), [0, 0, 1, 1])


# The interval next to the window's end holds a single ulp of 60; the result must be a
# value, not an abort, so each case gets its own interpreter. Next to -60 the integral leaves
# out the mass below the window, all of F there: the table answers, to its 1e-12.
@pytest.mark.parametrize(
    ("x", "lower"),
    [(np.nextafter(-60.0, 0.0), True), (np.nextafter(60.0, 0.0), False)],
    ids=["lower", "upper"],
)
def test_one_ulp_from_the_fixed_window_end(run_python, x, lower):
    result = run_python(
        f"""
        import numpy as np, nig
        print(repr(float(nig.NIG().cdf(np.array([{x!r}]))[0])))
        """
    )
    assert result.returncode == 0
    value = float(result.stdout.splitlines()[-1])
    assert 0 <= value <= 1
    if lower:
        assert value == pytest.approx(float(mp_cdf(1.5, 0.5, x)), rel=1e-12, abs=0)
    else:
        assert 0 <= 1 - value <= 1e-14 * norminvgauss(1.5, 0.5).pdf(60.0)


# An object's own window ends where the mass left out is negligible; the child walks down to
# the last double with a positive cdf, so the first interval integrated is one ulp long.
OWN_WINDOW_END = """
    import numpy as np, nig
    d = nig.NIG({params})
    cdf = lambda x: float(d.cdf(np.array([x]))[0])
    zero, positive = {loc} - 1e6 * {scale}, {loc}
    while True:
        middle = zero + (positive - zero) / 2
        if middle in (zero, positive):
            break
        if cdf(middle) > 0:
            positive = middle
        else:
            zero = middle
    print(repr(zero), repr(cdf(zero)), repr(positive), repr(cdf(positive)))
"""


@pytest.mark.parametrize(
    "params", [(1.5, 0.5, 0.0, 0.01), (2.0, 0.3, 100.0, 2.0)], ids=["daily-returns", "prices"]
)
def test_one_ulp_from_an_own_window_end(run_python, params):
    a, b, loc, scale = params
    code = OWN_WINDOW_END.format(params=", ".join(map(repr, params)), loc=loc, scale=scale)
    zero, at_zero, positive, at_positive = map(float, run_python(code).stdout.split()[-4:])
    assert positive == np.nextafter(zero, np.inf)
    assert at_zero == 0
    # Where the window starts, the cdf is negligible even relative to the smallest cdf values
    # the lower tail must keep to 1e-12.
    assert 0 < at_positive < 1e-42
    assert standard_mass(a, b, -np.inf, (zero - loc) / scale) < 1e-42


# An object's own window is cut at z = +-u 2^(k/4) (u is a quarter of the smaller of 1 and the
# standard deviation in standard units), and each element integrates from a cut to z, so an x one
# double beside a cut, or a subnormal z beside loc, leaves an interval narrower than the
# quadrature can resolve. loc 0 and scales that are powers of two make z = x / scale exact.
CUT_SHAPES = {
    "basis-points-shape": (1.0, 0.05, 0.0, 1.0),
    "mass-left-of-loc": (3.0, -1.2, 0.0, 0.5),
    "heavy-tails": (0.05, 0.01, 0.0, 1.0),
    "narrow-skewed": (200.0, 180.0, 0.0, 1.0),
    "wide": (1.5, 0.2, 0.0, 4096.0),
}
SUBNORMALS = [5e-324, 1e-323, 1.5e-323, 2.2250738585072014e-308]


def window_edge(d, inside, outside, value):
    """The double nearest `inside` at which the cdf is still exactly `value`."""
    while True:
        middle = outside + (inside - outside) / 2
        if middle in (inside, outside):
            return outside
        if d.cdf(np.array([middle]))[0] == value:
            outside = middle
        else:
            inside = middle


def cut_points(a, b, scale, low, high):
    # The same roundings as the extension's, so that each cut is the very double it uses.
    gamma = math.sqrt(math.fma(a, a, -(b * b)))
    unit = 0.25 * min(1.0, a / (gamma * math.sqrt(gamma)))
    root2 = math.sqrt(2.0)
    steps = [1.0, math.sqrt(root2), root2, root2 * math.sqrt(root2)]
    cuts = [0.0]
    for side, edge in ((-1, low), (1, high)):
        k = 0
        while (z := math.ldexp(unit * steps[k % 4], k // 4)) < abs(edge) / scale:
            cuts.append(side * z * scale)
            k += 1
    return [*cuts, low, high]


def assert_continuous(values, x):
    # Either side of a point takes other pieces and sums, so the values differ by the
    # quadrature's error: relative in the lower tail, a few ulp of 1 near 1.
    spread = values.max() - values.min()
    allowed = max(1e-13 * values.min(), 4 * 2.0**-53)
    assert spread <= allowed, (x, values)
    assert np.all(np.diff(values) >= -allowed), (x, values)


@pytest.mark.parametrize("params", CUT_SHAPES.values(), ids=CUT_SHAPES.keys())
def test_cdf_at_the_nearest_doubles_of_every_cut(params):
    a, b, loc, scale = params
    d = nig.NIG(*params)
    low = window_edge(d, loc, loc - 1e6 * scale, 0.0)
    high = window_edge(d, loc, loc + 1e6 * scale, 1.0)
    for cut in cut_points(a, b, scale, low, high):
        x = np.array([np.nextafter(cut, -np.inf), cut, np.nextafter(cut, np.inf)])
        assert_continuous(d.cdf(x), x)


@pytest.mark.parametrize("params", CUT_SHAPES.values(), ids=CUT_SHAPES.keys())
def test_cdf_at_the_smallest_subnormals_about_loc(params):
    x = np.array([*(-v for v in SUBNORMALS[::-1]), 0.0, *SUBNORMALS])
    assert_continuous(nig.NIG(*params).cdf(x), x)


def test_cdf_where_z_is_the_smallest_subnormal():
    # Scale 150 maps every x from 75 to 224 times 5e-324 onto z = 5e-324.
    x = np.arange(70, 230) * 5e-324
    values = nig.NIG(1.0, 0.05, 0.0, 150.0).cdf(np.concatenate([[0.0], x]))
    assert_continuous(values, x)


# Node levels of the shared integrator grow lazily, so the first parallel call is where
# threads could meet a half-built level. Every thread's static block starts with points that
# need deep levels, so several threads want them at once.
STRESS = """
    import hashlib
    import numpy as np
    import nig

    threads = 8
    deep = np.array([0.049, -0.0357, 0.0467, 0.04735])
    body = np.linspace(-0.4, 0.4, 4000)
    x = np.concatenate([np.concatenate([deep, b]) for b in np.array_split(body, threads)])
    cdf = nig.NIG(1.5, 0.5, 0.0, 0.01).cdf(x)

    q = np.concatenate([[1e-12, 1e-9], np.linspace(1e-6, 1 - 1e-6, 600), [1 - 1e-9]])
    ppf = nig.NIG(1.5, 0.5, 0.0, 0.01).ppf(q)

    try:
        nig.NIG(1.5, 0.5, 0.0, 0.01).cdf(np.concatenate([x, [np.nan], x]))
        failure = "none"
    except ValueError as e:
        failure = str(e)

    print(hashlib.sha256(cdf.tobytes() + ppf.tobytes()).hexdigest())
    print(failure)
"""


def test_threads_reproduce_the_single_thread_results(run_python):
    def run(threads):
        lines = run_python(STRESS, threads=threads).stdout.splitlines()
        return lines[-2], lines[-1]

    serial_hash, serial_failure = run(1)
    assert serial_failure == NAN_BOUNDS
    for _ in range(5):
        assert run(8) == (serial_hash, NAN_BOUNDS)


# The defaults and the reference shapes shown right under the fixed window [-60, 60] keep it,
# and every result of the build that used it for all objects (tests/data/fixed_window.json).
FIXED_WINDOW = json.loads((Path(__file__).parent / "data" / "fixed_window.json").read_text())
# Those results were recorded on x86-64 Linux with K1 in x87 long double, and are compared bit
# for bit where their bits are defined (nig_platform.RECORDED_BITS). Elsewhere K1 is evaluated
# in double, a few ulp away: densities then agree to a few ulp, cdf to its accuracy target, and
# a quantile to one step of the 30-bit bisection that answers some of them (its bracket halves
# on the sign of cdf - q, which moves where cdf is within a few ulp of q), relative to
# max(|x|, scale); the mapping is a spline through such quantiles.
RECORDED_PDF_REL = 1e-14
RECORDED_QUANTILE_REL = 2.0**-29


def assert_recorded(key, now, recorded, scale):
    if RECORDED_BITS:
        moved = np.flatnonzero(now.view(np.int64) != recorded.view(np.int64))
        assert moved.size == 0, (key, moved)
        return
    if key == "pdf":
        tolerance = RECORDED_PDF_REL * np.abs(recorded)
    elif key == "cdf":
        tolerance = np.full(recorded.shape, CDF_ABS)
    else:
        tolerance = RECORDED_QUANTILE_REL * np.fmax(np.abs(recorded), scale)
    error = np.abs(now - recorded)
    assert (error <= tolerance).all(), (key, np.flatnonzero(error > tolerance), error.max())


@pytest.mark.parametrize("name", list(FIXED_WINDOW["sets"]))
def test_fixed_window_shapes_keep_their_recorded_results(name):
    recorded = FIXED_WINDOW["sets"][name]
    column = {
        key: np.array([float.fromhex(v) for v in values])
        for key, values in recorded.items()
        if key != "params"
    }
    d = nig.NIG(*recorded["params"])
    now = {
        "pdf": d.pdf(column["x"]),
        "cdf": d.cdf(column["x"]),
        "ppf": d.ppf(column["q"]),
        "mapped": d.nig_values_from_normal_values(column["z"]),
    }
    for key, values in now.items():
        assert_recorded(key, values, column[key], recorded["params"][3])


# sf, logcdf and logsf, and cdf of an own window, read one table of the log of the smaller
# tail: each keeps 1e-12 relative down to the smallest normal double, and the log methods
# beyond the double range. mpmath's reference is the normal variance-mean mixture of
# tests/nig_oracle.py, which shares no formula with the table.
TAIL_REL = 1e-12
LOG_TAIL_REL = 1e-12
TAIL_POINTS = [
    ("symmetric", (1.0, 0.0, 0.0, 1.0), [-100.0, -690.0, 0.0, 2.5, 700.0]),
    ("daily-returns", (1.5, 0.5, 0.0, 0.01), [-0.9, -3.5, 0.05, 3.0]),
    ("narrow-skewed", (200.0, 180.0, 0.0, 1.0), [-0.5, 1.2, 2.1, 30.0]),
    ("near-limit-skew", (1.0, 0.999, 0.0, 1.0), [-300.0, 5e5]),
    ("fixed-defaults", (1.5, 0.5, 0.0, 1.0), [-80.0, 90.0]),
    ("beyond-doubles", (1.0, 0.0, 0.0, 1.0), [-1000.0, 1e5]),
]


@functools.cache
def mp_tails(params, x):
    """(log F(x), log S(x)) with mpmath, as mpf."""
    a, b, loc, scale = params
    with mpmath.workdps(40):
        z = (mpmath.mpf(x) - loc) / scale
        if z <= 0:
            lower = mp_cdf(a, b, z)
            return mpmath.log(lower), mpmath.log1p(-lower)
        upper = mp_cdf(a, b, z, upper=True)
        return mpmath.log1p(-upper), mpmath.log(upper)


@pytest.mark.parametrize(
    ("params", "x"),
    [pytest.param(p, x, id=f"{name}-{x}") for name, p, xs in TAIL_POINTS for x in xs],
)
def test_tail_methods_match_mpmath(params, x):
    log_lower, log_upper = mp_tails(params, x)
    d = nig.NIG(*params)
    values = np.array([x])
    for method, expected in (("logcdf", log_lower), ("logsf", log_upper)):
        got = getattr(d, method)(values)[0]
        assert abs(got - float(expected)) <= LOG_TAIL_REL * abs(float(expected)) + 1e-300, method
    with mpmath.workdps(40):
        lower, upper = mpmath.exp(log_lower), mpmath.exp(log_upper)
        for method, expected in (("sf", upper), ("cdf", lower)):
            # The fixed window's cdf keeps its own results (tested above).
            fixed = params == (1.5, 0.5, 0.0, 1.0) and method == "cdf"
            if expected < 2.2250738585072014e-308 or fixed:
                continue
            got = getattr(d, method)(values)[0]
            # The larger tail, 1 less the smaller, is a double only to its last bit.
            bound = max(TAIL_REL * min(lower, upper), math.ulp(float(expected)))
            assert abs(got - expected) <= bound, method


def test_lower_tail_of_a_symmetric_shape_far_below_the_old_windows():
    # mpmath gives 3.96986e-47, where the fixed window and the first own windows gave 0.
    got = nig.NIG(1.0, 0.0).cdf(np.array([-100.0]))[0]
    assert abs(got - 3.969858e-47) <= 1e-6 * 3.969858e-47
    mirrored = nig.NIG(1.0, 0.0).sf(np.array([100.0]))[0]
    assert abs(mirrored - got) <= TAIL_REL * got


@pytest.mark.parametrize(
    ("method", "expected"),
    [
        ("sf", [1.0, 0.0]),
        ("logcdf", [-np.inf, 0.0]),
        ("logsf", [0.0, -np.inf]),
    ],
)
def test_tail_methods_at_infinities_and_nan(method, expected):
    for d in (nig.NIG(), nig.NIG(2.0, 0.3, 100.0, 2.0)):
        got = getattr(d, method)(np.array([-np.inf, np.inf, np.nan]))
        assert got[:2].tolist() == expected
        assert np.isnan(got[2])


@pytest.mark.parametrize(
    "params", [(1.0, 0.05, 10.0, 150.0), (2.0, 0.3, 100.0, 2.0), (200.0, 180.0, 0.0, 1.0)]
)
def test_sf_and_log_tails_agree_with_scipy_and_each_other(params):
    a, b, loc, scale = params
    peer = norminvgauss(a, b, loc, scale)
    x = peer.mean() + peer.std() * np.linspace(-5.0, 5.0, 41)
    d = nig.NIG(*params)
    np.testing.assert_allclose(d.sf(x), peer.sf(x), rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(d.logcdf(x), np.log(d.cdf(x)), rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(d.logsf(x), np.log(d.sf(x)), rtol=1e-14, atol=1e-15)
    # Both tails of the table add up to 1 to a few ulp.
    np.testing.assert_allclose(d.sf(x) + d.cdf(x), 1.0, rtol=0, atol=4e-16)


NEW_METHODS_DIGEST = """
    import hashlib, os, numpy as np, nig
    d = nig.NIG(1.2, -0.4, 0.3, 1.7)
    x = np.concatenate([np.linspace(-2000, 1500, 3001), [-1e5, 1e5]])
    q = np.concatenate([10.0 ** -np.arange(1, 320, 3), np.linspace(0.0005, 0.9995, 401)])
    def digest(d):
        out = [d.logpdf(x), d.sf(x), d.logcdf(x), d.logsf(x), d.isf(q), d.cdf(x), d.ppf(q)]
        return hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest()
    print(digest(d))
    # A child forked after the table was built, and one that builds its own.
    for fresh in (False, True):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, digest(nig.NIG(1.2, -0.4, 0.3, 1.7) if fresh else d).encode())
            os._exit(0)
        os.close(w)
        print(os.read(r, 100).decode())
        os.waitpid(pid, 0)
"""


def test_new_methods_are_bitwise_equal_across_threads_and_forks(run_python):
    runs = {t: run_python(NEW_METHODS_DIGEST, threads=t, timeout=120).stdout for t in (1, 3)}
    lines = {t: [v for v in out.splitlines() if "NIG is using" not in v] for t, out in runs.items()}
    assert lines[1] == lines[3]
    assert len(set(lines[1])) == 1


@pytest.mark.parametrize("b", [0.999, -0.999])
def test_near_limit_shapes_hold_both_tails_to_2e15_about_the_mean(b):
    # There the log density and the log Mills ratio nearly cancel in the stored log tail,
    # which once left 4.4e-15 in cdf.
    d = nig.NIG(1.0, b)
    mean, sd = d.mean(), d.std()
    x = np.linspace(mean - 3 * sd, mean + 3 * sd, 41)
    for xi, lower, upper in zip(x, d.cdf(x), d.sf(x), strict=True):
        above = bool(xi > mean)
        tail = mp_cdf(1.0, b, xi, upper=above)
        small, large = (upper, lower) if above else (lower, upper)
        assert abs(small - tail) <= 2e-15, xi
        assert abs(large - (1 - tail)) <= 2e-15, xi


NARROW = json.loads((Path(__file__).parent / "data" / "narrow.json").read_text())
# One ulp of z moves the tails by eps |z| pdf(z), beyond their target for narrow shapes far from 0.
ROUNDINGS_OF_Z = 2


def narrow_case(shape, point):
    z = float.fromhex(point["z"])
    with mpmath.workdps(30):
        log_lower, log_upper = mpmath.mpf(point["log_cdf"]), mpmath.mpf(point["log_sf"])
        lower, upper = float(mpmath.exp(log_lower)), float(mpmath.exp(log_upper))
    return shape, z, float(log_lower), float(log_upper), lower, upper


NARROW_CASES = [
    pytest.param(*narrow_case(s, p), id=f"{s['id']}-{p['sigmas']}sd")
    for s in NARROW["narrow"]
    for p in s["points"]
]
NEAR_LIMIT_CASES = [
    pytest.param(*narrow_case(s, p), id=f"{s['id']}-q={p['q']}")
    for s in NARROW["near_limit"]
    for p in s["points"]
]


@pytest.mark.parametrize(
    ("shape", "z", "log_lower", "log_upper", "lower", "upper"), NARROW_CASES + NEAR_LIMIT_CASES
)
def test_narrow_and_near_limit_tails_match_mpmath(shape, z, log_lower, log_upper, lower, upper):
    # Narrow shapes far from 0 once built no table (sf NaN, cdf from the fixed window), and
    # near-limit ones none whose pieces crossed a s = 700.
    d = nig.NIG(shape["a"], shape["b"])
    values = np.array([z])
    floor = ROUNDINGS_OF_Z * np.finfo(float).eps * abs(z) * d.pdf(values)[0]
    small = min(lower, upper)
    for method, expected in (("cdf", lower), ("sf", upper)):
        got = getattr(d, method)(values)[0]
        bound = max(TAIL_REL * small, math.ulp(expected)) + floor
        assert abs(got - expected) <= bound, method
    for method, expected, tail in (("logcdf", log_lower, lower), ("logsf", log_upper, upper)):
        got = getattr(d, method)(values)[0]
        assert abs(got - expected) <= LOG_TAIL_REL * abs(expected) + floor / tail, method


BUILD_GRID = [
    pytest.param(a, ratio * a, id=f"a={a:g}-b/a={ratio!r}")
    for a in (1e-5, 1e-2, 1.0, 1e2, 1e4, 1e8, 1e15)
    for ratio in (0.0, 0.5, -0.99, 1 - 1e-6, -(1 - 1e-8), 1 - 1e-10)
]


@pytest.mark.parametrize(("a", "b"), BUILD_GRID)
def test_every_shape_builds_its_table(a, b):
    # Where no table was built, sf and the log tails were NaN and cdf read the fixed window:
    # at the median both tails are 1/2, and they add up to 1.
    d = nig.NIG(a, b)
    median = np.array([d.median()])
    lower, upper = d.cdf(median)[0], d.sf(median)[0]
    floor = ROUNDINGS_OF_Z * np.finfo(float).eps * abs(median[0]) * d.pdf(median)[0]
    assert abs(lower - 0.5) <= 1e-12 + floor, lower
    assert abs(upper - 0.5) <= 1e-12 + floor, upper
    assert abs(lower + upper - 1) <= 4e-16
    assert np.isfinite(d.logcdf(median)[0])
    assert np.isfinite(d.logsf(median)[0])
