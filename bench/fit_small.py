"""The fit's cost per call on 10^3, 10^4 and 10^6 NIG and Pareto(0.5) values, for one build or
two taking turns.

    python bench/fit_small.py [DIR]

DIR holds another build of nig (a site-packages with nig*.so and the nig package), timed in
turns with the installed one in fresh interpreters, so that both meet the same load; the table
gives each build's best of the rounds and their ratio. One thread (OMP_NUM_THREADS=1).
"""

import json
import os
import subprocess
import sys

CODE = """
import json, sys, time
if len(sys.argv) > 1:
    sys.path.insert(0, sys.argv[1])
import numpy as np
from scipy.stats import norminvgauss
import nig
out = {}
for size in (10**3, 10**4, 10**6):
    for name in ("NIG", "Pareto(0.5)"):
        if name == "NIG":
            x = norminvgauss.rvs(1.5, 0.5, scale=0.01, size=size, random_state=2026)
        else:
            x = np.random.default_rng(2026).pareto(0.5, size)
        calls = max(1, 10**5 // size)
        best = float("inf")
        for _ in range(3 if size < 10**6 else 1):
            start = time.perf_counter()
            for _ in range(calls):
                nig.NIG.fit(x)
            best = min(best, (time.perf_counter() - start) / calls)
        ll = float(np.sum(nig.NIG(*nig.NIG.fit(x)).logpdf(x)))
        out[f"{name} {size:.0e}"] = [best, ll]
print(json.dumps(out))
"""

ROUNDS = 3


def run(path):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    args = [sys.executable, "-c", CODE] + ([path] if path else [])
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    other = sys.argv[1] if len(sys.argv) > 1 else None
    builds = [None] + ([other] if other else [])
    best = [{} for _ in builds]
    for _ in range(ROUNDS):
        for k, path in enumerate(builds):
            for case, (seconds, ll) in run(path).items():
                old = best[k].get(case, (float("inf"), ll))
                best[k][case] = (min(old[0], seconds), ll)
    print(f"one thread, best of {ROUNDS} rounds{' in turns' if other else ''}")
    for case, (seconds, ll) in best[0].items():
        line = f"{case:18} {seconds * 1e3:9.3f} ms  log-likelihood {ll:.10e}"
        if other:
            s2, ll2 = best[1][case]
            line += f"   {other}: {s2 * 1e3:9.3f} ms  {ll2:.10e}  ratio {seconds / s2:.2f}"
        print(line)


if __name__ == "__main__":
    main()
