"""rvs: exact in distribution, the same draws for a seed at any thread count and in any process."""

import hashlib
import json

import numpy as np
import pytest
from scipy import stats

import nig

SEED = 20261217
# (a, b, loc, scale): narrow, heavy, skewed both ways, near the limit |b| -> a, near the normal
# limit a -> inf, and the defaults (whose cdf keeps the fixed window).
SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "narrow": (200.0, 100.0, 0.0, 1.0),
    "heavy": (0.05, 0.01, 0.0, 1.0),
    "right-skewed": (2.0, 1.9, 0.0, 1.0),
    "left-skewed": (2.0, -1.9, 0.0, 1.0),
    "near |b| = a": (1.0, 0.9999, 0.0, 1.0),
    "near -|b| = a": (1.0, -0.99999, 0.0, 1.0),
    "near normal": (1e4, 0.0, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "daily returns": (1.5, -0.5, 0.0005, 0.01),
}
shapes = pytest.mark.parametrize("params", SHAPES.values(), ids=SHAPES.keys())
BAD_STATE = "random_state must be None, an int or a numpy.random.Generator"
DOC = (
    "rvs(self: nig.NIG, size: int, random_state: object = None) -> "
    "numpy.ndarray[numpy.float64]\n\nDraw size exact NIG variates into a new 1-D NumPy array (a "
    "normal variance-mean mixture, not the spline). random_state, None, an int or a "
    "numpy.random.Generator, keys a counter-based generator: element i comes from counter i, so "
    "the draws are the same at any thread count and in any process\n"
)


def test_docstring():
    assert nig.NIG.rvs.__doc__ == DOC


def quiet(*params):
    return nig.NIG(*params)


def ks_bound(dist, draws, stride):
    """An upper bound on the Kolmogorov-Smirnov distance of the draws from dist.cdf, from the
    cdf at every stride-th order statistic: between two of them both functions are monotone."""
    n = draws.size
    x = np.sort(draws)
    index = np.arange(0, n, stride)
    cdf = dist.cdf(x[index])
    ends = np.append(index[1:], n)  # the empirical cdf just below the next evaluated point
    return max(np.max(ends / n - cdf), np.max(cdf - index / n), np.max(cdf[1:] - ends[:-1] / n))


@shapes
def test_kolmogorov_smirnov(params):
    dist = quiet(*params)
    n = 2 * 10**6
    bound = ks_bound(dist, dist.rvs(n, random_state=SEED), 200)
    # The seed is fixed: this passes always or never. A bound within 1e-4 of the statistic
    # still detects a cdf off by 1.5e-3 anywhere.
    assert stats.kstwo.sf(bound, n) > 1e-3


@pytest.mark.parametrize(
    "params",
    [SHAPES[k] for k in ("defaults", "left-skewed", "heavy", "narrow", "near |b| = a")],
    ids=str,
)
def test_tail_frequencies(params):
    # Beyond the quantiles of 1e-5 and 1 - 1e-5: where a clamped or truncated sampler fails.
    dist = quiet(*params)
    n = 10**7
    x = dist.rvs(n, random_state=SEED + 1)
    for level in (1e-3, 1e-5):
        low, high = dist.ppf(np.array([level, 1 - level]))
        tails = {
            "lower": (np.count_nonzero(x <= low), dist.cdf(np.array([low]))[0]),
            "upper": (np.count_nonzero(x > high), 1 - dist.cdf(np.array([high]))[0]),
        }
        for side, (count, p) in tails.items():
            assert abs(count - n * p) < 5 * np.sqrt(n * p * (1 - p)), (side, level)


@pytest.mark.parametrize(
    "params", [SHAPES["defaults"], SHAPES["right-skewed"], SHAPES["daily returns"]], ids=str
)
def test_scipy_draws_have_the_same_distribution(params):
    a, b, loc, scale = params
    n = 10**6
    ours = quiet(*params).rvs(n, random_state=SEED)
    theirs = stats.norminvgauss(a, b, loc, scale).rvs(n, random_state=np.random.default_rng(SEED))
    assert stats.ks_2samp(ours, theirs).pvalue > 1e-3


def test_moments_of_many_draws():
    # 10^7 draws of the defaults: where the mapping's clamped tails show in the variance.
    dist = quiet()
    n = 10**7
    x = dist.rvs(n, random_state=SEED)
    mean, var, _, kurtosis = (float(v) for v in dist.stats("mvsk"))
    assert abs(x.mean() - mean) < 5 * np.sqrt(var / n)
    assert abs(x.var(ddof=1) - var) < 5 * var * np.sqrt((2 + kurtosis) / n)


def test_element_i_comes_from_counter_i():
    dist = quiet()
    full = dist.rvs(100_003, random_state=SEED)
    assert np.array_equal(dist.rvs(17, random_state=SEED), full[:17])
    # The draws of another shape with the same seed come from the same random numbers.
    other = quiet(*SHAPES["prices"]).rvs(17, random_state=SEED)
    assert not np.array_equal(other, full[:17])


