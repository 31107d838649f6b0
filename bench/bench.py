"""Benchmark nig against scipy.stats.norminvgauss and plain NumPy passes.

Run with `./dev bench`. Prints a table and writes bench/results.json. Every ratio compares
timings taken in the same run on the same inputs; the parts that depend on the thread count,
on process state or on memory run in fresh subprocesses (`--worker NAME OUT`).
"""

import argparse
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results.json"

A, B, LOC, SCALE, SPLINE_POINTS = 1.5, 0.5, 0.0, 1.0, 200
SEED = 20260515

N_PDF = 10**6
N_CDF = 10**4
N_PPF = 10**3
N_MAP = 10**7
# SciPy's cdf and ppf run one scalar quadrature (or root search) per element in Python, so
# it is timed on an evenly strided subset of the same inputs.
CDF_STRIDE = 50
PPF_STRIDE = 20
MAP_STRIDE = 10**5

NIG_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.")


def progress(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def samples(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def best_of(fn, repeats):
    return min(samples(fn, repeats))


def race(fns, repeats):
    """Times of each callable, interleaved so that machine noise hits all of them alike."""
    times = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return times


def per_element(times, sizes):
    """Best and median time per element of each entry of a race."""
    out = {}
    for name, values in times.items():
        out[name] = min(values) / sizes[name]
        out[f"{name}_median"] = statistics.median(values) / sizes[name]
    return out


def per_call(fn, calls, batches=7):
    """Best mean time of one call over several batches (for calls too short to time singly)."""
    best = float("inf")
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def inputs():
    rng = np.random.default_rng(SEED)
    return {
        "x_pdf": np.linspace(-10.0, 10.0, N_PDF),
        "x_cdf": np.linspace(-10.0, 10.0, N_CDF),
        "q_ppf": (np.arange(N_PPF) + 0.5) / N_PPF,
        "z": rng.standard_normal(N_MAP),
    }


def spline_nodes(count):
    return -5.0 + np.arange(count) * 10.0 / (count - 1)


# ---------------------------------------------------------------------------------------------
# Workers: each runs in its own interpreter and writes a JSON dict to the path it is given.


def worker_peers():
    from scipy.stats import norm, norminvgauss

    import nig

    data = inputs()
    dist = nig.NIG(A, B, LOC, SCALE, SPLINE_POINTS)
    peer = norminvgauss(A, B, loc=LOC, scale=SCALE)
    out = {}

    progress("pdf: nig vs SciPy on 10^6 points")
    x = data["x_pdf"]
    t = race({"nig": lambda: dist.pdf(x), "scipy": lambda: peer.pdf(x)}, 9)
    out["pdf"] = per_element(t, {"nig": x.size, "scipy": x.size})
    out["pdf"]["max_abs_diff"] = np.max(np.abs(dist.pdf(x) - peer.pdf(x)))

    progress("cdf: nig on 10^4 points, SciPy on every 50th of them")
    x = data["x_cdf"]
    sub = x[::CDF_STRIDE]
    dist.cdf(x[:1])  # the one-time integrator build is reported with the startup costs
    t = race({"nig": lambda: dist.cdf(x), "scipy": lambda: peer.cdf(sub)}, 9)
    out["cdf"] = per_element(t, {"nig": x.size, "scipy": sub.size})
    out["cdf"]["scipy_elements"] = sub.size
    out["cdf"]["max_abs_diff"] = np.max(np.abs(dist.cdf(sub) - peer.cdf(sub)))

    progress("ppf: nig on 10^3 probabilities, SciPy on every 20th of them (slow)")
    q = data["q_ppf"]
    sub = q[::PPF_STRIDE]
    t = race({"nig": lambda: dist.ppf(q), "scipy": lambda: peer.ppf(sub)}, 7)
    out["ppf"] = per_element(t, {"nig": q.size, "scipy": sub.size})
    out["ppf"]["scipy_elements"] = sub.size
    out["ppf"]["max_abs_diff"] = np.max(np.abs(dist.ppf(sub) - peer.ppf(sub)))

    progress("SciPy: counting integrand evaluations per cdf and per ppf")
    counted = {"n": 0}
    density = norminvgauss._pdf

    def counting(v, *args):
        counted["n"] += np.size(v)
        return density(v, *args)

    # SciPy's quadrature integrates the module-level instance's _pdf, so shadowing it counts.
    norminvgauss._pdf = counting
    try:
        peer.cdf(data["x_cdf"][::CDF_STRIDE])
        out["scipy_pdf_evals_per_cdf"] = counted["n"] / data["x_cdf"][::CDF_STRIDE].size
        counted["n"] = 0
        peer.ppf(data["q_ppf"][::PPF_STRIDE])
        out["scipy_pdf_evals_per_ppf"] = counted["n"] / data["q_ppf"][::PPF_STRIDE].size
    finally:
        del norminvgauss._pdf

    progress("mapping: 10^7 normal values vs np.interp, a NumPy pass and SciPy on 100 of them")
    z = data["z"]
    dist.nig_values_from_normal_values(z[:1])  # first-use build is reported separately
    nodes = spline_nodes(SPLINE_POINTS)
    table = dist.ppf(norm.cdf(nodes))
    buffer = np.empty_like(z)
    t = race(
        {
            "nig": lambda: dist.nig_values_from_normal_values(z),
            "interp": lambda: np.interp(z, nodes, table),
            "numpy_alloc": lambda: z * 1.0,
            "numpy_out": lambda: np.multiply(z, 1.0, out=buffer),
        },
        9,
    )
    sub = z[::MAP_STRIDE]
    t["scipy"] = samples(lambda: peer.ppf(norm.cdf(sub)), 2)
    diff = np.max(np.abs(dist.nig_values_from_normal_values(sub) - peer.ppf(norm.cdf(sub))))
    out["map"] = per_element(t, {k: sub.size if k == "scipy" else z.size for k in t})
    out["map"]["scipy_elements"] = sub.size
    out["map"]["max_abs_diff_vs_scipy"] = diff
    return out


def worker_threads():
    """Per-element times at whatever OMP_NUM_THREADS this process was given."""
    import nig

    data = inputs()
    dist = nig.NIG(A, B, LOC, SCALE, SPLINE_POINTS)
    dist.cdf(data["x_cdf"][:1])
    dist.nig_values_from_normal_values(data["z"][:1])
    threads = os.environ.get("OMP_NUM_THREADS")
    progress(f"thread scaling: cdf, ppf, pdf, mapping with OMP_NUM_THREADS={threads}")
    calls = {
        "pdf": (lambda: dist.pdf(data["x_pdf"]), N_PDF, 5),
        "cdf": (lambda: dist.cdf(data["x_cdf"]), N_CDF, 5),
        "ppf": (lambda: dist.ppf(data["q_ppf"]), N_PPF, 5),
        "map": (lambda: dist.nig_values_from_normal_values(data["z"]), N_MAP, 5),
    }
    out = {}
    for name, (fn, n, r) in calls.items():
        out[f"{name}_samples"] = [v / n for v in samples(fn, r)]
        out[name] = min(out[f"{name}_samples"])
    if threads == "1":
        # Two threads split an array into two contiguous halves; unequal halves cap the gain.
        for name, values in (("cdf", data["x_cdf"]), ("ppf", data["q_ppf"])):
            half = values.size // 2
            method = getattr(dist, name)
            out[f"{name}_halves_s"] = [
                best_of(lambda v=v, f=method: f(v), 3) for v in (values[:half], values[half:])
            ]
    return out


# Shapes users fit: the defaults, prices, basis points, daily returns.
SHAPES = {
    "defaults": (1.5, 0.5, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "basis points": (1.0, 0.05, 10.0, 150.0),
    "daily returns": (1.5, 0.5, 0.0, 0.01),
}


def measure_shape(a, b, loc, scale):
    import nig

    gamma = (a * a - b * b) ** 0.5
    sd = scale * a / gamma**1.5
    x = loc + scale * b / gamma + sd * np.linspace(-6.0, 6.0, N_CDF)
    q = (np.arange(N_PPF) + 0.5) / N_PPF
    one = np.array([loc])
    first = []
    for _ in range(5):
        dist = nig.NIG(a, b, loc, scale)
        first.append(best_of(lambda d=dist: d.cdf(one), 1))
    return {
        "construction_s": best_of(lambda: nig.NIG(a, b, loc, scale), 50),
        "first_cdf_call_s": min(first),
        "cdf_s": best_of(lambda: dist.cdf(x), 5) / x.size,
        "ppf_s": best_of(lambda: dist.ppf(q), 3) / q.size,
    }


def worker_shapes():
    """Per-element cdf and ppf cost, and the first integrating call, for each shape."""
    progress("shapes: cdf and ppf per element, first integrating call")
    return {name: measure_shape(*params) for name, params in SHAPES.items()}


def worker_startup():
    import nig

    progress(
        "startup: construction, first integrating call, first-use spline build with "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}"
    )
    out = {}
    start = time.perf_counter()
    nig.NIG()
    out["first_construction_s"] = time.perf_counter() - start
    keep = []

    def construct():
        keep.append(nig.NIG())

    out["construction_s"] = best_of(construct, 200)
    keep.clear()

    one = np.array([0.3])
    first, again = [], []
    for _ in range(7):
        dist = nig.NIG()
        first.append(best_of(lambda d=dist: d.cdf(one), 1))
        again.append(best_of(lambda d=dist: d.cdf(one), 5))
    out["first_cdf_call_s"] = min(first)
    out["later_cdf_call_s"] = min(again)
    out["integrator_levels_s"] = min(first) - min(again)

    z = np.array([0.3])
    builds = {}
    for points in (50, 200, 1000):
        alone, with_levels = [], []
        for _ in range(3):
            dist = nig.NIG(A, B, LOC, SCALE, points)
            dist.cdf(one)
            alone.append(best_of(lambda d=dist: d.nig_values_from_normal_values(z), 1))
            dist = nig.NIG(A, B, LOC, SCALE, points)
            with_levels.append(best_of(lambda d=dist: d.nig_values_from_normal_values(z), 1))
        builds[str(points)] = {"build_s": min(alone), "build_on_new_object_s": min(with_levels)}
    out["spline_build"] = builds
    return out


def worker_frame():
    """Fixed cost of one call, from tiny arrays against the per-element slope of large ones."""
    import nig

    progress(f"call overhead with OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    dist = nig.NIG()
    dist.nig_values_from_normal_values(np.zeros(1))
    x = np.linspace(-3.0, 3.0, 10**6)
    sizes = [0, 1, 10, 100, 1000, 10**4, 10**5, 10**6]
    methods = {
        "pdf": dist.pdf,
        "map": dist.nig_values_from_normal_values,
        "numpy_multiply": lambda v: np.multiply(v, 1.0),
    }
    out = {}
    for name, fn in methods.items():
        times = {}
        for n in sizes:
            v = x[:n].copy()
            calls = max(1, min(5000, 2 * 10**5 // max(n, 1)))
            times[n] = per_call(lambda f=fn, v=v: f(v), calls)
        slope = (times[10**6] - times[10**4]) / (10**6 - 10**4)
        out[name] = {
            "seconds_by_size": {str(n): t for n, t in times.items()},
            "per_element_s": slope,
            "fixed_s": times[1] - slope,
        }
    return out


def peak_rss():
    """The process's peak resident size in bytes (VmHWM), or None where it cannot be read."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def reset_peak_rss():
    """Lower the peak to the current size (Linux clear_refs); False where not allowed."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        return False
    return True


def worker_memory(case):
    """Peak extra memory of one call, by tracemalloc and by the process's peak RSS."""
    import nig

    n = {"pdf": 10**7, "map": 10**7, "cdf_first": N_CDF, "cdf_again": N_CDF}[case]
    x = np.random.default_rng(SEED).standard_normal(n)
    dist = nig.NIG()
    if case == "map":
        dist.nig_values_from_normal_values(x[:1])
        call = dist.nig_values_from_normal_values
    elif case == "pdf":
        call = dist.pdf
    else:
        if case == "cdf_again":
            dist.cdf(x[:1])
        call = dist.cdf
    exact = reset_peak_rss()
    rss_before = peak_rss() if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    tracemalloc.start()
    traced_before = tracemalloc.get_traced_memory()[0]
    result = call(x)
    traced_peak = tracemalloc.get_traced_memory()[1] - traced_before
    tracemalloc.stop()
    rss_after = peak_rss() if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {
        "elements": n,
        "input_bytes": x.nbytes,
        "result_bytes": result.nbytes,
        "tracemalloc_peak_extra_bytes": traced_peak,
        "rss_peak_extra_bytes": rss_after - rss_before,
        # Without clear_refs the peak can predate the call and hide part of it.
        "rss_peak_reset": exact,
    }


WORKERS = {
    "peers": worker_peers,
    "threads": worker_threads,
    "startup": worker_startup,
    "shapes": worker_shapes,
    "frame": worker_frame,
    "memory-pdf": lambda: worker_memory("pdf"),
    "memory-map": lambda: worker_memory("map"),
    "memory-cdf_first": lambda: worker_memory("cdf_first"),
    "memory-cdf_again": lambda: worker_memory("cdf_again"),
}


def run_worker(name, threads=None):
    environment = dict(os.environ)
    if threads is not None:
        environment["OMP_NUM_THREADS"] = str(threads)
    path = HERE / f".worker-{name}-{os.getpid()}.json"
    busy, own, start = machine_busy_seconds(), own_cpu_seconds(), time.perf_counter()
    try:
        done = subprocess.run(
            [sys.executable, str(Path(__file__).resolve()), "--worker", name, str(path)],
            env=environment,
            stdout=subprocess.PIPE,
            text=True,
            check=True,
        )
        result = json.loads(path.read_text())
    finally:
        path.unlink(missing_ok=True)
    if busy is not None:
        others = machine_busy_seconds() - busy - (own_cpu_seconds() - own)
        result["_others_cores"] = max(0.0, others / (time.perf_counter() - start))
    found = NIG_LINE.search(done.stdout)
    if found:
        result["_reported"] = {"processors": int(found[1]), "threads": int(found[2])}
    return result


# ---------------------------------------------------------------------------------------------
# Machine facts and diagnostics.


def machine_info():
    import scipy

    model = platform.processor() or "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = None
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                memory = int(line.split()[1]) * 1024
    except OSError:
        pass
    commit = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
        capture_output=True,
        text=True,
        check=False,
    ).stdout.strip()
    return {
        "cpu_model": model,
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "memory_bytes": memory,
        "platform": platform.platform(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "OPENBLAS_CORETYPE": os.environ.get("OPENBLAS_CORETYPE"),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
        "load_average_at_start": os.getloadavg(),
        "git_head": commit or None,
    }


def machine_busy_seconds():
    """CPU seconds the whole machine has spent busy since boot (all cores, from /proc/stat)."""
    try:
        fields = Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]
    except OSError:
        return None
    ticks = [int(v) for v in fields]
    # user nice system idle iowait irq softirq steal: everything but idle and iowait.
    return (sum(ticks[:8]) - ticks[3] - ticks[4]) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def wait_for_quiet(limit):
    """Wait up to `limit` s until other processes use under 15% of one core over 3 s."""
    if machine_busy_seconds() is None or limit <= 0:
        return None
    deadline = time.monotonic() + limit
    while True:
        busy, own, start = machine_busy_seconds(), own_cpu_seconds(), time.monotonic()
        time.sleep(3)
        elapsed = time.monotonic() - start
        others = (machine_busy_seconds() - busy - (own_cpu_seconds() - own)) / elapsed
        if others < 0.15 or time.monotonic() > deadline:
            return others
        progress(f"other processes keep {others:.2f} cores busy; waiting for quiet")


def module_diagnostics():
    """Facts about the built module that explain its per-element costs (needs binutils)."""
    import nig

    path = nig.__file__
    facts = {
        "module": path,
        "module_modified": time.strftime(
            "%Y-%m-%dT%H:%M:%S%z", time.localtime(os.path.getmtime(path))
        ),
    }
    if shutil.which("objdump"):
        text = subprocess.run(
            ["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True
        ).stdout
        facts["calls_to_fma_through_plt"] = len(re.findall(r"call\s+\S+\s+<fma@plt>", text))
        facts["inline_fma_instructions"] = len(re.findall(r"\svfmadd\S*\s", text))
    if shutil.which("nm"):
        text = subprocess.run(
            ["nm", "-D", "--undefined-only", path], capture_output=True, text=True
        )
        names = {line.split()[-1].split("@")[0] for line in text.stdout.splitlines() if line}
        facts["long_double_libm_imports"] = sorted(
            n for n in names if n in {"expl", "logl", "sqrtl", "powl", "sinhl", "coshl"}
        )
    return facts


# ---------------------------------------------------------------------------------------------
# The report.


def ns(seconds):
    return f"{seconds * 1e9:,.1f} ns" if seconds < 1e-6 else f"{seconds * 1e6:,.2f} us"


def build_rows(peers, threads1, threads2):
    rows = []

    def row(name, nig_s, nig_median, peer_name, peer_s, peer_median, target, note=""):
        ratio = peer_s / nig_s
        rows.append(
            {
                "name": name,
                "nig_s_per_element": nig_s,
                "peer": peer_name,
                "peer_s_per_element": peer_s,
                "ratio": ratio,
                "ratio_of_medians": peer_median / nig_median,
                "target": target,
                "met": None if target is None else ratio >= target,
                "note": note,
            }
        )

    def vs_peer(name, part, peer_key, peer_name, target, note=""):
        p = peers[part]
        row(
            name,
            p["nig"],
            p["nig_median"],
            peer_name,
            p[peer_key],
            p[f"{peer_key}_median"],
            target,
            note,
        )

    vs_peer("pdf", "pdf", "scipy", "scipy pdf", 1.5)
    vs_peer(
        "cdf",
        "cdf",
        "scipy",
        "scipy cdf",
        100,
        f"SciPy timed on {peers['cdf']['scipy_elements']} of the {N_CDF} points",
    )
    vs_peer(
        "ppf",
        "ppf",
        "scipy",
        "scipy ppf",
        300,
        f"SciPy timed on {peers['ppf']['scipy_elements']} of the {N_PPF} probabilities",
    )
    vs_peer(
        "mapping",
        "map",
        "scipy",
        "scipy ppf(norm.cdf)",
        None,
        f"SciPy timed on {peers['map']['scipy_elements']} of the {N_MAP} values",
    )
    vs_peer("mapping", "map", "interp", "np.interp", 3, "linear table on the same 200 nodes")
    vs_peer(
        "mapping",
        "map",
        "numpy_alloc",
        "NumPy z * 1.0",
        0.5,
        "one pass that allocates its result, as nig does; target: within 2x",
    )
    vs_peer(
        "mapping",
        "map",
        "numpy_out",
        "np.multiply(z, 1.0, out=buf)",
        0.5,
        "one pass into a preallocated buffer: the bandwidth roof without page faults (stricter)",
    )
    for name, target in (("cdf", 1.8), ("ppf", 1.8), ("pdf", None), ("map", None)):
        row(
            f"{name} 2 threads",
            threads2[name],
            threads2[f"{name}_median"],
            f"{name} 1 thread",
            threads1[name],
            threads1[f"{name}_median"],
            target,
            "OMP_NUM_THREADS=1 vs 2 in subprocesses",
        )
    return rows


def bounds(peers, threads1, threads2, diagnostics, rows, machine, frame):
    """Measured facts that bound each missed target."""
    notes = {}
    machine_others = max(
        (
            v
            for k, v in machine.get("other_processes_cores_busy_by_phase", {}).items()
            if k.startswith("threads")
        ),
        default=0.0,
    )
    missed = {r["name"] + " vs " + r["peer"] for r in rows if r["met"] is False}
    pdf1, cdf1, ppf1 = threads1["pdf"], threads1["cdf"], threads1["ppf"]
    if "pdf vs scipy pdf" in missed:
        notes["pdf"] = (
            f"one thread: nig pdf {ns(pdf1)} vs SciPy {ns(peers['pdf']['scipy'])} per element; "
            f"the module imports the long-double libm functions "
            f"{diagnostics.get('long_double_libm_imports')}: Boost.Math's default policy "
            "evaluates double special functions (the Bessel K1 here) in long double"
        )
    if "cdf vs scipy cdf" in missed:
        scipy_eval = peers["cdf"]["scipy"] / peers["scipy_pdf_evals_per_cdf"]
        notes["cdf"] = (
            f"one nig cdf costs {cdf1 / pdf1:.0f}x one nig pdf at one thread ({ns(cdf1)} vs "
            f"{ns(pdf1)}), i.e. ~{cdf1 / pdf1:.0f} density evaluations per element (estimate "
            f"from times); SciPy's quad does {peers['scipy_pdf_evals_per_cdf']:.0f} evaluations "
            f"per cdf on these points at ~{scipy_eval * 1e6:.1f} us "
            "each (Python-level integrand). Reaching the target needs fewer or cheaper "
            "evaluations per cdf, not a faster frame."
        )
    if "ppf vs scipy ppf" in missed:
        scipy_cdfs = peers["scipy_pdf_evals_per_ppf"] / peers["scipy_pdf_evals_per_cdf"]
        predicted = scipy_cdfs / (ppf1 / cdf1)
        notes["ppf"] = (
            f"one nig ppf costs {ppf1 / cdf1:.1f}x one nig cdf at one thread ({ns(ppf1)}); "
            f"SciPy's ppf does {peers['scipy_pdf_evals_per_ppf']:.0f} density evaluations "
            f"({peers['scipy_pdf_evals_per_ppf'] / peers['scipy_pdf_evals_per_cdf']:.1f}x its "
            "cdf's). The ppf ratio follows the cdf ratio times the ratio of those counts: "
            f"{peers['cdf']['scipy'] / peers['cdf']['nig'] * predicted:.0f}x expected from "
            f"them, {peers['ppf']['scipy'] / peers['ppf']['nig']:.0f}x measured."
        )
    if {"mapping vs NumPy z * 1.0", "mapping vs np.multiply(z, 1.0, out=buf)"} & missed:
        m = peers["map"]
        numpy_rate = 16 / m["numpy_out"] / 1e9
        one_thread_rate = 16 / threads1["map"] / 1e9
        notes["mapping"] = (
            f"one NumPy thread moves {numpy_rate:.1f} GB/s (8 B read + 8 B written per element, "
            f"preallocated); nig's mapping on one thread moves {one_thread_rate:.1f} GB/s "
            f"({ns(threads1['map'])} per element; {ns(threads2['map'])} on two). On arrays of "
            f"10^4 to 10^6 elements, whose results reuse freed memory, its per-element slope is "
            f"{ns(frame['1']['map']['per_element_s'])} on one thread; the other "
            f"{ns(threads1['map'] - frame['1']['map']['per_element_s'])} per element at 10^7 "
            "come with the fresh 80 MB result (page faults) and the traffic to memory. "
            f"NumPy's allocating pass `z * 1.0` costs {ns(m['numpy_alloc'])} per element in all."
        )
        plt_calls = diagnostics.get("calls_to_fma_through_plt")
        if plt_calls and not diagnostics.get("inline_fma_instructions"):
            notes["mapping"] += (
                f" objdump finds {plt_calls} call sites of fma@plt and no FMA instruction in "
                "the module: std::fma is never inlined, so the spline's three fused "
                "multiply-adds per element are libm calls."
            )
    for row in rows:
        if row["met"] is False and row["name"].endswith("threads"):
            name = row["name"].split()[0]
            first, second = threads1[f"{name}_halves_s"]
            notes[f"{name} threads"] = (
                f"1 thread {ns(threads1[name])}, 2 threads {ns(threads2[name])} per element. "
                f"At one thread the two halves each thread would get take {first * 1e3:.1f} and "
                f"{second * 1e3:.1f} ms, which caps the 2-thread speed-up at "
                f"{(first + second) / max(first, second):.2f}; other processes kept up to "
                f"{machine_others:.2f} cores busy during the thread runs."
            )
    return notes


def times(ratio):
    return f"{ratio:,.0f}x" if ratio >= 1000 else f"{ratio:.2f}x"


def print_report(results):
    m = results["machine"]
    print()
    print(
        f"Machine: {m['cpu_model']}, {m['logical_cpus']} logical CPUs ({m['usable_cpus']} usable)"
    )
    print(f"Python {m['python']}, NumPy {m['numpy']}, SciPy {m['scipy']}; git {m['git_head']}")
    obc = m["OPENBLAS_CORETYPE"]
    print(
        f"OPENBLAS_CORETYPE={obc} (set in the environment; left as it is)"
        if obc
        else "OPENBLAS_CORETYPE is not set"
    )
    print(f"Load average at start: {', '.join(f'{v:.2f}' for v in m['load_average_at_start'])}")
    phases = m.get("other_processes_cores_busy_by_phase")
    if phases:
        print(
            "Cores other processes kept busy, by part (each part reruns up to twice above 0.25): "
            + ", ".join(f"{k} {v:.2f}" for k, v in phases.items())
        )
        if max(phases.values()) > 0.25:
            print(
                "WARNING: the machine was shared during some parts; their timings (and any "
                "ratio of 2-thread timings) are unreliable in this run"
            )
    print(f"Main comparisons ran with {results['threads_main']} threads (the module's report)")
    print()
    header = (
        f"{'what':<18}{'nig/elem':>12}  {'peer':<30}{'peer/elem':>12}{'ratio':>11}"
        f"{'(medians)':>11}  target"
    )
    print(header)
    print("-" * len(header))
    for r in results["rows"]:
        target = "" if r["target"] is None else f">= {r['target']:g}x  "
        mark = "" if r["met"] is None else ("ok" if r["met"] else "MISSED")
        print(
            f"{r['name']:<18}{ns(r['nig_s_per_element']):>12}  {r['peer']:<30}"
            f"{ns(r['peer_s_per_element']):>12}{times(r['ratio']):>11}"
            f"{times(r['ratio_of_medians']):>11}  {target}{mark}"
        )
    print(
        "ratio = peer time / nig time per element, from the best of several repeats (higher is "
        "faster for nig);\n(medians) is the same ratio of the median repeats, to show the spread. "
        "Targets are judged on the best."
    )
    for r in results["rows"]:
        if r["note"]:
            print(f"  {r['name']} vs {r['peer']}: {r['note']}")
    m = results["peers"]["map"]
    print(
        f"  mapping is {m['nig'] / m['numpy_alloc']:.2f}x the time of `z * 1.0` and "
        f"{m['nig'] / m['numpy_out']:.2f}x that of `np.multiply(z, 1.0, out=buf)`"
    )
    print(
        "  nig and SciPy agree on the timed subsets to: "
        + ", ".join(f"{k} {results['peers'][k]['max_abs_diff']:.1e}" for k in ("pdf", "cdf", "ppf"))
        + f", mapping {m['max_abs_diff_vs_scipy']:.1e} (absolute)"
    )

    print()
    print("One-time costs (fresh processes)")
    for threads, s in results["startup"].items():
        print(f"  OMP_NUM_THREADS={threads}")
        print(
            f"    construction:              {s['construction_s'] * 1e6:8.1f} us "
            f"(first in the process: {s['first_construction_s'] * 1e6:.1f} us)"
        )
        print(
            f"    first cdf on a new object: {s['first_cdf_call_s'] * 1e3:8.2f} ms, later "
            f"{s['later_cdf_call_s'] * 1e6:.1f} us: integrator levels "
            f"{s['integrator_levels_s'] * 1e3:.2f} ms"
        )
        for points, b in s["spline_build"].items():
            print(
                f"    spline build, {points:>4} points: {b['build_s'] * 1e3:8.2f} ms "
                f"({b['build_on_new_object_s'] * 1e3:.2f} ms on a new object, levels included)"
            )

    print()
    print("Per-call fixed cost (tiny arrays vs the per-element slope of large ones)")
    for threads, frame in results["frame"].items():
        for name, f in frame.items():
            if name.startswith("_"):
                continue
            print(
                f"  {threads} thread(s) {name:<15} fixed {f['fixed_s'] * 1e6:6.2f} us/call, "
                f"empty array {f['seconds_by_size']['0'] * 1e6:6.2f} us, "
                f"per element {ns(f['per_element_s'])}"
            )

    print()
    print("Peak extra memory of one call, over what was allocated before it (the input)")
    for case, mem in results["memory"].items():
        traced = mem["tracemalloc_peak_extra_bytes"]
        rss = mem["rss_peak_extra_bytes"]
        over = max(traced, rss) - mem["result_bytes"]
        # Allow for page rounding and the allocator's own bookkeeping.
        mark = "ok" if over <= 256 * 1024 else f"MISSED by {over / 2**20:.2f} MiB"
        rss_note = "" if mem["rss_peak_reset"] else " (peak RSS not resettable: lower bound)"
        print(
            f"  {case:<10} n={mem['elements']:>10,}: result {mem['result_bytes'] / 2**20:7.2f} MiB,"
            f" tracemalloc +{traced / 2**20:7.2f} MiB, peak RSS +{rss / 2**20:7.2f} MiB"
            f"{rss_note}  {mark}"
        )
    print("  target: peak <= input + result. tracemalloc sees NumPy's allocations only; the peak")
    print("  RSS (reset before the call) also sees the C++ side. cdf_first is a new object's first")
    print(
        "  integrating call, which also builds the integrator's node levels (kept by the object)."
    )

    shapes = results.get("shapes")
    if shapes:
        print()
        print(f"Shapes ({results['threads_main']} threads): construction, first integrating call,")
        print("cdf per element over mean +- 6 sd, ppf per element")
        for name, row in shapes.items():
            if name.startswith("_"):
                continue
            print(
                f"  {name:<14} {ns(row['construction_s']):>10} {ns(row['first_cdf_call_s']):>10}"
                f" {ns(row['cdf_s']):>10} {ns(row['ppf_s']):>10}"
            )

    if results["bounds"]:
        print()
        print("What bounds the missed targets (measured)")
        for name, text in results["bounds"].items():
            print(f"  {name}: {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "OUT"), help=argparse.SUPPRESS)
    parser.add_argument("--skip-accuracy", action="store_true", help="leave out the accuracy run")
    parser.add_argument(
        "--wait-quiet",
        type=float,
        default=120,
        metavar="S",
        help="spend at most S seconds in all waiting for other processes to leave the cores "
        "idle (default 120)",
    )
    args = parser.parse_args()
    if args.worker:
        name, out = args.worker
        Path(out).write_text(json.dumps(WORKERS[name](), default=float))
        return

    budget = {"left": args.wait_quiet}
    phases = {}

    def quiet_run(name, threads=None):
        """Run a worker; rerun it (at most twice) if other processes shared the cores."""
        best = None
        for _ in range(3):
            if budget["left"] > 0:
                start = time.monotonic()
                wait_for_quiet(budget["left"])
                budget["left"] -= time.monotonic() - start
            result = run_worker(name, threads)
            if best is None or result.get("_others_cores", 0) < best.get("_others_cores", 0):
                best = result
            if best.get("_others_cores", 0) <= 0.25 or budget["left"] <= 0:
                break
            progress(f"{name}: other processes used {result['_others_cores']:.2f} cores; rerun")
        label = name if threads is None else f"{name} (OMP_NUM_THREADS={threads})"
        phases[label] = max(phases.get(label, 0.0), best.get("_others_cores", 0.0))
        return best

    started = time.perf_counter()
    busy_start, own_start = machine_busy_seconds(), own_cpu_seconds()
    machine = machine_info()
    if machine["OPENBLAS_CORETYPE"]:
        progress(f"OPENBLAS_CORETYPE={machine['OPENBLAS_CORETYPE']} is set; leaving it as it is")
    diagnostics = module_diagnostics()

    peers = quiet_run("peers")
    # Alternate the thread counts so that noise from other work hits both alike.
    t1 = [quiet_run("threads", 1), quiet_run("threads", 2), quiet_run("threads", 1)]
    t2 = [t1.pop(1), quiet_run("threads", 2)]
    threads1 = {k: min(r[k] for r in t1) for k in ("pdf", "cdf", "ppf", "map")}
    for key in ("cdf_halves_s", "ppf_halves_s"):
        threads1[key] = [min(r[key][i] for r in t1) for i in (0, 1)]
    threads2 = {k: min(r[k] for r in t2) for k in ("pdf", "cdf", "ppf", "map")}
    for runs, into in ((t1, threads1), (t2, threads2)):
        for k in ("pdf", "cdf", "ppf", "map"):
            into[f"{k}_median"] = statistics.median(v for r in runs for v in r[f"{k}_samples"])
    startup = {"1": quiet_run("startup", 1), "2": quiet_run("startup", 2)}
    shapes = quiet_run("shapes")
    frame = {"1": quiet_run("frame", 1), "2": quiet_run("frame", 2)}
    progress("memory: one fresh process per case")
    memory = {
        case: run_worker(f"memory-{case}") for case in ("pdf", "map", "cdf_first", "cdf_again")
    }

    wall = time.perf_counter() - started
    if busy_start is not None:
        other = machine_busy_seconds() - busy_start - (own_cpu_seconds() - own_start)
        machine["other_processes_cores_busy_during_bench"] = max(0.0, other / wall)
        machine["other_processes_cores_busy_by_phase"] = phases
    rows = build_rows(peers, threads1, threads2)
    results = {
        "generated": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "machine": machine,
        "threads_main": peers.get("_reported", {}).get("threads"),
        "inputs": {
            "pdf": f"np.linspace(-10, 10, {N_PDF})",
            "cdf": f"np.linspace(-10, 10, {N_CDF}); SciPy on every {CDF_STRIDE}th",
            "ppf": f"(arange({N_PPF}) + 0.5) / {N_PPF}; SciPy on every {PPF_STRIDE}th",
            "mapping": f"default_rng({SEED}).standard_normal({N_MAP}); SciPy on every "
            f"{MAP_STRIDE}th",
            "parameters": {"a": A, "b": B, "loc": LOC, "scale": SCALE, "spline_points": 200},
        },
        "rows": rows,
        "peers": peers,
        "threads": {"1": threads1, "2": threads2},
        "startup": startup,
        "shapes": shapes,
        "frame": frame,
        "memory": memory,
        "diagnostics": diagnostics,
        "bounds": bounds(peers, threads1, threads2, diagnostics, rows, machine, frame),
    }
    if not args.skip_accuracy:
        sys.path.insert(0, str(HERE))
        import accuracy

        results["accuracy"] = accuracy.run()
    elif RESULTS.exists():
        previous = json.loads(RESULTS.read_text()).get("accuracy")
        if previous:
            results["accuracy"] = previous
    results["bench_seconds"] = time.perf_counter() - started
    RESULTS.write_text(json.dumps(results, indent=1, default=float) + "\n")

    print_report(results)
    if "accuracy" in results and not args.skip_accuracy:
        accuracy.print_report(results["accuracy"])
    print(f"\nWrote {RESULTS.relative_to(ROOT)} in {results['bench_seconds']:.0f} s")


if __name__ == "__main__":
    main()
