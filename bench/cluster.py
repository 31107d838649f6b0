"""The cluster path of examples/cluster_monte_carlo.py against one process, on the same draws.

Run by `./dev bench` after bench.py, or alone with `.venv/bin/python bench/cluster.py`. Prints
a table and writes bench/cluster_results.json. Two measurements:

- throughput: one run of the same plan on a LocalCluster of 2 workers x 1 thread and in one
  process with OMP_NUM_THREADS=2 (and 1, for the per-draw cost), interleaved and repeated, each
  after a warm-up so that no timing includes a process start or a spline build; the figures of
  the two paths must be bitwise equal;
- per-chunk overhead: the same draws cut into chunks of 2^12 to 2^24, on the cluster and in one
  process with one thread; the difference, in core time per chunk, is what Dask adds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import psutil

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "cluster_results.json"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "examples"))
import cluster_monte_carlo as cmc  # noqa: E402

import bench  # noqa: E402  (the machine-load helpers)

SEED = 20261216
THROUGHPUT_DRAWS = 2**27
OVERHEAD_DRAWS = 2**25
# Short chunks get fewer draws, so that their runs stay short: at least this many chunks.
OVERHEAD_CHUNKS = 1024
CHUNK_LENGTHS = [2**k for k in range(14, 25, 2)]
WORKERS = 2
TARGET = 0.8
# The default chunk length should lose at most this share of the cluster's core time.
OVERHEAD_SHARE = 0.01
TIMEOUT = 600


def progress(message):
    print(f"[cluster] {message}", file=sys.stderr, flush=True)


def plan_for(draws, chunk_length):
    return cmc.make_plan(cmc.Parameters(), draws=draws, chunk_length=chunk_length, seed=SEED)


def descendants_cpu():
    """CPU seconds of this process's live descendants (the cluster's workers)."""
    total = 0.0
    for child in psutil.Process().children(recursive=True):
        try:
            t = child.cpu_times()
        except psutil.NoSuchProcess:
            continue
        total += t.user + t.system
    return total


def measured(fn):
    """fn's result, its wall time and the cores that processes outside this run kept busy."""
    busy, own, kids = bench.machine_busy_seconds(), bench.own_cpu_seconds(), descendants_cpu()
    start = time.perf_counter()
    result = fn()
    wall = time.perf_counter() - start
    others = None
    if busy is not None:
        ours = bench.own_cpu_seconds() - own + descendants_cpu() - kids
        others = max(0.0, (bench.machine_busy_seconds() - busy - ours) / wall)
    return result, wall, others


# ---------------------------------------------------------------------------------------------
# One process: a fresh interpreter per timing, warmed up before it (`--in-process DRAWS CHUNK`).


def in_process_worker(draws, chunk_length):
    plan = plan_for(draws, chunk_length)
    cmc.run_in_process(plan_for(plan.chunk_length, plan.chunk_length))  # NIG and spline built
    cpu, start = time.process_time(), time.perf_counter()
    total = cmc.run_in_process(plan)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    return {"seconds": seconds, "cpu_s": cpu, "figures": cmc.figures_json(plan, total)}


