"""Write shortfall.json: NIG expected shortfalls and moments computed with mpmath.

Run with the project's venv: `python tests/data/make_shortfall.py` (a few minutes on two cores).

For each shape, points z (standard units) are placed near the quantiles of chosen
probabilities by the module's own ppf; that placement only picks where to look. At each z,
mpmath integrates the density and z times the density (30 digits) for the probability
q = P(Z <= z) and the expected shortfall loc + scale E[Z | Z <= z], which is what
expected_shortfall(q) must return. Above the median both come from the upper tail:
q = 1 - P(Z > z) and E[Z; Z <= z] = b / gamma - E[Z; Z > z]. The moments (mean, variance,
skewness, excess kurtosis) are integrals of z^k times the density, independent of the closed
forms.
"""

import functools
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
# Moments need heavy integrals far out; these shapes have all four finite and quick.
MOMENT_SHAPES = ["default", "daily-returns", "left-near-limit", "prices-narrow"]


def shape_constants(s):
    a, b = mpf(s["a"]), mpf(s["b"])
    gamma = mp.sqrt((a - b) * (a + b))
    return a, b, gamma


@functools.cache
def density(a, b, gamma, z):
    s = mp.sqrt(1 + z * z)
    return a * mp.besselk(1, a * s) * mp.exp(gamma + b * z) / (mp.pi * s)


def breakpoints(a, b, gamma):
    mode, sd = b / gamma, a / gamma**1.5
    steps = [mpf(k) for k in (0.5, 1, 2, 5, 10, 20, 40, 80, 160)]
    # Tails decaying like e^(-(a -+ b)|z|): further points in units of each decay length.
    lower, upper = 1 / (a + b), 1 / (a - b)
    points = {mode}
    for k in steps:
        points |= {mode - sd * k, mode + sd * k, mode - lower * k, mode + upper * k}
    return sorted(points)


def integrals(s, z, upper):
    """(mass, first moment) of the standard density below z, or above z when `upper`."""
    a, b, gamma = shape_constants(s)
    inner = [p for p in breakpoints(a, b, gamma) if (p > z if upper else p < z)]
    nodes = [z, *inner, mp.inf] if upper else [-mp.inf, *inner, z]
    f = functools.partial(density, a, b, gamma)
    mass = mp.quad(f, nodes)
    moment = mp.quad(lambda t: t * f(t), nodes)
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
    a, b, gamma = shape_constants(s)
    f = functools.partial(density, a, b, gamma)
    nodes = [-mp.inf, *breakpoints(a, b, gamma), mp.inf]
    raw = [mp.quad(lambda t, k=k: t**k * f(t), nodes) for k in range(5)]
    mean = raw[1] / raw[0]
    central = [mp.quad(lambda t, k=k: (t - mean) ** k * f(t), nodes) / raw[0] for k in range(2, 5)]
    loc, scale = mpf(s["loc"]), mpf(s["scale"])
    return {
        "id": s["id"],
        "mass": mp.nstr(raw[0], 25),
        "mean": mp.nstr(loc + scale * mean, 25),
        "variance": mp.nstr(scale**2 * central[0], 25),
        "skewness": mp.nstr(central[1] / central[0] ** 1.5, 25),
        "excess_kurtosis": mp.nstr(central[2] / central[0] ** 2 - 3, 25),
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
