"""The worker team: the same bits at any thread count, Ctrl-C in a fit, busy cores, threads.

Each case runs in a fresh interpreter, since OpenMP reads OMP_NUM_THREADS once per process.
"""

import json
import os
import subprocess
import sys

import pytest

# Every method that runs the element loop, on calls long enough to open the team, and a fit,
# whose passes run on it: each result's digest.
DIGESTS = """
    import hashlib, json
    import numpy as np
    import nig

    d = nig.NIG(0.41333, -0.044564, 0.000976, 0.0076925)
    fixed = nig.NIG()
    x = np.linspace(-0.1, 0.1, 300_001)
    q = (np.arange(100_001) + 0.5) / 100_001
    z = np.random.default_rng(3).standard_normal(200_001)
    calls = {
        "pdf": lambda: d.pdf(x),
        "cdf": lambda: d.cdf(x),
        "ppf": lambda: d.ppf(q),
        "logpdf": lambda: d.logpdf(x),
        "isf": lambda: d.isf(q),
        "fixed window cdf": lambda: fixed.cdf(np.linspace(-3, 3, 3001)),
        "mapping": lambda: d.nig_values_from_normal_values(z),
        "rvs": lambda: d.rvs(1_000_003, random_state=5),
        "fit": lambda: np.array(nig.NIG.fit(d.rvs(200_000, random_state=6))),
    }
    print(json.dumps({k: hashlib.sha256(f().tobytes()).hexdigest() for k, f in calls.items()}))
"""


def digests(run_python, threads, **kwargs):
    return json.loads(run_python(DIGESTS, threads=threads, **kwargs).stdout.splitlines()[-1])


_one_thread = []


@pytest.fixture
def one_thread(run_python):
    if not _one_thread:
        _one_thread.append(digests(run_python, 1))
    return _one_thread[0]


@pytest.mark.parametrize("threads", [2, 3, 8, 13], ids=lambda t: f"{t} threads")
def test_same_bits_at_any_thread_count(run_python, one_thread, threads):
    assert digests(run_python, threads) == one_thread


