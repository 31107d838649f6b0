"""pdf of two builds against each other and against mpmath, about the closed form's switch.

    .venv/bin/python tools/pdf_switch_scan.py BASELINE_DIR [NEW_DIR]

BASELINE_DIR holds an installed nig of another revision (for instance
`pip install --no-deps --no-build-isolation --target /tmp/nig_old .` in a worktree of it);
NEW_DIR, if given, another one, else the nig on sys.path. Per shape it prints how many
densities kept their bits and their largest error against mpmath, and how many moved and the
new largest error: the kept ones are the closed form's, within 1e-13 where the exponents'
magnitudes sum to at most 600; the moved ones are exp of the log density's pair.
"""

import json
import math
import subprocess
import sys

import mpmath as mp
import numpy as np

SHAPES = [
    (a, r) for a in (1, 10, 100, 200, 300, 1e4, 1e8, 1e12, 1e16) for r in (0, 0.3, 0.9, -0.6, 0.99)
]
CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import nig
cases = json.loads(sys.stdin.read())
print(json.dumps([nig.NIG(a, b).pdf(z).tolist() for a, b, z in cases]))
"""


def points():
    rng = np.random.default_rng(2)
    cases = []
    for a, r in SHAPES:
        b = r * a
        g = math.sqrt((a - b) * (a + b))
        mean, sd = b / g, (a / g) / math.sqrt(g)
        z = np.concatenate([mean + sd * rng.uniform(-8, 8, 60), rng.uniform(-5, 5, 20)])
        cases.append((a, b, z.tolist()))
    return cases


def densities(path, cases):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, path],
        input=json.dumps(cases),
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout.splitlines()[-1])


def exact(a, b, z):
    # gamma + b z - a s cancels about log10(a) digits.
    with mp.workdps(int(35 + 2 * max(0, math.log10(a)))):
        A, B, Z = mp.mpf(a), mp.mpf(b), mp.mpf(z)
        s = mp.sqrt(1 + Z * Z)
        g = mp.sqrt(A * A - B * B)
        return float(A * mp.besselk(1, A * s) / (mp.pi * s) * mp.exp(g + B * Z))


def main():
    cases = points()
    old = densities(sys.argv[1], cases)
    new = densities(sys.argv[2] if len(sys.argv) > 2 else "", cases)
    for (a, b, z), before, after in zip(cases, old, new, strict=True):
        kept, moved = [], []
        for v, o, n in zip(z, before, after, strict=True):
            reference = exact(a, b, v)
            if reference < 1e-300:
                continue
            error = abs(n / reference - 1)
            (kept if np.float64(o).tobytes() == np.float64(n).tobytes() else moved).append(error)
        print(
            f"a={a:g} b/a={b / a:g}: kept {len(kept)}, largest error {max(kept, default=0):.1e}; "
            f"moved {len(moved)}, largest error now {max(moved, default=0):.1e}"
        )


if __name__ == "__main__":
    main()
