"""Where a thread team starts to pay, per kernel: the element counts of ElementCost.

    NIG_PROBE_DIR=build/probe OMP_NUM_THREADS=2 .venv/bin/python bench/team_thresholds.py [KERNEL]

The test-only probe runs the loops of pdf, cdf, ppf, the mapping and rvs with a team threshold
of the caller's: 0 (a team for every call) or one above every count (the calling thread alone).
For each kernel and element count the two take turns; the figure is the median time of a call.
This runs on a quiet machine and again with one core kept busy by a spinning subprocess that
the script starts and ends; a threshold is the smallest count from which the team is no slower
than the calling thread in both, for that count and every larger one measured. The draws'
counts are draws; their threshold in ElementCost counts blocks of draw_block (128) draws.
Kernels named on the command line are timed alone.
"""

import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("NIG_PROBE_DIR", "build/probe"))
import _spline_probe

ALONE = 2**62
PARAMS = (1.5, 0.5, 0.0, 0.01, 200)
# Counts per kernel: the fast ones from tens to 10^6, the slow ones from 1 to a few thousand.
COUNTS = {
    "pdf": [2**k for k in range(4, 18)],
    "cdf": [2**k for k in range(0, 13)],
    "ppf": [2**k for k in range(0, 13)],
    "mapping": [2**k for k in range(8, 22)],
    "draws": [2**k for k in range(10, 20)],
}
ROUNDS, SECONDS = 5, 0.02
SPIN = "while True: pass"


def inputs(kernel, n):
    if kernel == "draws":
        return n
    if kernel == "ppf":
        return (np.arange(n) + 0.5) / n
    if kernel == "mapping":
        return np.random.default_rng(1).standard_normal(n)
    return np.linspace(-0.06, 0.06, n)


def timed(call, x, team_from):
    times, stop = [], time.perf_counter() + SECONDS
    while len(times) < 3 or time.perf_counter() < stop:
        start = time.perf_counter()
        call(x, team_from)
        times.append(time.perf_counter() - start)
    return times


def crossing(loops, kernel):
    call = getattr(loops, kernel)
    rows = []
    for n in COUNTS[kernel]:
        x = inputs(kernel, n)
        assert call(x, 0).tobytes() == call(x, ALONE).tobytes()
        times = {0: [], ALONE: []}
        for r in range(ROUNDS):
            for team_from in (0, ALONE) if r % 2 else (ALONE, 0):
                times[team_from] += timed(call, x, team_from)
        rows.append((n, float(np.median(times[ALONE])), float(np.median(times[0]))))
    return rows


def threshold(rows):
    """The smallest count from which the team is no slower, for it and every larger count."""
    found = None
    for n, alone, team in reversed(rows):
        if team > alone:
            break
        found = n
    return found


def main(kernels):
    loops = _spline_probe.Loops(*PARAMS)
    loops.cdf(np.array([0.0]), ALONE)
    loops.mapping(np.array([0.0]), ALONE)
    results = {}
    for busy in (0, 1):
        spinners = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(busy)]
        try:
            time.sleep(0.2 if busy else 0)
            for kernel in kernels:
                results[kernel, busy] = crossing(loops, kernel)
        finally:
            for s in spinners:
                s.kill()
                s.wait(60)
    print(f"load average at the end: {os.getloadavg()}")
    for kernel in kernels:
        print(f"\n{kernel}: count; quiet: alone (us), team / alone; one core busy: the same")
        for (n, a0, t0), (_, a1, t1) in zip(results[kernel, 0], results[kernel, 1], strict=True):
            print(f"  {n:8d} {a0 * 1e6:10.1f} {t0 / a0:6.2f}x {a1 * 1e6:10.1f} {t1 / a1:6.2f}x")
        quiet, busy = threshold(results[kernel, 0]), threshold(results[kernel, 1])
        print(f"  team pays from {quiet} quiet, from {busy} with one core busy")


if __name__ == "__main__":
    main(sys.argv[1:] or list(COUNTS))
