"""Dense screens of the tails of extreme shapes against their limits.

    .venv/bin/python tools/extreme_scan.py

Tiny a (1e-300 to 1e-100): where a |z| is below 1e-20 the density is the Cauchy density to
within about 1e-20 relative, so F(z) = 1/2 + atan(z) / pi to far below 1e-12 there (for b != 0
too, whose e^(b z) is 1 to within |b z|). Huge symmetric a (1e20 to 1e300): the standardised
shape is normal to within O(k^4 / a) relative at k standard deviations, so F = Phi(z sqrt(a)).
Prints the largest relative error of cdf, sf, logcdf and logsf against those limits per shape;
tests/data/make_edges.py holds mpmath values of the exact shapes at a few points.
"""

import numpy as np
from scipy.special import log_ndtr

import nig


def report(name, got, lower, upper):
    """Largest errors: cdf and sf relative where they return the smaller tail, their logs
    relative everywhere (log1p of the other tail where theirs is the larger)."""
    lo, up = lower < 0.5, upper < 0.5
    np.seterr(divide="ignore")  # log1p(-1) where the other tail rounds to 1
    log_lower = np.where(lo, np.log(lower), np.log1p(-upper))
    log_upper = np.where(up, np.log(upper), np.log1p(-lower))
    errors = {
        "cdf": np.max(np.abs(got["cdf"][lo] - lower[lo]) / lower[lo]),
        "sf": np.max(np.abs(got["sf"][up] - upper[up]) / upper[up]),
        "logcdf": np.max(np.abs(got["logcdf"] - log_lower) / np.abs(log_lower)),
        "logsf": np.max(np.abs(got["logsf"] - log_upper) / np.abs(log_upper)),
    }
    print(name, "  ".join(f"{k} {v:.1e}" for k, v in errors.items()))


def tiny():
    for a in (1e-300, 1e-250, 1e-200, 1e-152, 1e-100):
        for r in (0.0, 0.5, -0.9):
            d = nig.NIG(a, r * a)
            reach = min(1e-20 / a, 1e150)
            z = np.concatenate([-np.geomspace(reach, 1e-3, 4000), np.geomspace(1e-3, reach, 4000)])
            # atan without the cancellation of 1/2 - atan(|z|)/pi: the far tail is atan(1/|z|)/pi.
            tail = np.arctan2(1.0, np.abs(z)) / np.pi
            lower, upper = np.where(z < 0, tail, 1 - tail), np.where(z < 0, 1 - tail, tail)
            got = {m: getattr(d, m)(z) for m in ("cdf", "sf", "logcdf", "logsf")}
            report(f"a={a:g} b/a={r:g} |z| to {reach:.0e}", got, lower, upper)


def huge():
    for a in (1e20, 1e50, 1e100, 1e155, 1e200, 1e300):
        d = nig.NIG(a, 0.0)
        k = np.linspace(-37.0, 37.0, 20001)
        z = k / np.sqrt(a)
        log_lower, log_upper = log_ndtr(z * np.sqrt(a)), log_ndtr(-z * np.sqrt(a))
        got = {m: getattr(d, m)(z) for m in ("cdf", "sf", "logcdf", "logsf")}
        report(f"a={a:g} b=0 |k| <= 37", got, np.exp(log_lower), np.exp(log_upper))


if __name__ == "__main__":
    tiny()
    huge()
