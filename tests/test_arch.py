"""nig.arch.NormalInverseGaussian: arch's distribution interface over the native standard shape."""

import importlib
import json
import math
from pathlib import Path

import numpy as np
import pytest
from arch import arch_model
from arch.univariate import (
    APARCH,
    ARX,
    EGARCH,
    FIGARCH,
    GARCH,
    HARCH,
    HARX,
    ConstantMean,
    ZeroMean,
)
from nig.arch import NormalInverseGaussian
from numpy.testing import assert_array_equal
from scipy import stats

DATA = Path(__file__).resolve().parent / "data"
SHAPES = [(2.6, -0.22), (0.3, 0.5), (20.0, -0.9), (1.0, 0.0), (0.05, -0.3)]
SHAPE_IDS = [
    "sp500 fit",
    "heavy, right-skewed",
    "near-normal, left-skewed",
    "symmetric",
    "heaviest",
]


def peer(zeta, rho):
    """scipy's norminvgauss of the shape, by the map the face's docstring gives."""
    a = zeta / math.sqrt(1 - rho**2)
    return stats.norminvgauss(
        a, rho * a, loc=-rho * math.sqrt(zeta), scale=math.sqrt(zeta * (1 - rho**2))
    )


@pytest.fixture
def dist():
    return NormalInverseGaussian(seed=7)


@pytest.mark.parametrize(("zeta", "rho"), SHAPES, ids=SHAPE_IDS)
def test_standardized_with_the_closed_form_skewness_and_kurtosis(zeta, rho):
    mean, var, skew, kurt = peer(zeta, rho).stats("mvsk")
    assert abs(mean) < 1e-14
    assert var == pytest.approx(1, rel=1e-14)
    assert skew == pytest.approx(3 * rho / math.sqrt(zeta), rel=1e-13)
    assert kurt == pytest.approx(3 * (1 + 4 * rho**2) / zeta, rel=1e-13)


@pytest.mark.parametrize(("zeta", "rho"), SHAPES, ids=SHAPE_IDS)
def test_loglikelihood_against_scipy(dist, zeta, rho):
    rng = np.random.default_rng(3)
    sigma2 = np.exp(rng.normal(0, 1, 3000))
    resids = peer(zeta, rho).rvs(3000, random_state=rng) * np.sqrt(sigma2)
    expected = peer(zeta, rho).logpdf(resids / np.sqrt(sigma2)) - 0.5 * np.log(sigma2)
    terms = dist.loglikelihood([zeta, rho], resids, sigma2, individual=True)
    # The terms are plain double: a few ulp of the largest of their parts (|log f|, a s).
    scale = np.maximum(1, np.abs(expected)) * max(1, zeta)
    assert np.max(np.abs(terms - expected) / scale) < 1e-13
    total = dist.loglikelihood([zeta, rho], resids, sigma2)
    assert isinstance(total, float)
    assert total == pytest.approx(float(np.sum(expected)), rel=1e-13)


def test_loglikelihood_far_out_and_at_the_bounds(dist):
    resids = np.array([0.0, 1.0, 1e200, -3.0, 2.0])
    sigma2 = np.array([1.0, 0.0, 1.0, 1e-300, np.inf])
    terms = dist.loglikelihood([2.6, -0.22], resids, sigma2, individual=True)
    assert terms[1] == -np.inf
    # The exponent falls like (a - b) z / scale: finite where log f is.
    assert -np.inf < terms[2] < -1e200
    assert np.isfinite(terms[[0, 3]]).all()
    assert terms[4] == -np.inf
    # Beyond the bounds the likelihood is that at the nearest bound, as the optimizer probes.
    r = np.linspace(-3, 3, 7)
    at_bound = dist.loglikelihood([1000.0, 0.999], r, np.ones(7))
    assert dist.loglikelihood([2000.0, 1.5], r, np.ones(7)) == at_bound


def moment_cases():
    rows = json.loads((DATA / "arch_moments.json").read_text())
    return [
        pytest.param(r, id=f"zeta={r['zeta']},rho={r['rho']},n={r['n']},z={r['z']}") for r in rows
    ]


