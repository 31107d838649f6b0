"""logpdf against mpmath on dense grids, and the array form against the element-wise one.

    .venv/bin/python tools/logpdf_scan.py [points per shape, default 1000]

For each shape: the largest error of nig.norminvgauss.logpdf relative to max(1, |log f|), in
units of 2^-52, over points from the mode out to |z| = 1e6 (even steps near the mode, geometric
ones beyond, and Cauchy draws), with log f from mpmath at 40 digits; and whether the drop-in's
array form gives the NIG class's element-wise bits at every point (and at ten times as many
points without mpmath). The NIG class prints its construction line once per shape; mpmath's K1
at 40 digits takes about 10 ms per point in the far tails.
"""

import sys

import mpmath
import numpy as np

import nig

SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "basis points": (1.0, 0.05, 10.0, 150.0),
    "daily returns": (1.5, 0.5, 0.0, 0.01),
    "narrow": (200.0, 180.0, 0.0, 1.0),
    "heavy tails": (0.3, 0.1, 0.0, 1.0),
    "tiny a": (1e-6, 5e-7, 0.0, 1.0),
    "huge a": (1e9, -5e8, 0.0, 1.0),
    "near |b| = a": (3.0, 2.9999, 0.0, 1.0),
}
mpmath.mp.dps = 40


def reference(a, b, loc, scale, x):
    """log f(x) from the closed form, every step at 40 digits."""
    a, b, loc, scale = (mpmath.mpf(v) for v in (a, b, loc, scale))
    z = (mpmath.mpf(x) - loc) / scale
    s = mpmath.sqrt(1 + z * z)
    gamma = mpmath.sqrt(a * a - b * b)
    log_k1 = mpmath.log(mpmath.besselk(1, a * s))
    return float(mpmath.log(a / (mpmath.pi * scale)) + log_k1 - mpmath.log(s) + gamma + b * z)


def points(a, b, loc, scale, count, rng):
    mode = b / np.sqrt(a * a - b * b)
    width = 1 / np.sqrt(a) + abs(mode)
    near = np.linspace(mode - 40 * width, mode + 40 * width, count // 2)
    far = np.geomspace(1e-3, 1e6, count // 4)
    z = np.concatenate([near, far, -far, rng.standard_cauchy(count // 8)])
    return loc + scale * z


def main(count):
    rng = np.random.default_rng(20261218)
    for name, params in SHAPES.items():
        element_wise = nig.NIG(*params)
        x = points(*params, count, rng)
        got = nig.norminvgauss.logpdf(x, *params)
        expected = np.array([reference(*params, v) for v in x])
        error = np.abs(got - expected) / np.maximum(1.0, np.abs(expected)) / 2.0**-52
        worst = int(np.argmax(error))
        many = points(*params, 10 * count, rng)
        same = all(
            np.array_equal(
                nig.norminvgauss.logpdf(v, *params).view(np.int64),
                element_wise.logpdf(v).view(np.int64),
            )
            for v in (x, many)
        )
        print(
            f"{name:14s} {params}: largest error {error[worst]:.2f} (x = {x[worst]:.6g}), "
            f"mean {error.mean():.3f}; array form = element-wise bits: {same}"
        )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
