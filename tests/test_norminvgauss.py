"""nig.norminvgauss, the drop-in for scipy.stats.norminvgauss: SciPy's face, nig's numbers.

SciPy's own tests of norminvgauss run on it in test_scipy_suite.py; here what they do not
cover: the numbers are the NIG class's (bitwise where both read the tails table), every shape
reads the table, broadcasting and SciPy's edge values against SciPy itself, the draws, the fit,
pickling, and that nothing is printed.
"""

import inspect
import json
import math
import pickle
from pathlib import Path

import numpy as np
import pytest
import scipy.stats
from numpy.testing import assert_allclose, assert_array_equal

import nig
from nig import _native, norminvgauss

DATA = Path(__file__).parent / "data"
POINT_METHODS = ["pdf", "logpdf", "cdf", "logcdf", "sf", "logsf"]
PROBABILITY_METHODS = ["ppf", "isf"]
METHODS = POINT_METHODS + PROBABILITY_METHODS
# Shapes that read their own tails table in the NIG class too.
TABLE_SHAPES = {
    "prices": (2.0, 0.3, 100.0, 2.0),
    "basis-points": (1.0, 0.05, 10.0, 150.0),
    "daily-returns": (1.5, 0.5, 0.0, 0.01),
    "narrow-skewed": (200.0, 180.0, 0.0, 1.0),
}
# The three shapes whose cdf and ppf the NIG class keeps on the fixed window.
FIXED_SHAPES = [(1.5, 0.5, 0.0, 1.0), (0.8, 0.3, -1.0, 0.5), (5.0, 4.5, 2.0, 0.2)]


def points(a, b, loc, scale):
    """Points from the far lower tail to the far upper one, and probabilities likewise."""
    d = scipy.stats.norminvgauss(a, b, loc, scale)
    x = np.concatenate([np.linspace(*d.ppf([1e-9, 1 - 1e-9]), 41), [loc - 60 * scale]])
    q = np.array([1e-300, 1e-12, 1e-3, 0.01, 0.3, 0.5, 0.9, 1 - 1e-12])
    return x, q


@pytest.fixture(scope="module", params=list(TABLE_SHAPES.values()), ids=list(TABLE_SHAPES))
def table_shape(request):
    return request.param


@pytest.mark.parametrize("name", METHODS)
def test_the_nig_class_numbers_to_the_bit(table_shape, name):
    x, q = points(*table_shape)
    arg = q if name in PROBABILITY_METHODS else x
    expected = getattr(nig.NIG(*table_shape), name)(arg)
    assert_array_equal(getattr(norminvgauss, name)(arg, *table_shape), expected)
    # Positional, by keyword and frozen are one road.
    a, b, loc, scale = table_shape
    by_keyword = getattr(norminvgauss, name)(arg, a=a, b=b, loc=loc, scale=scale)
    assert_array_equal(by_keyword, expected)
    assert_array_equal(getattr(norminvgauss(*table_shape), name)(arg), expected)


@pytest.mark.parametrize("name", ["mean", "var", "std", "median"])
def test_the_nig_class_moments_to_the_bit(table_shape, name):
    d = nig.NIG(*table_shape)
    # NIG.median's last bits depend on whether a ppf call came first (it searches without the
    # table's quantile guesses); the drop-in's median is always ppf(0.5).
    expected = d.ppf([0.5])[0] if name == "median" else getattr(d, name)()
    assert getattr(norminvgauss, name)(*table_shape) == expected
    assert getattr(norminvgauss(*table_shape), name)() == expected


def fixed_shape_cases():
    tails = json.loads((DATA / "tails.json").read_text())
    for shape in tails["shapes"]:
        params = (shape["a"], shape["b"], shape["loc"], shape["scale"])
        if params in FIXED_SHAPES:
            yield pytest.param(shape, id=shape["id"])


