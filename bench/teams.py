"""Two OpenMP threads against one in the same run, quiet and with busy cores.

A worker interpreter per thread setting (OMP_NUM_THREADS=1, 2, and 2 with OMP_DYNAMIC=true)
times the same calls on the same inputs, the workers taking turns round by round, so that a
drift of the machine's load falls on all of them alike. The busy cores are kept busy by
spinning subprocesses that this module starts and ends. The figure of a call is the median of
its times: a team that waits for a descheduled thread shows in the median, not in the fastest.
"""

import json
import os
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager

# (method, elements) in the order they are timed.
CASES = [
    ("pdf", 1),
    ("cdf", 1),
    ("ppf", 1),
    ("mapping", 1),
    ("pdf", 100),
    ("pdf", 1000),
    ("pdf", 5000),
    ("pdf", 100_000),
    ("cdf", 100),
    ("cdf", 1000),
    ("cdf", 5000),
    ("ppf", 1000),
    ("mapping", 1_000_000),
]
QUICK_CASES = [("pdf", 1), ("cdf", 1), ("ppf", 1), ("mapping", 1), ("pdf", 1000), ("cdf", 100)]
# Workers: name and environment.
SETTINGS = {
    "1 thread": {"OMP_NUM_THREADS": "1"},
    "2 threads": {"OMP_NUM_THREADS": "2"},
    "2 threads, OMP_DYNAMIC": {"OMP_NUM_THREADS": "2", "OMP_DYNAMIC": "true"},
}
# Spinning subprocesses per condition.
CONDITIONS = {"quiet": 0, "one core busy": 1, "both cores busy": 2}
# The daily returns of the benchmarks' shapes: the cheapest integrals, so the hardest case
# for a team.
PARAMS = (1.5, 0.5, 0.0, 0.01)

WORKER = """
    import hashlib, json, sys, time
    import numpy as np
    import nig

    a, b, loc, scale = PARAMS
    d = nig.NIG(a, b, loc, scale)
    gamma = (a * a - b * b) ** 0.5
    mean, sd = loc + scale * b / gamma, scale * a / gamma**1.5
    d.cdf(np.array([loc]))
    d.nig_values_from_normal_values(np.array([0.0]))
    methods = {"pdf": d.pdf, "cdf": d.cdf, "ppf": d.ppf, "mapping": d.nig_values_from_normal_values}

    def inputs(method, n):
        if method == "ppf":
            return (np.arange(n) + 0.5) / n
        if method == "mapping":
            return np.random.default_rng(1).standard_normal(n)
        return mean + sd * np.linspace(-6.0, 6.0, n) if n > 1 else np.array([mean + 0.3 * sd])

    print("ready", flush=True)
    for line in sys.stdin:
        method, n, seconds = line.split()
        call, x = methods[method], inputs(method, int(n))
        digest = hashlib.sha256(call(x).tobytes()).hexdigest()
        times, stop = [], time.perf_counter() + float(seconds)
        while len(times) < 3 or time.perf_counter() < stop:
            start = time.perf_counter()
            call(x)
            times.append(time.perf_counter() - start)
        print(json.dumps({"times": times, "digest": digest}), flush=True)
"""


def environment(extra):
    env = dict(os.environ)
    env.pop("OMP_DYNAMIC", None)
    env.update(extra)
    path = [p for p in (os.environ.get("NIG_MODULE_DIR"),) if p]
    if path:
        env["PYTHONPATH"] = os.pathsep.join([*path, env.get("PYTHONPATH", "")])
    # NumPy's BLAS threads would compete with the ones measured.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


class Worker:
    def __init__(self, extra):
        code = f"PARAMS = {PARAMS!r}\n" + textwrap.dedent(WORKER)
        self.process = subprocess.Popen(
            [sys.executable, "-c", code],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment(extra),
        )
        self.construction_line = self.process.stdout.readline().strip()
        assert self.process.stdout.readline().strip() == "ready"

    def time(self, method, n, seconds):
        self.process.stdin.write(f"{method} {n} {seconds}\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(60)
        self.process.stdout.close()


@contextmanager
def spinning(count):
    """`count` subprocesses that keep a core busy each, ended on the way out."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.2 if count else 0)
        yield
    finally:
        for s in spinners:
            s.kill()
        for s in spinners:
            s.wait(60)


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else 0.5 * (values[mid - 1] + values[mid])


def measure(quick=False):
    """{condition: {"method n": {setting: median seconds}}}, the load, and the digests' check."""
    cases = QUICK_CASES if quick else CASES
    rounds, seconds = (1, 0.005) if quick else (4, 0.03)
    workers = {name: Worker(extra) for name, extra in SETTINGS.items()}
    figures, same_bits = {}, True
    try:
        for condition, spinners in CONDITIONS.items():
            table = figures[condition] = {}
            with spinning(spinners):
                for method, n in cases:
                    times = {name: [] for name in workers}
                    digests = set()
                    for r in range(rounds):
                        # Each setting goes first in turn.
                        names = list(workers)
                        order = names[r % len(names) :] + names[: r % len(names)]
                        for name in order:
                            got = workers[name].time(method, n, seconds)
                            times[name] += got["times"]
                            digests.add(got["digest"])
                    same_bits &= len(digests) == 1
                    table[f"{method} {n}"] = {name: median(t) for name, t in times.items()}
    finally:
        for w in workers.values():
            w.close()
    return {
        "figures": figures,
        "same_bits": same_bits,
        "load": os.getloadavg(),
        "lines": {name: w.construction_line for name, w in workers.items()},
    }


if __name__ == "__main__":
    result = measure(quick=os.environ.get("NIG_BENCH_QUICK") == "1")
    print(f"load average at the end: {result['load']}; the same bits: {result['same_bits']}")
    for condition, table in result["figures"].items():
        print(f"\n{condition}:")
        for case, by in table.items():
            one, two, dyn = by["1 thread"], by["2 threads"], by["2 threads, OMP_DYNAMIC"]
            print(
                f"  {case:16} 1 thread {one * 1e6:10.1f} us   2 threads {two / one:6.2f}x"
                f"   OMP_DYNAMIC {dyn / one:6.2f}x"
            )
