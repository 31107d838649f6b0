"""Write narrow.json: tails of narrow and near-limit NIG shapes, from mpmath's normal mixture.

Run with the project's venv: `python tests/data/make_narrow.py` (under a minute on one core).

Two kinds of shape whose tails tests/nig_oracle.py's `mp_cdf` cannot place its pieces for:
narrow shapes far from 0 in standard units (large a, b away from 0), where the mixing
inverse Gaussian W is a spike of relative width 1 / sqrt(gamma) in log W, and near-limit shapes
(|b| / a = 1 - 1e-6), where P(Z <= z | W) = Phi((z - b W) / sqrt(W)) steps from 1 to 0 over a
stretch of log W of about 1 / (|b| sqrt(W)). `mixture_tail` finds the integrand's bump on ever
finer grids and adds pieces across that step, each a fraction of its width.

- Narrow shapes: points z = mean + k sd, k from -20 to 20, and at each log F(z) and log S(z).
- Near-limit shapes: points near a few quantiles (placed by the module's own ppf; that only picks
  where to look), and at each log F, log S and the density (mpmath's besselk), for the
  quantile's first-order check.

Every point is the double z itself; the values are mpmath's at 30 digits, written to 25.
"""

import json
import math
from pathlib import Path

import numpy as np
from mpmath import mp, mpf
from scipy.special import log_ndtr

import nig

DPS = 30
OUT = Path(__file__).resolve().parent / "narrow.json"

NARROW = [
    ("1e4-5e3", 1e4, 5e3),
    ("1e5-3e4", 1e5, 3e4),
    ("1e5-minus-3e4", 1e5, -3e4),
    ("1e8-9e7", 1e8, 9e7),
    ("1e12-minus-5e11", 1e12, -5e11),
]
SIGMAS = [-20, -10, -5, -2, -1, 0, 1, 2, 5, 10, 20]
NEAR_LIMIT = [
    ("100-99.9999", 100.0, 99.9999),
    ("10-9.99999", 10.0, 9.99999),
    ("1000-minus", 1000.0, -999.999),
    ("3000", 3000.0, 2999.997),
]
QUANTILES = [1e-12, 1e-3, 0.3, 0.5, 0.7, 0.999, 1 - 1e-12]


def digits(v):
    return mp.nstr(v, 25)


def pieces(a, b, z, sign):
    """Breakpoints in u = log W for the mixture integrand of the tail on side `sign`."""
    gamma = math.sqrt((a - b) * (a + b))

    def log_integrand(u):
        w = np.exp(u)
        return log_ndtr(sign * (z - b * w) / np.sqrt(w)) - u / 2 - (gamma * w - 1) ** 2 / (2 * w)

    # Where the integrand exceeds e^-100 of its peak: zoom in until a grid of 4001 points
    # holds at least 400 inside, with the Phi step's own points among them.
    centre = z / b if b != 0 and z / b > 0 else None
    lo, hi = -60.0, 60.0
    for _ in range(40):
        u = np.linspace(lo, hi, 4001)
        if centre is not None and lo < math.log(centre) < hi:
            u = np.union1d(u, math.log(centre) + np.linspace(-1e-3, 1e-3, 201) * (hi - lo))
        with np.errstate(all="ignore"):
            v = np.nan_to_num(log_integrand(u), nan=-np.inf, posinf=-np.inf)
        peak = v.max()
        inside = np.nonzero(v > peak - 100)[0]
        first, last = max(inside[0] - 1, 0), min(inside[-1] + 1, u.size - 1)
        if inside[-1] - inside[0] >= 400:
            break
        lo, hi = u[first], u[last]
    lo, hi = u[first], u[last]
    points = set(np.linspace(lo, hi, 41).tolist())
    if centre is not None and lo < math.log(centre) < hi:
        width = 1 / (abs(b) * math.sqrt(centre))
        for k in np.linspace(-40, 40, 81):
            p = math.log(centre) + k * width
            if lo < p < hi:
                points.add(p)
    return sorted(points), peak


def mixture_tail(a, b, z, upper=False, dps=DPS):
    """F(z) (S(z) with upper) of the standard NIG(a, b): the mixture over W ~ IG(1/gamma, 1)."""
    sign = -1 if upper else 1
    breaks, peak = pieces(a, b, float(z), sign)
    with mp.workdps(dps):
        a, b, z = mpf(a), mpf(b), mpf(z)
        gamma = mp.sqrt(a * a - b * b)
        unit = mp.exp(mpf(float(peak)))

        def integrand(u):
            w = mp.exp(u)
            t = sign * (z - b * w) / mp.sqrt(w)
            return mp.ncdf(t) * mp.exp(-u / 2 - (gamma * w - 1) ** 2 / (2 * w)) / unit

        value, error = mp.quad(integrand, breaks, method="gauss-legendre", error=True)
        if error > mpf(10) ** (-dps + 5) * abs(value):
            raise ArithmeticError(f"mpmath quadrature error {error} at a={a} b={b} z={z}")
        return value * unit / mp.sqrt(2 * mp.pi)


def log_tails(a, b, z):
    """(log F(z), log S(z)): the smaller tail integrated, the other 1 less it."""
    with mp.workdps(DPS):
        mean = mpf(b) / mp.sqrt(mpf(a) ** 2 - mpf(b) ** 2)
        if z <= mean:
            lower = mixture_tail(a, b, z)
            return mp.log(lower), mp.log1p(-lower)
        upper = mixture_tail(a, b, z, upper=True)
        return mp.log1p(-upper), mp.log(upper)


def density(a, b, z):
    with mp.workdps(DPS):
        a, b, z = mpf(a), mpf(b), mpf(z)
        s = mp.sqrt(1 + z * z)
        return a * mp.besselk(1, a * s) / (mp.pi * s) * mp.exp(mp.sqrt(a * a - b * b) + b * z)


def main():
    out = {"generator": "tests/data/make_narrow.py", "dps": DPS, "narrow": [], "near_limit": []}
    for name, a, b in NARROW:
        gamma = math.sqrt((a - b) * (a + b))
        mean, sd = b / gamma, a / gamma**1.5
        points = []
        for k in SIGMAS:
            z = mean + k * sd
            lower, upper = log_tails(a, b, z)
            points.append(
                {"sigmas": k, "z": z.hex(), "log_cdf": digits(lower), "log_sf": digits(upper)}
            )
        out["narrow"].append({"id": name, "a": a, "b": b, "points": points})
        print(name, flush=True)
    for name, a, b in NEAR_LIMIT:
        placement = nig.NIG(a, b)
        points = []
        for q in QUANTILES:
            z = float(placement.ppf([q])[0])
            lower, upper = log_tails(a, b, z)
            points.append(
                {
                    "q": q,
                    "z": z.hex(),
                    "log_cdf": digits(lower),
                    "log_sf": digits(upper),
                    "pdf": digits(density(a, b, z)),
                }
            )
        out["near_limit"].append({"id": name, "a": a, "b": b, "points": points})
        print(name, flush=True)
    OUT.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