# The drop-in's logpdf of one parameter set takes the log density in blocks of 64 elements,
# vectorised; the NIG class takes it element by element. Shapes whose blocks take each road:
# the common one, the plain shape (a beyond 2^300), a scale without a finite inverse, t = a s
# below and beyond the table of phi, z beyond 2^300 and not finite.
ARRAY_FORM_SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "narrow": (200.0, 180.0, 0.0, 1.0),
    "heavy-tails": (0.3, 0.1, 0.0, 1.0),
    "tiny-a": (1e-5, 0.0, 0.0, 1.0),
    "huge-a": (1e12, 1e11, 3.0, 2.0),
    "near-b-equal-a": (3.0, -2.9999, -1e5, 1e-3),
    "tiny-scale": (0.5, 0.4999, 0.0, 1e-300),
    "subnormal-scale": (0.5, 0.3, 0.0, 4e-320),
    "huge-scale": (1.0, 0.5, 0.0, 1e300),
    "plain-shape": (2.0**301, 2.0**300, 0.0, 1.0),
}


@pytest.mark.parametrize("params", list(ARRAY_FORM_SHAPES.values()), ids=list(ARRAY_FORM_SHAPES))
def test_logpdf_array_form_is_the_nig_class_bits(params):
    *_, loc, scale = params
    rng = np.random.default_rng(11)
    z = np.concatenate(
        [
            np.linspace(-50, 50, 20001),
            np.geomspace(1e-12, 1e7, 5001),
            -np.geomspace(1e-12, 1e7, 5001),
            rng.standard_cauchy(20000),
            [np.nan, np.inf, -np.inf, 0.0, 2.0**300, -(2.0**301), 1e308, 5e-324],
        ]
    )
    with np.errstate(over="ignore"):
        x = np.concatenate([loc + scale * z, z])
    rng.shuffle(x)
    # An odd length, so that the last block is short.
    x = x[: x.size // 64 * 64 - 13]
    # A strided view takes the NIG class's scalar kernel, one element at a time.
    spaced = np.empty(2 * x.size)
    spaced[::2] = x
    d = nig.NIG(*params)
    scalar = d.logpdf(spaced[::2]).view(np.int64)
    assert_array_equal(norminvgauss.logpdf(x, *params).view(np.int64), scalar)
    assert_array_equal(d.logpdf(x).view(np.int64), scalar)


@pytest.mark.parametrize("shape", list(fixed_shape_cases()))
def test_fixed_window_shapes_read_the_table(shape):
    # The NIG class's cdf of these shapes sees nothing beyond [-60, 60]; the drop-in has the
    # far tails, against the mpmath values of data/tails.json.
    params = (shape["a"], shape["b"], shape["loc"], shape["scale"])
    lower = [p for p in shape["points"] if p["side"] == "lower"]
    x = np.array([float(p["x"]) for p in lower])
    log_tail = np.array([float(p["log_tail"]) for p in lower])
    assert_allclose(norminvgauss.logcdf(x, *params), log_tail, rtol=1e-12)
    near = log_tail > -700
    assert_allclose(norminvgauss.cdf(x[near], *params), np.exp(log_tail[near]), rtol=1e-11)
    beyond = x[near][x[near] < -60]
    assert (nig.NIG(*params).cdf(beyond) == 0).all()
    for quantile in shape["quantiles"]:
        q, expected = float(quantile["q"]), float(quantile["x"])
        method = norminvgauss.ppf if quantile["side"] == "lower" else norminvgauss.isf
        assert method(q, *params) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    ("x_shape", "a", "b", "loc", "scale"),
    [
        ((5,), 1.5, 0.5, 0.0, 1.0),
        ((3, 1), [1.0, 2.0], 0.25, [[0.0], [1.0], [-1.0]], 2.0),
        ((2, 1, 4), [[1.0], [3.0]], [0.5, -0.5, 0.0, 0.9], 0.0, [0.5, 1.0, 2.0, 3.0]),
        ((), [1.0, 2.0, 4.0], 0.5, 0.0, 1.0),
        ((0, 3), 1.5, [0.1, 0.2, 0.3], 0.0, 1.0),
    ],
    ids=["1-d", "columns", "3-d", "scalar-x", "empty"],
)
@pytest.mark.parametrize("name", ["pdf", "cdf", "sf", "ppf", "isf", "logpdf"])
def test_broadcasting_as_scipy(x_shape, a, b, loc, scale, name):
    rng = np.random.default_rng(7)
    arg = (
        rng.uniform(0.01, 0.99, x_shape)
        if name in PROBABILITY_METHODS
        else rng.normal(0, 2, x_shape)
    )
    got = getattr(norminvgauss, name)(arg, a, b, loc, scale)
    expected = getattr(scipy.stats.norminvgauss, name)(arg, a, b, loc, scale)
    assert np.shape(got) == np.shape(expected)
    # SciPy's quadrature holds ~1e-9, its root searches ~1e-7 of the quantile.
    assert_allclose(got, expected, rtol=2e-7, atol=1e-9)


