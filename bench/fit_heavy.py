"""The fit's cost on 10^7 heavy, one-sided values against 10^7 NIG values, and where it ends.

    python bench/fit_heavy.py [size]

Pareto(0.5) and Pareto(0.7) (tails like x^-1.5 and x^-1.7, one-sided), Levy (1/Z^2) and
lognormal (sigma 3) against
NIG(1.5, 0.5, 0, 0.01), each fitted once at the thread count OMP_NUM_THREADS gives; the target
is heavy data costing at most 3x the NIG data. Each fit's log-likelihood is nig's logpdf summed;
its status is fit_result's (a second fit, not timed).
"""

import sys
import time

import numpy as np
from scipy.stats import norminvgauss

import nig

SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 10**7


def data(name, rng):
    if name == "NIG(1.5, 0.5)":
        return norminvgauss.rvs(1.5, 0.5, scale=0.01, size=SIZE, random_state=rng)
    if name == "Pareto(0.5)":
        return rng.pareto(0.5, SIZE)
    if name == "Pareto(0.7)":
        return rng.pareto(0.7, SIZE)
    if name == "Levy":
        return 1 / rng.standard_normal(SIZE) ** 2
    return rng.lognormal(0.0, 3.0, SIZE)


def main():
    times = {}
    for name in ["NIG(1.5, 0.5)", "Pareto(0.5)", "Pareto(0.7)", "Levy", "lognormal(3)"]:
        x = data(name, np.random.default_rng(2026))
        start = time.perf_counter()
        params = nig.NIG.fit(x)
        times[name] = time.perf_counter() - start
        ll = float(np.sum(nig.NIG(*params).logpdf(x)))
        result = nig.NIG.fit_result(x)
        print(f"{name:14} {times[name]:7.2f} s  log-likelihood {ll:.6e}  {result.status}  {params}")
    base = times["NIG(1.5, 0.5)"]
    worst = max(t for k, t in times.items() if k != "NIG(1.5, 0.5)")
    print(f"heavy / NIG: {worst / base:.2f} (target <= 3)")


if __name__ == "__main__":
    main()
