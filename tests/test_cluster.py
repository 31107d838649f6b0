"""The Dask example: chunk streams, exact folds, one NIG per worker, a killed worker, the script."""

import contextlib
import dataclasses
import faulthandler
import json
import math
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import psutil
import pytest
from distributed import Client, wait
from scipy import integrate, stats

import nig

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "cluster_monte_carlo.py"
sys.path.insert(0, str(EXAMPLE.parent))
import cluster_monte_carlo as cmc  # noqa: E402

SEED = 20261216
DRAWS = 10**6
CHUNK = 2**16
SETS = [
    pytest.param(cmc.Parameters(), id="a1.5-b0.5"),
    pytest.param(cmc.Parameters(a=2.0, b=0.3), id="a2-b0.3"),
]
# Every wait below has its own timeout; this bounds whatever could still hang (a cluster that
# never starts or never closes) by dumping all stacks and ending the run.
MODULE_LIMIT_S = 600
WAIT_S = 120
CORES = len(os.sched_getaffinity(0))
WORKER_LINE = re.compile(r"worker pid (\d+): (\d+) chunks, (\d+) NIG builds?, (.*)")


@pytest.fixture(scope="module", autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(MODULE_LIMIT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def two_workers(directory):
    """A LocalCluster of two process workers on 127.0.0.1, and a client for it."""
    saved = dict(os.environ)
    try:
        with (
            cmc.local_cluster(2, local_directory=str(directory)) as cluster,
            Client(cluster, timeout=WAIT_S) as client,
        ):
            client.wait_for_workers(2, timeout=WAIT_S)
            yield client
    finally:
        # The nanny writes its worker settings (OMP_NUM_THREADS=1, ...) into this process's
        # environment, which later tests hand to the interpreters they start.
        os.environ.clear()
        os.environ.update(saved)


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    with two_workers(tmp_path_factory.mktemp("dask")) as c:
        yield c


def make_plan(parameters, draws=DRAWS, chunk_length=CHUNK):
    return cmc.make_plan(parameters, draws=draws, chunk_length=chunk_length, seed=SEED)


@pytest.fixture(scope="module")
def in_process():
    """The plain loop's figures for each parameter set, computed once."""
    cache = {}

    def get(parameters):
        if parameters not in cache:
            cache[parameters] = cmc.run_in_process(make_plan(parameters))
        return cache[parameters]

    return get


def listening(processes):
    """The addresses these processes and their children listen on."""
    every = {q for p in processes for q in (p, *p.children(recursive=True))}
    return {
        c.laddr.ip
        for p in every
        for c in p.net_connections(kind="inet")
        if c.status == psutil.CONN_LISTEN
    }


def bits(total):
    return (total.count, total.mean.hex(), total.m2.hex(), total.exceedances, total.histogram)


# ---------------------------------------------------------------------------------------------
# The chunk kernel and the fold, in this process.


@pytest.mark.parametrize("index", [0, 1, 6])
def test_chunk_stream_is_the_spawned_child(index):
    children = np.random.SeedSequence(SEED).spawn(7)
    expected = np.random.default_rng(children[index]).standard_normal(1000)
    assert np.array_equal(cmc.chunk_generator(SEED, index).standard_normal(1000), expected)


def chunk_draws(dist, plan, index):
    """The draws of chunk `index`, as its blocks make them, in one array."""
    size = plan.chunk_size(index)
    rng = cmc.chunk_generator(SEED, index)
    if plan.sampler == "mapping":
        return dist.nig_values_from_normal_values(rng.standard_normal(size))  # one call
    blocks = range(0, size, cmc.BLOCK)
    return np.concatenate([dist.rvs(min(cmc.BLOCK, size - s), random_state=rng) for s in blocks])


@pytest.mark.parametrize("sampler", cmc.SAMPLERS)
def test_chunk_reduction_matches_one_pass(sampler):
    # Chunk 0 holds two whole blocks and part of a third; chunk 1, the last, is shorter.
    plan = cmc.make_plan(
        cmc.Parameters(),
        draws=3 * cmc.BLOCK + 123,
        chunk_length=2 * cmc.BLOCK + 5,
        seed=SEED,
        sampler=sampler,
    )
    assert (plan.chunks, plan.chunk_size(1)) == (2, cmc.BLOCK + 118)
    dist = nig.NIG()
    edges = plan.edges()
    for index in range(plan.chunks):
        size = plan.chunk_size(index)
        x = chunk_draws(dist, plan, index)
        partial = cmc.chunk_partial(plan, index)
        assert partial.count == size
        mean = math.fsum(x) / size
        assert partial.mean == pytest.approx(mean, rel=1e-14)
        assert partial.m2 == pytest.approx(math.fsum((x - mean) ** 2), rel=1e-12)
        assert partial.exceedances == tuple(int(np.sum(x <= t)) for t in plan.thresholds)
        # Index 0: below the first edge; bins + 1: at or above the last.
        places = np.searchsorted(edges, x, side="right")
        assert partial.histogram == tuple(np.bincount(places, minlength=plan.bins + 2))


def test_fold_is_the_moments_of_the_concatenation():
    # A large offset against a small spread is where sums of squares lose their digits.
    rng = np.random.default_rng(SEED)
    pieces = [1e6 + rng.standard_normal(n) for n in (1, 7, 1000, 2, 4096)]
    moments = (0, 0.0, 0.0)
    for p in pieces:
        moments = cmc.merge_moments(moments, (p.size, math.fsum(p) / p.size, np.var(p) * p.size))
    x = np.concatenate(pieces)
    mean = math.fsum(x) / x.size
    assert moments[0] == x.size
    assert moments[1] == pytest.approx(mean, rel=1e-15)
    assert moments[2] == pytest.approx(math.fsum((x - mean) ** 2), rel=1e-10)


@pytest.mark.parametrize("parameters", SETS)
def test_figures_agree_with_the_distribution(parameters, in_process):
    total = in_process(parameters)
    plan = make_plan(parameters)
    n = total.count
    assert n == DRAWS
    peer = stats.norminvgauss(parameters.a, parameters.b, parameters.loc, parameters.scale)
    mean, variance, _, kurtosis = (float(v) for v in peer.stats(moments="mvsk"))
    gamma = math.sqrt(parameters.a**2 - parameters.b**2)
    assert mean == pytest.approx(parameters.loc + parameters.scale * parameters.b / gamma)
    assert variance == pytest.approx(parameters.scale**2 * parameters.a**2 / gamma**3)
    # Five standard errors: the seed is fixed, so this either always passes or never does.
    assert abs(total.mean - mean) < 5 * math.sqrt(variance / n)
    assert abs(total.variance - variance) < 5 * variance * math.sqrt((2 + kurtosis) / n)
    for level, count in zip(plan.levels, total.exceedances, strict=True):
        assert abs(count / n - level) < 5 * math.sqrt(level * (1 - level) / n)
        assert plan.thresholds[plan.levels.index(level)] == pytest.approx(peer.ppf(level))
    expected = n * np.diff(np.concatenate(([0.0], peer.cdf(plan.edges()), [1.0])))
    used = expected >= 5
    chi2 = np.sum((np.array(total.histogram)[used] - expected[used]) ** 2 / expected[used])
    assert stats.chi2.sf(chi2, np.count_nonzero(used) - 1) > 1e-4


@pytest.mark.parametrize("parameters", SETS)
def test_mapped_moments(parameters):
    dist = nig.NIG(*dataclasses.astuple(parameters))
    step = 10.0 / 199
    nodes = np.array([math.fma(float(i), step, -5.0) for i in range(200)])

    # Romberg's rule on each spline piece, where the integrand is smooth.
    t = np.linspace(0.0, 1.0, 65)
    z = nodes[:-1, None] + (nodes[1:] - nodes[:-1])[:, None] * t
    x = dist.nig_values_from_normal_values(z.ravel()).reshape(z.shape)
    ends = dist.nig_values_from_normal_values(np.array([-np.inf, np.inf]))
    tails = np.array([stats.norm.cdf(-5.0), stats.norm.sf(nodes[-1])])

    def moment(k, centre=0.0):
        pieces = integrate.romb((x - centre) ** k * stats.norm.pdf(z), dx=t[1], axis=1)
        return math.fsum(pieces * (nodes[1:] - nodes[:-1])) + np.sum(tails * (ends - centre) ** k)

    mean, variance = cmc.mapped_moments(parameters)
    assert mean == pytest.approx(moment(1), rel=1e-12)
    assert variance == pytest.approx(moment(2, mean), rel=1e-10)
    # Clamping the draws beyond |z| = 5 to the end values thins the tails: the variance falls
    # short of the closed form, by about 1e-5 of it.
    assert -2e-5 < variance / parameters.variance - 1 < -1e-6
    assert abs(mean - parameters.mean) < 1e-6


# ---------------------------------------------------------------------------------------------
# On a LocalCluster of two process workers.


@pytest.mark.parametrize("parameters", SETS)
def test_two_workers_one_worker_and_a_loop_agree_bitwise(parameters, client, in_process):
    plan = make_plan(parameters)
    expected = bits(in_process(parameters))
    assert bits(cmc.run_on_cluster(client, plan, timeout=WAIT_S)) == expected
    first, other = sorted(client.scheduler_info()["workers"])
    before = client.run(cmc.worker_report)
    assert bits(cmc.run_on_cluster(client, plan, timeout=WAIT_S, workers=[first])) == expected
    after = client.run(cmc.worker_report)
    served = {
        w: after[w]["chunks"].get(parameters, 0) - before[w]["chunks"].get(parameters, 0)
        for w in (first, other)
    }
    assert served == {first: plan.chunks, other: 0}


def test_mapping_on_the_cluster_is_bitwise_the_loop(client):
    plan = cmc.make_plan(
        cmc.Parameters(), draws=DRAWS, chunk_length=CHUNK, seed=SEED, sampler="mapping"
    )
    expected = bits(cmc.run_in_process(plan))
    assert bits(cmc.run_on_cluster(client, plan, timeout=WAIT_S)) == expected
    assert expected != bits(cmc.run_in_process(make_plan(cmc.Parameters())))


def test_cluster_listens_on_loopback_only(client):
    assert listening([psutil.Process()]) == {"127.0.0.1"}


def test_one_build_per_worker_and_parameter_set(client):
    sets = [p.values[0] for p in SETS]
    runs = 3
    before = client.run(cmc.worker_report)
    for _ in range(runs):
        for parameters in sets:
            cmc.run_on_cluster(client, make_plan(parameters), timeout=WAIT_S)
    report = client.run(cmc.worker_report)
    assert len(report) == 2
    line = f"NIG is using: {CORES} Processors and 1 Threads."
    for parameters in sets:
        served = [
            w["chunks"][parameters] - before[address]["chunks"].get(parameters, 0)
            for address, w in report.items()
        ]
        assert sum(served) == runs * make_plan(parameters).chunks
        assert min(served) > 0  # both workers took part
        assert [w["builds"][parameters] for w in report.values()] == [1, 1]
        assert [w["lines"][parameters] for w in report.values()] == [line, line]


def test_killed_worker_changes_no_figure(tmp_path):
    # Long enough (256 chunks) that the kill lands while most chunks are still to run.
    plan = make_plan(cmc.Parameters(), draws=2**24)
    undisturbed = bits(cmc.run_in_process(plan))
    with two_workers(tmp_path) as client:
        pids = client.run(os.getpid)
        futures = cmc.submit(client, plan)
        wait(futures, timeout=WAIT_S, return_when="FIRST_COMPLETED")
        done = [f for f in futures if f.done()]
        assert 0 < len(done) < len(futures)
        # Kill the worker holding a finished chunk: its result is lost and must run again.
        holder = next(iter(client.who_has(done[:1])[done[0].key]))
        os.kill(pids[holder], signal.SIGKILL)
        assert bits(cmc.collect(client, plan, futures, timeout=WAIT_S)) == undisturbed
        client.wait_for_workers(2, timeout=WAIT_S)
        now = client.run(os.getpid)
        assert pids[holder] not in now.values()
        assert len(set(now.values()) - set(pids.values())) == 1  # the nanny's replacement


# ---------------------------------------------------------------------------------------------
# The script, as the README runs it.


def environment(**changes):
    """This process's environment for a child, with a sanitizer build's module path."""
    env = dict(os.environ)
    path = [p for p in (env.get("NIG_MODULE_DIR"), env.get("NIG_PROBE_DIR")) if p]
    if path:
        env["PYTHONPATH"] = os.pathsep.join([*path, env.get("PYTHONPATH", "")])
    env.update(changes)
    return env


def script(tmp_path, *options, env=None):
    out = tmp_path / "figures.json"
    png = tmp_path / "histogram.png"
    command = [sys.executable, str(EXAMPLE), "--draws", str(DRAWS), "--chunk-length", str(CHUNK)]
    command += ["--seed", str(SEED), "--json", str(out), "--png", str(png), "--timeout", "120"]
    done = subprocess.run(
        [*command, *options],
        capture_output=True,
        text=True,
        timeout=300,
        env=env or environment(),
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    return done.stdout, json.loads(out.read_text())


def worker_lines(stdout):
    return [
        WORKER_LINE.fullmatch(line.strip()) for line in stdout.splitlines() if "worker pid" in line
    ]


def test_script_with_its_own_cluster(tmp_path, in_process):
    # A shell that asks for two OpenMP threads: the script's workers still use one each.
    stdout, figures = script(
        tmp_path, "--workers", "1", "--progress", env=environment(OMP_NUM_THREADS="2")
    )
    plan = make_plan(cmc.Parameters())
    assert figures == json.loads(json.dumps(cmc.figures_json(plan, in_process(cmc.Parameters()))))
    assert "100% Completed" in stdout
    (line,) = worker_lines(stdout)
    assert line.groups()[1:] == (
        str(plan.chunks),
        "1",
        f"NIG is using: {CORES} Processors and 1 Threads.",
    )


def test_script_on_a_running_scheduler(tmp_path, in_process, dask_by_hand):
    # Scheduler and workers as started by hand on other machines, here on 127.0.0.1. Without
    # OMP_NUM_THREADS in their environment, the nannies' own setting is what the workers get.
    env = {k: v for k, v in environment().items() if not k.endswith("_NUM_THREADS")}
    address, started = dask_by_hand(tmp_path, env)
    assert listening([psutil.Process(p.pid) for p in started]) == {"127.0.0.1"}
    stdout, figures = script(tmp_path, "--scheduler", address, "--no-progress")
    plan = make_plan(cmc.Parameters())
    assert figures == json.loads(json.dumps(cmc.figures_json(plan, in_process(cmc.Parameters()))))
    lines = worker_lines(stdout)
    assert len(lines) == 2
    assert sum(int(m[2]) for m in lines) == plan.chunks
    for m in lines:
        assert m.groups()[2:] == ("1", f"NIG is using: {CORES} Processors and 1 Threads.")