def test_scalars_for_scalar_input():
    for name in METHODS:
        arg = 0.25
        got = getattr(norminvgauss, name)(arg, 1.5, 0.5)
        assert type(got) is np.float64, name
        assert type(getattr(norminvgauss, name)(np.float32(arg), np.int64(2), 0.5)) is np.float64
        assert isinstance(getattr(norminvgauss, name)([arg], 1.5, 0.5), np.ndarray)


@pytest.mark.parametrize("name", [*METHODS, "expected_shortfall", "mean", "var", "std"])
def test_signatures_and_keywords_are_scipys(name):
    ours = getattr(norminvgauss, name)
    # expected_shortfall is nig's own, with cdf's keywords and ppf's q.
    theirs = getattr(scipy.stats.norminvgauss, "ppf" if name == "expected_shortfall" else name)
    assert inspect.signature(ours) == inspect.signature(theirs)
    shape = {"a": 1.5, "b": 0.5, "loc": 0.1, "scale": 2.0}
    first = next(iter(inspect.signature(theirs).parameters))
    point = {first: 0.25} if first in ("x", "q") else {}
    by_keyword = ours(**point, **shape)
    assert by_keyword == ours(*point.values(), *shape.values())
    if name != "expected_shortfall":
        # SciPy's quadrature holds ~1e-9, its root searches ~1e-7 of the quantile.
        assert by_keyword == pytest.approx(theirs(**point, **shape), rel=2e-7, abs=1e-9)
    if point:
        with pytest.raises(TypeError, match=f"multiple values for argument '{first}'"):
            ours(*point.values(), *shape.values(), **point)


# SciPy's values at the edges and for parameters that give no distribution.
EDGE_X = [-np.inf, -1e300, -3.0, 0.0, 2.0, np.inf, np.nan]
EDGE_Q = [-0.5, 0.0, 1e-300, 0.25, 1.0, 1.5, np.nan]
EDGE_PARAMS = {
    "valid": (1.5, 0.5, 0.0, 1.0),
    "b=a": (1.0, 1.0, 0.0, 1.0),
    "b>a": (1.0, 2.0, 0.0, 1.0),
    "a=0": (0.0, 0.0, 0.0, 1.0),
    "a<0": (-1.0, 0.0, 0.0, 1.0),
    "scale=0": (1.0, 0.5, 0.0, 0.0),
    "scale<0": (1.0, 0.5, 0.0, -1.0),
    "a=nan": (np.nan, 0.5, 0.0, 1.0),
    "loc=nan": (1.0, 0.5, np.nan, 1.0),
    "loc=inf": (1.0, 0.5, np.inf, 1.0),
    "scale=inf": (1.0, 0.5, 0.0, np.inf),
}


