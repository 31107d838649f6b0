"""NIG.fit: the maximum of the likelihood, held parameters, bad data, the normal limit, threads.

The log-likelihood of every fit is SciPy's (norminvgauss.logpdf summed), not nig's own.
"""

import hashlib
import json
import math
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from mpmath import mp
from scipy.stats import norm, norminvgauss

import nig

REFERENCE = json.loads((Path(__file__).parent / "data" / "fit_reference.json").read_text())
# Within this of the best that a multi-start optimiser finds (tests/data/make_fit_reference.py).
BEST_RTOL = 1e-9
# "Never below SciPy's fit": both sit at the maximum, where the sums of 10^3..10^4 logpdf values
# agree to their rounding (a few 1e-14 relative), so only that much is allowed below.
SCIPY_RTOL = 1e-13
# Normal data: the family's limit a -> infinity; the fit must come that close to the normal fit.
NORMAL_RTOL = 1e-6


def log_likelihood(x, params):
    a, b, loc, scale = params
    return float(np.sum(norminvgauss.logpdf(x, a, b, loc=loc, scale=scale)))


def reference_data(case):
    a, b, loc, scale = case["params"]
    x = norminvgauss.rvs(a, b, loc=loc, scale=scale, size=case["size"], random_state=case["seed"])
    digest = hashlib.sha256(np.ascontiguousarray(x, dtype="<f8").tobytes()).hexdigest()
    assert digest == case["digest"], "SciPy draws other data: remake fit_reference.json"
    return x


@pytest.mark.parametrize("name", REFERENCE)
def test_reaches_the_best_log_likelihood(name):
    case = REFERENCE[name]
    x = reference_data(case)
    fit = nig.NIG.fit(x)
    assert all(type(v) is float for v in fit)
    got = log_likelihood(x, fit)
    best, scipy = case["best_log_likelihood"], case["scipy_log_likelihood"]
    assert got >= best - BEST_RTOL * abs(best)
    assert got >= scipy - SCIPY_RTOL * abs(scipy)


# Fits with loc, scale or both held, against SciPy's with the same held values.
HELD = [
    ({"floc": 0.0}, "floc"),
    ({"fscale": 0.012}, "fscale"),
    ({"floc": 0.002, "fscale": 0.02}, "both"),
]


@pytest.mark.parametrize("held", [h for h, _ in HELD], ids=[i for _, i in HELD])
def test_holds_loc_and_scale(held):
    case = REFERENCE["daily returns 1e3"]
    x = reference_data(case)
    fit = nig.NIG.fit(x, **held)
    if "floc" in held:
        assert fit[2] == held["floc"]
    if "fscale" in held:
        assert fit[3] == held["fscale"]
    scipy = log_likelihood(x, norminvgauss.fit(x, **held))
    assert log_likelihood(x, fit) >= scipy - SCIPY_RTOL * abs(scipy)


def test_location_and_scale_carry_over():
    # The fit works on standardised data, so a change of units moves loc and scale alone.
    x = reference_data(REFERENCE["heavy tails 1e3"])
    a, b, loc, scale = nig.NIG.fit(x)
    a2, b2, loc2, scale2 = nig.NIG.fit(100.0 + 5000.0 * x)
    np.testing.assert_allclose([a2, b2], [a, b], rtol=1e-6)
    np.testing.assert_allclose(loc2, 100.0 + 5000.0 * loc, rtol=1e-6)
    np.testing.assert_allclose(scale2, 5000.0 * scale, rtol=1e-6)


@pytest.mark.parametrize(
    ("size", "seed"), [(1000, 1), (1000, 2), (10000, 3), (10000, 4), (100000, 5)]
)
def test_normal_data_reach_the_normal_fit(size, seed):
    x = 3.0 + 0.02 * np.random.default_rng(seed).standard_normal(size)
    fit = nig.NIG.fit(x)
    assert np.all(np.isfinite(fit))
    normal = float(np.sum(norm.logpdf(x, x.mean(), x.std())))
    assert log_likelihood(x, fit) >= normal - NORMAL_RTOL * abs(normal)


def test_a_local_maximum_at_large_sizes():
    # 10^5 values: no reference optimiser, but no small move of any parameter may gain.
    x = norminvgauss.rvs(1.2, -0.3, loc=0.001, scale=0.01, size=10**5, random_state=7)
    fit = np.array(nig.NIG.fit(x))
    best = log_likelihood(x, fit)
    for k in range(4):
        for sign in (-1, 1):
            moved = fit.copy()
            moved[k] += sign * 1e-5 * (fit[3] if k == 2 else abs(fit[k]))
            assert log_likelihood(x, moved) <= best


