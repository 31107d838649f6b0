"""Map standard-normal draws to NIG draws with NIG() and check them against the closed forms.

Run with `./dev demo` (options: --seed, --draws, --png). Writes histogram.png into the working
directory, or where --png says; `./dev plots` redraws the README's copy in docs/.
"""

import argparse
import time
from pathlib import Path

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import nig


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seed", type=int, default=12345)
    parser.add_argument("--draws", type=int, default=10**6)
    parser.add_argument("--png", type=Path, default=Path("histogram.png"), help="the figure")
    args = parser.parse_args(argv)

    a, b, loc, scale = 1.5, 0.5, 0.0, 1.0  # NIG()'s defaults
    z = np.random.default_rng(args.seed).standard_normal(args.draws)

    start = time.perf_counter()
    dist = nig.NIG()
    constructed = time.perf_counter() - start

    start = time.perf_counter()
    x = dist.nig_values_from_normal_values(z)
    first = time.perf_counter() - start
    again = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        dist.nig_values_from_normal_values(z)
        again = min(again, time.perf_counter() - start)

    print(f"NIG(a={a}, b={b}, loc={loc}, scale={scale}), {args.draws:,} draws, seed {args.seed}")
    print(f"  construction (first in the process) {constructed * 1e6:8.1f} us")
    print(f"  first map (builds the spline)       {first * 1e3:8.2f} ms")
    print(
        f"  later maps (best of 5)              {again * 1e3:8.2f} ms "
        f"({again / args.draws * 1e9:.2f} ns per draw)"
    )

    gamma = np.sqrt(a * a - b * b)
    mean = loc + scale * b / gamma
    variance = scale**2 * a**2 / gamma**3
    # Standard errors of the sample mean and variance, from the distribution's own moments.
    mean_se = np.sqrt(variance / args.draws)
    kurtosis_excess = 3 * (1 + 4 * b**2 / a**2) / gamma
    variance_se = variance * np.sqrt((2 + kurtosis_excess) / args.draws)
    clamped = int(np.count_nonzero(np.abs(z) >= 5))
    print()
    print(f"  {'':<10}{'sample':>12}{'closed form':>14}{'difference':>13}{'std. error':>12}")
    print(f"  {'mean':<10}{x.mean():12.6f}{mean:14.6f}{x.mean() - mean:13.2e}{mean_se:12.2e}")
    print(
        f"  {'variance':<10}{x.var():12.6f}{variance:14.6f}{x.var() - variance:13.2e}"
        f"{variance_se:12.2e}"
    )
    print(f"  ({clamped} draws had |z| >= 5 and map to the spline's end values)")

    probabilities = np.array([0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999])
    sample = np.quantile(x, probabilities)
    exact = dist.ppf(probabilities)
    print()
    print(f"  {'p':>6}{'sample quantile':>17}{'ppf(p)':>12}{'difference':>13}")
    for p, s, e in zip(probabilities, sample, exact, strict=True):
        print(f"  {p:6.3f}{s:17.5f}{e:12.5f}{s - e:13.2e}")

    grid = np.linspace(-5.0, 8.0, 1000)
    density = dist.pdf(grid)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), dpi=110)
    for ax, log in zip(axes, (False, True), strict=True):
        ax.hist(x, bins=260, range=(-5.0, 8.0), density=True, color="#8fb8de", label="mapped draws")
        ax.plot(grid, density, color="#b2182b", lw=1.4, label="NIG pdf")
        ax.axvline(mean, color="0.3", lw=0.8, ls="--", label=f"mean {mean:.3f}")
        ax.set_xlim(grid[0], grid[-1])
        ax.set_xlabel("x")
        ax.set_ylabel("density")
        if log:
            ax.set_yscale("log")
            ax.set_ylim(0.3 / (args.draws * 0.05), 1.5)
            ax.set_title("log scale: the tails")
        else:
            ax.set_title("linear scale")
    axes[0].legend(frameon=False)
    fig.suptitle(f"{args.draws:,} normal draws mapped by NIG(a={a}, b={b}), seed {args.seed}")
    fig.tight_layout()
    fig.savefig(args.png)
    plt.close(fig)
    print()
    print(f"  wrote {args.png}")


if __name__ == "__main__":
    main()