@pytest.mark.parametrize("params", list(EDGE_PARAMS.values()), ids=list(EDGE_PARAMS))
@pytest.mark.parametrize("name", METHODS)
def test_edges_and_invalid_parameters_as_scipy(params, name):
    arg = np.array(EDGE_Q if name in PROBABILITY_METHODS else EDGE_X)
    with np.errstate(all="ignore"):
        expected = getattr(scipy.stats.norminvgauss, name)(arg, *params)
    got = getattr(norminvgauss, name)(arg, *params)
    # Where SciPy's own numbers fail, nig's are exact: its logs of far tails underflow to
    # -inf, and its isf of a valid shape is broken (681.68 for every q).
    keep = np.isfinite(arg) | ~np.isfinite(expected) if name.startswith("log") else True
    if params == EDGE_PARAMS["valid"] and name in ("logpdf", "logcdf", "logsf"):
        keep = np.abs(np.nan_to_num(arg, nan=0)) < 1e300
    if name == "isf" and params in (EDGE_PARAMS["valid"], EDGE_PARAMS["scale=inf"]):
        keep = ~((arg > 0) & (arg < 1))
    assert_allclose(got[keep], expected[keep], rtol=1e-6, atol=0, equal_nan=True)


def test_quantile_edges():
    assert norminvgauss.ppf([0.0, 1.0], 1.5, 0.5).tolist() == [-math.inf, math.inf]
    assert norminvgauss.isf([0.0, 1.0], 1.5, 0.5).tolist() == [math.inf, -math.inf]
    assert np.isnan(norminvgauss.ppf([-1e-300, 1 + 1e-15, np.nan], 1.5, 0.5)).all()


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("mean", ()),
        ("var", ()),
        ("std", ()),
        ("median", ()),
        ("entropy", ()),
        ("support", ()),
        ("interval", (0.9,)),
        ("moment", (3,)),
        ("stats", ()),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_other_methods_as_scipy(name, args):
    params = (2.0, -0.7, 0.5, 1.5)
    got = getattr(norminvgauss, name)(*args, *params)
    expected = getattr(scipy.stats.norminvgauss, name)(*args, *params)
    assert_allclose(got, expected, rtol=1e-7)
    assert_allclose(
        getattr(norminvgauss(*params), name)(*args),
        getattr(scipy.stats.norminvgauss(*params), name)(*args),
        rtol=1e-7,
    )


def test_expect_and_nnlf_on_native_numbers():
    params = (2.0, -0.7, 0.5, 1.5)
    mean = norminvgauss.mean(*params)
    assert norminvgauss.expect(lambda x: x, params[:2], *params[2:]) == pytest.approx(mean)
    data = norminvgauss.rvs(*params, size=50, random_state=1)
    expected = -norminvgauss.logpdf(data, *params).sum()
    assert norminvgauss.nnlf(params, data) == pytest.approx(expected, rel=1e-14)


def test_an_instance_of_rv_continuous_named_norminvgauss():
    assert isinstance(norminvgauss, scipy.stats.rv_continuous)
    assert norminvgauss.name == "norminvgauss"
    assert norminvgauss.shapes == "a, b"


def test_pickling():
    unpickled = pickle.loads(pickle.dumps(norminvgauss))
    assert type(unpickled) is type(norminvgauss)
    assert unpickled.cdf(0.3, 1.5, 0.5) == norminvgauss.cdf(0.3, 1.5, 0.5)
    frozen = norminvgauss(2.0, 0.3, loc=100.0, scale=2.0)
    again = pickle.loads(pickle.dumps(frozen))
    x = np.linspace(90, 110, 7)
    assert_array_equal(again.cdf(x), frozen.cdf(x))
    assert type(again.dist) is type(norminvgauss)


# rvs: nig's exact draws, element i from counter i of the stream the random state keys.
def test_draws_are_the_nig_class_draws():
    params = (2.0, 0.3, 100.0, 2.0)
    expected = nig.NIG(*params).rvs(1000, random_state=2026)
    assert_array_equal(norminvgauss.rvs(*params, size=1000, random_state=2026), expected)
    assert_array_equal(norminvgauss(*params).rvs(1000, random_state=2026), expected)
    generator = norminvgauss.rvs(*params, size=1000, random_state=np.random.default_rng(5))
    by_class = nig.NIG(*params).rvs(1000, random_state=np.random.default_rng(5))
    assert_array_equal(generator, by_class)
    # Any shape of size, in C order.
    shaped = norminvgauss.rvs(*params, size=(10, 100), random_state=2026)
    assert_array_equal(shaped.ravel(), expected)


