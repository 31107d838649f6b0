"""Write reference.json: NIG cdf values and quantiles computed with mpmath.

Run with the project's venv: `python tests/data/make_reference.py` (a few minutes on two cores).
The parameter sets keep their mass outside [-60, 60] negligible, so the whole-line integrals
here and the extension's windowed ones describe the same numbers.
"""

import json
from itertools import pairwise
from multiprocessing import Pool
from pathlib import Path

import mpmath
from mpmath import mp, mpf
from scipy.stats import norminvgauss

DPS = 30
mp.dps = DPS
EPS = mpf(10) ** -DPS

# Quadrature pieces in standard units: the density varies on the scale of 1 near the centre
# and decays exponentially beyond. The pieces between splits are shared by every point of a
# set, which matters because besselk costs up to 0.1 s per call at these arguments.
SPLITS = [
    mp.ninf,
    *(mpf(v) for v in (-40, -20, -10, -5, -2, -1, -0.5, 0, 0.5, 1, 2, 5, 10, 20, 40)),
    mp.inf,
]

PARAMETER_SETS = [
    {"id": "default", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0},
    {"id": "symmetric", "a": 1.0, "b": 0.0, "loc": 0.0, "scale": 1.0},
    {"id": "left-skewed", "a": 3.0, "b": -1.2, "loc": 0.5, "scale": 0.7},
    {"id": "heavy", "a": 0.8, "b": 0.3, "loc": -1.0, "scale": 0.5},
    {"id": "near-limit", "a": 5.0, "b": 4.5, "loc": 2.0, "scale": 0.2},
]

# Standard units: tails, shoulders and body; 0 is loc itself, where the integrated side flips.
Z_POINTS = [-25, -12, -6, -3, -1.3, -0.6, 0, 0.15, 0.7, 1.6, 3.5, 7, 13, 25]
PROBABILITIES = [1e-9, 1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999, 1 - 1e-6]


class StandardNIG:
    def __init__(self, a, b):
        self.a, self.b = mpf(a), mpf(b)
        self.exp_gamma = mp.exp(mp.sqrt(self.a**2 - self.b**2))
        self.pieces = [self.integral(lo, hi) for lo, hi in pairwise(SPLITS)]
        total = mp.fsum(self.pieces)
        assert abs(total - 1) < 10 * EPS, total

    def pdf(self, z):
        s = mp.sqrt(1 + z * z)
        bessel = mp.besselk(1, self.a * s)
        return self.a * bessel / (mp.pi * s) * self.exp_gamma * mp.exp(self.b * z)

    def integral(self, lo, hi):
        # Gauss-Legendre needs a third of tanh-sinh's nodes on these smooth finite pieces.
        finite = mp.isfinite(lo) and mp.isfinite(hi)
        method = "gauss-legendre" if finite else "tanh-sinh"
        # quad's target is absolute; scaling by the density at the end nearer the centre makes
        # it relative, which the far tails need.
        ends = [v for v in (lo, hi) if mp.isfinite(v)]
        unit = max(self.pdf(v) for v in ends) if ends else 1
        value, error = mp.quad(lambda z: self.pdf(z) / unit, [lo, hi], method=method, error=True)
        assert error < EPS * max(1, abs(value)), (lo, hi, error)
        return value * unit

    def _piece(self, z):
        return max(i for i, s in enumerate(SPLITS) if s <= z)

    def below(self, z):
        k = self._piece(z)
        return mp.fsum(self.pieces[:k]) + self.integral(SPLITS[k], z)

    def above(self, z):
        k = self._piece(z)
        return self.integral(z, SPLITS[k + 1]) + mp.fsum(self.pieces[k + 1 :])

    def cdf(self, z):
        # The side away from the centre is the small one: taking it keeps the tail's digits.
        return self.below(z) if z < 0 else 1 - self.above(z)

    def checked_cdf(self, z):
        # Both sides are separate integrals; their agreement bounds the quadrature error.
        below, above = self.below(z), self.above(z)
        assert abs(below + above - 1) < 10 * EPS, (z, below + above)
        return below if z < 0 else 1 - above

    def quantile(self, q):
        q = mpf(q)
        z = mpf(norminvgauss.ppf(float(q), float(self.a), float(self.b)))  # a guess only
        # Newton; each step integrates only the short stretch between iterates.
        value = self.cdf(z)
        while True:
            step = (value - q) / self.pdf(z)
            value -= self.integral(z - step, z)
            z -= step
            if abs(step) < mpf(10) ** -25 * max(1, abs(z)):
                break
        shift = (self.checked_cdf(z) - q) / self.pdf(z)
        assert abs(shift) < mpf(10) ** -22 * max(1, abs(z)), (q, shift)
        return z


def digits(v):
    return mp.nstr(v, 25, min_fixed=-mp.inf, max_fixed=mp.inf)


def reference_set(params):
    mp.dps = DPS
    loc, scale = mpf(params["loc"]), mpf(params["scale"])
    nig = StandardNIG(params["a"], params["b"])
    outside = nig.below((-60 - loc) / scale) + nig.above((60 - loc) / scale)
    assert outside < mpf(10) ** -20, outside

    cdf = []
    for zp in Z_POINTS:
        # The reference is for the double actually passed in, not for loc + scale * zp.
        x = float(loc + scale * mpf(zp))
        assert -60 <= x <= 60
        cdf.append({"x": repr(x), "cdf": digits(nig.checked_cdf((mpf(x) - loc) / scale))})
    ppf = [{"q": repr(q), "x": digits(loc + scale * nig.quantile(q))} for q in PROBABILITIES]
    return {**params, "mass_outside_window": mp.nstr(outside, 3), "cdf": cdf, "ppf": ppf}


def main():
    with Pool() as pool:
        sets = pool.map(reference_set, PARAMETER_SETS)
    out = {
        "generator": "tests/data/make_reference.py",
        "mpmath": mpmath.__version__,
        "dps": DPS,
        "sets": sets,
    }
    path = Path(__file__).with_name("reference.json")
    path.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
