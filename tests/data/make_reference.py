"""Write reference.json: NIG cdf values and quantiles computed with mpmath.

Run with the project's venv: `python tests/data/make_reference.py` (about 25 minutes of CPU
on each of two cores); `python tests/data/make_reference.py ID ...` remakes only the sets
named and keeps the others from the file. Every value is the integral of the density
over the whole line, wherever the distribution lies. For sets whose mass is outside [-60, 60],
`mass_outside_window` says how much of it is.

The points of the newer sets are placed in units of each distribution's own spread, and their
tails at chosen probabilities with the double-precision oracle of tests/nig_oracle.py; the
values at those points come from mpmath alone, as do the quantiles.
"""

import json
import sys
import time
from itertools import pairwise
from multiprocessing import Pool
from pathlib import Path

import mpmath
from mpmath import mp, mpf
from scipy.stats import norminvgauss

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from nig_oracle import Oracle, mean_sd

DPS = 30
mp.dps = DPS
EPS = mpf(10) ** -DPS

# Quadrature pieces in standard units: the density varies on the scale of 1 near the centre
# and decays exponentially beyond. The pieces between splits are shared by every point of a
# set, which matters because besselk costs up to 0.1 s per call at these arguments.
OFFSETS = (0.5, 1, 2, 5, 10, 20, 40)
# A tail decaying slower than e^(-|z|/2) gets further splits, stretched with its decay length
# (the density falls like |z|^(-3/2) e^(-(a + b)|z|) on the left and e^(-(a - b)z) on the
# right); a distribution narrower than 1/2 gets splits in units of its own spread.
SLOW_DECAY = 0.5
NARROW = 0.5
SMALL_LOWER_TAIL = mpf("0.01")
# Finite pieces over which the density falls by more than this are halved.
STEEP = mpf("1e-90")