def test_above_the_parameters_that_drew_a_million_values():
    # The maximum of the likelihood lies at or above the likelihood of the true parameters.
    params = (0.8, -0.2, 100.0, 5000.0)
    x = norminvgauss.rvs(*params[:2], loc=params[2], scale=params[3], size=10**6, random_state=8)
    fit = nig.NIG.fit(x)
    assert log_likelihood(x, fit) >= log_likelihood(x, params)
    # And near them: a million values pin each parameter to a few tenths of a percent.
    np.testing.assert_allclose(fit[:2], params[:2], rtol=0.02)
    np.testing.assert_allclose(fit[2:], params[2:], rtol=0, atol=0.02 * params[3])


def test_any_stride_and_sequence():
    x = reference_data(REFERENCE["skewed 1e3"])
    fit = nig.NIG.fit(x)
    doubled = np.repeat(x, 2)
    assert nig.NIG.fit(doubled[::2]) == fit
    assert nig.NIG.fit(list(x)) == fit


MESSAGES = {
    "dimensions": "fit needs a 1-D array of data or a 2-D array of columns of data",
    "few": "fit needs at least 4 values",
    "finite": "fit needs finite data: NaN or infinity found",
    "equal": "fit needs data that are not all equal",
    "floc": "floc must be finite",
    "fscale": "fscale must be positive and finite",
    "fa": "fa must be positive and finite",
    "fb": "fb must be finite",
    "fa fb": "fb must lie strictly between -fa and fa",
    "all held": "fit needs a parameter to fit: fa, fb, floc and fscale all hold",
    "no start": "fit found no start at which the likelihood is finite",
}
BAD = [
    (np.zeros((10, 2, 2)), {}, "dimensions", "3-D"),
    (np.float64(1.5), {}, "dimensions", "scalar"),
    ([1.0, 2.0, 3.0], {}, "few", "three values"),
    ([], {}, "few", "empty"),
    ([1.0, 2.0, np.nan, 4.0, 5.0], {}, "finite", "NaN"),
    ([1.0, 2.0, -np.inf, 4.0, 5.0], {}, "finite", "infinity"),
    ([7.0] * 50, {}, "equal", "all equal"),
    ([1.0, 2.0, 3.0, 4.0], {"floc": np.nan}, "floc", "floc NaN"),
    ([1.0, 2.0, 3.0, 4.0], {"fscale": 0.0}, "fscale", "fscale 0"),
    ([1.0, 2.0, 3.0, 4.0], {"fscale": -1.0}, "fscale", "fscale negative"),
    ([1.0, 2.0, 3.0, 4.0], {"fscale": np.inf}, "fscale", "fscale infinite"),
    ([1.0, 2.0, 3.0, 4.0], {"fa": 0.0}, "fa", "fa 0"),
    ([1.0, 2.0, 3.0, 4.0], {"fa": np.nan}, "fa", "fa NaN"),
    ([1.0, 2.0, 3.0, 4.0], {"fb": np.inf}, "fb", "fb infinite"),
    ([1.0, 2.0, 3.0, 4.0], {"fa": 1.0, "fb": -1.0}, "fa fb", "fb at -fa"),
    ([1.0, 2.0, 3.0, 4.0], {"fa": 1.0, "fb": 0.0, "floc": 0.0, "fscale": 1.0}, "all held", "all"),
    # The likelihood of a scale 1e-300 underflows for every shape: a data fault, not a crash.
    (np.linspace(-1, 1, 100), {"fscale": 1e-300}, "no start", "fscale 1e-300"),
]


@pytest.mark.parametrize(("data", "held", "message"), [b[:3] for b in BAD], ids=[b[3] for b in BAD])
def test_bad_data_raise(data, held, message):
    with pytest.raises(ValueError) as raised:
        nig.NIG.fit(data, **held)
    assert str(raised.value) == MESSAGES[message]


