"""The default thread count against one thread in the same run, quiet and with half the cores busy.

    .venv/bin/python bench/teams.py     (NIG_BENCH_QUICK=1: a few small calls, once)

Worker interpreters per thread setting (OMP_NUM_THREADS=1, and OMP_NUM_THREADS unset: the
OpenMP runtime's default, a thread per core) time the same calls on the same inputs, the
settings taking turns round by round, so that a drift of the machine's load falls on both alike,
and each round going to the next worker of a setting. The busy cores are kept busy by spinning
subprocesses that this module starts and ends. A worker's figure for a call is the median of its
times: a thread team that waits for a descheduled thread shows in the median, not in the
fastest. A setting's figure is the lowest of its workers': a call of a microsecond runs 20% to
60% slower in some interpreters than in others whatever their thread count (a one-element pdf at
one thread: 660 to 700 ns in most, 850 to 1100 ns in others, and now and then in all three of
three started together), while calls of 10 us and more are alike in all; what the thread count
changes shows in every worker of the setting.

A time is that of one call, or for calls under 100 us the mean over a batch of calls lasting
about 100 us: the clock's own cost and resolution are then a fraction of a percent, and a rare
slow call (one that woke the team and waited for it) is in the mean, not dropped by the median.
Calls up to 10^4 elements get more, shorter rounds, taken in turn with the other such calls, so
that the rounds of one are spread over the whole condition: another process's load lasting
seconds falls on a round or two of a call, not on all of them.
"""

import json
import os
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager

