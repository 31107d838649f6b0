"""A portfolio of three assets with NIG marginals joined by a copula: VaR, ES, their Euler
contributions and a backtest, on one machine and on a Dask cluster.

The data are the daily prices `arch` ships (offline): the S&P 500 and the NASDAQ Composite
(adjusted closes, 1999-2018) and WTI crude (FRED's DCOILWTICO). The log returns run over the
dates all three share. The position holds a third of its value in each asset; a scenario's
loss is -sum_i w_i (exp(x_i) - 1), the fall in value over one day for log returns x_i.

Steps:

- Marginals (`fit_marginals`): GARCH(1,1) with nig.arch's NIG innovations (or, with
  --marginals unconditional, NIG.fit of the returns). Each asset has an NIG for its
  innovations, the GARCH's location and volatility over the history, the next trading day's
  NIG (at the one-step volatility forecast: the scenarios are that day's) and the history's
  probability integral transforms (the scores the copulas see).
- Copulas on the normal scores Phi^-1(u): a Gaussian one (the scores' correlation) and a
  Student's t one (correlation from Kendall's tau, degrees of freedom by maximum likelihood).
- One machine (`run_local`): the same copula draws turned into returns twice, through the
  spline of `nig_values_from_normal_values` and through the exact quantiles (`ppf`, and `isf`
  above the median), and the figures of both. The spline holds its end values beyond |z| = 5.
- A cluster (`run_on_cluster`): the scenarios cut into chunks with streams
  `SeedSequence(seed, spawn_key=(i,))`; a chunk returns counts and sums on fixed loss bins,
  which the client folds in chunk order, so the figures are bitwise the same for any number of
  workers and for the plain loop of `run_in_process`.
- A backtest of the history's losses against each day's VaR, at that day's GARCH volatility
  (Kupiec's proportion of failures, Christoffersen's independence and their sum, conditional
  coverage). In sample: the marginals and copulas were fitted on the same days.

Run `.venv/bin/python examples/portfolio.py` (10^7 scenarios here), with `--cluster 1e9` for the
cluster run as well; `--help` lists the options. Writes portfolio.png into the working
directory, or where --png says.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import functools
import json
import math
import sys
import threading
import time
from collections.abc import Iterable, Sequence
from pathlib import Path

# The cluster's layout (chunk streams, LocalCluster, the fold in chunk order) is that example's.
import cluster_monte_carlo as cmc
import numpy as np
from cluster_monte_carlo import chunk_generator, local_cluster

import nig

NAMES = ("S&P 500", "NASDAQ", "WTI crude")
WEIGHTS = (1 / 3, 1 / 3, 1 / 3)
LEVELS = (0.975, 0.99, 0.999)
COPULAS = ("gaussian", "t")
SAMPLERS = ("mapping", "exact")
# One machine's run goes through memory in chunks of this many scenarios.
LOCAL_CHUNK = 2**20
# A cluster chunk: about a second of one core's work, against a few ms of fixed cost.
DEFAULT_CHUNK_LENGTH = 2**22
# Scenarios drawn and reduced at a time inside a chunk: a task's memory stays at a few MB.
BLOCK = 2**16
# Fixed loss bins of the cluster's fold: from 0 to BIN_TOP in BINS bins, with one bin below
# and one above. A bin is 4.9e-6 of the position wide, half the Monte Carlo error of the 99.9%
# VaR from 10^9 scenarios (1e-5 under the t copula), and VaR is interpolated inside its bin.
BINS = 2**15
BIN_TOP = 0.16
# The scenarios nearest the VaR whose mean P&L gives its Euler contributions: this fraction of
# the tail's scenarios on each side.
VAR_WINDOW = 0.05
# The backtest's copula draws per day: each day's 99.9% VaR from 100 tail draws, about 1.7%
# relative Monte Carlo error (the same draws on every day, so one error for the whole path).
BACKTEST_DRAWS = 100_000
# Of those, the draws per day pooled into the model's loss tail over the history.
POOLED = 1000
# arch's simulated paths for the GARCH's 10-day VaR.
GARCH_PATHS = 100_000
FIGURE = Path("portfolio.png")


# ---------------------------------------------------------------------------------------------
# Data and marginals.


def load_returns():
    """The three assets' daily log returns over their common dates: (dates, T x 3 array)."""
    import pandas as pd
    from arch.data import nasdaq, sp500, wti

    prices = pd.concat(
        [sp500.load()["Adj Close"], nasdaq.load()["Adj Close"], wti.load()["DCOILWTICO"]],
        axis=1,
        join="inner",
    ).dropna()
    values = np.log(prices.to_numpy(dtype=float))
    return prices.index[1:], np.diff(values, axis=0)


