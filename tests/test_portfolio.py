"""The portfolio example: its copulas, risk figures, backtest statistics and the cluster's fold."""

import contextlib
import faulthandler
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import dask
import numpy as np
import pytest
from distributed import Client
from scipy import stats

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import portfolio as pf  # noqa: E402
from nig.arch import NormalInverseGaussian  # noqa: E402

# Every wait has its own timeout; this ends a run whose cluster never starts or closes.
MODULE_LIMIT_S = 600
WAIT_S = 120
SEED = 20261218
# Next-day NIGs of about the fitted ones' shapes (two heavy equity tails, a wider crude one).
MARGINALS = (
    (0.42, -0.05, 1e-3, 7.7e-3),
    (0.42, -0.06, 1.6e-3, 1.04e-2),
    (0.9, -0.07, 2e-3, 2.3e-2),
)
CORRELATION = ((1.0, 0.9, 0.2), (0.9, 1.0, 0.15), (0.2, 0.15, 1.0))
COPULAS = [
    pytest.param(pf.Copula("gaussian", CORRELATION), id="gaussian"),
    pytest.param(pf.Copula("t", CORRELATION, 5.0), id="t"),
]


@pytest.fixture(scope="module", autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(MODULE_LIMIT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def plan(copula, scenarios=300_000, chunk_length=100_003, sampler="mapping"):
    return pf.Plan(MARGINALS, pf.WEIGHTS, copula, scenarios, chunk_length, SEED, sampler)


@pytest.mark.parametrize("copula", COPULAS)
def test_copula_draws_have_normal_margins_and_the_correlation(copula):
    z = pf.copula_normals(copula, pf.chunk_generator(SEED, 0), 200_000)
    for row in z:
        # Kolmogorov's 1e-3 critical value; the seed is fixed.
        assert stats.kstest(row, "norm").statistic * math.sqrt(row.size) < 1.95
    # The t copula's normal scores keep Kendall's tau, whose link to the correlation is
    # sin(pi tau / 2) for every elliptical copula.
    tau = stats.kendalltau(z[0][:20_000], z[1][:20_000])[0]
    assert math.sin(math.pi * tau / 2) == pytest.approx(CORRELATION[0][1], abs=0.01)


def test_t_copula_fit_finds_the_degrees_of_freedom():
    t = pf.copula_normals(pf.Copula("t", CORRELATION, 5.0), pf.chunk_generator(SEED, 1), 5000)
    fitted = pf.fit_copulas(stats.norm.cdf(t.T))
    assert 3.5 < fitted["t"].df < 7.5
    assert fitted["t"].loglikelihood > fitted["gaussian"].loglikelihood + 50
    np.testing.assert_allclose(fitted["t"].correlation, CORRELATION, atol=0.03)


@pytest.mark.parametrize(
    ("zeta", "rho"),
    [(2.0546, -0.1695), (0.01, 0.999), (1000.0, -0.999), (3.1, 0.0), (0.7, 0.3)],
    ids=["fitted", "low corner", "high corner", "symmetric", "right skew"],
)
def test_standardized_nig_is_nig_arch_s_own(zeta, rho):
    from nig import _native

    params = pf.standardized_nig(zeta, rho)
    # The bits of the NIG nig.arch's likelihood, cdf and ppf use.
    assert params == _native.StandardNIG(zeta, rho).nig_parameters
    a, b, loc, scale = params
    moments = [float(v) for v in stats.norminvgauss(a, b, loc=loc, scale=scale).stats("mvsk")]
    expected = [0, 1, 3 * rho / math.sqrt(zeta), 3 * (1 + 4 * rho**2) / zeta]
    # The mean is loc plus a term of the same size: rounding of loc's order (31 at the corner).
    np.testing.assert_allclose(moments, expected, rtol=1e-9, atol=1e-13 * max(1, abs(loc)))


def test_risk_of_scenarios_against_sorted_losses():
    rng = np.random.default_rng(SEED)
    pnl = rng.standard_t(4, size=(100_000, 3)) * [0.01, 0.012, 0.02]
    risk = pf.risk_of_scenarios(pnl)
    loss = np.sort(-pnl.sum(axis=1))[::-1]
    for i, level in enumerate(pf.LEVELS):
        k = round((1 - level) * loss.size)
        assert risk.var[i] == loss[k - 1]
        assert risk.es[i] == pytest.approx(loss[:k].mean(), rel=1e-14)
        # Euler: the contributions add up to the totals.
        assert risk.es_parts[i].sum() == pytest.approx(risk.es[i], rel=1e-13)
        assert risk.var_parts[i].sum() == pytest.approx(risk.var[i], rel=1e-13)


@pytest.mark.parametrize("copula", COPULAS)
def test_the_cluster_fold_agrees_with_the_sorted_scenarios(copula):
    p = plan(copula)
    binned = pf.risk_of_bins(pf.run_in_process(p))
    pnl = np.concatenate([b for i in range(p.chunks) for b in pf.chunk_scenarios(p, i)])
    exact = pf.risk_of_scenarios(pnl)
    # VaR to within a few bins (one bin is 5e-6); ES to what the shared bin's share moves.
    np.testing.assert_allclose(binned.var, exact.var, atol=4 * pf.BIN_TOP / pf.BINS)
    np.testing.assert_allclose(binned.es, exact.es, rtol=1e-4)
    np.testing.assert_allclose(binned.es_parts.sum(axis=1), binned.es, rtol=1e-12)
    np.testing.assert_allclose(binned.var_parts.sum(axis=1), binned.var, rtol=1e-12)
    np.testing.assert_allclose(binned.es_parts, exact.es_parts, atol=3e-4)


def test_mapping_and_exact_quantiles_on_the_same_draws():
    copula = COPULAS[1].values[0]
    z = pf.copula_normals(copula, pf.chunk_generator(SEED, 2), 100_000)
    inside = np.all(np.abs(z) <= 4, axis=0)
    mapped = pf.pnl_of_normals(MARGINALS, pf.WEIGHTS, z, "mapping")
    exact = pf.pnl_of_normals(MARGINALS, pf.WEIGHTS, z, "exact")
    peer = np.column_stack(
        [
            w * np.expm1(stats.norminvgauss(a, b, loc=loc, scale=s).ppf(stats.norm.cdf(row)))
            for (a, b, loc, s), w, row in zip(MARGINALS, pf.WEIGHTS, z[:, :2000], strict=True)
        ]
    )
    # SciPy's root search stops near 1e-8 of the scale (about 1e-10 of the position here).
    np.testing.assert_allclose(exact[:2000], peer, rtol=1e-9, atol=1e-10)
    # The spline is held to 1e-8 of the quantile's scale inside |z| <= 4.
    assert np.max(np.abs(mapped - exact)[inside]) < 1e-8 * max(m[3] for m in MARGINALS)


def test_kupiec_and_christoffersen_against_binomial_likelihoods():
    rng = np.random.default_rng(SEED)
    exceed = rng.random(5000) < 0.013
    exceed[100:104] = True  # a cluster
    n, x = exceed.size, int(exceed.sum())
    lr, p = pf.kupiec(exceed, 0.01)
    expected = 2 * (stats.binom.logpmf(x, n, x / n) - stats.binom.logpmf(x, n, 0.01))
    assert lr == pytest.approx(expected, rel=1e-10)
    assert p == pytest.approx(stats.chi2.sf(expected, 1), rel=1e-10)
    prev, cur = exceed[:-1], exceed[1:]

    def bernoulli_ll(outcomes):
        return stats.bernoulli.logpmf(outcomes, outcomes.mean()).sum()

    markov = bernoulli_ll(cur[~prev]) + bernoulli_ll(cur[prev])
    lr_ind, p_ind = pf.christoffersen(exceed)
    assert lr_ind == pytest.approx(2 * (markov - bernoulli_ll(cur)), rel=1e-10)
    assert p_ind < 0.01  # the cluster shows


@contextlib.contextmanager
def two_workers(directory):
    saved = dict(os.environ)
    try:
        # The scheduler's and the client's scratch space too, not the system's temp folder.
        with (
            dask.config.set({"temporary-directory": str(directory)}),
            pf.local_cluster(2, local_directory=str(directory)) as cluster,
            Client(cluster, timeout=WAIT_S) as client,
        ):
            client.wait_for_workers(2, timeout=WAIT_S)
            yield client
    finally:
        # The nanny's settings (OMP_NUM_THREADS=1, ...) stay out of later tests' interpreters.
        os.environ.clear()
        os.environ.update(saved)


def bits(total):
    return pf.figures_json(total)


@pytest.mark.parametrize("sampler", pf.SAMPLERS)
def test_two_workers_one_worker_and_a_loop_agree_bitwise(tmp_path, sampler):
    plans = [plan(c.values[0], scenarios=200_000, sampler=sampler) for c in COPULAS]
    expected = [bits(pf.run_in_process(p)) for p in plans]
    with two_workers(tmp_path) as client:
        first = sorted(client.scheduler_info()["workers"])[0]
        for p, want in zip(plans, expected, strict=True):
            assert bits(pf.run_on_cluster(client, p, timeout=WAIT_S)) == want
            alone = pf.run_on_cluster(client, p, timeout=WAIT_S, workers=[first])
            assert bits(alone) == want
    assert expected[0] != expected[1]


def script_figures(directory, *options):
    """The cluster's figures of the script: 200,000 t-copula scenarios, no local run."""
    out = directory / "figures.json"
    command = [sys.executable, str(ROOT / "examples" / "portfolio.py"), "--scenarios", "0"]
    command += ["--cluster", "200000", "--chunk-length", "100003", "--timeout", str(WAIT_S)]
    command += ["--json", str(out), "--png", str(directory / "portfolio.png"), *options]
    done = subprocess.run(
        command, capture_output=True, text=True, timeout=300, cwd=directory, check=False
    )
    assert done.returncode == 0, done.stderr
    return json.loads(out.read_text())


def test_script_on_a_running_scheduler_as_on_its_own_cluster(tmp_path, dask_by_hand):
    # Workers started by hand elsewhere hold no examples folder: the script sends them what its
    # tasks import, cluster_monte_carlo.py with it.
    workers = tmp_path / "workers"
    workers.mkdir()
    address, _ = dask_by_hand(workers)
    on_scheduler = script_figures(tmp_path, "--scheduler", address)
    assert on_scheduler == script_figures(tmp_path, "--workers", "2")


@pytest.fixture(scope="module")
def garch_history():
    _, returns = pf.load_returns()
    history = returns[:1500]
    return history, pf.fit_marginals(history, seed=SEED)


def test_garch_marginals_follow_the_fitted_recursion(garch_history):
    history, marginals = garch_history
    for m, r in zip(marginals, history.T, strict=True):
        assert m.model.startswith("GARCH")
        p = m.params
        assert m.innovation == pf.standardized_nig(p["zeta"], p["rho"])
        # sigma^2[t] = omega + alpha eps^2[t-1] + beta sigma^2[t-1] in percent, and the next
        # day's volatility is the same step from the last day.
        eps = 100 * r - p["mu"]
        s2 = np.append((100 * m.sigma) ** 2, (100 * m.next_sigma) ** 2)
        np.testing.assert_allclose(
            s2[1:], p["omega"] + p["alpha[1]"] * eps**2 + p["beta[1]"] * s2[:-1], rtol=1e-12
        )
        assert m.next_mu == pytest.approx(p["mu"] / 100, rel=1e-15)
        a, b, loc, scale = m.innovation
        peer = stats.norminvgauss(a, b, loc=loc, scale=scale)
        z = eps / (100 * m.sigma)
        # SciPy's cdf is a quadrature, 6.8e-7 off mpmath's on one NASDAQ day; nig.arch's cdf is
        # the law arch's fit saw.
        np.testing.assert_allclose(m.scores, peer.cdf(z), rtol=2e-6)
        law = NormalInverseGaussian()
        np.testing.assert_allclose(m.scores, law.cdf(z, [p["zeta"], p["rho"]]), rtol=1e-14)
        # Fitted by maximum likelihood: the scores are uniform to Kolmogorov's 1e-3 value.
        assert stats.kstest(m.scores, "uniform").statistic * math.sqrt(r.size) < 1.95
        a, b, loc, scale = m.next_day
        mean, var = stats.norminvgauss(a, b, loc=loc, scale=scale).stats("mv")
        np.testing.assert_allclose([mean, math.sqrt(var)], [m.next_mu, m.next_sigma], rtol=1e-12)


def test_garch_simulated_one_day_var_is_the_next_day_nig_s(garch_history):
    _, marginals = garch_history
    m = marginals[0]
    a, b, loc, scale = m.next_day
    exact = -stats.norminvgauss(a, b, loc=loc, scale=scale).ppf(0.01)
    # arch's simulated paths draw nig.arch's innovations: the 1% quantile of 10^5 of them is
    # within a few per cent (Monte Carlo) of the closed form.
    assert pf.garch_sum_var(m, 1, 0.99, 100_000) == pytest.approx(exact, rel=0.03)


def test_garch_var_paths_against_each_day_s_quantile(garch_history):
    # All the weight on one asset: each day's VaR is -expm1(mu + sigma F^-1(1 - level)).
    _, marginals = garch_history
    copula = pf.Copula("t", CORRELATION, 5.0)
    levels = pf.LEVELS[:2]
    risk = pf.Risk(levels, None, None, None, None)
    for i, m in enumerate(marginals):
        weights = np.eye(3)[i]
        paths, pooled = pf.var_paths(marginals, weights, copula, risk, SEED, draws=20_000)
        assert paths.shape == (1500, 2)
        assert pooled.size == 1500 * pf.POOLED
        a, b, loc, scale = m.innovation
        q = stats.norminvgauss(a, b, loc=loc, scale=scale).ppf(1 - np.array(levels))
        exact = -np.expm1(m.mu[:, None] + m.sigma[:, None] * q)
        # The quantiles of 20,000 draws, 500 and 200 beyond them: a few per cent.
        np.testing.assert_allclose(paths, exact, rtol=0.06)
