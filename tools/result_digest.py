"""Digests of the results of the nig this interpreter imports, one line per shape and method.

`./dev clang` prints them for the clang build and for the GCC build in .venv and compares the
two texts: equal lines mean bitwise equal results.
"""

import hashlib
import os
import sys

import numpy as np

import nig

# The three fixed-window shapes and shapes with windows of their own: prices, heavy tails,
# sharp skew, narrow, wide.
SHAPES = [
    (1.5, 0.5, 0.0, 1.0),
    (0.8, 0.3, -1.0, 0.5),
    (5.0, 4.5, 2.0, 0.2),
    (2.0, 0.3, 100.0, 2.0),
    (0.3, 0.1, 0.0, 1.0),
    (0.7, -0.5, 2.0, 3.0),
    (200.0, 0.0, 0.0, 1.0),
    (1.0, 0.05, 10.0, 150.0),
]
Z = np.linspace(-12.0, 12.0, 2001)
Q = np.concatenate([[1e-12, 1e-9, 1e-6], np.linspace(0.001, 0.999, 95), [1 - 1e-6, 1 - 1e-9]])
NORMAL = np.linspace(-6.0, 6.0, 1001)
# Some 500 of the draws' normals go past the ziggurat's first step, to Boost's own code.
DRAWS, SEED = 10_003, 2026


def digest(values):
    return hashlib.sha256(np.ascontiguousarray(values, dtype=np.float64).tobytes()).hexdigest()[:16]


def main():
    # The construction lines would only interleave with the digests.
    sys.stdout.flush()
    saved = os.dup(1)
    lines = []
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        for a, b, loc, scale in SHAPES:
            d = nig.NIG(a, b, loc, scale)
            x = loc + scale * Z
            results = {
                "pdf": d.pdf(x),
                "cdf": d.cdf(x[::5]),
                "ppf": d.ppf(Q),
                "mapping": d.nig_values_from_normal_values(NORMAL),
                "rvs": d.rvs(DRAWS, random_state=SEED),
            }
            lines += [f"{(a, b, loc, scale)} {k} {digest(v)}" for k, v in results.items()]
    os.dup2(saved, 1)
    os.close(saved)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
