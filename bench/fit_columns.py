"""The fit of many assets: NIG.fit of a (2000, 400) array at 1 and at 2 threads.

    python bench/fit_columns.py

Each thread count in a fresh interpreter (OMP_NUM_THREADS), best of 5 calls; the target is 2
threads at least 1.7x faster than 1. On a machine shared with other work the figure is low.
"""

import json
import os
import subprocess
import sys

CODE = """
import json, time
import numpy as np
from scipy.stats import norminvgauss
import nig
x = norminvgauss.rvs(1.5, 0.5, scale=0.01, size=(2000, 400), random_state=1)
nig.NIG.fit(x[:, :8])
times = []
for _ in range(5):
    start = time.perf_counter()
    nig.NIG.fit(x)
    times.append(time.perf_counter() - start)
print(json.dumps(min(times)))
"""


def seconds(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run(
        [sys.executable, "-c", CODE], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    one, two = seconds(1), seconds(2)
    print(f"400 columns of 2000 values: 1 thread {one * 1e3:.0f} ms, 2 threads {two * 1e3:.0f} ms")
    print(f"speed-up {one / two:.2f} (target >= 1.7)")


if __name__ == "__main__":
    main()