PARAMETER_SETS = [
    {"id": "default", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0},
    {"id": "symmetric", "a": 1.0, "b": 0.0, "loc": 0.0, "scale": 1.0},
    {"id": "left-skewed", "a": 3.0, "b": -1.2, "loc": 0.5, "scale": 0.7},
    {"id": "heavy", "a": 0.8, "b": 0.3, "loc": -1.0, "scale": 0.5},
    {"id": "near-limit", "a": 5.0, "b": 4.5, "loc": 2.0, "scale": 0.2},
    # Where users meet the distribution, most of it outside [-60, 60] or far narrower; x
    # adds points where the fixed window was seen to fail.
    {"id": "prices", "a": 2.0, "b": 0.3, "loc": 100.0, "scale": 2.0, "x": [89.9, 108.8]},
    {"id": "basis-points", "a": 1.0, "b": 0.05, "loc": 10.0, "scale": 150.0},
    # q adds probabilities whose quantiles the 30-bit bisection once answered, to ~1e-9.
    {
        "id": "currency",
        "a": 1.5,
        "b": 0.2,
        "loc": 0.0,
        "scale": 5000.0,
        "q": [0.00043506507030756174],
    },
    {"id": "loc-55", "a": 1.5, "b": 0.5, "loc": 55.0, "scale": 2.0},
    {"id": "scale-10", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 10.0},
    {"id": "scale-25", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 25.0},
    {"id": "heavy-0.05", "a": 0.05, "b": 0.01, "loc": 0.0, "scale": 1.0},
    {"id": "heavy-0.3", "a": 0.3, "b": 0.1, "loc": 0.0, "scale": 1.0},
    {
        "id": "near-gaussian",
        "a": 50.0,
        "b": 1.0,
        "loc": 0.0,
        "scale": 1.0,
        "x": [-0.104171, 0.1475],
    },
    {"id": "daily-returns", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 0.01},
    {"id": "a20-symmetric", "a": 20.0, "b": 0.0, "loc": 0.0, "scale": 1.0},
    {"id": "left-heavy", "a": 0.7, "b": -0.5, "loc": 2.0, "scale": 3.0},
    {"id": "a200", "a": 200.0, "b": 0.0, "loc": 0.0, "scale": 1.0},
    {"id": "a200-right", "a": 200.0, "b": 180.0, "loc": 0.0, "scale": 1.0},
    {"id": "scale-1e-3", "a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1e-3},
    {
        "id": "wide-skewed",
        "a": 0.9,
        "b": -0.6,
        "loc": 0.0,
        "scale": 300.0,
        "q": [1.7906555296923755e-06, 2.2985067481815196e-06, 6.23994444168982e-06],
    },
]
# The first sets, whose points were chosen in standard units around loc.
FIXED_POINT_SETS = {"default", "symmetric", "left-skewed", "heavy", "near-limit"}

# Standard units: tails, shoulders and body; 0 is loc itself, where the integrated side flips.
Z_POINTS = [-25, -12, -6, -3, -1.3, -0.6, 0, 0.15, 0.7, 1.6, 3.5, 7, 13, 25]
# The newer sets: the body in standard deviations around the mean, loc itself, and the tails
# at these probabilities (lower, then upper).
SD_POINTS = [-3, -1.3, -0.6, 0, 0.15, 0.7, 1.6, 3.5]
LOWER_TAIL_POINTS = [1e-25, 1e-12, 1e-6]
UPPER_TAIL_POINTS = [1e-6, 1e-12]
PROBABILITIES = [1e-9, 1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999, 1 - 1e-6]


def splits(a, b):
    """Split points in standard units, the ends of the line included."""
    points = {mpf(0), *(mpf(s) * o for o in OFFSETS for s in (-1, 1))}
    for side, rate in ((-1, a + b), (1, a - b)):
        if rate < SLOW_DECAY:
            points |= {side * mpf(o) * SLOW_DECAY / mpf(rate) for o in OFFSETS}
    mean, sd = (mpf(v) for v in mean_sd(a, b, 0.0, 1.0))
    if sd < NARROW:
        points |= {mean + sd * o for o in (0, -0.5, 0.5, -1, 1, -2, 2, -4, 4, -8, 8)}
    return [mp.ninf, *sorted(points), mp.inf]


class StandardNIG:
    def __init__(self, a, b):
        self.a, self.b = mpf(a), mpf(b)
        self.exp_gamma = mp.exp(mp.sqrt(self.a**2 - self.b**2))
        self.splits = splits(a, b)
        self.pieces = [self.integral(lo, hi) for lo, hi in pairwise(self.splits)]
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
        densities = [self.pdf(v) for v in ends]
        unit = max(densities) if ends else 1
        if finite and min(densities) < STEEP * unit:
            # No polynomial follows a fall that steep (the tails of narrow sets): halve it.
            mid = (lo + hi) / 2
            return self.integral(lo, mid) + self.integral(mid, hi)
        value, error = mp.quad(lambda z: self.pdf(z) / unit, [lo, hi], method=method, error=True)
        assert error < EPS * max(1, abs(value)), (lo, hi, error)
        return value * unit

    def _piece(self, z):
        return max(i for i, s in enumerate(self.splits) if s <= z)

    def below(self, z):
        k = self._piece(z)
        return mp.fsum(self.pieces[:k]) + self.integral(self.splits[k], z)

    def above(self, z):
        k = self._piece(z)
        return self.integral(z, self.splits[k + 1]) + mp.fsum(self.pieces[k + 1 :])

    @staticmethod
    def lower_side(z, below):
        # The side away from the centre is the small one: taking it keeps the tail's digits.
        # Left of loc that is the lower tail, and so it is right of loc when the mass lies
        # further right still.
        return z < 0 or below < SMALL_LOWER_TAIL

    def cdf(self, z):
        below = self.below(z)
        return below if self.lower_side(z, below) else 1 - self.above(z)

    def checked_cdf(self, z):
        # Both sides are separate integrals; their agreement bounds the quadrature error.
        below, above = self.below(z), self.above(z)
        assert abs(below + above - 1) < 10 * EPS, (z, below + above)
        return below if self.lower_side(z, below) else 1 - above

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


def points(params, oracle):
    """Standard units of the cdf points of a set."""
    if params["id"] in FIXED_POINT_SETS:
        return [mpf(z) for z in Z_POINTS]
    loc, scale = mpf(params["loc"]), mpf(params["scale"])
    mean, sd = (mpf(v) for v in mean_sd(params["a"], params["b"], 0.0, 1.0))
    z = {mpf(0), *(mean + sd * k for k in SD_POINTS)}
    x = [*oracle.ppf(LOWER_TAIL_POINTS), *oracle.quantile(UPPER_TAIL_POINTS, upper=True)]
    z |= {(mpf(float(v)) - loc) / scale for v in [*x, *params.get("x", [])]}
    return sorted(z)


def reference_set(params):
    start = time.perf_counter()
    mp.dps = DPS
    a, b, loc, scale = (params[k] for k in ("a", "b", "loc", "scale"))
    oracle = Oracle(a, b, loc, scale)
    nig = StandardNIG(a, b)
    loc, scale = mpf(loc), mpf(scale)
    outside = nig.below((-60 - loc) / scale) + nig.above((60 - loc) / scale)

    cdf = []
    for zp in points(params, oracle):
        # The reference is for the double actually passed in, not for loc + scale * zp.
        x = float(loc + scale * zp)
        cdf.append({"x": repr(x), "cdf": digits(nig.checked_cdf((mpf(x) - loc) / scale))})
    probabilities = sorted({*PROBABILITIES, *params.get("q", [])})
    ppf = [{"q": repr(q), "x": digits(loc + scale * nig.quantile(q))} for q in probabilities]
    entry = {k: v for k, v in params.items() if k not in ("x", "q")}
    print(f"{params['id']}: {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    return {**entry, "mass_outside_window": mp.nstr(outside, 3), "cdf": cdf, "ppf": ppf}


def main(ids):
    """Every set, or only the sets named (the others are kept from the file)."""
    path = Path(__file__).with_name("reference.json")
    chosen = [p for p in PARAMETER_SETS if not ids or p["id"] in ids]
    with Pool() as pool:
        made = pool.map(reference_set, chosen, chunksize=1)
    sets = {s["id"]: s for s in json.loads(path.read_text())["sets"]} if ids else {}
    sets |= {s["id"]: s for s in made}
    sets = [sets[p["id"]] for p in PARAMETER_SETS if p["id"] in sets]
    out = {
        "generator": "tests/data/make_reference.py",
        "mpmath": mpmath.__version__,
        "dps": DPS,
        "sets": sets,
    }
    path.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
