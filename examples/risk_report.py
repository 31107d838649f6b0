"""A risk report on real data: the daily log returns of the S&P 500, fitted by NIG and by a normal.

The prices are the ones the `arch` package ships (arch.data.sp500: 1999-2018, offline). The
report gives both fits' parameters and log-likelihoods, nig's fit time beside SciPy's, value at
risk and expected shortfall at 97.5%, 99% and 99.9% under both, and the backtest: the days whose
loss went beyond each VaR. Run with `.venv/bin/python examples/risk_report.py` (option --png).
Writes risk_report.png into the working directory, or where --png says.
"""

import argparse
import time
from pathlib import Path

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from arch.data import sp500
from scipy.stats import norm, norminvgauss

import nig

LEVELS = (0.975, 0.99, 0.999)


def best_time(fn, rounds):
    best, result = float("inf"), None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--png", type=Path, default=Path("risk_report.png"), help="the figure")
    args = parser.parse_args(argv)

    prices = sp500.load()["Adj Close"]
    r = np.diff(np.log(prices.to_numpy()))
    first, last = prices.index[0].date(), prices.index[-1].date()
    print(f"S&P 500 daily log returns, {first} to {last}: {r.size:,} days")

    nig_time, fit = best_time(lambda: nig.NIG.fit(r), 5)
    scipy_time, scipy_fit = best_time(lambda: norminvgauss.fit(r), 1)
    mu, sd = float(r.mean()), float(r.std())

    def nig_ll(params):
        a, b, loc, scale = params
        return float(np.sum(norminvgauss.logpdf(r, a, b, loc=loc, scale=scale)))

    normal_ll = float(np.sum(norm.logpdf(r, mu, sd)))
    print()
    print(f"  {'fit':<22}{'a':>9}{'b':>9}{'loc':>12}{'scale':>11}{'log-lik.':>12}{'time':>11}")
    for name, params, seconds in (
        ("NIG.fit", fit, nig_time),
        ("scipy norminvgauss.fit", scipy_fit, scipy_time),
    ):
        a, b, loc, scale = params
        print(
            f"  {name:<22}{a:9.4f}{b:9.4f}{loc:12.3e}{scale:11.3e}{nig_ll(params):12.2f}"
            f"{seconds * 1e3:8.1f} ms"
        )
    print(f"  {'normal (mean, sd)':<22}{'':>18}{mu:12.3e}{sd:11.3e}{normal_ll:12.2f}")
    print(
        f"  NIG.fit: {scipy_time / nig_time:.0f}x faster than SciPy's fit; log-likelihood "
        f"{nig_ll(fit) - nig_ll(scipy_fit):+.2e} against SciPy's, "
        f"{nig_ll(fit) - normal_ll:+.1f} against the normal"
    )

    dist = nig.NIG(*fit)
    p = 1 - np.array(LEVELS)
    nig_var = -dist.ppf(p)
    normal_var = -norm.ppf(p, mu, sd)
    nig_es = -dist.expected_shortfall(p)
    normal_es = -(mu - sd * norm.pdf(norm.ppf(p)) / p)

    print()
    print("  losses as fractions of the position (log returns), one day")
    print(
        f"  {'level':>7}{'VaR NIG':>10}{'VaR normal':>12}{'ES NIG':>10}{'ES normal':>11}"
        f"{'ES sample':>11}{'expected':>10}{'beyond NIG':>12}{'beyond normal':>15}"
    )
    worst_first = np.sort(r)
    for level, q, vn, vg, en, eg in zip(
        LEVELS, p, nig_var, normal_var, nig_es, normal_es, strict=True
    ):
        beyond_nig = int(np.count_nonzero(r < -vn))
        beyond_normal = int(np.count_nonzero(r < -vg))
        # The sample's own shortfall: the mean loss of its worst q of days.
        sample_es = -worst_first[: max(1, round(q * r.size))].mean()
        print(
            f"  {level:7.1%}{vn:10.4f}{vg:12.4f}{en:10.4f}{eg:11.4f}{sample_es:11.4f}"
            f"{q * r.size:10.1f}{beyond_nig:12d}{beyond_normal:15d}"
        )
    print(
        "  (expected: days beyond VaR if the model holds; ES NIG from NIG.expected_shortfall;\n"
        "   ES sample: the mean loss of the sample's worst days at that level)"
    )

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.4), dpi=110)
    ax = axes[0]
    edge = np.max(np.abs(r)) * 1.05
    grid = np.linspace(-edge, edge, 1200)
    heights, _, _ = ax.hist(
        r, bins=160, range=(-edge, edge), density=True, color="#8fb8de", label="returns"
    )
    ax.plot(grid, dist.pdf(grid), color="#b2182b", lw=1.4, label="NIG fit")
    ax.plot(grid, norm.pdf(grid, mu, sd), color="0.25", lw=1.1, ls="--", label="normal fit")
    ax.set_yscale("log")
    # From half the height of one day in a bin up to just above the peak.
    ax.set_ylim(0.5 / (r.size * 2 * edge / 160), 2 * heights.max())
    ax.set_xlabel("daily log return")
    ax.set_ylabel("density (log scale)")
    ax.set_title("histogram under both densities")
    ax.legend(frameon=False, fontsize=8)

    ax = axes[1]
    positions = (np.arange(r.size) + 0.5) / r.size
    sample = np.sort(r)
    ax.plot(dist.ppf(positions), sample, ".", ms=2.5, color="#b2182b", label="NIG")
    ax.plot(norm.ppf(positions, mu, sd), sample, ".", ms=2.5, color="0.35", label="normal")
    ax.plot([-edge, edge], [-edge, edge], color="0.6", lw=0.8)
    ax.set_xlim(-edge, edge)
    ax.set_ylim(-edge, edge)
    ax.set_xlabel("model quantile")
    ax.set_ylabel("sample quantile")
    ax.set_title("QQ plot")
    ax.legend(frameon=False, fontsize=8, markerscale=4)
    fig.suptitle(f"S&P 500 daily log returns {first} to {last}, {r.size:,} days")
    fig.tight_layout()
    fig.savefig(args.png)
    plt.close(fig)
    print()
    print(f"  wrote {args.png}")


if __name__ == "__main__":
    main()