@pytest.mark.parametrize("row", moment_cases())
def test_moments_against_mpmath(dist, row):
    """Moments and partial moments within 1e-12 of the mpmath values of make_arch_moments.py,
    relative to the value, or for odd orders to the even moment E|Z|^(2k) around it, the
    size of the two halves that cancel in them."""
    shape = [row["zeta"], row["rho"]]
    n, expected = row["n"], float(row["value"])
    if row["z"] == "inf":
        got = dist.moment(n, shape)
    else:
        got = dist.partial_moment(n, row["z"], shape)
    size = abs(expected)
    if n % 2 == 1:
        size = max(size, math.sqrt(dist.moment(2 * n, shape)))
    assert abs(got - expected) <= 1e-12 * size


@pytest.mark.parametrize(
    ("n", "z", "expected"),
    [
        (-1, 0.0, math.nan),
        (-1, math.inf, math.nan),
        (0, -math.inf, 0.0),
        (2, math.inf, 1.0),
        (0, math.inf, 1.0),
    ],
    ids=["negative order", "negative moment", "to -inf", "to inf is the moment", "total mass"],
)
def test_partial_moment_edges(dist, n, z, expected):
    got = dist.partial_moment(n, z, [2.6, -0.22])
    assert got == expected or (math.isnan(expected) and math.isnan(got))


@pytest.mark.parametrize(("zeta", "rho"), SHAPES[:4], ids=SHAPE_IDS[:4])
def test_cdf_and_ppf_against_scipy(dist, zeta, rho):
    x = np.linspace(-6, 6, 25)
    # SciPy's quadrature is off by up to 2e-8 relative in these tails (mpmath sides with nig at
    # z = -6 of the near-normal shape); nig's own scans hold the table to 1e-12.
    assert dist.cdf(x, [zeta, rho]) == pytest.approx(peer(zeta, rho).cdf(x), rel=1e-7, abs=1e-14)
    q = np.array([1e-6, 0.01, 0.025, 0.5, 0.975, 0.99])
    x = dist.ppf(q, [zeta, rho])
    # SciPy's root search stops at about 1e-6 relative out at q = 1e-6: the peer for the rest.
    assert x[1:] == pytest.approx(peer(zeta, rho).ppf(q[1:]), rel=1e-7)
    assert dist.cdf(x, [zeta, rho]) == pytest.approx(q, rel=1e-12)
    assert dist.ppf([0.0, 1.0], [zeta, rho]).tolist() == [-np.inf, np.inf]
    assert isinstance(dist.ppf(0.01, [zeta, rho]), float)
    assert isinstance(dist.cdf(0.5, [zeta, rho]), float)


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda d: d.ppf(1.5, [2.0, 0.0]), ValueError),
        (lambda d: d.cdf([0.0], [2.0, 1.2]), ValueError),
        (lambda d: d.cdf([0.0], [0.0, 0.1]), ValueError),
        (lambda d: d.moment(2.5, [2.0, 0.0]), TypeError),
        (lambda d: d.simulate([2.0]), ValueError),
        (lambda d: d.simulate([2.0, -1.0]), ValueError),
    ],
    ids=["pit above 1", "rho beyond 1", "zeta 0", "fractional order", "one parameter", "rho -1"],
)
def test_refusals_as_arch_words_them(dist, call, error):
    with pytest.raises(error):
        call(dist)


def test_the_same_seed_gives_the_same_draws():
    draws = [NormalInverseGaussian(seed=11).simulate([2.6, -0.22])((300, 2)) for _ in range(2)]
    assert draws[0].shape == (300, 2)
    assert np.array_equal(draws[0], draws[1])
    other = NormalInverseGaussian(seed=12).simulate([2.6, -0.22])(600)
    assert not np.array_equal(draws[0].ravel(), other)
    # A generator passed in moves on: the next call gives new draws.
    simulator = NormalInverseGaussian(seed=np.random.default_rng(5)).simulate([2.6, -0.22])
    assert not np.array_equal(simulator(50), simulator(50))
    legacy = NormalInverseGaussian(seed=np.random.RandomState(5)).simulate([2.6, -0.22])
    assert legacy(50).shape == (50,)


