"""Write edges.json: mpmath references for the extremes of valid input.

Run with the project's venv: `python tests/data/make_edges.py` (about 50 minutes of CPU, shared
out over the cores);
`python tests/data/make_edges.py tails ...` remakes only the parts named.

- `fixed_window`: F(x) and S(x) at points where the fixed window's integral once missed its
  tolerance (and a few where it did not), from the normal variance-mean mixture of
  tests/nig_oracle.py, which shares no formula with the module.
- `density`: the density and its log at narrow shapes (large a), at the mean + k standard
  deviations, with the working precision raised by the digits that gamma + b z - a s cancels.
- `tails`: F(z) and S(z), the smaller one by quadrature of the density itself, for tiny a
  (1e-300 to 1e-100, where the body is Cauchy-like and the exponential cut lies near 1 / a) and
  huge symmetric a (1e20 to 1e300, F over the 60 standard deviations below z).

Every point is a double; the values are mpmath's at 30 or more digits, written to 25.
"""

import json
import math
import sys
from multiprocessing import Pool
from pathlib import Path

import mpmath
from mpmath import mp, mpf

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from nig_oracle import mp_cdf

OUT = Path(__file__).resolve().parent / "edges.json"

FIXED_WINDOW = [
    # (params, x): misses of the integral (near-limit 5e-11 absolute at 3.7132; the defaults'
    # lower tail, where the mass below -60 is no longer negligible, and an isolated miss at
    # -14.066; the heavy shape near -17.79), then points where it met its tolerance.
    ((5.0, 4.5, 2.0, 0.2), 3.7132),
    ((5.0, 4.5, 2.0, 0.2), 3.71321),
    ((1.5, 0.5, 0.0, 1.0), -14.066),
    ((1.5, 0.5, 0.0, 1.0), -50.0),
    ((1.5, 0.5, 0.0, 1.0), -55.0),
    ((1.5, 0.5, 0.0, 1.0), -59.0),
    ((0.8, 0.3, -1.0, 0.5), -17.78962),
    ((0.8, 0.3, -1.0, 0.5), -55.0),
    ((1.5, 0.5, 0.0, 1.0), -20.0),
    ((1.5, 0.5, 0.0, 1.0), 3.0),
    ((0.8, 0.3, -1.0, 0.5), 2.0),
    ((5.0, 4.5, 2.0, 0.2), 2.5),
]

DENSITY_SHAPES = [(a, r * a) for a in (1e2, 1e3, 1e4, 1e8, 1e12, 1e16) for r in (0.0, 0.5, -0.9)]
DENSITY_SHAPES += [(1e30, 0.0), (1e100, 0.0), (1e300, 0.0)]
SIGMAS = (-8, -3, -1, 0, 1, 3, 8)

TINY = [(a, r * a) for a in (1e-300, 1e-200, 1e-152, 1e-100) for r in (0.0, 0.5, -0.9)]
TINY_POINTS = (0.0, 1.0, -1.0, 1e10, -1e10, 1e100, -1e100)
HUGE = [(a, 0.0) for a in (1e20, 1e100, 1e155, 1e300)]
HUGE_SIGMAS = (-1, -5, -20)


def digits(v):
    return mpmath.nstr(v, 25, min_fixed=-1, max_fixed=-1)


def log_scaled_k1(t):
    """log(e^t K1(t)), by the asymptotic series far out, where besselk cannot reach."""
    if t < 1e4:
        return mp.log(mp.besselk(1, t)) + t
    term, total, k = mpf(1), mpf(1), 1
    while abs(term) > mpf(10) ** (-mp.dps - 5):
        odd = 2 * k - 1
        term *= (4 - odd * odd) / (8 * k * t)
        total += term
        k += 1
    return mp.log(mp.sqrt(mp.pi / (2 * t)) * total)


def log_density(a, b, z):
    s = mp.sqrt(1 + z * z)
    g = mp.sqrt((a - b) * (a + b))
    exponent = g + b * z - a * s
    return mp.log(a / (mp.pi * s)) + log_scaled_k1(a * s) + exponent


