"""Write fixed_window.json: results of the build that integrated every object over [-60, 60].

The shapes here keep that window and must keep these results to the bit. Run once with that
build installed (commit 4f1c0ba): `python tests/data/record_fixed_window.py`.
"""

import json
from pathlib import Path

import numpy as np

import nig

SETS = {
    "default": (1.5, 0.5, 0.0, 1.0),
    "heavy": (0.8, 0.3, -1.0, 0.5),
    "near-limit": (5.0, 4.5, 2.0, 0.2),
}
Z = np.concatenate([np.linspace(-30, 30, 241), [-0.0, 1e-9, -1e-9]])
Q = np.array([1e-12, 1e-9, 1e-6, 1e-3, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99, 0.999, 1 - 1e-6])
NORMAL = np.linspace(-6.0, 6.0, 97)


def record(a, b, loc, scale):
    d = nig.NIG(a, b, loc, scale)
    x = np.clip(loc + scale * Z, -60.0, 60.0)
    columns = {
        "x": x,
        "pdf": d.pdf(x),
        "cdf": d.cdf(x),
        "q": Q,
        "ppf": d.ppf(Q),
        "z": NORMAL,
        "mapped": d.nig_values_from_normal_values(NORMAL),
    }
    return {k: [float(v).hex() for v in values] for k, values in columns.items()}


def main():
    out = {"generator": "tests/data/record_fixed_window.py", "sets": {}}
    for name, params in SETS.items():
        out["sets"][name] = {"params": params, **record(*params)}
    Path(__file__).with_name("fixed_window.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
