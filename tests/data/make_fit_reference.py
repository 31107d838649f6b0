"""Write fit_reference.json: the best log-likelihood a multi-start optimiser finds on SciPy's
norminvgauss.logpdf, for data sets drawn with SciPy from fixed seeds, and SciPy's own fit.

Run with the project's venv: `python tests/data/make_fit_reference.py` (about 20 minutes). The
data are not stored: tests/test_fit.py draws them again from the seed and checks their digest,
so a change of SciPy's or NumPy's generator shows as a stale file, not as a wrong fit.

The optimiser knows nothing of nig: it starts from SciPy's fit, from the parameters that drew
the data and from a few spread-out shapes, runs Nelder-Mead with tight tolerances and then BFGS
from the best point, over (log a, atanh(b / a), loc, log scale), and keeps the best of all.
"""

import hashlib
import json
from pathlib import Path

import numpy as np
from scipy import optimize
from scipy.stats import norminvgauss

OUT = Path(__file__).with_name("fit_reference.json")

# name: (a, b, loc, scale), values, seed
CASES = {
    "daily returns 1e3": ((1.5, 0.5, 0.0, 0.01), 1000, 11),
    "daily returns 1e4": ((1.5, 0.5, 0.0, 0.01), 10000, 12),
    "heavy tails 1e3": ((0.4, 0.1, 0.0, 1.0), 1000, 13),
    "heavy tails 1e4": ((0.4, 0.1, 0.0, 1.0), 10000, 14),
    "skewed 1e3": ((2.0, -1.6, 0.0, 1.0), 1000, 15),
    "skewed 1e4": ((2.0, -1.6, 0.0, 1.0), 10000, 16),
    "strongly skewed 1e3": ((1.0, 0.9, 0.0, 1.0), 1000, 17),
    "prices 1e3": ((3.0, 0.5, 100.0, 5000.0), 1000, 18),
    "prices 1e4": ((3.0, 0.5, 100.0, 5000.0), 10000, 19),
    "light tails 1e3": ((30.0, 5.0, -2.0, 3.0), 1000, 20),
}


def draw(params, size, seed):
    a, b, loc, scale = params
    return norminvgauss.rvs(a, b, loc=loc, scale=scale, size=size, random_state=seed)


def digest(x):
    return hashlib.sha256(np.ascontiguousarray(x, dtype="<f8").tobytes()).hexdigest()


def log_likelihood(x, params):
    a, b, loc, scale = params
    return float(np.sum(norminvgauss.logpdf(x, a, b, loc=loc, scale=scale)))


def to_free(params):
    a, b, loc, scale = params
    return np.array([np.log(a), np.arctanh(b / a), loc, np.log(scale)])


def from_free(theta):
    a = np.exp(theta[0])
    return a, a * np.tanh(theta[1]), theta[2], np.exp(theta[3])


def best_fit(x, starts):
    # On the data in units of their spread about the median, so that the simplex's first steps
    # have a sensible size whatever the data's location and scale.
    center, spread = float(np.median(x)), float(np.std(x))
    y = (x - center) / spread

    def negative(theta):
        value = log_likelihood(y, from_free(theta))
        return -value if np.isfinite(value) else np.inf

    def standard(params):
        a, b, loc, scale = params
        return a, b, (loc - center) / spread, scale / spread

    best = None
    for start in starts:
        done = optimize.minimize(
            negative,
            to_free(standard(start)),
            method="Nelder-Mead",
            options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000, "maxfev": 20000},
        )
        if best is None or done.fun < best.fun:
            best = done
    polished = optimize.minimize(negative, best.x, method="BFGS", options={"gtol": 1e-9})
    if polished.fun < best.fun:
        best = polished
    a, b, loc, scale = from_free(best.x)
    params = (a, b, center + spread * loc, spread * scale)
    return params, log_likelihood(x, params)


def main():
    cases = {}
    for name, (params, size, seed) in CASES.items():
        x = draw(params, size, seed)
        scipy_fit = norminvgauss.fit(x)
        med = float(np.median(x))
        sd = float(np.std(x))
        starts = [scipy_fit, params]
        starts += [(a, 0.0, med, sd * np.sqrt(a)) for a in (0.5, 2.0, 10.0)]
        params_best, best = best_fit(x, starts)
        cases[name] = {
            "params": params,
            "size": size,
            "seed": seed,
            "digest": digest(x),
            "scipy_fit": [float(v) for v in scipy_fit],
            "scipy_log_likelihood": log_likelihood(x, scipy_fit),
            "best_params": [float(v) for v in params_best],
            "best_log_likelihood": best,
        }
        print(name, best, best - cases[name]["scipy_log_likelihood"], flush=True)
    OUT.write_text(json.dumps(cases, indent=1) + "\n")


if __name__ == "__main__":
    main()