@pytest.mark.parametrize(
    "state",
    [
        lambda: 11,
        lambda: np.random.default_rng(11),
        lambda: np.random.RandomState(11),
    ],
    ids=["int", "Generator", "RandomState"],
)
def test_same_state_same_draws(state):
    first = norminvgauss.rvs(1.5, 0.5, size=100, random_state=state())
    assert_array_equal(norminvgauss.rvs(1.5, 0.5, size=100, random_state=state()), first)


def test_draws_from_the_distribution_state_by_default():
    # SciPy's None: the distribution's random_state, NumPy's global RandomState by default.
    np.random.seed(3)  # noqa: NPY002
    first = norminvgauss.rvs(1.5, 0.5, size=10)
    np.random.seed(3)  # noqa: NPY002
    assert_array_equal(norminvgauss.rvs(1.5, 0.5, size=10), first)
    assert not np.array_equal(norminvgauss.rvs(1.5, 0.5, size=10), first)


def test_draws_with_parameter_arrays():
    a = np.array([1.0, 2.0, 5.0])
    loc = np.array([[0.0], [10.0]])
    got = norminvgauss.rvs(a, 0.5, loc, 2.0, size=(2, 3), random_state=9)
    assert got.shape == (2, 3)
    for i, j in np.ndindex(2, 3):
        own = nig.NIG(a[j], 0.5, loc[i, 0], 2.0).rvs(6, random_state=9)
        assert got[i, j] == own[3 * i + j]
    assert type(norminvgauss.rvs(1.5, 0.5, random_state=1)) is np.float64


def test_draws_refuse_invalid_parameters_as_scipy():
    with pytest.raises(ValueError) as raised:
        norminvgauss.rvs(1.0, 2.0, size=3)
    assert str(raised.value).startswith("Domain error in arguments.")
    assert_array_equal(norminvgauss.rvs(1.5, 0.5, 4.0, 0.0, size=2), [4.0, 4.0])


@pytest.fixture(scope="module")
def returns():
    return norminvgauss.rvs(1.5, 0.5, 0.0, 0.01, size=5000, random_state=42)


@pytest.mark.parametrize(
    "fixed",
    [{}, {"floc": 0.0}, {"fscale": 0.01}, {"floc": 0.001, "fscale": 0.012}],
    ids=["free", "floc", "fscale", "floc-fscale"],
)
def test_fit_is_the_native_fit(returns, fixed):
    got = norminvgauss.fit(returns, **fixed)
    assert got == nig.NIG.fit(returns, **fixed)


def native_fit_holds_shapes():
    try:
        nig.NIG.fit([0.1, 0.2, -0.3, 0.4, 0.05], fa=2.0)
    except TypeError:
        return False
    except ValueError:
        pass
    return True


@pytest.mark.skipif(not native_fit_holds_shapes(), reason="NIG.fit holds neither a nor b yet")
@pytest.mark.parametrize(
    ("fixed", "native"),
    [
        ({"fa": 2.0}, {"fa": 2.0}),
        ({"f0": 2.0}, {"fa": 2.0}),
        ({"fix_b": 0.4, "floc": 0.0}, {"fb": 0.4, "floc": 0.0}),
    ],
    ids=["fa", "f0", "fix_b-floc"],
)
def test_fit_holds_a_or_b_natively(returns, fixed, native):
    assert norminvgauss.fit(returns, **fixed) == nig.NIG.fit(returns, **native)


