"""NIG.fit: the maximum of the likelihood, held parameters, bad data, the normal limit, threads.

The log-likelihood of every fit is SciPy's (norminvgauss.logpdf summed), not nig's own.
"""

import hashlib
import json
from pathlib import Path

import numpy as np
import pytest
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
    "dimensions": "fit needs a 1-D array of data",
    "few": "fit needs at least 4 values",
    "finite": "fit needs finite data: NaN or infinity found",
    "equal": "fit needs data that are not all equal",
    "floc": "floc must be finite",
    "fscale": "fscale must be positive and finite",
}
BAD = [
    (np.zeros((10, 2)), {}, "dimensions", "2-D"),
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
]


@pytest.mark.parametrize(("data", "held", "message"), [b[:3] for b in BAD], ids=[b[3] for b in BAD])
def test_bad_data_raise(data, held, message):
    with pytest.raises(ValueError) as raised:
        nig.NIG.fit(data, **held)
    assert str(raised.value) == MESSAGES[message]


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
        "scipy.stats.norminvgauss.fit does; floc and fscale hold loc and scale fixed."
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