def density_sets():
    out = []
    for a, b in DENSITY_SHAPES:
        with mp.workdps(40 + 2 * max(0, int(math.log10(a)))):
            A, B = mpf(a), mpf(b)
            g = mp.sqrt((A - B) * (A + B))
            mean, sd = B / g, mp.sqrt(A * A / g**3)
            points = sorted({float(mean + k * sd) for k in SIGMAS} | {0.0})
            rows = []
            for z in points:
                log_f = log_density(A, B, mpf(z))
                rows.append({"z": z.hex(), "logpdf": digits(log_f), "pdf": digits(mp.exp(log_f))})
        out.append({"a": a, "b": b, "points": rows})
    return out


def tail_by_quadrature(a, b, z, upper):
    """The smaller tail beyond z (z <= 0 lower, z >= 0 upper) of a tiny-a shape, in u = log|x|."""
    sign = 1 if upper else -1
    f = lambda x: mp.exp(log_density(a, b, x))  # noqa: E731
    total = mpf(0)
    start = abs(z)
    if start < 1:
        total += mp.quad(f, sorted([z, sign * mpf(1)]))
        start = mpf(1)
    # Beyond e^u the density is about 1 / (pi x^2) up to the cut near 1 / (a -+ b), then
    # falls like e^(-(a -+ b) x): pieces of 2 in u reach e^-800 of the cut's mass. mp.quad's
    # tolerance is absolute: each piece is integrated over [0, 2] relative to its value at its
    # start, then scaled back.
    end = mp.log(800 / (a - sign * b))
    u = mp.log(start)
    g = lambda v: f(sign * mp.exp(v)) * mp.exp(v)  # noqa: E731
    while u < end:
        width, unit = min(2, end - u), g(u)
        total += unit * mp.quad(lambda w, u=u, unit=unit: g(u + w) / unit, [0, width])
        u += 2
    return total


def tiny_point(task):
    a, b, z = task
    with mp.workdps(30):
        upper = z > 0
        tail = tail_by_quadrature(mpf(a), mpf(b), mpf(z), upper)
        lower_tail, upper_tail = (1 - tail, tail) if upper else (tail, 1 - tail)
        return {"z": z.hex(), "F": digits(lower_tail), "S": digits(upper_tail)}


def tail_sets():
    # About 35 s per tiny point: the points are shared out over processes.
    tasks = [(a, b, z) for a, b in TINY for z in TINY_POINTS]
    with Pool() as pool:
        rows = pool.map(tiny_point, tasks)
    n = len(TINY_POINTS)
    out = [{"a": a, "b": b, "points": rows[i * n : (i + 1) * n]} for i, (a, b) in enumerate(TINY)]
    for a, b in HUGE:
        with mp.workdps(40 + int(math.log10(a))):
            A = mpf(a)
            sd = mp.sqrt(1 / A)
            rows = []
            for k in HUGE_SIGMAS:
                z = float(k * sd)
                # The tail itself, from 60 standard deviations further out (beyond lies less
                # than e^-1800 of it), in pieces of one, relative to the density at z (mp.quad's
                # tolerance is absolute) in units of the deviation.
                log_at_z = log_density(A, mpf(0), mpf(z))
                ratio = lambda w, a=A, z=z, sd=sd, top=log_at_z: mp.exp(  # noqa: E731
                    log_density(a, mpf(0), z - w * sd) - top
                )
                lower_tail = mp.quad(ratio, list(range(61))) * sd * mp.exp(log_at_z)
                rows.append({"z": z.hex(), "F": digits(lower_tail), "S": digits(1 - lower_tail)})
        out.append({"a": a, "b": b, "points": rows})
    return out


def fixed_window_sets():
    rows = []
    for (a, b, loc, scale), x in FIXED_WINDOW:
        z = (mpf(x) - loc) / scale
        with mp.workdps(30):
            if z <= b / math.sqrt(a * a - b * b):
                lower = mp_cdf(a, b, z)
                upper = 1 - lower
            else:
                upper = mp_cdf(a, b, z, upper=True)
                lower = 1 - upper
        rows.append({"params": [a, b, loc, scale], "x": x, "F": digits(lower), "S": digits(upper)})
    return rows


PARTS = {"fixed_window": fixed_window_sets, "density": density_sets, "tails": tail_sets}


def main(names):
    # Named parts are remade, the others kept from the file.
    out = json.loads(OUT.read_text()) if names and OUT.exists() else {}
    out["generator"] = "tests/data/make_edges.py"
    for name, make in PARTS.items():
        if not names or name in names:
            out[name] = make()
    OUT.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