SIZES = [1, 10, 100, 1000, 10**4, 10**5, 10**6, 10**7]
METHODS = ["pdf", "cdf", "ppf", "rvs"]
# (method, elements) in the order they are timed.
CASES = [(method, n) for method in METHODS for n in SIZES]
QUICK_CASES = [("pdf", 1), ("cdf", 1), ("ppf", 1), ("rvs", 1), ("pdf", 1000), ("rvs", 10**5)]
CORES = len(os.sched_getaffinity(0))
# Workers: name and environment (None: unset).
SETTINGS = {
    "1 thread": {"OMP_NUM_THREADS": "1"},
    "default": {"OMP_NUM_THREADS": None},
}
# Worker interpreters per setting.
WORKERS = 5
# Spinning subprocesses per condition.
CONDITIONS = {"quiet": 0, "half the cores busy": CORES // 2}
# The shape fitted to S&P 500 daily returns.
PARAMS = (0.41333, -0.044564, 0.000976, 0.0076925)
# Calls shorter than this are timed in batches this long.
BATCH_SECONDS = 1e-4
# Rounds and seconds per worker and round: for calls up to SHORT elements (at most about a
# millisecond at one thread), and for the longer ones.
SHORT = 10**4
SHORT_ROUNDS, LONG_ROUNDS = (21, 0.01), (6, 0.03)

WORKER = """
    import hashlib, json, sys, time
    import numpy as np
    import nig

    a, b, loc, scale = PARAMS
    d = nig.NIG(a, b, loc, scale)
    gamma = (a * a - b * b) ** 0.5
    mean, sd = loc + scale * b / gamma, scale * a / gamma**1.5
    d.cdf(np.array([loc]))
    d.ppf(np.array([0.5]))
    methods = {
        "pdf": d.pdf,
        "cdf": d.cdf,
        "ppf": d.ppf,
        "rvs": lambda n: d.rvs(n, random_state=1),
    }

    def inputs(method, n):
        if method == "rvs":
            return n
        if method == "ppf":
            return (np.arange(n) + 0.5) / n
        return mean + sd * np.linspace(-6.0, 6.0, n) if n > 1 else np.array([mean + 0.3 * sd])

    print("ready", flush=True)
    for line in sys.stdin:
        method, n, seconds = line.split()
        call, x = methods[method], inputs(method, int(n))
        digest = hashlib.sha256(call(x).tobytes()).hexdigest()
        once = []
        for _ in range(3):
            start = time.perf_counter()
            call(x)
            once.append(time.perf_counter() - start)
        batch = max(1, min(1000, int(BATCH_SECONDS / max(min(once), 1e-7))))
        times, stop = [], time.perf_counter() + float(seconds)
        while len(times) < 3 or time.perf_counter() < stop:
            start = time.perf_counter()
            for _ in range(batch):
                call(x)
            times.append((time.perf_counter() - start) / batch)
        print(json.dumps({"times": times, "digest": digest}), flush=True)
"""


def environment(extra):
    env = dict(os.environ)
    env.pop("OMP_DYNAMIC", None)
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    path = [p for p in (os.environ.get("NIG_MODULE_DIR"),) if p]
    if path:
        env["PYTHONPATH"] = os.pathsep.join([*path, env.get("PYTHONPATH", "")])
    # NumPy's BLAS threads would compete with the ones measured.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


class Worker:
    def __init__(self, extra):
        code = f"PARAMS, BATCH_SECONDS = {PARAMS!r}, {BATCH_SECONDS!r}\n" + textwrap.dedent(WORKER)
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


def one_round(workers, tally, case, r, seconds):
    """Both settings time `case` for `seconds` each, into `tally`; each goes first in turn."""
    names = list(workers)
    for name in names[r % len(names) :] + names[: r % len(names)]:
        k = r % len(workers[name])
        got = workers[name][k].time(*case, seconds)
        tally["times"][name][k] += got["times"]
        tally["digests"].add(got["digest"])


def measure(quick=False):
    """{condition: {"method n": {setting: seconds, "ratio": default / 1 thread}}}, the load,
    and the digests' check."""
    cases = QUICK_CASES if quick else CASES
    load_before = os.getloadavg()
    count = 1 if quick else WORKERS
    workers = {name: [Worker(extra) for _ in range(count)] for name, extra in SETTINGS.items()}
    figures, same_bits = {}, True
    try:
        for condition, spinners in CONDITIONS.items():
            # Per case: each setting's times, worker by worker, and the results' digests.
            tallies = {
                case: {"times": {name: [[] for _ in range(count)] for name in workers}}
                for case in cases
            }
            for tally in tallies.values():
                tally["digests"] = set()
            with spinning(spinners):
                if quick:
                    for case in cases:
                        one_round(workers, tallies[case], case, 0, 0.005)
                else:
                    short = [case for case in cases if case[1] <= SHORT]
                    rounds, seconds = SHORT_ROUNDS
                    for r in range(rounds):
                        for case in short:
                            one_round(workers, tallies[case], case, r, seconds)
                    rounds, seconds = LONG_ROUNDS
                    for case in cases:
                        for r in range(rounds if case not in short else 0):
                            one_round(workers, tallies[case], case, r, seconds)
            table = figures[condition] = {}
            for (method, n), tally in tallies.items():
                same_bits &= len(tally["digests"]) == 1
                figure = {
                    name: min(median(t) for t in per_worker if t)
                    for name, per_worker in tally["times"].items()
                }
                figure["ratio"] = figure["default"] / figure["1 thread"]
                table[f"{method} {n}"] = figure
    finally:
        for w in (w for each in workers.values() for w in each):
            w.close()
    return {
        "figures": figures,
        "same_bits": same_bits,
        "load_before": load_before,
        "load": os.getloadavg(),
        "cores": CORES,
        "spinners": CONDITIONS,
        "lines": {name: each[0].construction_line for name, each in workers.items()},
    }


if __name__ == "__main__":
    result = measure(quick=os.environ.get("NIG_BENCH_QUICK") == "1")
    print(f"load average at the end: {result['load']}; the same bits: {result['same_bits']}")
    print(result["lines"])
    for condition, table in result["figures"].items():
        print(f"\n{condition}:")
        for case, by in table.items():
            one = by["1 thread"]
            print(f"  {case:16} 1 thread {one * 1e6:12.1f} us   default / 1 {by['ratio']:6.2f}x")
