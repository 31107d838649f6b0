"""Write shortfall.json: NIG expected shortfalls and moments computed with mpmath.

Run with the project's venv: `python tests/data/make_shortfall.py` (about a minute on six
cores).

For each shape and each chosen probability q, a point z (standard units) is placed near the
quantile of q by the module's own ppf; that placement only picks where to look. At z, mpmath
(30 digits) gives the probability q_z = P(Z <= z) and the first moment E[Z; Z <= z]; moved to
the quantile of q itself to first order (exact far beyond the digits kept, as q_z is within
rounding of q), it gives the expected shortfall loc + scale E[Z | Z <= ppf(q)] that
expected_shortfall(q) must return. Both integrals come from the normal variance-mean mixture,
Z | V ~ N(b V, V) with V inverse Gaussian of mean 1 / gamma and shape 1, by integrals over
log V of
    P(Z <= z | V) = Phi(u) and E[Z; Z <= z | V] = b V Phi(u) - sqrt(V) phi(u),
u = (z - b V) / sqrt(V): erfc and exp only, where the density's besselk costs ~50 ms a call at
30 digits, and a road to the values that shares nothing with the module's tail table, its
differential equations or the density (tests/test_sampling.py shows the mixture's draws follow
the module's cdf). The probabilities reach the smallest subnormal double, 5e-324.
Above the median the upper tail is integrated instead: q_z = 1 - P(Z > z) and
E[Z; Z <= z] = b / gamma - E[Z; Z > z].

The moments (mean, variance, skewness, excess kurtosis) are integrals over V of the normal's
conditional moments, independent of the closed forms.
"""

import json
from multiprocessing import Pool
from pathlib import Path

import numpy as np
from mpmath import mp, mpf
from scipy.special import log_ndtr

import nig

DPS = 30
mp.dps = DPS
OUT = Path(__file__).resolve().parent / "shortfall.json"

SHAPES = [
    {"id": "default", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0},
    {"id": "daily-returns", "a": 1.5, "b": -0.5, "loc": 0.0005, "scale": 0.01},
    {"id": "heavy", "a": 0.3, "b": 0.05, "loc": 0.0, "scale": 1.0},
    {"id": "left-near-limit", "a": 2.0, "b": -1.95, "loc": 0.0, "scale": 1.0},
    {"id": "right-near-limit", "a": 2.0, "b": 1.95, "loc": 0.0, "scale": 1.0},
    {"id": "prices-narrow", "a": 100.0, "b": 20.0, "loc": 100.0, "scale": 2.0},
    # The benchmarks' shapes, narrow and near-limit ones, a large scale and a sharp skew.
    {"id": "prices", "a": 2.0, "b": 0.3, "loc": 100.0, "scale": 2.0},
    {"id": "basis-points", "a": 1.0, "b": 0.05, "loc": 10.0, "scale": 150.0},
    {"id": "daily-returns-right", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 0.01},
    {"id": "narrow-skewed", "a": 200.0, "b": 180.0, "loc": 0.0, "scale": 1.0},
    {"id": "narrow-left", "a": 200.0, "b": -180.0, "loc": 0.0, "scale": 1.0},
    {"id": "near-limit", "a": 1.0, "b": 0.999, "loc": 0.0, "scale": 1.0},
    {"id": "currency", "a": 1.5, "b": 0.2, "loc": 0.0, "scale": 5000.0},
    {"id": "skew-left-heavy", "a": 0.05, "b": -0.045, "loc": 0.0, "scale": 1.0},
]
# Down to the smallest normal double and below it: 2^-1022 and two subnormals, the last the
# smallest double of all.
PROBABILITIES = [
    5e-324,
    1e-310,
    2.0**-1022,
    1e-300,
    1e-200,
    1e-100,
    1e-50,
    1e-20,
    1e-10,
    1e-6,
    1e-3,
    0.01,
    0.025,
    0.2,
    0.5,
    0.9,
    0.999,
]
MOMENT_SHAPES = ["default", "daily-returns", "heavy", "left-near-limit", "prices-narrow"]


def shape_constants(s):
    a, b = mpf(s["a"]), mpf(s["b"])
    gamma = mp.sqrt((a - b) * (a + b))
    return a, b, gamma


def mixing_density(gamma, v):
    """The inverse Gaussian density of mean 1 / gamma and shape 1."""
    return mp.exp(-((gamma * v - 1) ** 2) / (2 * v)) / mp.sqrt(2 * mp.pi * v**3)