def in_process(draws, chunk_length, threads):
    environment = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    done = subprocess.run(
        [sys.executable, __file__, "--in-process", str(draws), str(chunk_length)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def on_cluster(client, draws, chunk_length):
    plan = plan_for(draws, chunk_length)
    here, workers, start = time.process_time(), descendants_cpu(), time.perf_counter()
    total = cmc.run_on_cluster(client, plan, timeout=TIMEOUT)
    seconds = time.perf_counter() - start
    # Client, scheduler and nannies run in this process, the workers in its children.
    here, workers = time.process_time() - here, descendants_cpu() - workers
    return {
        "seconds": seconds,
        "cpu_s": here + workers,
        "client_scheduler_cpu_s": here,
        "figures": cmc.figures_json(plan, total),
    }


def quiet_repeat(name, fn, repeats, budget):
    """`repeats` timings of fn; one spoilt by other processes (> 0.25 cores) is rerun once."""
    runs = []
    for _ in range(repeats):
        for attempt in range(2):
            if budget["left"] > 0:
                start = time.monotonic()
                bench.wait_for_quiet(budget["left"])
                budget["left"] -= time.monotonic() - start
            result, _, others = measured(fn)
            result["others_cores"] = others
            if others is None or others <= 0.25 or attempt == 1:
                break
            progress(f"{name}: other processes used {others:.2f} cores; rerun")
        runs.append(result)
    return runs


def readable(report):
    """A worker report with its Parameters keys as text, for JSON."""
    return {
        k: {str(p): n for p, n in v.items()} if isinstance(v, dict) else v
        for k, v in report.items()
    }


def best(runs, key="seconds"):
    return min(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--in-process", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--repeats", type=int, default=5, help="timings per path (default 5)")
    parser.add_argument(
        "--wait-quiet",
        type=float,
        default=120,
        metavar="S",
        help="spend at most S seconds in all waiting for idle cores (default 120)",
    )
    args = parser.parse_args()
    if args.in_process:
        print(json.dumps(in_process_worker(*args.in_process)))
        return

    from distributed import Client

    started = time.perf_counter()
    budget = {"left": args.wait_quiet}
    machine = bench.machine_info()
    progress(f"LocalCluster of {WORKERS} workers x 1 thread")
    saved = dict(os.environ)
    start = time.perf_counter()
    cluster = cmc.local_cluster(WORKERS)
    client = Client(cluster, timeout=TIMEOUT)
    client.wait_for_workers(WORKERS, timeout=TIMEOUT)
    cluster_start = time.perf_counter() - start
    _, first_run, _ = measured(lambda: on_cluster(client, 8 * 2**16, 2**16))
    # The nanny wrote OMP_NUM_THREADS=1 here; the one-process runs set their own.
    os.environ.clear()
    os.environ.update(saved)
    workers = client.run(cmc.worker_report)

    progress(
        f"throughput: {THROUGHPUT_DRAWS:,} draws in chunks of {cmc.DEFAULT_CHUNK_LENGTH:,}, "
        "cluster and one process interleaved"
    )
    runs = {"cluster": [], "process_2_threads": [], "process_1_thread": []}
    paths = {
        "cluster": lambda: on_cluster(client, THROUGHPUT_DRAWS, cmc.DEFAULT_CHUNK_LENGTH),
        "process_2_threads": lambda: in_process(THROUGHPUT_DRAWS, cmc.DEFAULT_CHUNK_LENGTH, 2),
        "process_1_thread": lambda: in_process(THROUGHPUT_DRAWS, cmc.DEFAULT_CHUNK_LENGTH, 1),
    }
    for _ in range(args.repeats):
        for name, fn in paths.items():
            runs[name] += quiet_repeat(name, fn, 1, budget)
    figures = {json.dumps(r["figures"], sort_keys=True) for v in runs.values() for r in v}
    throughput = {
        name: {
            "best_s": best(v),
            "median_s": statistics.median(r["seconds"] for r in v),
            "ns_per_draw": best(v) / THROUGHPUT_DRAWS * 1e9,
            "cpu_ns_per_draw": best(v, "cpu_s") / THROUGHPUT_DRAWS * 1e9,
            "seconds": [r["seconds"] for r in v],
            "others_cores": [r["others_cores"] for r in v],
        }
        for name, v in runs.items()
    }
    ratio = throughput["process_2_threads"]["best_s"] / throughput["cluster"]["best_s"]
    ratio_medians = throughput["process_2_threads"]["median_s"] / throughput["cluster"]["median_s"]

    progress(f"per-chunk overhead: up to {OVERHEAD_DRAWS:,} draws, chunks of 2^12 to 2^24")
    overhead = []
    for length in CHUNK_LENGTHS:
        draws = min(OVERHEAD_DRAWS, OVERHEAD_CHUNKS * length)
        cluster_runs = quiet_repeat(
            f"cluster, chunks of {length}",
            lambda d=draws, n=length: on_cluster(client, d, n),
            3,
            budget,
        )
        process_runs = quiet_repeat(
            f"one thread, chunks of {length}",
            lambda d=draws, n=length: in_process(d, n, 1),
            2,
            budget,
        )
        chunks = -(-draws // length)
        core_s = WORKERS * best(cluster_runs)
        work_s = best(process_runs)
        cluster_cpu, work_cpu = best(cluster_runs, "cpu_s"), best(process_runs, "cpu_s")
        overhead.append(
            {
                "chunk_length": length,
                "draws": draws,
                "chunks": chunks,
                "cluster_s": best(cluster_runs),
                "one_thread_s": work_s,
                "efficiency": work_s / core_s,
                "overhead_per_chunk_s": (core_s - work_s) / chunks,
                "cluster_cpu_s": cluster_cpu,
                "one_thread_cpu_s": work_cpu,
                "cpu_efficiency": work_cpu / cluster_cpu,
                "cpu_overhead_per_chunk_s": (cluster_cpu - work_cpu) / chunks,
                "client_scheduler_cpu_per_chunk_s": best(cluster_runs, "client_scheduler_cpu_s")
                / chunks,
                "others_cores": max(
                    (r["others_cores"] or 0.0) for r in cluster_runs + process_runs
                ),
            }
        )
    client.close()
    cluster.close()
    os.environ.clear()
    os.environ.update(saved)

    # The per-chunk cost of the cluster path itself, from the lengths where it dominates,
    # against the per-draw cost of one thread.
    per_draw_1 = throughput["process_1_thread"]["best_s"] / THROUGHPUT_DRAWS
    per_draw_cpu = min(r["cpu_s"] for r in runs["process_1_thread"]) / THROUGHPUT_DRAWS
    small = [o for o in overhead if o["chunks"] >= 64 * WORKERS]
    fixed = statistics.median(o["overhead_per_chunk_s"] for o in small)
    fixed_cpu = statistics.median(o["cpu_overhead_per_chunk_s"] for o in small)
    fixed_client = statistics.median(o["client_scheduler_cpu_per_chunk_s"] for o in small)
    choice_cpu = next(
        (L for L in CHUNK_LENGTHS if fixed_cpu / (fixed_cpu + L * per_draw_cpu) <= OVERHEAD_SHARE),
        CHUNK_LENGTHS[-1],
    )
    choice = next(
        (L for L in CHUNK_LENGTHS if fixed / (fixed + L * per_draw_1) <= OVERHEAD_SHARE),
        CHUNK_LENGTHS[-1],
    )
    results = {
        "generated": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "machine": machine,
        "workers": WORKERS,
        "worker_reports": [readable(w) for w in workers.values()],
        "cluster_start_s": cluster_start,
        "first_run_s": first_run,
        "throughput_draws": THROUGHPUT_DRAWS,
        "default_chunk_length": cmc.DEFAULT_CHUNK_LENGTH,
        "throughput": throughput,
        "ratio": ratio,
        "ratio_of_medians": ratio_medians,
        "target": TARGET,
        "met": ratio >= TARGET,
        "figures_identical": len(figures) == 1,
        "overhead_draws": OVERHEAD_DRAWS,
        "overhead": overhead,
        "per_draw_one_thread_s": per_draw_1,
        "per_chunk_overhead_s": fixed,
        "chunk_length_for_overhead_share": {"share": OVERHEAD_SHARE, "chunk_length": choice},
        "per_draw_one_thread_cpu_s": per_draw_cpu,
        "per_chunk_overhead_cpu_s": fixed_cpu,
        "per_chunk_client_scheduler_cpu_s": fixed_client,
        "chunk_length_for_cpu_overhead_share": choice_cpu,
        "bench_seconds": time.perf_counter() - started,
    }
    RESULTS.write_text(json.dumps(results, indent=1, default=float) + "\n")
    print_report(results)
    print(f"\nWrote {RESULTS.relative_to(ROOT)} in {results['bench_seconds']:.0f} s")


def print_report(r):
    t = r["throughput"]
    ns = "ns per draw"
    print()
    print(
        f"Cluster path (examples/cluster_monte_carlo.py), {r['throughput_draws']:,} draws in "
        f"chunks of {r['default_chunk_length']:,}; best of {len(t['cluster']['seconds'])}"
    )
    header = f"{'what':<34}{'time':>9}{ns:>14}{'ratio':>9}{'(medians)':>11}  target"
    print(header)
    print("-" * len(header))
    mark = "ok" if r["met"] else "MISSED"
    print(
        f"{'cluster 2 workers x 1 thread':<34}{t['cluster']['best_s']:8.3f}s"
        f"{t['cluster']['ns_per_draw']:14.2f}{r['ratio']:8.2f}x{r['ratio_of_medians']:10.2f}x"
        f"  >= {r['target']:g}x  {mark}"
    )
    for name, label in (("process_2_threads", "one process, 2 OpenMP threads"),):
        print(f"{label:<34}{t[name]['best_s']:8.3f}s{t[name]['ns_per_draw']:14.2f}")
    p1 = t["process_1_thread"]
    print(f"{'one process, 1 thread':<34}{p1['best_s']:8.3f}s{p1['ns_per_draw']:14.2f}")
    print(
        "ratio = one-process time / cluster time (the cluster's throughput relative to the one "
        "process's);\nfigures of all runs bitwise identical: "
        + ("yes" if r["figures_identical"] else "NO")
    )
    others = [v for x in t.values() for v in x["others_cores"] if v is not None]
    if others:
        print(f"other processes kept up to {max(others):.2f} cores busy during these timings")
    print(
        f"cluster start-up {r['cluster_start_s']:.2f} s; first run (workers import, build "
        f"their NIG) {r['first_run_s']:.2f} s"
    )
    print()
    print(
        "CPU time per draw (all processes of a path): "
        + ", ".join(f"{name} {v['cpu_ns_per_draw']:.2f} ns" for name, v in t.items())
    )
    print()
    print("Per-chunk overhead (best of 3 cluster runs, 2 one-thread runs)")
    header = (
        f"{'chunk':>10}{'draws':>12}{'chunks':>7}{'cluster':>9}{'1 thread':>9}{'eff.':>6}"
        f"{'over/chunk':>12}{'CPU eff.':>9}{'CPU over/chunk':>16}{'others':>7}"
    )
    print(header)
    print("-" * len(header))
    for o in r["overhead"]:
        print(
            f"{o['chunk_length']:>10,}{o['draws']:>12,}{o['chunks']:>7}{o['cluster_s']:8.3f}s"
            f"{o['one_thread_s']:8.3f}s{o['efficiency']:6.2f}"
            f"{o['overhead_per_chunk_s'] * 1e3:9.2f} ms{o['cpu_efficiency']:9.2f}"
            f"{o['cpu_overhead_per_chunk_s'] * 1e3:13.2f} ms{o['others_cores']:7.2f}"
        )
    share = r["chunk_length_for_overhead_share"]
    print(
        "eff. = one-thread time / (2 x cluster time); over/chunk = the core time the cluster "
        "spends beyond\nthe one-thread work, per chunk. CPU eff. and CPU over/chunk: the same "
        "from the CPU time of all\nprocesses (client, scheduler, workers), which other load "
        "disturbs much less than wall time."
    )
    print(
        f"per draw (one thread) {r['per_draw_one_thread_s'] * 1e9:.2f} ns wall, "
        f"{r['per_draw_one_thread_cpu_s'] * 1e9:.2f} ns CPU; per chunk (median over >= "
        f"{64 * r['workers']} chunks) {r['per_chunk_overhead_s'] * 1e3:.2f} ms wall, "
        f"{r['per_chunk_overhead_cpu_s'] * 1e3:.2f} ms CPU, of which the client and scheduler "
        f"{r['per_chunk_client_scheduler_cpu_s'] * 1e3:.2f} ms"
    )
    print(
        f"overhead <= {share['share']:.0%} of a chunk from chunks of "
        f"{share['chunk_length']:,} (wall), {r['chunk_length_for_cpu_overhead_share']:,} (CPU); "
        f"default {r['default_chunk_length']:,}"
    )


if __name__ == "__main__":
    main()