# A 2-D fit names the lowest column that fails, whichever thread fitted it.
BAD_COLUMNS = [
    (np.zeros((10, 2)), {}, "column 0: " + MESSAGES["equal"], "all equal"),
    (np.zeros((3, 5)) + np.arange(3)[:, None], {}, "column 0: " + MESSAGES["few"], "three rows"),
    (
        np.column_stack([np.arange(8.0)] * 17 + [np.ones(8)] + [np.arange(8.0)] * 3),
        {},
        "column 17: " + MESSAGES["equal"],
        "column 17 of 21 all equal",
    ),
    (
        np.column_stack([np.arange(50.0)] * 40 + [np.ones(50)] * 3),
        {},
        "column 40: " + MESSAGES["equal"],
        "columns 40 to 42 all equal",
    ),
    (
        np.column_stack([np.linspace(-1, 1, 100)] * 4),
        {"fscale": 1e-300},
        "column 0: " + MESSAGES["no start"],
        "fscale 1e-300",
    ),
    # Held values out of the domain are no column's fault.
    (np.zeros((10, 2)), {"fscale": -1.0}, MESSAGES["fscale"], "fscale negative"),
    (np.ones((10, 3)), {"fa": 1.0, "fb": 1.0}, MESSAGES["fa fb"], "fb at fa"),
]


@pytest.mark.parametrize(
    ("data", "held", "message"), [b[:3] for b in BAD_COLUMNS], ids=[b[3] for b in BAD_COLUMNS]
)
def test_bad_columns_name_their_column(data, held, message):
    for method in (nig.NIG.fit, nig.NIG.fit_result):
        with pytest.raises(ValueError) as raised:
            method(data, **held)
        assert str(raised.value) == message


def test_bad_column_named_at_two_threads(run_python):
    code = """
        import numpy as np
        import nig
        x = np.random.default_rng(0).standard_normal((500, 64))
        x[:, 45] = 2.0
        x[:, 50] = np.nan
        try:
            nig.NIG.fit(x)
        except ValueError as e:
            print(e)
    """
    for threads in (1, 2):
        out = run_python(code, threads=threads, timeout=120).stdout.strip().splitlines()[-1]
        assert out == "column 45: " + MESSAGES["equal"]


@pytest.mark.parametrize(
    "data",
    [
        [1.0, 2.0, 3.0, 4.0],
        [0.0, 0.0, 0.0, 1.0],
        [0.0] * 1000 + [1.0],
        [0.0] * 10 + [1, 2, 3],
        [1e300, -1e300, 0.0, 1.0, 2.0],
        [1.7e308, -1.7e308, 1.0, 2.0, 3.0],
        [1e-310, 2e-310, 3e-310, 5e-310],
    ],
    ids=["four values", "three ties", "one apart", "mostly ties", "huge", "huger", "subnormal"],
)
def test_awkward_data_end_with_finite_parameters(run_python, data):
    # Ties make the likelihood unbounded towards a point mass; the fit must still end.
    done = run_python(f"import nig; print(nig.NIG.fit({data!r}))", timeout=60)
    params = eval(done.stdout.strip().splitlines()[-1])
    assert len(params) == 4
    assert all(np.isfinite(params))


def small_samples():
    # Few values, light or heavy tails, ties: where the likelihood's supremum often lies at
    # one of the family's limits (|b| -> a, a -> infinity).
    rng = np.random.default_rng(2026)
    for i in range(600):
        n = int(rng.integers(4, 40))
        draw = (rng.standard_normal, rng.standard_cauchy, rng.standard_normal)[i % 3](n)
        yield np.round(draw, 1) if i % 3 == 2 else draw


def test_small_samples_give_a_distribution():
    for x in small_samples():
        a, b, loc, scale = fit = nig.NIG.fit(x)
        # The parameters name a distribution: sqrt(a^2 - b^2) > 0 in doubles, every density
        # of the data finite and positive.
        assert abs(b) < a, (x, fit)
        assert scale > 0, (x, fit)
        assert np.all(np.isfinite(norminvgauss.logpdf(x, a, b, loc=loc, scale=scale))), (x, fit)


def test_held_values_are_keyword_only():
    with pytest.raises(TypeError):
        nig.NIG.fit([1.0, 2.0, 3.0, 4.0, 5.0], 0.0)


def test_same_bits_at_one_and_two_threads(run_python):
    # 10^5 values: enough blocks for the passes to be spread over the threads.
    code = """
        import numpy as np
        from scipy.stats import norminvgauss
        import nig
        x = norminvgauss.rvs(1.5, 0.5, scale=0.01, size=10**5, random_state=3)
        print([v.hex() for v in nig.NIG.fit(x)], [v.hex() for v in nig.NIG.fit(x, floc=0.0)])
    """
    one = run_python(code, threads=1, timeout=120).stdout
    two = run_python(code, threads=2, timeout=120).stdout
    assert one == two