@dataclasses.dataclass(frozen=True)
class Marginal:
    """One asset's model: the log return on day t is mu[t] + sigma[t] * z, z ~ innovation."""

    name: str
    model: str
    innovation: tuple[float, float, float, float]  # NIG(a, b, loc, scale) of z
    mu: np.ndarray
    sigma: np.ndarray
    next_mu: float
    next_sigma: float
    scores: np.ndarray  # the history's u[t] = F(z[t])
    params: dict[str, float] = dataclasses.field(default_factory=dict)
    # arch's fit, for its simulated forecasts; None for the unconditional fit.
    fit: object = dataclasses.field(default=None, repr=False, compare=False)

    @property
    def next_day(self) -> tuple[float, float, float, float]:
        a, b, loc, scale = self.innovation
        return a, b, self.next_mu + self.next_sigma * loc, self.next_sigma * scale


def standardized_nig(zeta: float, rho: float) -> tuple[float, float, float, float]:
    """nig.arch's shape (zeta, rho) as NIG(a, b, loc, scale), of mean 0 and variance 1.

    The closed form of nig.arch's docstring, in the native shape's own operations, so that the
    NIG here has the bits of the one arch's likelihood saw.
    """
    a = zeta / math.sqrt((1 - rho) * (1 + rho))
    return a, rho * a, -rho * math.sqrt(zeta), math.sqrt(zeta * ((1 - rho) * (1 + rho)))


MARGINAL_MODELS = ("garch", "unconditional")


def fit_marginals(returns: np.ndarray, model: str = "garch", seed: int = 2026) -> list[Marginal]:
    """Each column's marginal: GARCH(1,1) with nig.arch's NIG innovations, or an unconditional
    NIG.fit. `seed` keys the GARCH's simulated forecasts."""
    if model not in MARGINAL_MODELS:
        raise ValueError(f"model must be one of {MARGINAL_MODELS}, not {model!r}")
    out = []
    for i, (name, r) in enumerate(zip(NAMES, returns.T, strict=True)):
        if model == "unconditional":
            params = nig.NIG.fit(r)
            out.append(
                Marginal(
                    name,
                    "unconditional NIG.fit",
                    params,
                    np.zeros_like(r),
                    np.ones_like(r),
                    0.0,
                    1.0,
                    distribution(params).cdf(r),
                )
            )
            continue
        from arch import arch_model
        from nig.arch import NormalInverseGaussian

        # arch's optimizer is tuned for returns in percent.
        garch = arch_model(100 * r, mean="Constant", vol="GARCH", p=1, q=1)
        garch.distribution = NormalInverseGaussian(seed=chunk_generator(seed, i))
        fit = garch.fit(disp="off")
        innovation = standardized_nig(float(fit.params["zeta"]), float(fit.params["rho"]))
        # sigma[t] is the volatility arch's filter predicts for day t from the days before it.
        sigma = np.asarray(fit.conditional_volatility) / 100
        ahead = fit.forecast(horizon=1, reindex=False)
        out.append(
            Marginal(
                name,
                "GARCH(1,1), nig.arch NIG",
                innovation,
                np.full_like(r, fit.params["mu"] / 100),
                sigma,
                float(ahead.mean.iloc[-1, 0]) / 100,
                math.sqrt(float(ahead.variance.iloc[-1, 0])) / 100,
                distribution(innovation).cdf(np.asarray(fit.std_resid)),
                {k: float(v) for k, v in fit.params.items()},
                fit,
            )
        )
    return out


def garch_sum_var(m: Marginal, days: int, level: float, paths: int) -> float:
    """VaR of the log return summed over the next `days` days, from arch's simulated GARCH
    paths (nig.arch's exact draws), whose volatility moves with the path."""
    ahead = m.fit.forecast(horizon=days, method="simulation", simulations=paths, reindex=False)
    total = ahead.simulations.values[-1].sum(axis=1) / 100
    return -float(np.quantile(total, 1 - level))


# ---------------------------------------------------------------------------------------------
# Copulas.


@dataclasses.dataclass(frozen=True)
class Copula:
    kind: str  # "gaussian" or "t"
    correlation: tuple[tuple[float, ...], ...]
    df: float = math.inf
    loglikelihood: float = 0.0

    @property
    def cholesky(self) -> np.ndarray:
        return np.linalg.cholesky(np.array(self.correlation))

    def label(self) -> str:
        return "Gaussian copula" if self.kind == "gaussian" else f"t copula, {self.df:.2f} dof"