def test_seeds():
    dist = quiet()
    first = dist.rvs(1000, random_state=SEED)
    assert np.array_equal(dist.rvs(1000, random_state=np.int64(SEED)), first)
    assert not np.array_equal(dist.rvs(1000, random_state=SEED + 1), first)
    # Any size of int, as NumPy's SeedSequence takes it.
    assert dist.rvs(3, random_state=2**100).shape == (3,)
    assert not np.array_equal(dist.rvs(1000), dist.rvs(1000))


def test_generator_advances_and_repeats():
    dist = quiet()
    rng = np.random.default_rng(SEED)
    first, second = dist.rvs(100, random_state=rng), dist.rvs(100, random_state=rng)
    assert not np.array_equal(first, second)
    again = np.random.default_rng(SEED)
    assert np.array_equal(dist.rvs(100, random_state=again), first)
    assert np.array_equal(dist.rvs(100, random_state=again), second)


@pytest.mark.parametrize(
    "state",
    [1.5, "7", np.random.RandomState(1), [1, 2]],
    ids=["float", "str", "RandomState", "list"],
)
def test_refused_random_state(state):
    with pytest.raises(TypeError) as error:
        quiet().rvs(3, random_state=state)
    assert str(error.value) == BAD_STATE


def test_sizes():
    dist = quiet()
    empty = dist.rvs(0, random_state=1)
    assert empty.shape == (0,)
    assert empty.dtype == np.float64
    assert dist.rvs(np.int32(5), random_state=1).shape == (5,)
    with pytest.raises(ValueError) as error:
        dist.rvs(-1, random_state=1)
    assert str(error.value) == "size must be a non-negative int"
    with pytest.raises(TypeError):
        dist.rvs(2.0, random_state=1)
    with pytest.raises(ValueError):  # SeedSequence's own refusal
        dist.rvs(2, random_state=-1)


@pytest.mark.parametrize(
    "params", [(1.5, 1.5, 0.0, 1.0), (-1.0, 0.0, 0.0, 1.0), (1.5, 0.5, 0.0, 0.0)], ids=str
)
def test_invalid_parameters_draw_nan(params):
    assert np.isnan(quiet(*params).rvs(5, random_state=1)).all()


@pytest.mark.parametrize(
    "params",
    [SHAPES[k] for k in ("defaults", "heavy", "left-skewed", "near |b| = a", "near normal")],
    ids=str,
)
def test_every_build_draws_the_bits_of_element_by_element(spline_probe, params):
    # The block kernel takes the ziggurat's first step itself and hands Boost the normals it
    # does not accept there (about 2.7%): 2 * 10^5 elements hold some 10^4 of them. The blocks
    # start off a block boundary, and the last one is short.
    n, first = 200_003, 5
    key = 0x9E3779B97F4A7C15 ^ SEED
    builds = ["portable"] + (["avx2"] if spline_probe.has_avx2() else [])
    reference = spline_probe.draws(*params, key, first, n, "element")
    assert np.isfinite(reference).all()
    for build in builds:
        assert np.array_equal(spline_probe.draws(*params, key, first, n, build), reference), build


# Elements whose stream Boost's splitmix64 seeds with 0, which it replaces by a state of its own:
# the first four of a block (each place in a vector of four) and one in its second 64.
ZERO_STATE_INDICES = {
    "first of a block": 128,
    "second": 129,
    "third": 130,
    "fourth": 131,
    "late": 1000,
}


@pytest.mark.parametrize("index", ZERO_STATE_INDICES.values(), ids=ZERO_STATE_INDICES.keys())
def test_every_build_draws_the_bits_of_element_by_element_where_a_state_is_zero(
    spline_probe, index
):
    # Element i's state is key + i 2^20 G modulo 2^64 (element_stream.hpp): this key makes it 0.
    key = -(index << 20) * 0x9E3779B97F4A7C15 % 2**64
    n, first = 2_000, 0
    builds = ["portable"] + (["avx2"] if spline_probe.has_avx2() else [])
    reference = spline_probe.draws(*SHAPES["defaults"], key, first, n, "element")
    assert np.isfinite(reference).all()
    for build in builds:
        got = spline_probe.draws(*SHAPES["defaults"], key, first, n, build)
        assert np.array_equal(got, reference), build


DIGEST = """
import hashlib, json, nig
out = []
for params in {shapes}:
    x = nig.NIG(*params).rvs(100_003, random_state={seed})
    out.append(hashlib.sha256(x.tobytes()).hexdigest())
print(json.dumps(out))
"""


def test_same_draws_at_any_thread_count_and_process(run_python):
    shapes = [SHAPES[k] for k in ("defaults", "heavy", "near normal")]
    here = [
        hashlib.sha256(quiet(*p).rvs(100_003, random_state=SEED).tobytes()).hexdigest()
        for p in shapes
    ]
    code = DIGEST.format(shapes=shapes, seed=SEED)
    for threads in (1, 2, 3):
        done = run_python(code, threads=threads, timeout=120)
        assert json.loads(done.stdout.splitlines()[-1]) == here, threads
