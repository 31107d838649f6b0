"""Write tails.json: far tails of NIG, from mpmath's normal mixture integral alone.

Run with the project's venv: `nice .venv/bin/python tests/data/make_tails.py` (about four
minutes of CPU on one core). For every shape of tests/nig_scan.py and both tails it holds:

- points x where the tail's logarithm is near -1e3, -1e4 and -1e5, beyond the doubles, and
  where the tail is near 1e-300: there the log of the tail (P(X <= x) on the left,
  P(X > x) on the right) and the log density, each for the double x itself;
- the quantiles of the smallest normal double and of two subnormals, the smallest among them:
  the x whose lower (upper) tail holds q exactly, to 25 digits.

The tails come from `mp_cdf` of tests/nig_oracle.py, the mixture over the inverse Gaussian,
which shares no formula with the density; the density (Bessel function) enters only as the
derivative of Newton's steps and as the log density of the points.
"""

import json
import math
import sys
import time
from pathlib import Path

import mpmath
from mpmath import mp, mpf

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from nig_oracle import mp_cdf, mp_pdf
from nig_scan import SHAPES

DPS = 30
# log of the tail at the points: the last three lie beyond the doubles (exp(-745) is the
# smallest subnormal), the first two inside.
LOG_TAILS = [math.log(1e-300), -1e3, -1e4, -1e5]
# The smallest normal double and two subnormals, the last the smallest; above 2.2e-308 the
# table of tests/nig_oracle.py reaches.
QUANTILE_Q = [2.2250738585072014e-308, 1e-315, 5e-324]
SIDES = ("lower", "upper")
# Newton runs at ROUGH_DPS until its step is below ROUGH_TOL relative to max(1, |z|), then
# takes one step at DPS: convergence is quadratic, so that one leaves an error far below
# 25 digits. (The mixture integral costs a third less at 20 digits.)
ROUGH_DPS = 20
ROUGH_TOL = mpf(10) ** -14


def digits(v):
    return mp.nstr(v, 25, min_fixed=-mp.inf, max_fixed=mp.inf)


def log_tail(a, b, z, side, dps=DPS):
    return mp.log(mp_cdf(a, b, z, upper=side == "upper", dps=dps))


def log_pdf(a, b, z):
    return mp.log(mp_pdf(a, b, z))


def place(a, b, side, target):
    """A z whose log tail is about `target`: the tail taken as pdf / rate.

    That is right to about 1/(rate*|z|) in the log, enough to place a point.
    """
    a, b, target = mpf(a), mpf(b), mpf(target)
    rate = a + b if side == "lower" else a - b
    z = (target / rate) if side == "lower" else (-target / rate)
    for _ in range(50):
        slope = b - a * z / mp.sqrt(1 + z * z)  # of the log density, about -a*s + b*z
        step = (log_pdf(a, b, z) - mp.log(rate) - target) / slope
        z -= step
        if abs(step) < mpf(10) ** -8 * max(1, abs(z)):
            return z
    raise ArithmeticError(f"no start: a={a}, b={b}, {side}, target {target}")


def solve(a, b, side, target):
    """The z whose log tail is `target`, by Newton on the log of the mixture integral.

    d log F / dz = pdf / F, and that of the upper tail is minus pdf over it.
    """
    z = place(a, b, side, target)
    sign = 1 if side == "lower" else -1
    for _ in range(40):
        with mp.workdps(ROUGH_DPS):
            value = log_tail(a, b, z, side, ROUGH_DPS)
            step = (value - target) * mp.exp(value) / (sign * mp_pdf(a, b, z))
            z -= step
        if abs(step) < ROUGH_TOL * max(1, abs(z)):
            break
    else:
        raise ArithmeticError(f"Newton did not converge: a={a}, b={b}, {side}, target {target}")
    value = log_tail(a, b, z, side)
    return z - (value - target) * mp.exp(value) / (sign * mp_pdf(a, b, z))


def shape_entry(name, a, b, loc, scale):
    start = time.perf_counter()
    mp.dps = DPS
    loc_mp, scale_mp = mpf(loc), mpf(scale)
    points = []
    for side in SIDES:
        for target in LOG_TAILS:
            # The values are for the double x itself.
            x = float(loc_mp + scale_mp * place(a, b, side, target))
            z = (mpf(x) - loc_mp) / scale_mp
            points.append(
                {
                    "side": side,
                    "x": repr(x),
                    "log_tail": digits(log_tail(a, b, z, side)),
                    "logpdf": digits(log_pdf(a, b, z) - mp.log(scale_mp)),
                }
            )
    quantiles = []
    for side in SIDES:
        for q in QUANTILE_Q:
            z = solve(a, b, side, mp.log(mpf(q)))
            quantiles.append({"side": side, "q": repr(q), "x": digits(loc_mp + scale_mp * z)})
    print(f"{name}: {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    entry = {"id": name, "a": a, "b": b, "loc": loc, "scale": scale}
    return {**entry, "points": points, "quantiles": quantiles}


def main():
    out = {
        "generator": "tests/data/make_tails.py",
        "mpmath": mpmath.__version__,
        "dps": DPS,
        "shapes": [shape_entry(*shape) for shape in SHAPES],
    }
    Path(__file__).with_name("tails.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