def fit_copulas(scores: np.ndarray) -> dict[str, Copula]:
    """A Gaussian copula on the normal scores and a t copula by maximum likelihood in df."""
    from scipy import optimize, stats
    from scipy.special import ndtri

    z = ndtri(scores)
    gram = z.T @ z / len(z)
    scale = np.sqrt(np.diag(gram))
    r_gauss = gram / np.outer(scale, scale)
    gauss_ll = float(
        np.sum(stats.multivariate_normal(cov=r_gauss).logpdf(z)) - np.sum(stats.norm.logpdf(z))
    )
    n = scores.shape[1]
    tau = np.array(
        [[stats.kendalltau(scores[:, i], scores[:, j])[0] for j in range(n)] for i in range(n)]
    )
    r_t = np.sin(np.pi * tau / 2)

    def t_ll(df):
        t = stats.t.ppf(scores, df)
        joint = stats.multivariate_t(shape=r_t, df=df).logpdf(t)
        return float(np.sum(joint) - np.sum(stats.t.logpdf(t, df)))

    best = optimize.minimize_scalar(
        lambda log_df: -t_ll(math.exp(log_df)), bounds=(math.log(1.0), math.log(200.0))
    )
    df = math.exp(best.x)

    def rows(m):
        return tuple(tuple(float(v) for v in row) for row in m)

    return {
        "gaussian": Copula("gaussian", rows(r_gauss), math.inf, gauss_ll),
        "t": Copula("t", rows(r_t), df, -float(best.fun)),
    }


# ---------------------------------------------------------------------------------------------
# Scenarios.


