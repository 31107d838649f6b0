"""One-day value at risk and expected shortfall of the S&P 500 from GJR-GARCH models, backtested.

GJR-GARCH(1,1,1) with a constant mean on the daily log returns x 100 of arch.data.sp500
(1999-2018), with NIG innovations (nig.arch) beside arch's normal, Student's t and skewed t.
From --start on, each model is refitted on an expanding window every --refit-every days and
forecasts, for each day until the next refit, the next day's VaR and ES at 97.5% and 99% from
the variance filtered through the days before it. The exceedances (days whose loss went beyond
the VaR) are tested by Kupiec's proportion of failures (is their rate the level's?) and
Christoffersen's independence test (does an exceedance make the next one likelier?).
Writes garch_var.png (returns, the NIG's and the normal's 99% VaR, exceedances) into the working
directory, or where --png says. --quick: the last year, two refits.
Run: .venv/bin/python examples/garch_var.py
"""

import argparse
import math
from pathlib import Path

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from arch import arch_model
from arch.data import sp500
from arch.univariate import Normal, SkewStudent, StudentsT
from nig.arch import NormalInverseGaussian
from scipy.stats import chi2

LEVELS = (0.975, 0.99)
MODELS = {
    "normal": Normal,
    "Student's t": StudentsT,
    "skewed t": SkewStudent,
    "NIG": NormalInverseGaussian,
}


def kupiec(exceed, p):
    """Kupiec's likelihood ratio of the exceedance rate against p, and its chi2(1) p-value."""
    n, x = exceed.size, int(exceed.sum())

    def log_lik(rate):
        return (n - x) * math.log1p(-rate) + (x * math.log(rate) if x else 0.0)

    ratio = max(0.0, -2 * (log_lik(p) - log_lik(x / n))) if 0 < x < n else -2 * log_lik(p)
    return ratio, float(chi2.sf(ratio, 1))


def christoffersen(exceed):
    """Christoffersen's likelihood ratio of independence (a first-order Markov chain of
    exceedances against a constant rate), and its chi2(1) p-value."""
    before, after = exceed[:-1], exceed[1:]
    n = {(i, j): int(np.sum((before == i) & (after == j))) for i in (0, 1) for j in (0, 1)}

    def term(count, rate):
        return count * math.log(rate) if count else 0.0

    pi = (n[0, 1] + n[1, 1]) / max(1, sum(n.values()))
    pi0 = n[0, 1] / max(1, n[0, 0] + n[0, 1])
    pi1 = n[1, 1] / max(1, n[1, 0] + n[1, 1])
    null = term(n[0, 0] + n[1, 0], 1 - pi) + term(n[0, 1] + n[1, 1], pi)
    alternative = (
        term(n[0, 0], 1 - pi0) + term(n[0, 1], pi0) + term(n[1, 0], 1 - pi1) + term(n[1, 1], pi1)
    )
    ratio = max(0.0, -2 * (null - alternative))
    return ratio, float(chi2.sf(ratio, 1))


def forecasts(returns, first, every, make):
    """Day by day from `first`: the mean and volatility forecasts and the shape parameters of
    the fit they came from, refitting on all days before every `every`-th day."""
    model = arch_model(returns, mean="Constant", p=1, o=1, q=1)
    model.distribution = make()
    means, vols, shapes, previous = [], [], [], None
    for t in range(first, returns.size, every):
        result = model.fit(last_obs=t, disp="off", starting_values=previous)
        previous = result.params.to_numpy()
        fc = result.forecast(start=t - 1, horizon=1, reindex=False)
        stop = min(every, returns.size - t)
        means.append(fc.mean.to_numpy()[:stop, 0])
        vols.append(np.sqrt(fc.variance.to_numpy()[:stop, 0]))
        shapes.extend([previous[5:]] * stop)
    return np.concatenate(means), np.concatenate(vols), shapes, model.distribution


