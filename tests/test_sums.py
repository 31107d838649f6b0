"""h-day sums: NIG.sum_of(h), the distribution of the sum of h independent copies."""

import math

import numpy as np
import pytest
from scipy import integrate, stats

import nig

DAILY = (1.5, 0.5, 4e-4, 0.011)  # about the S&P 500's daily log returns
SHAPES = [
    pytest.param(DAILY, id="daily"),
    pytest.param((0.8, -0.3, -1.0, 0.5), id="heavy-left"),
    pytest.param((20.0, 5.0, 2.0, 3.0), id="narrow"),
]


@pytest.mark.parametrize("params", SHAPES)
@pytest.mark.parametrize("h", [0.25, 1.0, 10.0, 252.0], ids=["quarter", "one", "ten", "year"])
def test_moments_scale_as_sums_of_independent_copies(params, h):
    d = nig.NIG(*params)
    s = d.sum_of(h)
    mean, var, skew, kurt = (float(v) for v in d.stats("mvsk"))
    # Cumulants add: the mean and variance grow as h, skewness falls as 1/sqrt(h), the excess
    # kurtosis as 1/h. SciPy's closed forms of the result are the independent side.
    peer = stats.norminvgauss(s.a, s.b, loc=s.loc, scale=s.scale)
    got = np.array([float(v) for v in peer.stats("mvsk")])
    expected = np.array([h * mean, h * var, skew / math.sqrt(h), kurt / h])
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize(
    ("params", "first", "second"),
    [(DAILY, 1.0, 1.0), (DAILY, 0.3, 0.7), ((0.8, -0.3, -1.0, 0.5), 0.5, 1.5)],
    ids=["two-days", "fractions", "heavy"],
)
def test_density_is_the_convolution_of_its_parts(params, first, second):
    d = nig.NIG(*params)
    f, g, total = d.sum_of(first), d.sum_of(second), d.sum_of(first + second)
    # The peer's density under both parts, so the integrand does not depend on the module.
    pf = stats.norminvgauss(f.a, f.b, loc=f.loc, scale=f.scale).pdf
    pg = stats.norminvgauss(g.a, g.b, loc=g.loc, scale=g.scale).pdf
    points = total.ppf(np.array([1e-4, 0.01, 0.3, 0.5, 0.7, 0.99, 1 - 1e-4]))
    centre, width = float(total.mean()), float(total.std())
    convolved = [
        integrate.quad(
            lambda y, x=x: pf(y) * pg(x - y),
            centre - 60 * width,
            centre + 60 * width,
            points=[f.loc, x - g.loc],
            epsabs=0,
            epsrel=1e-11,
            limit=400,
        )[0]
        for x in points
    ]
    np.testing.assert_allclose(total.pdf(points), convolved, rtol=1e-8)


def test_halves_and_doubles_keep_every_bit():
    d = nig.NIG(*DAILY, spline_points=321)
    # Powers of two scale doubles exactly, so the parameters come back to the bit.
    back = d.sum_of(0.5).sum_of(2.0)
    assert (back.a, back.b, back.loc, back.scale, back.spline_points) == (*DAILY, 321)
    x = np.linspace(-0.1, 0.1, 7)
    assert np.array_equal(back.cdf(x), d.cdf(x))


def test_a_new_object_that_prints_its_line(run_python):
    done = run_python(
        """
        import nig
        d = nig.NIG(1.5, 0.5, 0.0, 1.0, spline_points=77)
        s = d.sum_of(3)
        print(repr(s), s is not d)
        """
    )
    lines = done.stdout.splitlines()
    assert [line.startswith("NIG is using: ") for line in lines] == [True, True, False]
    assert lines[2] == "NIG(a=4.5, b=1.5, loc=0.0, scale=3.0, spline_points=77) True"


@pytest.mark.parametrize(
    "h",
    [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf],
    ids=["zero", "minus-zero", "negative", "nan", "inf", "minus-inf"],
)
def test_refuses_a_horizon_that_is_not_positive_and_finite(h):
    with pytest.raises(ValueError, match=r"^h must be a finite number greater than 0$"):
        nig.NIG().sum_of(h)


def test_refuses_a_horizon_that_is_not_a_number():
    with pytest.raises(TypeError):
        nig.NIG().sum_of("10")


# Sums of h exact daily draws against the h-day distribution. Kolmogorov's statistic: sqrt(n)
# times the largest cdf gap exceeds 1.95 with probability 1e-3 under the hypothesis; the seeds
# are fixed, so each case passes always or never.
KS_LIMIT = 1.95
SAMPLES = 40_000


@pytest.mark.parametrize("params", SHAPES)
@pytest.mark.parametrize("h", [2, 10], ids=["2-day", "10-day"])
def test_sums_of_exact_draws_follow_the_h_day_cdf(params, h):
    d = nig.NIG(*params)
    sums = np.sort(d.rvs(SAMPLES * h, random_state=2026 + h).reshape(SAMPLES, h).sum(axis=1))
    cdf = d.sum_of(h).cdf(sums)
    n = sums.size
    gap = max(np.max(np.arange(1, n + 1) / n - cdf), np.max(cdf - np.arange(n) / n))
    assert math.sqrt(n) * gap < KS_LIMIT


@pytest.mark.parametrize("h", [5, 10], ids=["5-day", "10-day"])
def test_h_day_var_and_es_against_summed_draws(h):
    d = nig.NIG(*DAILY)
    n = 200_000
    sums = d.rvs(n * h, random_state=33 + h).reshape(n, h).sum(axis=1)
    s = d.sum_of(h)
    for q in (0.01, 0.025):
        var = -float(s.ppf([q])[0])
        es = -float(s.expected_shortfall([q])[0])
        # The frequency of sums beyond the h-day VaR, and their mean, within 5 standard errors.
        beyond = sums[sums <= -var]
        assert abs(beyond.size / n - q) < 5 * math.sqrt(q * (1 - q) / n)
        assert abs(-beyond.mean() - es) < 5 * beyond.std() / math.sqrt(beyond.size)
