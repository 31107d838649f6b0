"""Write scipy_references.json: mpmath's values where SciPy's tests of norminvgauss hold a
reference that nig.norminvgauss does not meet (tests/test_scipy_suite.py).

Run with the project's venv: `.venv/bin/python tests/data/make_scipy_references.py` (seconds).

- TestNormInvGauss.test_gh23196_tails_cdf_sf_accuracy takes P(X <= 1500) of NIG(0.1, 0.09)
  from R's GeneralizedHyperbolic::pnig, 0.9999999999418577: the upper tail from the normal
  mixture over the inverse Gaussian (tests/nig_oracle.py), which shares no formula with the
  density, and from mpmath's quadrature of the density, for both.
- TestNormInvGauss.test_stats compares the variance bitwise with a**2 / gamma**3 formed in
  doubles; here the exact value a**2 / (a**2 - b**2)**1.5 for (1, 0.5).
"""

import json
import sys
from pathlib import Path

from mpmath import mp, mpf

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from nig_oracle import mp_cdf

DPS = 40
OUT = Path(__file__).with_name("scipy_references.json")


def quadrature_sf(a, b, x):
    a, b = mpf(a), mpf(b)
    g = mp.sqrt(a * a - b * b)

    def density(t):
        s = mp.sqrt(1 + t * t)
        return a * mp.besselk(1, a * s) / (mp.pi * s) * mp.exp(g + b * t)

    return mp.quad(density, [x, 2 * x, 4 * x, 10 * x, 100 * x, mp.inf])


def main():
    mp.dps = DPS
    mixture = mp_cdf(0.1, 0.09, 1500.0, upper=True, dps=DPS)
    quadrature = quadrature_sf(0.1, 0.09, 1500)
    variance = mpf(1) / (mpf(1) - mpf(0.5) ** 2) ** mpf(1.5)
    data = {
        "tail_1500": {
            "a": 0.1,
            "b": 0.09,
            "x": 1500.0,
            "sf": mp.nstr(mixture, 25),
            "sf_quadrature": mp.nstr(quadrature, 25),
            "scipy_reference_cdf": 0.9999999999418577,
        },
        "variance": {"a": 1.0, "b": 0.5, "variance": mp.nstr(variance, 25)},
    }
    OUT.write_text(json.dumps(data, indent=1) + "\n")


if __name__ == "__main__":
    main()