@pytest.mark.parametrize(("zeta", "rho"), SHAPES[:4], ids=SHAPE_IDS[:4])
def test_draws_follow_the_distribution(zeta, rho):
    dist = NormalInverseGaussian(seed=2026)
    draws = dist.simulate([zeta, rho])(20000)
    # The draws are the normal variance-mean mixture; the distribution function is the tails
    # table (SciPy's takes seconds for these).
    assert stats.kstest(draws, lambda x: dist.cdf(x, [zeta, rho])).pvalue > 1e-3


def test_starting_values_by_moments(dist):
    zeta, rho = 1.5, -0.3
    sample = peer(zeta, rho).rvs(400000, random_state=np.random.default_rng(0))
    assert dist.starting_values(sample) == pytest.approx([zeta, rho], rel=0.1)


@pytest.mark.parametrize(
    "sample",
    [np.linspace(-1, 1, 1000), np.random.default_rng(0).exponential(1, 1000) ** 3, np.ones(3)],
    ids=["platykurtic", "beyond the family", "too short"],
)
def test_starting_values_where_moments_say_nothing(dist, sample):
    start = dist.starting_values(sample)
    (zeta_low, zeta_high), (rho_low, rho_high) = dist.bounds(sample)
    assert zeta_low < start[0] < zeta_high
    assert rho_low < start[1] < rho_high


@pytest.fixture(scope="module")
def series():
    """500 days simulated from a GJR-GARCH with NIG innovations."""
    model = ConstantMean(
        volatility=GARCH(p=1, o=1, q=1), distribution=NormalInverseGaussian(seed=1)
    )
    return model.simulate([0.05, 0.05, 0.05, 0.1, 0.85, 2.0, -0.3], 500)["data"].to_numpy()


MEANS = {
    "ConstantMean": lambda y, **kw: ConstantMean(y, **kw),
    "ZeroMean": lambda y, **kw: ZeroMean(y, **kw),
    "ARX": lambda y, **kw: ARX(y, lags=1, **kw),
    "HARX": lambda y, **kw: HARX(y, lags=[1, 5], **kw),
}
VOLATILITIES = {
    "GARCH": lambda: GARCH(),
    "GJR": lambda: GARCH(p=1, o=1, q=1),
    "EGARCH": lambda: EGARCH(p=1, o=1, q=1),
    "FIGARCH": lambda: FIGARCH(),
    "APARCH": lambda: APARCH(),
    "HARCH": lambda: HARCH(lags=[1, 5]),
}


@pytest.mark.parametrize("mean", MEANS)
@pytest.mark.parametrize("volatility", VOLATILITIES)
def test_fits_and_forecasts_with_arch_models(series, mean, volatility):
    model = MEANS[mean](
        series, volatility=VOLATILITIES[volatility](), distribution=NormalInverseGaussian(seed=3)
    )
    res = model.fit(disp="off")
    assert res.params.index[-2:].tolist() == ["zeta", "rho"]
    assert np.isfinite(res.loglikelihood)
    assert np.isfinite(res.std_err.iloc[-2:]).all()
    # The NIG tends to the normal as zeta grows, so its maximum is at least the normal's.
    normal = MEANS[mean](series, volatility=VOLATILITIES[volatility]()).fit(disp="off")
    assert res.loglikelihood >= normal.loglikelihood - 1e-2
    multi_step = volatility not in ("EGARCH", "APARCH")  # arch's analytic forecasts: 1 step
    analytic = res.forecast(horizon=3 if multi_step else 1, reindex=False)
    assert np.isfinite(analytic.variance.to_numpy()).all()
    for method in ("simulation", "bootstrap"):
        fc = res.forecast(horizon=3, method=method, simulations=50, reindex=False)
        assert np.isfinite(fc.variance.to_numpy()).all()
        assert fc.simulations.values.shape[-2:] == (50, 3)