def test_docstring():
    assert nig.NIG.fit.__doc__.splitlines()[2:] == [
        "Fit (a, b, loc, scale) to 1-D data by maximum likelihood, as "
        "scipy.stats.norminvgauss.fit does; floc, fscale, fa and fb hold loc, scale, a and b "
        "fixed. Of a 2-D (T, N) array, fit each of the N columns, over threads, and return four "
        "arrays of N (a, b, loc, scale), each column's the bits of its own 1-D fit."
    ]


def test_forked_child_fits_as_the_parent(run_python):
    # The parent's passes ran on two threads; a forked child has no team to run them on.
    code = """
        import os
        from scipy.stats import norminvgauss
        import nig
        x = norminvgauss.rvs(1.5, 0.5, scale=0.01, size=10**5, random_state=3)
        parent = nig.NIG.fit(x)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write, repr(nig.NIG.fit(x) == parent).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        print(os.read(read, 100).decode())
    """
    assert run_python(code, threads=2, timeout=120).stdout.strip() == "True"


def heavy_samples():
    # Heavy and one-sided data, where Newton's method from the moments ends in a poorer basin.
    rng = np.random.default_rng
    yield "Pareto(0.5)", rng(0).pareto(0.5, 1000)
    yield "Pareto(0.5) b", rng(4).pareto(0.5, 1000)
    yield "Pareto(0.7)", rng(100).pareto(0.7, 1000)
    yield "Levy", 1 / rng(101).standard_normal(1000) ** 2
    yield "lognormal(3)", rng(102).lognormal(0.0, 3.0, 1000)
    r = rng(103)
    yield "bimodal 50", np.concatenate([r.normal(-3, 0.5, 25), r.normal(3, 0.5, 25)])
    yield "gamma(2)", rng(104).gamma(2.0, size=1000)
    yield "t(2)", rng(105).standard_t(2, 1000)
    yield "Pareto(0.5) 1e4", rng(106).pareto(0.5, 10**4)


HEAVY = list(heavy_samples())


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("x", [x for _, x in HEAVY], ids=[n for n, _ in HEAVY])
def test_heavy_and_one_sided_data_at_least_scipy(x):
    fit = nig.NIG.fit(x)
    ours, scipy = log_likelihood(x, fit), log_likelihood(x, norminvgauss.fit(x))
    assert ours >= scipy - SCIPY_RTOL * abs(scipy)
    # And at a maximum: no small move of a parameter gains (by nig's own log density, which
    # keeps its digits where b / a is within 1e-12 of 1).
    best = float(np.sum(nig.NIG(*fit).logpdf(x)))
    for k in range(4):
        for sign in (-1, 1):
            moved = list(fit)
            moved[k] += sign * 1e-6 * (fit[3] if k == 2 else abs(fit[k]))
            if abs(moved[1]) < moved[0]:
                assert float(np.sum(nig.NIG(*moved).logpdf(x))) <= best + 1e-9 * abs(best)


def valley_samples():
    # One-sided data whose likelihood rises along the valley to the one-sided limit (a, b -> inf
    # at fixed gamma, b * scale fixed) up to the bound the fit allows, |atanh(b / a)| = 15.
    rng = np.random.default_rng
    yield "lognormal(3) 3000", rng(7).lognormal(0.0, 3.0, 3000)
    yield "Pareto(0.7) 3000", rng(8).pareto(0.7, 3000)
    yield "Pareto(0.5) 3e4", rng(9).pareto(0.5, 3 * 10**4)
    yield "lognormal(3) 1e5", rng(10).lognormal(0.0, 3.0, 10**5)


VALLEY = list(valley_samples())


@pytest.mark.parametrize("x", [x for _, x in VALLEY], ids=[n for n, _ in VALLEY])
def test_one_sided_data_converge_at_the_limit(x):
    r = nig.NIG.fit_result(x)
    a, b, loc, scale = r.params
    assert r.status == "converged"
    assert r.message == "converged to a maximum of the likelihood"
    assert 0 < 1 - b / a <= 2e-13
    # Back along the valley, by nig's own log density, the likelihood is lower: the maximum ran
    # to the limit rather than stopping short of it.
    best = float(np.sum(nig.NIG(a, b, loc, scale).logpdf(x)))
    gamma2 = (a - b) * (a + b)
    for t in (0.5, 1.0, 2.0):
        a_t = a * math.exp(-t)
        b_t = a_t - gamma2 / (a_t + math.sqrt(a_t * a_t - gamma2))
        moved = float(np.sum(nig.NIG(a_t, b_t, loc, scale * b / b_t).logpdf(x)))
        assert moved < best


