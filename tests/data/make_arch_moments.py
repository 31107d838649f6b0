"""Moments and lower partial moments of the standardized NIG of nig.arch, by mpmath.

The shape (zeta, rho) is the NIG(a, b, loc, scale) with a = zeta / sqrt(1 - rho^2), b = rho a,
loc = -rho sqrt(zeta), scale = sqrt(zeta (1 - rho^2)). Moments come from the moment generating
function exp(t loc + gamma - sqrt(a^2 - (b + scale t)^2)) differentiated at 0; partial
moments from quadrature of x^n f(x) over pieces of (-inf, z]. 25 digits throughout.
Run: .venv/bin/python tests/data/make_arch_moments.py  (writes arch_moments.json beside it)
"""

import json
import multiprocessing
from pathlib import Path

import mpmath as mp

mp.mp.dps = 25

SHAPES = [(2.6, -0.22), (0.3, 0.5), (20.0, -0.9), (0.05, -0.3)]
ORDERS = [0, 1, 2, 3, 4, 6]
POINTS = [-8.0, -1.5, 0.0, 3.0]


def parameters(zeta, rho):
    zeta, rho = mp.mpf(zeta), mp.mpf(rho)
    a = zeta / mp.sqrt(1 - rho**2)
    return a, rho * a, -rho * mp.sqrt(zeta), mp.sqrt(zeta * (1 - rho**2))


def density(a, b, loc, scale):
    gamma = mp.sqrt(a**2 - b**2)

    def f(x):
        z = (x - loc) / scale
        s = mp.sqrt(1 + z**2)
        return a * mp.besselk(1, a * s) / (mp.pi * s) * mp.exp(gamma + b * z) / scale

    return f


def moment(zeta, rho, n):
    a, b, loc, scale = parameters(zeta, rho)
    gamma = mp.sqrt(a**2 - b**2)
    mgf = lambda t: mp.exp(t * loc + gamma - mp.sqrt(a**2 - (b + scale * t) ** 2))  # noqa: E731
    return mp.diff(mgf, 0, n)


def partial_moment(zeta, rho, n, z):
    f = density(*parameters(zeta, rho))
    # The heaviest shape's tails decay like exp(-0.1 |x|): pieces out to where x^6 f is nothing.
    cuts = [-mp.inf, -3000, -1000, -300, -100, -30, -10, -3, -1, 0]
    pieces = [c for c in cuts if c < z] + [mp.mpf(z)]
    return mp.quad(lambda x: x**n * f(x), pieces)


def row(case):
    zeta, rho, n, z = case
    value = moment(zeta, rho, n) if z == "inf" else partial_moment(zeta, rho, n, z)
    return {"zeta": zeta, "rho": rho, "n": n, "z": z, "value": mp.nstr(value, 20)}


def main():
    cases = [(zeta, rho, n, z) for zeta, rho in SHAPES for n in ORDERS for z in ["inf", *POINTS]]
    # Each quadrature takes seconds: four processes share them.
    with multiprocessing.Pool(4) as pool:
        rows = pool.map(row, cases)
    Path(__file__).with_name("arch_moments.json").write_text(json.dumps(rows, indent=1) + "\n")


if __name__ == "__main__":
    main()
