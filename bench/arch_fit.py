"""GARCH-NIG fits against arch's skewed-t fits of the same models, timed in turns in one process.

For GARCH(1,1) and GJR-GARCH(1,1,1) with a constant mean on the S&P 500 and NASDAQ daily log
returns x 100 of arch.data: each round fits the skewed t and then the NIG once; the table gives
the median time of each and the median of the rounds' ratios (taking turns, both see the same
load on a busy machine), the NIG's log-likelihood beside the best of fits from five other
starts, then the estimates and standard errors as arch reports them.
Run: .venv/bin/python bench/arch_fit.py [--rounds N]
"""

import argparse
import importlib
import statistics
import time

import numpy as np
from arch import arch_model
from arch.univariate import SkewStudent
from nig.arch import NormalInverseGaussian

MODELS = {"GARCH(1,1)": 0, "GJR-GARCH(1,1,1)": 1}
# Shapes (zeta, rho) that start the NIG fits from the normal fit's mean and variance parameters:
# heavy to near-normal tails, left- and right-skewed (tests/test_arch.py uses the same).
STARTS = [(1.0, 0.0), (5.0, -0.4), (0.7, 0.3), (20.0, 0.0), (2.0, -0.6)]


def best_of_starts(r, o):
    """The best NIG log-likelihood of fits from each of STARTS."""
    model = arch_model(r, p=1, o=o, q=1)
    normal = model.fit(disp="off").params.to_numpy()
    model.distribution = NormalInverseGaussian()
    return max(
        model.fit(disp="off", starting_values=np.r_[normal, shape]).loglikelihood
        for shape in STARTS
    )


def returns(name):
    prices = importlib.import_module(f"arch.data.{name}").load()["Adj Close"].to_numpy()
    return 100 * np.diff(np.log(prices))


def fit(r, o, distribution):
    model = arch_model(r, p=1, o=o, q=1)
    model.distribution = distribution
    start = time.perf_counter()
    result = model.fit(disp="off")
    return time.perf_counter() - start, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args(argv)
    rows, estimates = [], []
    for data in ("sp500", "nasdaq"):
        r = returns(data)
        for model, o in MODELS.items():
            times, last = {"skewed t": [], "NIG": []}, {}
            for _ in range(args.rounds):
                for who, make in (("skewed t", SkewStudent), ("NIG", NormalInverseGaussian)):
                    seconds, result = fit(r, o, make())
                    times[who].append(seconds)
                    last[who] = result
            ratios = [n / s for n, s in zip(times["NIG"], times["skewed t"], strict=True)]
            best = best_of_starts(r, o)
            rows.append(
                f"| {data} | {model} | {statistics.median(times['skewed t']) * 1e3:.1f} ms "
                f"| {statistics.median(times['NIG']) * 1e3:.1f} ms "
                f"| {statistics.median(ratios):.2f} | {last['skewed t'].loglikelihood:.2f} "
                f"| {last['NIG'].loglikelihood:.2f} | {best:.2f} "
                f"| {last['NIG'].loglikelihood - best:+.1e} | {last['NIG'].aic:.2f} |"
            )
            estimates.append((data, model, last))
    print(f"{args.rounds} rounds, each the skewed t then the NIG; medians")
    print()
    print(
        "| data | model | skewed t | NIG | NIG / skewed t | log-lik. skewed t | log-lik. NIG "
        "| best of 5 starts | NIG - best | AIC NIG |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    for data, model, last in estimates:
        print()
        print(f"{data}, {model}, constant mean:")
        for who, result in last.items():
            cells = ", ".join(
                f"{name} {value:.4f} ({se:.4f})"
                for name, value, se in zip(
                    result.params.index, result.params, result.std_err, strict=True
                )
            )
            print(f"  {who}: {cells}")


if __name__ == "__main__":
    main()