def integrals(s, z, upper):
    """(mass, first moment) of the standard distribution below z, or above z when `upper`."""
    _, b, gamma = shape_constants(s)
    sign = -1 if upper else 1

    # In w = log V the mass's integrand is a smooth bump; far in a tail it is narrow and lies
    # far from V's own scale 1 / gamma. It is placed in doubles, then integrated on pieces
    # across the stretch where it exceeds e^-120 of its peak; beyond that stretch it falls
    # off doubly exponentially, as exp(-1 / (2 V)) and exp(-gamma^2 V / 2).
    def log_mass_integrand(w):
        v = np.exp(w)
        u = sign * (float(z) - float(b) * v) / np.sqrt(v)
        g = float(gamma)
        return log_ndtr(u) - w / 2 + g - (1 / v + g * g * v) / 2

    w = np.linspace(-60, 60, 24001)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        values = np.nan_to_num(log_mass_integrand(w), nan=-np.inf)
    peak = values.max()
    inside = w[values > peak - 120]
    pieces = np.linspace(inside[0] - 0.005, inside[-1] + 0.005, 17).tolist()
    unit = mp.exp(mpf(float(peak)))
    cache = {}

    def both(w):
        if w not in cache:
            v = mp.exp(w)
            root = mp.sqrt(v)
            u = (z - b * v) / root
            tail = mp.ncdf(sign * u)  # Phi(u), or 1 - Phi(u) above
            bell = mp.npdf(u)
            # The inverse Gaussian density in V, times dV = V dw.
            g = mp.exp(gamma - (1 / v + gamma**2 * v) / 2) / mp.sqrt(2 * mp.pi * v) / unit
            cache[w] = tail * g, (b * v * tail - sign * root * bell) * g
        return cache[w]

    scale = mpf(10) ** (-DPS + 4)
    mass, mass_error = mp.quad(lambda w: both(w)[0], pieces, error=True)
    moment, moment_error = mp.quad(lambda w: both(w)[1], pieces, error=True)
    if mass_error > scale * abs(mass) or moment_error > scale * abs(moment):
        raise ArithmeticError(f"mpmath quadrature error at z={z} of {s['id']}")
    return mass * unit, moment * unit


def shortfall_point(args):
    s, q = args
    z = mpf(float(nig.NIG(s["a"], s["b"], 0.0, 1.0).ppf([q])[0]))
    _, b, gamma = shape_constants(s)
    upper = q > 0.5
    mass, moment = integrals(s, z, upper)
    if upper:
        q_z = 1 - mass
        partial = b / gamma - moment
    else:
        q_z, partial = mass, moment
    # z is the quantile of q_z, within rounding of the double q asked for; the first moment
    # below the quantile of q itself differs by z (q - q_z) to first order, and by a part of
    # the order of (q - q_z)^2 / f(z), far below the digits kept.
    partial += z * (mpf(q) - q_z)
    es = mpf(s["loc"]) + mpf(s["scale"]) * partial / mpf(q)
    return {"id": s["id"], "q": q, "z": float(z), "expected_shortfall": mp.nstr(es, 25)}


def moments(s):
    _, b, gamma = shape_constants(s)

    def raw(k):
        # E[Z^k | V] for Z | V ~ N(b V, V), integrated over V.
        def conditional(v):
            m, var = b * v, v
            return [1, m, m * m + var, m**3 + 3 * m * var, m**4 + 6 * m * m * var + 3 * var * var][
                k
            ]

        nodes = [mpf(0), *(mpf(2) ** j / gamma for j in range(-12, 28)), mp.inf]
        return mp.quad(lambda v: conditional(v) * mixing_density(gamma, v), nodes)

    r = [raw(k) for k in range(5)]
    mean = r[1] / r[0]
    variance = r[2] / r[0] - mean**2
    third = r[3] / r[0] - 3 * mean * variance - mean**3
    fourth = r[4] / r[0] - 4 * mean * (r[3] / r[0]) + 6 * mean**2 * (r[2] / r[0]) - 3 * mean**4
    loc, scale = mpf(s["loc"]), mpf(s["scale"])
    return {
        "id": s["id"],
        "mass": mp.nstr(r[0], 25),
        "mean": mp.nstr(loc + scale * mean, 25),
        "variance": mp.nstr(scale**2 * variance, 25),
        "skewness": mp.nstr(third / variance**1.5, 25),
        "excess_kurtosis": mp.nstr(fourth / variance**2 - 3, 25),
    }


def main():
    work = [(s, q) for s in SHAPES for q in PROBABILITIES]
    with Pool(6) as pool:
        points = pool.map(shortfall_point, work, chunksize=1)
        shaped = pool.map(moments, [s for s in SHAPES if s["id"] in MOMENT_SHAPES])
    OUT.write_text(
        json.dumps(
            {
                "generator": "tests/data/make_shortfall.py",
                "dps": DPS,
                "shapes": SHAPES,
                "shortfall": points,
                "moments": shaped,
            },
            indent=1,
        )
        + "\n"
    )


if __name__ == "__main__":
    main()
