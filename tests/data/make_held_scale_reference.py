"""Write held_scale_reference.json: the best log-likelihood a careful search finds for 1000
standard normals (NumPy's default_rng(1)) under each held scale from 1e-3 to 1e7.

Run with the project's venv: `python tests/data/make_held_scale_reference.py` (about 15
minutes). With the scale s held, the family is searched in (log sd, atanh(b / a), mean), where
a = s^2 cosh^3 v / sd^2 and loc = mean - s b / gamma (of the doubles a and b): for each v on a
grid over [-15, 15], Nelder-Mead with tight tolerances over the sd and the mean, then a Brent
search over v about the best grid point and Nelder-Mead over all three from there. The search
evaluates nig's logpdf (exact to ~1e-13 here, where SciPy's loses digits for a above ~1e8),
restricted to a < 1e17; the value recorded is mpmath's at the best point (30 digits beyond
those a·s takes), so the reference is a lower bound on the maximum that shares nothing with the
fit but the point.
"""

import hashlib
import json
import math
from pathlib import Path

import numpy as np
from mpmath import mp, mpf
from scipy import optimize

import nig

OUT = Path(__file__).with_name("held_scale_reference.json")
SCALES = [1e-3, 1e-2, 0.1, 1.0, 3.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e7]


def data():
    return np.random.default_rng(1).standard_normal(1000)


def mp_log_likelihood(params, x):
    a, b, loc, scale = (float(v) for v in params)
    far = max(abs(float(np.max(x)) - loc), abs(float(np.min(x)) - loc)) / scale
    digits = 30 + int(math.log10(max(a * math.hypot(1, far), 1.0)))
    with mp.workdps(digits):
        a_, b_, loc_, s_ = (mpf(v) for v in (a, b, loc, scale))
        gamma = mp.sqrt(a_ - b_) * mp.sqrt(a_ + b_)
        total = mpf(0)
        for v in x:
            z = (mpf(float(v)) - loc_) / s_
            q = mp.sqrt(1 + z * z)
            total += mp.log(mp.besselk(1, a_ * q)) - mp.log(q) + b_ * z
        return float(total + len(x) * (mp.log(a_ / (mp.pi * s_)) + gamma))


def params_at(q, scale, mean, sd):
    lsd, v, m = q
    a = scale * scale * math.cosh(v) ** 3 / math.exp(2 * (math.log(sd) + lsd))
    b = a * math.tanh(v)
    if not (math.isfinite(a) and 0 < a < 1e17 and abs(b) < a):
        return None
    gamma = math.sqrt(a - abs(b)) * math.sqrt(a + abs(b))
    return a, b, mean + sd * m - scale * b / gamma, scale


def search(x, scale):
    mean, sd = float(x.mean()), float(x.std())

    def value(q):
        p = params_at(q, scale, mean, sd)
        if p is None:
            return math.inf
        v = float(np.sum(nig.NIG(*p).logpdf(x)))
        return -v if math.isfinite(v) else math.inf

    tight = {"xatol": 1e-10, "fatol": 1e-11, "maxiter": 4000}

    def profile(v):
        r = optimize.minimize(
            lambda q: value([q[0], v, q[1]]), [0.0, 0.0], method="Nelder-Mead", options=tight
        )
        return r.fun, [r.x[0], v, r.x[1]]

    grid = [profile(v) for v in np.arange(-15, 15.01, 0.5)]
    best = min(grid, key=lambda g: g[0])
    v0 = best[1][1]
    if abs(v0) < 14.9:
        r = optimize.minimize_scalar(lambda v: profile(v)[0], bracket=(v0 - 0.5, v0, v0 + 0.5))
        if r.fun < best[0]:
            best = profile(r.x)
    r = optimize.minimize(value, best[1], method="Nelder-Mead", options=tight)
    if r.fun < best[0]:
        best = (r.fun, list(r.x))
    return params_at(best[1], scale, mean, sd)


def main():
    x = data()
    digest = hashlib.sha256(np.ascontiguousarray(x, dtype="<f8").tobytes()).hexdigest()
    cases = {}
    for scale in SCALES:
        p = search(x, scale)
        cases[repr(scale)] = {"params": list(p), "best_log_likelihood": mp_log_likelihood(p, x)}
        print(scale, cases[repr(scale)], flush=True)
    OUT.write_text(json.dumps({"digest": digest, "scales": cases}, indent=1) + "\n")


if __name__ == "__main__":
    main()