@pytest.mark.parametrize("fixed", [{"fa": 2.0}, {"fb": 0.3}], ids=["fa", "fb"])
def test_fit_holding_a_or_b(returns, fixed):
    got = norminvgauss.fit(returns, **fixed)
    (name, value), *_ = fixed.items()
    assert got["ab".index(name[1])] == value
    # At least as likely as SciPy's optimiser on the same likelihood.
    generic = scipy.stats.norminvgauss.fit(returns, **fixed)
    assert norminvgauss.nnlf(got, returns) <= norminvgauss.nnlf(generic, returns) + 1e-6


@pytest.mark.parametrize(
    "fixed",
    [{}, {"f0": 1.5}, {"fix_b": np.float32(0.5), "floc": np.int64(0)}],
    ids=["free", "f0", "fix_b-floc"],
)
def test_fit_returns_scipys_types(returns, fixed):
    # The fitted values as float64, the held ones as given.
    got = norminvgauss.fit(returns, **fixed)
    expected = scipy.stats.norminvgauss.fit(returns, **fixed)
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_fit_method_of_moments_matches_the_moments(returns):
    params = norminvgauss.fit(returns, method="MM")
    moments = norminvgauss.stats(*params, moments="mvsk")
    sample = (
        returns.mean(),
        returns.var(),
        scipy.stats.skew(returns),
        scipy.stats.kurtosis(returns),
    )
    assert_allclose(moments, sample, rtol=1e-3)


def test_fit_refusals_are_scipys():
    with pytest.raises(ValueError) as raised:
        norminvgauss.fit([1.0, 2.0, np.nan, 4.0, 5.0])
    assert str(raised.value) == "The data contains non-finite values."
    with pytest.raises(ValueError) as raised:
        norminvgauss.fit([1.0, 2.0, 3.0, 4.0], fa=2.0, fb=0.5, floc=0.0, fscale=1.0)
    assert str(raised.value) == "All parameters fixed. There is nothing to optimize."


def test_parameter_sets_from_a_bounded_cache():
    a = np.linspace(1.0, 3.0, 3000)
    got = norminvgauss.cdf(0.1, a, 0.2)
    assert _native.cached_sets() <= 1024
    assert_array_equal(
        got[[0, 1500, 2999]], [norminvgauss.cdf(0.1, v, 0.2) for v in a[[0, 1500, 2999]]]
    )


def test_nothing_printed(run_python):
    result = run_python(
        """
        import numpy as np
        from nig import norminvgauss as n
        x = np.linspace(-3, 3, 11)
        for shape in [(1.5, 0.5), (0.8, 0.3, -1, 0.5), (2.0, 0.3, 100.0, 2.0), (1.0, 2.0)]:
            for name in ("pdf", "logpdf", "cdf", "logcdf", "sf", "logsf", "ppf", "isf"):
                getattr(n, name)(x if "pf" not in name[1:] else x / 7 + 0.5, *shape)
        n.rvs(1.5, 0.5, size=10, random_state=1)
        n.fit(n.rvs(1.5, 0.5, size=200, random_state=1))
        n(1.5, 0.5).stats("mvsk")
        """
    )
    assert result.stdout == ""


def odd_offset(values):
    """A float64 view at an odd byte offset, which NumPy passes on without a copy."""
    buffer = bytearray(8 * len(values) + 1)
    view = np.frombuffer(buffer, dtype=np.float64, offset=1, count=len(values))
    view[:] = values
    return view


@pytest.mark.parametrize("name", ["pdf", "logpdf", "cdf", "sf", "logcdf", "ppf", "isf"])
@pytest.mark.parametrize("params", [(1.5, 0.5), (1.5, 0.5, 0.0, 1.0), (2.0, -0.3, 100.0, 2.0)])
def test_a_view_at_an_odd_byte_offset_reads_its_values(name, params):
    points = np.linspace(0.001, 0.999, 1000) if name in ("ppf", "isf") else np.linspace(-9, 9, 1000)
    view = odd_offset(points)
    assert not view.flags.aligned
    method = getattr(norminvgauss, name)
    assert_array_equal(method(view, *params), method(points.copy(), *params))