def test_simulated_forecasts_repeat_with_the_seed(series):
    def paths():
        model = ConstantMean(series, volatility=GARCH(), distribution=NormalInverseGaussian(seed=3))
        fc = model.fit(disp="off").forecast(horizon=3, method="simulation", simulations=50)
        return fc.simulations.values

    assert np.array_equal(paths(), paths())


def test_the_face_prints_nothing(run_python):
    done = run_python(
        """
        import numpy as np
        from arch import arch_model
        from nig.arch import NormalInverseGaussian
        y = np.random.default_rng(0).standard_t(5, 400)
        m = arch_model(y)
        m.distribution = NormalInverseGaussian(seed=1)
        r = m.fit(disp="off")
        r.forecast(horizon=2, method="simulation", simulations=20)
        m.distribution.ppf([0.01], r.params.iloc[-2:])
        """
    )
    assert done.stdout == ""


def test_import_nig_leaves_arch_and_scipy_unloaded(run_python):
    done = run_python(
        """
        import sys
        import nig
        print(sorted(m for m in ("arch", "scipy", "numpy", "pandas") if m in sys.modules))
        from nig.arch import NormalInverseGaussian
        print("arch" in sys.modules, NormalInverseGaussian.__module__)
        """
    )
    assert done.stdout.splitlines() == ["[]", "True nig.arch"]


@pytest.mark.parametrize("data", ["sp500", "nasdaq"])
@pytest.mark.parametrize("o", [0, 1], ids=["GARCH(1,1)", "GJR-GARCH(1,1,1)"])
def test_fit_reaches_the_best_maximum_of_several_starts(data, o):
    """The fit from the default starting values against fits started from the normal fit's
    parameters with shapes from heavy to near-normal and left- to right-skewed: the best of
    them is the reference, and the default fit reaches it to SLSQP's stopping tolerance."""
    prices = importlib.import_module(f"arch.data.{data}").load()["Adj Close"].to_numpy()
    returns = 100 * np.diff(np.log(prices))
    model = arch_model(returns, p=1, o=o, q=1)
    normal = model.fit(disp="off").params.to_numpy()
    model.distribution = NormalInverseGaussian()
    found = model.fit(disp="off").loglikelihood
    # The same shapes as bench/arch_fit.py's.
    starts = [(1.0, 0.0), (5.0, -0.4), (0.7, 0.3), (20.0, 0.0), (2.0, -0.6)]
    best = max(
        model.fit(disp="off", starting_values=np.r_[normal, shape]).loglikelihood
        for shape in starts
    )
    assert found >= best - 1e-5


def test_a_fitted_model_pickles(series):
    import pickle

    res = ConstantMean(series, distribution=NormalInverseGaussian(seed=4)).fit(disp="off")
    res.model.distribution.ppf(0.01, res.params.iloc[-2:])
    back = pickle.loads(pickle.dumps(res))
    assert back.params.equals(res.params)
    assert back.model.distribution.ppf(0.01, back.params.iloc[-2:]) == (
        res.model.distribution.ppf(0.01, res.params.iloc[-2:])
    )


def test_loglikelihood_of_views_at_an_odd_byte_offset(dist):
    # NumPy passes such views on without a copy; their values must still be read as doubles.
    rng = np.random.default_rng(5)
    sigma2 = np.exp(rng.normal(0, 1, 1001))
    resids = rng.standard_normal(1001) * np.sqrt(sigma2)
    views = []
    for values in (resids, sigma2):
        buffer = bytearray(8 * values.size + 1)
        view = np.frombuffer(buffer, dtype=np.float64, offset=1, count=values.size)
        view[:] = values
        assert not view.flags.aligned
        views.append(view)
    expected = dist.loglikelihood([1.3, -0.2], resids, sigma2, individual=True)
    assert_array_equal(dist.loglikelihood([1.3, -0.2], *views, individual=True), expected)
