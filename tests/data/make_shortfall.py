"""Write shortfall.json: NIG expected shortfalls and moments computed with mpmath.

Run with the project's venv: `python tests/data/make_shortfall.py` (a few minutes on two cores).

For each shape, points z (standard units) are placed near the quantiles of chosen
probabilities by the module's own ppf; that placement only picks where to look. At each z,
mpmath (30 digits) gives the probability q = P(Z <= z) and the expected shortfall
loc + scale E[Z | Z <= z], which is what expected_shortfall(q) must return. Both come from the
normal variance-mean mixture, Z | V ~ N(b V, V) with V inverse Gaussian of mean 1 / gamma and
shape 1, by integrals over V of
    P(Z <= z | V) = Phi(u) and E[Z; Z <= z | V] = b V Phi(u) - sqrt(V) phi(u),
u = (z - b V) / sqrt(V): erfc and exp only, where the density's besselk costs ~50 ms a call at
30 digits, and a road to the values that shares nothing with the module's integrals of the
density (tests/test_sampling.py shows the mixture's draws follow the module's cdf).
Above the median the upper tail is integrated instead: q = 1 - P(Z > z) and
E[Z; Z <= z] = b / gamma - E[Z; Z > z].

The moments (mean, variance, skewness, excess kurtosis) are integrals over V of the normal's
conditional moments, independent of the closed forms.
"""

import json
from multiprocessing import Pool
from pathlib import Path

from mpmath import mp, mpf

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
]
PROBABILITIES = [1e-10, 1e-6, 1e-3, 0.01, 0.025, 0.2, 0.5, 0.9, 0.999]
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

    def parts(v):
        root = mp.sqrt(v)
        u = (z - b * v) / root
        sign = -1 if upper else 1
        tail = mp.erfc(-sign * u / mp.sqrt(2)) / 2  # Phi(u), or 1 - Phi(u) above
        bell = mp.exp(-u * u / 2) / mp.sqrt(2 * mp.pi)
        g = mixing_density(gamma, v)
        return tail * g, (b * v * tail - sign * root * bell) * g

    # V's own scale is 1 / gamma; the tails of Z come from V far above it (where b V + sqrt(V)
    # reaches z), so the pieces run geometrically out to 10^8 of it and on to infinity.
    mean_v = 1 / gamma
    nodes = [mpf(0), *(mean_v * mpf(2) ** k for k in range(-12, 28)), mp.inf]
    cache = {}

    def both(v):
        if v not in cache:
            cache[v] = parts(v)
        return cache[v]

    mass = mp.quad(lambda v: both(v)[0], nodes)
    moment = mp.quad(lambda v: both(v)[1], nodes)
    return mass, moment


def shortfall_point(args):
    s, q_guess = args
    z = mpf(float(nig.NIG(s["a"], s["b"], 0.0, 1.0).ppf([q_guess])[0]))
    _, b, gamma = shape_constants(s)
    upper = q_guess > 0.5
    mass, moment = integrals(s, z, upper)
    if upper:
        q = 1 - mass
        partial = b / gamma - moment
    else:
        q, partial = mass, moment
    es = mpf(s["loc"]) + mpf(s["scale"]) * partial / q
    return {"id": s["id"], "q": float(q), "z": float(z), "expected_shortfall": mp.nstr(es, 25)}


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
    with Pool(2) as pool:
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