def risk(distribution, shapes, mean, vol, p):
    """VaR and ES at tail probability p, as positive losses, per day."""
    shape = None
    quantile, shortfall = np.empty(mean.size), np.empty(mean.size)
    for i, params in enumerate(shapes):
        if shape is None or not np.array_equal(params, shape):
            shape = params
            args = params if params.size else None
            z = distribution.ppf(p, args)
            tail_mean = distribution.partial_moment(1, z, args) / p
        quantile[i], shortfall[i] = z, tail_mean
    return -(mean + vol * quantile), -(mean + vol * shortfall)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--png", type=Path, default=Path("garch_var.png"), help="the figure")
    parser.add_argument("--start", default="2007-01-01", help="the first day forecast")
    parser.add_argument("--refit-every", type=int, default=20, help="days between refits")
    parser.add_argument("--quick", action="store_true", help="the last 250 days, two refits")
    args = parser.parse_args(argv)

    prices = sp500.load()["Adj Close"]
    returns = 100 * np.log(prices).diff().dropna()
    if args.quick:
        first, every = returns.size - 250, 125
    else:
        first, every = int(returns.index.searchsorted(pd.Timestamp(args.start))), args.refit_every
    days = returns.index[first:]
    actual = returns.to_numpy()[first:]
    print(
        f"S&P 500 daily log returns x 100: {returns.size:,} days; forecasts for {days.size:,} "
        f"days, {days[0].date()} to {days[-1].date()}, refitted every {every} days"
    )

    rows, paths = [], {}
    for name, make in MODELS.items():
        mean, vol, shapes, distribution = forecasts(returns, first, every, make)
        for level in LEVELS:
            p = 1 - level
            var, es = risk(distribution, shapes, mean, vol, p)
            exceed = (actual < -var).astype(int)
            pof, pof_p = kupiec(exceed, p)
            ind, ind_p = christoffersen(exceed)
            # Among the days beyond VaR, the mean loss against the mean ES forecast for them.
            beyond = exceed.astype(bool)
            loss = -actual[beyond].mean() if beyond.any() else float("nan")
            rows.append(
                (name, level, p * days.size, int(exceed.sum()), pof, pof_p, ind, ind_p,
                 loss, es[beyond].mean() if beyond.any() else float("nan"))
            )  # fmt: skip
            paths[name, level] = var, exceed
    print()
    print(
        f"  {'model':<12}{'level':>7}{'expected':>10}{'beyond':>8}{'Kupiec LR':>11}{'p':>7}"
        f"{'Christ. LR':>12}{'p':>7}{'loss beyond':>13}{'ES there':>10}"
    )
    for name, level, expected, x, pof, pof_p, ind, ind_p, loss, es in rows:
        print(
            f"  {name:<12}{level:7.1%}{expected:10.1f}{x:8d}{pof:11.2f}{pof_p:7.3f}{ind:12.2f}"
            f"{ind_p:7.3f}{loss:13.2f}{es:10.2f}"
        )
    print(
        "  (beyond: days whose loss exceeded the VaR; p: chi2(1) p-values, small rejects the\n"
        "   model; loss beyond: their mean loss in %, ES there: the mean ES forecast for them)"
    )

    fig, ax = plt.subplots(figsize=(11, 4.4), dpi=110)
    ax.plot(days, actual, color="0.65", lw=0.5, label="daily log return x 100")
    for name, color in (("NIG", "#b2182b"), ("normal", "#2166ac")):
        var, exceed = paths[name, 0.99]
        ax.plot(days, -var, color=color, lw=0.9, label=f"{name} 99% VaR")
        hit = exceed.astype(bool)
        ax.plot(
            days[hit], actual[hit], "v" if name == "NIG" else "o", ms=4, mfc="none", color=color,
            label=f"beyond the {name} VaR ({hit.sum()} days)",
        )  # fmt: skip
    ax.set_ylabel("%")
    ax.set_title(f"GJR-GARCH(1,1,1), one-day 99% VaR, refitted every {every} days")
    ax.legend(frameon=False, fontsize=8, loc="lower left", ncols=2)
    fig.tight_layout()
    fig.savefig(args.png)
    plt.close(fig)
    print()
    print(f"  wrote {args.png}")


if __name__ == "__main__":
    main()