def spinners(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def test_same_bits_with_busy_cores_and_passive_wait(run_python, one_thread):
    # Workers that sleep at once between calls, and cores taken by other processes: they join
    # late or not at all.
    busy = spinners(len(os.sched_getaffinity(0)))
    try:
        got = digests(run_python, None, env={"OMP_WAIT_POLICY": "passive"})
    finally:
        for s in busy:
            s.kill()
            s.wait(60)
    assert got == one_thread


# Draws of 2 MiB and more are written stripe by stripe, in an order that depends on the size:
# element i is still draw i of the key, so a longer call starts with the draws of a shorter one.
# The sizes take 1 to 7 stripes and end off a block and off a chunk.
PREFIXES = """
    import numpy as np
    import nig

    d = nig.NIG(0.41333, -0.044564, 0.000976, 0.0076925)
    longest = d.rvs(2_000_003, random_state=7)
    print(all(np.array_equal(d.rvs(n, random_state=7), longest[:n])
              for n in (1_000_003, 600_001, 524_288, 262_145, 100_003)))
"""


@pytest.mark.parametrize("threads", [1, 8], ids=lambda t: f"{t} threads")
def test_longer_draws_start_with_the_shorter(run_python, threads):
    assert run_python(PREFIXES, threads=threads).stdout.splitlines()[-1] == "True"


# Long calls deal their chunks out 2 MiB of output apart, neighbouring threads in different
# stripes. Three and a half stripes and a partial last chunk: the results, and the error of the
# lowest failing index, also where a higher one is met first (the last stripe's early chunks are
# claimed long before the first stripe's late ones) or the only one lies in the partial chunk.
# The default object's quantiles take chunks of one element: two stripes, whose second begins
# with the second element claimed.
STRIPED = """
    import hashlib, json
    import numpy as np
    import nig

    d = nig.NIG(0.41333, -0.044564, 0.000976, 0.0076925)
    stripe = 2**21 // 8
    n = 3 * stripe + stripe // 2 + 100
    x = np.linspace(-0.1, 0.1, n)
    q = (np.arange(n) + 0.5) / n
    z = np.random.default_rng(3).standard_normal(n)
    calls = {
        "pdf": lambda: d.pdf(x),
        "cdf": lambda: d.cdf(x),
        "ppf": lambda: d.ppf(q),
        "logpdf": lambda: d.logpdf(x),
        "mapping": lambda: d.nig_values_from_normal_values(z),
        "rvs": lambda: d.rvs(n, random_state=5),
    }
    out = {k: hashlib.sha256(f().tobytes()).hexdigest() for k, f in calls.items()}
    bad = {
        "first stripe's end": (d, n, {300_000: -0.5, 5 * stripe // 2: 2.0}),
        "partial chunk": (d, n, {n - 1: 2.0}),
        "both ends": (d, n, {0: 2.0, n - 1: -0.5}),
        "chunks of one": (nig.NIG(), 2 * stripe, {1000: -0.5, stripe: 2.0}),
    }
    for name, (dist, size, at) in bad.items():
        p = np.full(size, 0.5)
        p[list(at)] = list(at.values())
        try:
            dist.ppf(p)
            out[name] = "no error"
        except RuntimeError as e:
            out[name] = str(e)
    print(json.dumps(out))
"""

LOWER = "Failed to find a suitable lower bound for PPF computation."
UPPER = "Failed to find a suitable upper bound for PPF computation."


def striped(run_python, threads):
    return json.loads(run_python(STRIPED, threads=threads).stdout.splitlines()[-1])


_one_thread_striped = []


@pytest.mark.parametrize("threads", [2, 3, 8, 13], ids=lambda t: f"{t} threads")
def test_striped_calls_keep_bits_and_lowest_error(run_python, threads):
    if not _one_thread_striped:
        _one_thread_striped.append(striped(run_python, 1))
    one = _one_thread_striped[0]
    assert {k: one[k] for k in ("first stripe's end", "partial chunk", "both ends")} == {
        "first stripe's end": LOWER,
        "partial chunk": UPPER,
        "both ends": UPPER,
    }
    assert one["chunks of one"] == LOWER
    assert striped(run_python, threads) == one


PYTHON_THREADS = """
    import hashlib, threading
    import numpy as np
    import nig

    d = nig.NIG(0.41333, -0.044564, 0.000976, 0.0076925)
    x = np.linspace(-0.1, 0.1, 200_001)
    expected = d.pdf(x).tobytes()
    bad = []

    def work():
        for _ in range(20):
            if d.pdf(x).tobytes() != expected or d.rvs(300_000, random_state=2).size != 300_000:
                bad.append(1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    print("ok" if not bad and not any(t.is_alive() for t in threads) else "bad")
"""


def test_python_threads_share_the_team(run_python):
    assert run_python(PYTHON_THREADS, threads=4, timeout=120).stdout.splitlines()[-1] == "ok"


FAILING = """
    import numpy as np
    import nig

    # Two elements fail with different errors; the lower index decides, whoever computed it.
    d = nig.NIG()
    q = np.full(20_000, 0.5)
    q[7_777] = 2.0
    q[12_345] = np.nan
    try:
        d.ppf(q)
    except Exception as e:
        print(type(e).__name__, e)
    print(d.ppf(np.array([0.25, 0.5])).tolist())
"""


@pytest.mark.parametrize("threads", [1, 8], ids=lambda t: f"{t} threads")
def test_failure_leaves_the_process_usable(run_python, threads):
    lines = run_python(FAILING, threads=threads, timeout=120).stdout.splitlines()
    one = run_python(FAILING, threads=1, timeout=120).stdout.splitlines()
    assert lines[1:] == one[1:]
    assert lines[1] == "RuntimeError Failed to find a suitable upper bound for PPF computation."
    assert len(lines) == 3  # the construction line, the error, the small call


# A large draw tells the team that a job is coming before its set-up; a call whose set-up then
# fails (its random_state refused) opens none. The workers, spinning on or asleep, serve the
# calls after it, NIG.rvs and the drop-in's (which stirs too), with the draws of one thread.
STIRRED = """
    import hashlib, time
    import nig

    d = nig.NIG(0.41333, -0.044564, 0.000976, 0.0076925)
    calls = {
        "NIG.rvs": lambda seed: d.rvs(1_000_003, random_state=seed),
        "drop-in": lambda seed: nig.norminvgauss.rvs(1.5, 0.5, size=(1001, 999), random_state=seed),
    }
    for pause in (0.0, 0.01):
        try:
            d.rvs(1_000_003, random_state="7")
        except TypeError as e:
            print(e)
        time.sleep(pause)
        for name, call in calls.items():
            print(name, hashlib.sha256(call(7).tobytes()).hexdigest())
"""


@pytest.mark.parametrize("wait", [None, "passive", "active"], ids=lambda w: f"wait {w}")
def test_stirred_calls_that_fail_leave_the_team_serving(run_python, wait):
    env = {"OMP_WAIT_POLICY": wait} if wait else None
    lines = run_python(STIRRED, threads=8, env=env, timeout=120).stdout.splitlines()[1:]
    assert lines == run_python(STIRRED, threads=1, timeout=120).stdout.splitlines()[1:]
    refused = "random_state must be None, an int or a numpy.random.Generator"
    assert lines[::3] == [refused, refused]
    assert len(lines) == 6


# A fit long enough to be interrupted in its passes: cubes of normal values, whose heavy tails
# take Newton dozens of passes from the moments' start (seconds at any thread count here).
FIT_SNIPPET = """
    import signal, time
    import numpy as np
    import nig

    signal.signal(signal.SIGINT, signal.default_int_handler)
    x = np.random.default_rng(1).standard_normal({n}) ** 3
    small = nig.NIG(1.5, 0.5, 0.0, 0.01).rvs(2000, random_state=2)
    expected = nig.NIG.fit(small)
    print("@calling", flush=True)
    try:
        nig.NIG.fit(x)
    except KeyboardInterrupt:
        print("@caught", flush=True)
    else:
        print("@finished", flush=True)
    print("@check", nig.NIG.fit(small) == expected, flush=True)
"""

FIT_LATENCY = 0.2


@pytest.mark.parametrize("threads", [1, 8], ids=lambda t: f"{t} threads")
# The data's checks, copies and moments take about a second before the passes begin; the
# signal lands in them or in the first passes. A later one could miss a fit that has ended.
@pytest.mark.parametrize("delay", [0.1, 0.8], ids=["preparation", "passes"])
def test_ctrl_c_stops_a_fit(marked_child, figures, threads, delay):
    child = marked_child(FIT_SNIPPET.format(n=30_000_000), threads=threads)
    assert child.next_marker(120)[1] == "@calling"
    line, latency = child.interrupt(delay, 60)
    assert line == "@caught"
    figures.append(f"fit: Ctrl-C latency at {delay} s, {threads} threads: {latency:.3f} s")
    assert latency < FIT_LATENCY
    assert child.next_marker(60)[1] == "@check True"
    assert child.process.wait(60) == 0