HELD_SCALE = json.loads((Path(__file__).parent / "data" / "held_scale_reference.json").read_text())


def mp_log_likelihood(params, x):
    # 30 digits beyond those a * s takes: near-normal shapes under a held scale have a up to
    # 1e15 and loc many sds away, where SciPy's logpdf loses its digits.
    a, b, loc, scale = (float(v) for v in params)
    far = max(abs(float(np.max(x)) - loc), abs(float(np.min(x)) - loc)) / scale
    digits = 30 + int(math.log10(max(a * math.hypot(1, far), 1.0)))
    with mp.workdps(digits):
        a_, b_, loc_, s_ = (mp.mpf(v) for v in (a, b, loc, scale))
        gamma = mp.sqrt(a_ - b_) * mp.sqrt(a_ + b_)
        total = mp.mpf(0)
        for v in x:
            z = (mp.mpf(float(v)) - loc_) / s_
            q = mp.sqrt(1 + z * z)
            total += mp.log(mp.besselk(1, a_ * q)) - mp.log(q) + b_ * z
        return float(total + len(x) * (mp.log(a_ / (mp.pi * s_)) + gamma))


@pytest.mark.parametrize("fscale", [float(s) for s in HELD_SCALE["scales"]])
def test_held_scale_reaches_the_maximum_on_normal_data(fscale):
    # From a scale 1000 times below the data's sd to 1e7 above it; far from 1, the maximum is a
    # near-normal shape with a from 1e8 to 1e15, whose steps used to crawl.
    x = np.random.default_rng(1).standard_normal(1000)
    digest = hashlib.sha256(np.ascontiguousarray(x, dtype="<f8").tobytes()).hexdigest()
    assert digest == HELD_SCALE["digest"]
    fit = nig.NIG.fit(x, fscale=fscale)
    assert fit[3] == fscale
    assert valid_set(fit)
    ours = mp_log_likelihood(fit, x) if fit[0] > 1e4 else log_likelihood(x, fit)
    best = HELD_SCALE["scales"][repr(fscale)]["best_log_likelihood"]
    assert ours >= best - 1e-6 * abs(best)
    # The normal limit is in the family's closure at every one of these scales.
    normal = float(np.sum(norm.logpdf(x, x.mean(), x.std())))
    assert ours >= normal - 1e-6 * abs(normal)


HOLD = [
    ({"fa": 1.2}, "fa"),
    ({"fb": 0.3}, "fb"),
    ({"fa": 1.2, "fb": -0.3}, "fa and fb"),
    ({"fb": 0.3, "floc": 0.0}, "fb and floc"),
    ({"fa": 2.0, "fscale": 0.012}, "fa and fscale"),
]


@pytest.mark.parametrize("held", [h for h, _ in HOLD], ids=[i for _, i in HOLD])
def test_holds_a_and_b(held):
    case = REFERENCE["daily returns 1e3"]
    x = reference_data(case)
    fit = nig.NIG.fit(x, **held)
    for k, name in enumerate(["fa", "fb", "floc", "fscale"]):
        if name in held:
            assert fit[k] == held[name]
    scipy = log_likelihood(x, norminvgauss.fit(x, **held))
    assert log_likelihood(x, fit) >= scipy - SCIPY_RTOL * abs(scipy)


def valid_set(params):
    a, b, _, scale = params
    return all(np.isfinite(params)) and a > 0 and abs(b) < a and 2.2250738585072014e-308 <= scale


EXTREMES = [0.0, 5e-324, -5e-324, 1e-320, -3e-310, 2.2e-308, 1.0, -2.5, 1e308, -1e308, 1.79e308]


@settings(max_examples=400, deadline=None)
@given(
    st.lists(st.sampled_from(EXTREMES) | st.floats(-1e-300, 1e-300), min_size=4, max_size=12),
    st.sampled_from([None, 1.0, 1e-300, 1e300, 5e-324]),
    st.sampled_from([None, 0.0, 1e-320, 1e308]),
)
def test_extreme_data_give_a_distribution_or_a_value_error(data, fscale, floc):
    try:
        params = nig.NIG.fit(data, fscale=fscale, floc=floc)
    except ValueError:
        return
    assert valid_set(params), (data, fscale, floc, params)