@dataclasses.dataclass(frozen=True)
class Plan:
    """Everything that fixes a cluster run's figures."""

    marginals: tuple[tuple[float, float, float, float], ...]  # each asset's next-day NIG
    weights: tuple[float, ...]
    copula: Copula
    scenarios: int
    chunk_length: int
    seed: int
    sampler: str = "mapping"

    @property
    def chunks(self) -> int:
        return -(-self.scenarios // self.chunk_length)

    def chunk_size(self, index: int) -> int:
        return min(self.chunk_length, self.scenarios - index * self.chunk_length)


def copula_normals(copula: Copula, rng: np.random.Generator, n: int) -> np.ndarray:
    """d x n standard-normal values whose dependence is the copula's."""
    from scipy.special import ndtri, stdtr

    chol = copula.cholesky
    d = chol.shape[0]
    e = rng.standard_normal((d, n))
    # Row by row in a fixed order: a BLAS product's order depends on its kernel and threads.
    y = np.empty((d, n))
    for i in range(d):
        y[i] = chol[i, 0] * e[0]
        for k in range(1, i + 1):
            y[i] += chol[i, k] * e[k]
    if copula.kind == "t":
        t = y / np.sqrt(rng.chisquare(copula.df, n) / copula.df)
        # Phi^-1 of the t's lower tail, mirrored above 0 so that neither tail loses digits.
        y = -np.sign(t) * ndtri(stdtr(copula.df, -np.abs(t)))
    return y


@functools.cache
def distribution(params: tuple[float, float, float, float]) -> nig.NIG:
    """This process's NIG for `params`, its spline built on first use, kept for later tasks."""
    d = nig.NIG(*params)
    d.nig_values_from_normal_values(np.zeros(0))
    return d


# A worker given several Dask threads would otherwise build one NIG, and its spline, twice.
_lock = threading.Lock()


def to_returns(params, z: np.ndarray, sampler: str) -> np.ndarray:
    """x = F^-1(Phi(z)) by the spline, or by exact quantiles (the upper half by isf)."""
    from scipy.special import ndtr

    with _lock:
        d = distribution(params)
    if sampler == "mapping":
        return d.nig_values_from_normal_values(z)
    x = np.empty_like(z)
    low = z < 0
    x[low] = d.ppf(ndtr(z[low]))
    x[~low] = d.isf(ndtr(-z[~low]))
    return x


def pnl_of_normals(marginals, weights, z: np.ndarray, sampler: str) -> np.ndarray:
    """n x d P&L per asset, w_i (exp(x_i) - 1) as fractions of the position, from d x n normals."""
    pnl = np.empty((z.shape[1], len(weights)))
    for i, (params, w) in enumerate(zip(marginals, weights, strict=True)):
        pnl[:, i] = w * np.expm1(to_returns(params, z[i], sampler))
    return pnl


def scenario_pnl(marginals, weights, copula, rng, n, sampler) -> np.ndarray:
    return pnl_of_normals(marginals, weights, copula_normals(copula, rng, n), sampler)


@dataclasses.dataclass(frozen=True)
class Risk:
    """VaR and ES per level, and each asset's Euler contribution to both."""

    levels: tuple[float, ...]
    var: np.ndarray
    es: np.ndarray
    var_parts: np.ndarray  # levels x assets, each row summing to its VaR
    es_parts: np.ndarray


def risk_of_scenarios(pnl: np.ndarray, levels=LEVELS) -> Risk:
    """Empirical VaR and ES of the loss -sum(pnl), with contributions E[-pnl_i | loss]."""
    loss = -pnl.sum(axis=1)
    n = loss.size
    order = np.argsort(loss)
    var, es, var_parts, es_parts = [], [], [], []
    for level in levels:
        k = max(1, round((1 - level) * n))  # the tail's scenarios
        tail = order[n - k :]
        es_parts.append(-pnl[tail].mean(axis=0))
        es.append(float(loss[tail].mean()))
        var.append(float(loss[order[n - k]]))
        m = max(1, round(VAR_WINDOW * k))
        near = order[max(0, n - k - m) : n - k + m + 1]
        parts = -pnl[near].mean(axis=0)
        var_parts.append(parts * var[-1] / parts.sum())
    return Risk(tuple(levels), np.array(var), np.array(es), np.array(var_parts), np.array(es_parts))


def run_local(marginals, weights, copula, scenarios, seed):
    """All scenarios in this process, in the chunks of a cluster plan, through both samplers on
    the same draws: {sampler: (risk, losses)}, the seconds of each step and the normal values
    beyond |z| = 5."""
    plan = Plan(tuple(marginals), tuple(weights), copula, scenarios, LOCAL_CHUNK, seed)
    pnl = {s: np.empty((scenarios, len(weights))) for s in SAMPLERS}
    seconds = dict.fromkeys((*SAMPLERS, "draws"), 0.0)
    beyond = 0
    for i in range(plan.chunks):
        start = time.perf_counter()
        z = copula_normals(copula, chunk_generator(seed, i), plan.chunk_size(i))
        seconds["draws"] += time.perf_counter() - start
        beyond += int(np.count_nonzero(np.abs(z) >= 5))
        rows = slice(i * LOCAL_CHUNK, i * LOCAL_CHUNK + z.shape[1])
        for sampler in SAMPLERS:
            start = time.perf_counter()
            pnl[sampler][rows] = pnl_of_normals(plan.marginals, weights, z, sampler)
            seconds[sampler] += time.perf_counter() - start
    out = {}
    for sampler in SAMPLERS:
        out[sampler] = (risk_of_scenarios(pnl[sampler]), -pnl[sampler].sum(axis=1))
        del pnl[sampler]
    return out, seconds, beyond


# ---------------------------------------------------------------------------------------------
# The cluster: chunks reduced to counts and sums on fixed loss bins, folded in chunk order.


@dataclasses.dataclass(frozen=True)
class Partial:
    count: int
    counts: np.ndarray  # below 0, the BINS bins, at or above BIN_TOP
    loss_sums: np.ndarray
    pnl_sums: np.ndarray  # assets x bins

    def merged(self, later: Partial) -> Partial:
        return Partial(
            self.count + later.count,
            self.counts + later.counts,
            self.loss_sums + later.loss_sums,
            self.pnl_sums + later.pnl_sums,
        )


def empty(plan: Plan) -> Partial:
    d = len(plan.weights)
    return Partial(0, np.zeros(BINS + 2, np.int64), np.zeros(BINS + 2), np.zeros((d, BINS + 2)))


def chunk_scenarios(plan: Plan, index: int):
    """Chunk `index`'s P&L per asset, in blocks of BLOCK scenarios from the chunk's stream."""
    rng = chunk_generator(plan.seed, index)
    n = plan.chunk_size(index)
    for start in range(0, n, BLOCK):
        m = min(BLOCK, n - start)
        yield scenario_pnl(plan.marginals, plan.weights, plan.copula, rng, m, plan.sampler)


def chunk_partial(plan: Plan, index: int) -> Partial:
    """The reduction of chunk `index`: the task each worker runs."""
    total = empty(plan)
    for pnl in chunk_scenarios(plan, index):
        loss = -pnl.sum(axis=1)
        where = np.clip(np.floor(loss * (BINS / BIN_TOP)), -1, BINS).astype(np.intp) + 1
        # bincount adds in index order: the same sums wherever the chunk runs.
        total = total.merged(
            Partial(
                loss.size,
                np.bincount(where, minlength=BINS + 2).astype(np.int64),
                np.bincount(where, weights=loss, minlength=BINS + 2),
                np.array([np.bincount(where, weights=p, minlength=BINS + 2) for p in pnl.T]),
            )
        )
    return total


def fold(plan: Plan, partials: Iterable[Partial]) -> Partial:
    total = empty(plan)
    for p in partials:
        total = total.merged(p)
    return total


def run_in_process(plan: Plan) -> Partial:
    return fold(plan, (chunk_partial(plan, i) for i in range(plan.chunks)))


def risk_of_bins(total: Partial, levels=LEVELS) -> Risk:
    """VaR interpolated in the bin where the tail's count is reached; ES and its parts from the
    bins above it and the share of that bin."""
    width = BIN_TOP / BINS
    var, es, var_parts, es_parts = [], [], [], []
    above = np.cumsum(total.counts[::-1])[::-1]  # scenarios in this bin or higher
    for level in levels:
        k = (1 - level) * total.count
        j = int(np.nonzero(above >= k)[0][-1])  # the bin where the tail's count is reached
        higher = above[j + 1] if j + 1 < above.size else 0
        share = (k - higher) / total.counts[j]
        var.append((j - 1) * width + (1 - share) * width)
        es.append((total.loss_sums[j + 1 :].sum() + share * total.loss_sums[j]) / k)
        es_parts.append(
            -(total.pnl_sums[:, j + 1 :].sum(axis=1) + share * total.pnl_sums[:, j]) / k
        )
        # The bins around j that hold the scenarios nearest the VaR, as many as the local run's.
        need = 2 * max(1, round(VAR_WINDOW * k)) + 1
        low, high = j, j + 1
        while total.counts[low:high].sum() < need and (low > 0 or high < total.counts.size):
            low, high = max(0, low - 1), min(total.counts.size, high + 1)
        parts = -total.pnl_sums[:, low:high].sum(axis=1) / total.counts[low:high].sum()
        var_parts.append(parts * var[-1] / parts.sum())
    return Risk(tuple(levels), np.array(var), np.array(es), np.array(var_parts), np.array(es_parts))


def run_on_cluster(client, plan: Plan, timeout=None, workers=None) -> Partial:
    """One task per chunk; the results folded in chunk order as they are gathered."""
    futures = cmc.submit(client, plan, workers, task=chunk_partial)
    return cmc.fold_gathered(client, futures, empty(plan), timeout)


def figures_json(total: Partial) -> dict:
    """A run's exact figures, floats in hex, for bitwise comparison."""
    return {
        "count": total.count,
        "counts": total.counts.tolist(),
        "loss_sums": [float(v).hex() for v in total.loss_sums],
        "pnl_sums": [[float(v).hex() for v in row] for row in total.pnl_sums],
    }


# ---------------------------------------------------------------------------------------------
# Backtest.


def kupiec(exceed: np.ndarray, p: float) -> tuple[float, float]:
    """Kupiec's proportion-of-failures statistic and its chi-square(1) p-value."""
    from scipy import stats

    n, x = exceed.size, int(exceed.sum())
    phat = x / n
    ll0 = (n - x) * math.log1p(-p) + x * math.log(p)
    ll1 = (n - x) * math.log1p(-phat) + x * math.log(phat) if 0 < x < n else 0.0
    lr = -2 * (ll0 - ll1)
    return lr, float(stats.chi2.sf(lr, 1))


def christoffersen(exceed: np.ndarray) -> tuple[float, float]:
    """Christoffersen's independence statistic (first-order Markov) and its p-value."""
    from scipy import stats

    prev, cur = exceed[:-1], exceed[1:]
    n00 = int(np.sum(~prev & ~cur))
    n01 = int(np.sum(~prev & cur))
    n10 = int(np.sum(prev & ~cur))
    n11 = int(np.sum(prev & cur))

    def ll(p, stay, move):
        return (stay * math.log1p(-p) if stay else 0.0) + (move * math.log(p) if move else 0.0)

    pi = (n01 + n11) / (n00 + n01 + n10 + n11)
    p01 = n01 / (n00 + n01) if n00 + n01 else 0.0
    p11 = n11 / (n10 + n11) if n10 + n11 else 0.0
    lr = -2 * (ll(pi, n00 + n10, n01 + n11) - ll(p01, n00, n01) - ll(p11, n10, n11))
    return lr, float(stats.chi2.sf(lr, 1))


def var_paths(marginals, weights, copula, risk: Risk, seed: int, draws=BACKTEST_DRAWS):
    """Each day's VaR (days x levels) and the model's losses pooled over the days. Constant
    marginals take the main run's VaR (and pool nothing: their law is the scenarios'); GARCH
    paths each day's quantiles of `draws` copula draws at that day's mu and sigma, the same
    draws on every day, the first POOLED of them pooled."""
    t = marginals[0].mu.size
    if all(np.all(m.sigma == m.sigma[0]) and np.all(m.mu == m.mu[0]) for m in marginals):
        return np.broadcast_to(risk.var, (t, len(risk.levels))), None
    z = copula_normals(copula, chunk_generator(seed, 2**32), draws)
    innov = np.array([to_returns(m.innovation, z[i], "exact") for i, m in enumerate(marginals)])
    w = np.asarray(weights)[:, None]
    mu = np.array([m.mu for m in marginals])
    sigma = np.array([m.sigma for m in marginals])
    # The order statistics risk_of_scenarios takes for VaR.
    ranks = [draws - max(1, round((1 - level) * draws)) for level in risk.levels]
    keep = min(POOLED, draws)
    out = np.empty((t, len(ranks)))
    pooled = np.empty((t, keep))
    for day in range(t):
        loss = -(w * np.expm1(mu[:, day, None] + sigma[:, day, None] * innov)).sum(axis=0)
        pooled[day] = loss[:keep]
        out[day] = np.partition(loss, ranks)[ranks]
    return out, pooled.ravel()


# ---------------------------------------------------------------------------------------------
# The report.


def risk_table(title: str, risk: Risk) -> list[str]:
    head = "".join(f"{n:>11}" for n in NAMES)
    lines = [f"  {title}", f"  {'level':>7}{'':>4}{'total':>9}{head}"]
    for i, level in enumerate(risk.levels):
        for what, total, parts in (
            ("VaR", risk.var[i], risk.var_parts[i]),
            ("ES", risk.es[i], risk.es_parts[i]),
        ):
            cells = "".join(f"{v:11.4%}" for v in parts)
            lines.append(f"  {level:7.1%} {what:<3}{total:9.4%}{cells}")
    return lines


def count(text: str) -> int:
    """A whole number, as an integer or in float notation (1e9); 0 allowed."""
    return cmc.whole_number(text, zero=True)


def tail_curve(loss: np.ndarray, points: int = 600):
    """The losses' survival function at ranks spaced evenly in log, positive losses only."""
    ordered = np.sort(loss)[::-1]
    ranks = np.unique(np.geomspace(1, ordered.size, points).round().astype(np.intp))
    keep = ordered[ranks - 1] > 0
    return ordered[ranks - 1][keep], (ranks / ordered.size)[keep]


def plot(path, dates, history_loss, paths, pooled, results, risk_levels) -> None:
    import matplotlib as mpl

    mpl.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.4), dpi=110)
    ax = axes[0]
    level_index = risk_levels.index(0.99)
    var99 = paths["t"][:, level_index]
    ax.plot(dates, -history_loss, lw=0.4, color="0.45", label="daily P&L")
    ax.plot(dates, -var99, lw=1.0, color="#b2182b", label="VaR 99%, t copula")
    hit = history_loss > var99
    ax.plot(dates[hit], -history_loss[hit], "o", ms=2.5, color="#b2182b", label="beyond VaR")
    ax.set_ylabel("P&L, fraction of the position")
    ax.set_title("history and VaR 99%")
    ax.legend(frameon=False, fontsize=7, loc="upper right")

    ax = axes[1]
    ax.loglog(*tail_curve(history_loss), ".", ms=2.5, color="0.3", label="history")
    for kind, color in (("gaussian", "#2166ac"), ("t", "#b2182b")):
        label = results[kind]["label"]
        if pooled.get(kind) is not None:
            ax.loglog(
                *tail_curve(pooled[kind]), lw=1.2, color=color, label=f"{label}, the history's days"
            )
            label = f"{label}, next day"
        ax.loglog(*tail_curve(results[kind]["losses"]), "--", lw=1.0, color=color, label=label)
    ax.set_xlim(3e-3, None)
    ax.set_ylim(1e-5, 0.5)
    ax.set_xlabel("loss")
    ax.set_ylabel("P(loss > x)")
    ax.set_title("loss tail: the model and the history")
    ax.legend(frameon=False, fontsize=7, loc="upper right")

    ax = axes[2]
    risk = results["t"]["risk"]
    bottom = np.zeros(len(risk_levels))
    x = np.arange(len(risk_levels))
    for i, (name, color) in enumerate(zip(NAMES, ("#4393c3", "#92c5de", "#f4a582"), strict=True)):
        ax.bar(x, risk.es_parts[:, i], bottom=bottom, color=color, label=name, width=0.6)
        bottom += risk.es_parts[:, i]
    ax.set_xticks(x, [f"ES {v:.1%}" for v in risk_levels])
    ax.set_ylabel("Euler contribution")
    ax.set_title("ES by asset, t copula")
    ax.legend(frameon=False, fontsize=7, loc="upper left")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenarios", type=count, default=10**7, help="one machine's scenarios")
    parser.add_argument(
        "--cluster", type=count, default=0, help="scenarios on a Dask cluster (default: none)"
    )
    parser.add_argument("--copula", choices=COPULAS, default="t", help="the cluster run's copula")
    parser.add_argument("--sampler", choices=SAMPLERS, default="mapping", help="the cluster's")
    parser.add_argument("--chunk-length", type=count, default=DEFAULT_CHUNK_LENGTH)
    parser.add_argument("--scheduler", metavar="ADDRESS", help="default: a LocalCluster")
    parser.add_argument("--workers", type=int, help="LocalCluster workers (default: the cores)")
    parser.add_argument("--timeout", type=float, help="seconds to wait for the cluster's results")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--marginals", choices=MARGINAL_MODELS, default="garch")
    parser.add_argument(
        "--backtest-draws", type=count, default=BACKTEST_DRAWS, help="copula draws per day"
    )
    parser.add_argument("--png", type=Path, default=FIGURE)
    parser.add_argument("--json", type=Path, help="the cluster run's exact figures")
    args = parser.parse_args(argv)
    if args.chunk_length < 1:
        parser.error("--chunk-length must be positive")
    started = time.perf_counter()

    dates, returns = load_returns()
    print(
        f"{', '.join(NAMES)}: daily log returns on their {len(dates):,} common dates, "
        f"{dates[0].date()} to {dates[-1].date()}; a third of the position in each"
    )
    marginals = fit_marginals(returns, args.marginals, args.seed)
    garch = marginals[0].fit is not None
    if garch:
        print(
            f"  marginals: GARCH(1,1), constant mean, nig.arch's NIG innovations, fitted on all "
            f"the days (returns in %); the scenarios are the next trading day's after "
            f"{dates[-1].date()}, at the GARCH's one-step volatility forecast"
        )
        names = ("mu", "omega", "alpha[1]", "beta[1]", "zeta", "rho")
        print(
            f"  {'asset':<11}"
            + "".join(f"{n:>10}" for n in names)
            + f"{'sigma: median':>15}{'next day':>10}"
        )
        for m in marginals:
            print(
                f"  {m.name:<11}"
                + "".join(f"{m.params[n]:10.4f}" for n in names)
                + f"{np.median(m.sigma):15.2%}{m.next_sigma:10.2%}"
            )
    else:
        print("  marginals: unconditional NIG.fit of each asset's returns, no GARCH")
    # Ten independent days of the same NIG: an NIG again (NIG.sum_of), no simulation.
    ten_days = [distribution(m.next_day).sum_of(10) for m in marginals]
    sys.stdout.flush()
    print(
        "  the next day's NIG of the log return; its VaR 99% over 1 day and over 10: ten "
        "independent days of it (NIG.sum_of(10), closed form)"
        + (f", arch's {GARCH_PATHS:,} simulated GARCH paths" if garch else "")
        + " and sqrt(10) x 1 day"
    )
    print(
        f"  {'asset':<11}{'a':>8}{'b':>8}{'loc':>11}{'scale':>10}"
        f"{'1 day':>8}{'10: sum_of':>12}{'10: GARCH':>11}{'sqrt(10)x':>11}"
    )
    for m, ten in zip(marginals, ten_days, strict=True):
        a, b, loc, scale = m.next_day
        var1 = -float(distribution(m.next_day).ppf([0.01])[0])
        var10 = -float(ten.ppf([0.01])[0])
        simulated = f"{garch_sum_var(m, 10, 0.99, GARCH_PATHS):11.2%}" if garch else f"{'-':>11}"
        print(
            f"  {m.name:<11}{a:8.4f}{b:8.4f}{loc:11.3e}{scale:10.3e}"
            f"{var1:8.2%}{var10:12.2%}{simulated}{math.sqrt(10) * var1:11.2%}"
        )
    scores = np.column_stack([m.scores for m in marginals])
    copulas = fit_copulas(scores)
    gauss, t = copulas["gaussian"], copulas["t"]
    print(
        f"  copulas on the scores: Gaussian log-likelihood {gauss.loglikelihood:.1f}; "
        f"t {t.loglikelihood:.1f} with {t.df:.2f} degrees of freedom (AIC "
        f"{2 * (t.loglikelihood - gauss.loglikelihood) - 2:+.1f} in the t's favour)"
    )
    corr = np.array(t.correlation)
    print(
        "  correlations (t copula, from Kendall's tau): "
        + ", ".join(f"{NAMES[i]}-{NAMES[j]} {corr[i, j]:.3f}" for i, j in ((0, 1), (0, 2), (1, 2)))
    )

    next_day = tuple(m.next_day for m in marginals)
    results = {}
    if args.scenarios:
        for kind in COPULAS:
            copula = copulas[kind]
            timed, seconds, beyond = run_local(next_day, WEIGHTS, copula, args.scenarios, args.seed)
            risk, losses = timed["exact"]
            mapped, mapped_losses = timed["mapping"]
            results[kind] = {"risk": risk, "losses": losses, "label": copula.label()}
            print()
            lines = risk_table(
                f"{copula.label()}: {args.scenarios:,} scenarios, exact quantiles, one day's "
                f"loss and each asset's Euler contribution",
                risk,
            )
            print("\n".join(lines))

            def gaps(mapped_values, exact_values):
                return ", ".join(
                    f"{lv:.1%} {v / e - 1:+.1e}"
                    for lv, v, e in zip(LEVELS, mapped_values, exact_values, strict=True)
                )

            print(
                f"  the spline mapping instead on the same draws ({seconds['mapping']:.1f} s "
                f"against {seconds['exact']:.1f} s; the copula's draws {seconds['draws']:.1f} s), "
                f"relative:\n  VaR {gaps(mapped.var, risk.var)}; ES {gaps(mapped.es, risk.es)}"
            )
            print(
                f"  ({beyond:,} of the {3 * args.scenarios:,} normal values lie beyond |z| = 5, "
                f"where the spline holds its end values; the largest loss gap is "
                f"{np.max(np.abs(mapped_losses - losses)):.1e})"
            )

    if args.cluster:
        copula = copulas[args.copula]
        plan = Plan(
            next_day, WEIGHTS, copula, args.cluster, args.chunk_length, args.seed, args.sampler
        )
        from distributed import Client

        own = contextlib.nullcontext() if args.scheduler else local_cluster(args.workers)
        with own as cluster, Client(args.scheduler or cluster) as client:
            if args.scheduler:
                cmc.import_on_workers(client)
                client.upload_file(str(Path(__file__).resolve()))
            workers = len(client.scheduler_info()["workers"])
            start = time.perf_counter()
            total = run_on_cluster(client, plan, timeout=args.timeout)
            seconds = time.perf_counter() - start
        print()
        print(
            "\n".join(
                risk_table(
                    f"{copula.label()}: {total.count:,} scenarios on {workers} Dask workers "
                    f"({args.sampler}), {plan.chunks} chunks, {seconds:.1f} s",
                    risk_of_bins(total),
                )
            )
        )
        if args.json:
            args.json.write_text(json.dumps(figures_json(total)) + "\n")

    if results:
        history_loss = -(np.expm1(returns) * np.array(WEIGHTS)).sum(axis=1)
        start = time.perf_counter()
        paths, pooled = {}, {}
        for kind in COPULAS:
            paths[kind], pooled[kind] = var_paths(
                marginals, WEIGHTS, copulas[kind], results[kind]["risk"], 7, args.backtest_draws
            )
        seconds = time.perf_counter() - start
        print()
        each_day = (
            f"each day's VaR from {args.backtest_draws:,} copula draws at the volatility the "
            f"GARCH filter gives it from the days before ({seconds:.1f} s)"
            if garch
            else "the one VaR of the scenarios on every day"
        )
        print(
            f"  backtest on the history ({len(history_loss):,} days, in sample: the parameters "
            f"are fitted on the same days), {each_day}; days whose loss went beyond VaR and "
            f"p-values of Kupiec (POF), Christoffersen (ind.), both (cc)"
        )
        print(
            f"  {'copula':<24}{'level':>7}{'expected':>10}{'beyond':>8}{'POF':>9}{'ind.':>9}"
            f"{'cc':>9}"
        )
        from scipy import stats

        for kind in COPULAS:
            for i, level in enumerate(LEVELS):
                exceed = history_loss > paths[kind][:, i]
                lr_pof, p_pof = kupiec(exceed, 1 - level)
                lr_ind, p_ind = christoffersen(exceed)
                p_cc = float(stats.chi2.sf(lr_pof + lr_ind, 2))
                print(
                    f"  {copulas[kind].label():<24}{level:7.1%}{(1 - level) * exceed.size:10.1f}"
                    f"{int(exceed.sum()):8d}{p_pof:9.3f}{p_ind:9.3f}{p_cc:9.3f}"
                )
        plot(args.png, dates, history_loss, paths, pooled, results, list(LEVELS))
        print()
        print(f"  wrote {args.png}")
    print(f"  {time.perf_counter() - started:.1f} s in all")
    return 0


if __name__ == "__main__":
    # Tasks must name this file as the module `portfolio`, which workers import; functions of
    # `__main__` would be pickled by value.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import portfolio

    sys.exit(portfolio.main())
