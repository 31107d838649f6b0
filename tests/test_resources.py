"""Resources over a process's life: flat memory, Ctrl-C mid-call, Python threads sharing objects."""

import json
import os
import sys
import textwrap
import threading

import numpy as np
import pytest

import nig

LEAK_SNIPPET = """
    import gc, json, os
    import numpy as np
    import nig

    page = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    x = np.linspace(-3.0, 3.0, 64)
    # Long enough for a team: failures on its other threads too.
    long_x = np.linspace(-3.0, 3.0, 20_000)
    q = np.array([0.1, 0.5, 0.9])
    flat = np.zeros((2, 2))

    def refused(call, kind):
        try:
            call()
        except kind:
            return
        raise AssertionError(call)

    def cycle(i):
        dist = nig.NIG(1.5, 0.5, 0.0, 1.0, 0)
        dist.pdf(x)
        refused(lambda: dist.pdf(flat), RuntimeError)
        refused(lambda: dist.cdf(["x"]), TypeError)
        refused(lambda: nig.NIG(a=0.0).pdf(x), ValueError)
        refused(lambda: nig.NIG(a=0.0).pdf(long_x), ValueError)
        refused(lambda: dist.nig_values_from_normal_values(x), RuntimeError)
        # Integrating calls cost milliseconds per object, so only every 40th cycle makes them.
        if i % 40 == 0:
            dist.cdf(q)
            dist.ppf(q)
            refused(lambda: dist.ppf(np.array([-1.0])), RuntimeError)
            nig.NIG(spline_points=3).nig_values_from_normal_values(x)

    for i in range(WARM_UP):
        cycle(i)
    gc.collect()
    before = resident()
    for i in range(CYCLES):
        cycle(i)
    gc.collect()
    print(json.dumps({"before": before, "after": resident()}))
"""

LEAK_BOUND = 4 << 20

# What each interrupted call runs, and the small follow-up compared with a fresh object. Every
# call takes several seconds uninterrupted (cdf and ppf of the fixed window integrate per
# element, some microseconds each; an own window's table answers in a fraction of a pdf),
# well beyond the latency bound.
INTERRUPTED = {
    "cdf": ("", "cdf", "np.linspace(-0.3, 0.3, 4_000_000)", "[-0.02, 0.0, 0.03]"),
    "ppf": ("", "ppf", "np.full(2_000_000, 0.3)", "[0.3, 0.7]"),
    "spline build": (
        "spline_points=20_000",
        "nig_values_from_normal_values",
        "np.array([0.0])",
        "[-1.0, 0.0, 2.5]",
    ),
}

INTERRUPT_SNIPPET = """
    import json
    import signal
    import numpy as np
    import nig

    # A shell that starts the tests in the background leaves SIGINT ignored, and Python then
    # keeps it so; a user's interpreter has its own handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def make():
        return nig.NIG({kwargs})

    dist = make()
    work = {work}
    print("@calling", flush=True)
    try:
        dist.{method}(work)
    except KeyboardInterrupt:
        print("@caught", flush=True)
    else:
        print("@finished", flush=True)
    small = np.array({small})
    after = dist.{method}(small)
    fresh = make().{method}(small)
    print("@check", json.dumps([after.tobytes().hex(), fresh.tobytes().hex()]), flush=True)
"""

LATENCY_BOUND = 1.5


# A team of two pays for its start-up on every call that opens one, which on a busy machine
# can take milliseconds, so the two-thread run is shorter; it is there for failures on worker
# threads.
@pytest.mark.parametrize(("threads", "cycles"), [(1, 10_000), (2, 500)])
def test_resident_memory_flat(run_python, figures, threads, cycles):
    code = f"WARM_UP, CYCLES = {cycles // 10}, {cycles}\n{textwrap.dedent(LEAK_SNIPPET)}"
    env = {}
    if "ASAN_OPTIONS" in os.environ:
        # The sanitizer's quarantine holds freed blocks back on purpose; it would read as growth.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=0"
    result = run_python(code, threads=threads, env=env, timeout=300)
    rss = json.loads(result.stdout.splitlines()[-1])
    figures.append(
        f"resident memory, {threads} threads: {rss['before'] / 2**20:.2f} MiB after warm-up, "
        f"{rss['after'] / 2**20:.2f} MiB after {cycles} cycles"
    )
    assert rss["after"] - rss["before"] < LEAK_BOUND, rss


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name", list(INTERRUPTED))
def test_ctrl_c_interrupts_and_leaves_object_usable(marked_child, figures, name, threads):
    kwargs, method, work, small = INTERRUPTED[name]
    code = INTERRUPT_SNIPPET.format(kwargs=kwargs, method=method, work=work, small=small)
    child = marked_child(code, threads=threads, stderr=True)
    assert child.next_marker(60)[1] == "@calling"
    # Past the conversion and into the element loop.
    line, latency = child.interrupt(0.5, 60)
    assert line == "@caught"
    figures.append(f"Ctrl-C latency, {name}, {threads} threads: {latency:.3f} s")
    assert latency < LATENCY_BOUND
    _, check = child.next_marker(300)
    assert check is not None, child.process.stderr.read()
    after, fresh = json.loads(check.removeprefix("@check "))
    assert after == fresh
    assert child.process.wait(60) == 0, child.process.stderr.read()


PARAMS = {"a": 1.3, "b": -0.4, "loc": 0.2, "scale": 1.7, "spline_points": 40}
X = np.linspace(-4.0, 4.0, 301)
CALLS = [
    ("pdf", X),
    ("cdf", X[::25]),
    ("ppf", np.array([0.01, 0.2, 0.5, 0.8, 0.99])),
    ("nig_values_from_normal_values", X),
]


@pytest.fixture
def busy_switching():
    # Hand the interpreter lock between threads as often as possible.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("shared", [True, False], ids=["one shared object", "an object each"])
@pytest.mark.usefixtures("busy_switching")
def test_python_threads_match_sequential(shared):
    sequential = nig.NIG(**PARAMS)
    expected = {name: getattr(sequential, name)(x).tobytes() for name, x in CALLS}
    workers = 4
    common = nig.NIG(**PARAMS)
    start = threading.Barrier(workers)
    results = [[] for _ in range(workers)]
    failures = []

    def work(k):
        try:
            dist = common if shared else nig.NIG(**PARAMS)
            start.wait()
            # Each thread starts at a different method, so the first integrating call and the
            # first spline build can come from any of them.
            for r in range(3):
                for j in range(len(CALLS)):
                    name, x = CALLS[(j + k + r) % len(CALLS)]
                    results[k].append((name, getattr(dist, name)(x).tobytes()))
        except BaseException as e:
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    for per_thread in results:
        assert len(per_thread) == 3 * len(CALLS)
        for name, got in per_thread:
            assert got == expected[name], name