def test_columns_fit_as_their_own_1d_fits(run_python):
    # Each column's fit runs on one thread of the element loop: the bits of its 1-D fit, at
    # any thread count, for strided columns too.
    code = """
        import numpy as np
        from scipy.stats import norminvgauss
        import nig
        x = norminvgauss.rvs(1.5, 0.5, scale=0.01, size=(3000, 9), random_state=5)
        x[:, 4] = np.random.default_rng(1).pareto(0.5, 3000)
        columns = nig.NIG.fit(x)
        r = nig.NIG.fit_result(x[:, ::2])
        same = all(
            tuple(float(c[j]) for c in columns) == nig.NIG.fit(x[:, j]) for j in range(9)
        )
        same_result = all(
            tuple(r.params[k]) == nig.NIG.fit_result(x[:, 2 * k]).params for k in range(5)
        )
        print(same, same_result, [v.hex() for v in columns[0]])
    """
    one = run_python(code, threads=1, timeout=120).stdout
    two = run_python(code, threads=2, timeout=120).stdout
    assert one == two
    assert one.split()[:2] == ["True", "True"]


def test_fit_result_fields():
    x = reference_data(REFERENCE["daily returns 1e3"])
    r = nig.NIG.fit_result(x, floc=0.0)
    assert r.params == nig.NIG.fit(x, floc=0.0)
    assert r.nobs == len(x)
    assert r.status == "converged"
    np.testing.assert_allclose(r.loglikelihood, log_likelihood(x, r.params), rtol=1e-12)
    assert r.aic == 6 - 2 * r.loglikelihood
    assert r.bic == 3 * np.log(len(x)) - 2 * r.loglikelihood
    cov = r.covariance
    assert cov.shape == (4, 4)
    assert np.all(cov[2] == 0)
    assert np.all(cov[:, 2] == 0)
    np.testing.assert_array_equal(cov, cov.T)
    assert r.stderr[2] == 0
    np.testing.assert_allclose(np.square(r.stderr), np.diag(cov), rtol=1e-15)
    assert "held" in r.summary()
    mean, sd = r.normal
    np.testing.assert_allclose([mean, sd], [x.mean(), x.std()], rtol=1e-12)


def test_covariance_is_the_inverse_information():
    # Against a Hessian of SciPy's log-likelihood by central differences.
    x = reference_data(REFERENCE["skewed 1e3"])
    r = nig.NIG.fit_result(x)
    p = np.array(r.params)
    h = np.zeros((4, 4))
    step = 1e-4 * np.array([abs(p[0]), abs(p[0]), p[3], p[3]])
    for i in range(4):
        for j in range(4):

            def at(si, sj, i=i, j=j):
                q = p.copy()
                q[i] += si * step[i]
                q[j] += sj * step[j]
                return log_likelihood(x, q)

            h[i, j] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * step[i] * step[j])
    np.testing.assert_allclose(r.covariance, np.linalg.inv(-h), rtol=2e-3, atol=1e-12)


def test_normal_limit_is_reported():
    # Uniform data have lighter tails than any NIG: the supremum is the normal limit.
    x = np.random.default_rng(3).uniform(size=2000)
    r = nig.NIG.fit_result(x)
    assert r.status == "normal limit"
    mean, sd = r.normal
    assert f"mean {mean:.6g} and sd {sd:.6g}" in r.message
    assert "normal limit" in r.summary()


def test_95_percent_intervals_cover_the_truth():
    # 200 samples of 1000 values of NIG(1.5, 0.5, 0, 1): each parameter's interval
    # params +- 1.96 stderr holds the truth in 95% of them, within binomial noise (sd 1.5%).
    truth = np.array([1.5, 0.5, 0.0, 1.0])
    draws = nig.NIG(1.5, 0.5).rvs(1000 * 200, random_state=2026).reshape(200, 1000).T
    r = nig.NIG.fit_result(draws)
    inside = np.abs(r.params - truth) <= 1.96 * r.stderr
    coverage = inside.mean(axis=0)
    assert np.all(coverage >= 0.91), coverage
    assert np.all(coverage <= 0.99), coverage


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("size", [10**4, 10**5, 10**6])
def test_many_pareto_values_at_least_scipy_on_the_first_thousand(size):
    # The global step climbs on a subsample; the heaviest values, which it misses, decide
    # between its basins.
    x = np.random.default_rng(size).pareto(0.5, size)
    ours = float(np.sum(nig.NIG(*nig.NIG.fit(x)).logpdf(x)))
    scipy = float(np.sum(nig.NIG(*norminvgauss.fit(x[:1000])).logpdf(x)))
    assert ours >= scipy
