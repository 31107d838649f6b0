"""nig against scipy.stats.norminvgauss and NumPy, on the same inputs, one group per method
and shape; first-call costs; the cluster path against one process.

Run by `./dev bench` (which also runs the `nig`-marked benchmarks at one thread and makes the
report); the test command runs them once each on small inputs (NIG_BENCH_QUICK=1).
"""

import functools
import os
from concurrent.futures import ThreadPoolExecutor

import cluster_monte_carlo as cmc
import numpy as np
import pytest
from cases import NARROW, QUICK, SEED, SHAPES, SPLINE_POINTS, beside, case
from numpy.testing import assert_allclose, assert_array_equal, assert_array_less
from scipy.stats import norm, norminvgauss

import nig

# The bounds below are what both sides achieve, so a failure means one of them changed.
# pdf: both evaluate the closed form with K1 (~1e-15 apart, up to 2e-13 for a = 200).
PDF_RTOL = 1e-12
# cdf: nig holds 1e-13 absolute; SciPy's quad stops at its own looser tolerance (epsabs
# 1.5e-8) and its cdf is good to ~1e-8..1e-10 in general. On these points it agrees with nig
# to ~1e-12; the bound is what SciPy can be relied on for.
CDF_ATOL = 1e-10
# ppf, in units of max(|x|, scale): nig's bisection answers to 2^-29 (~1.9e-9), its Newton
# steps to 1e-11; SciPy's root search on its own cdf adds ~1e-10.
PPF_TOL = 4e-9
# The mapping against ppf(norm.cdf(z)), in units of scale: 2.7e-9 for |z| <= 4 and 2.2e-4
# beyond (chord end slopes) at 200 nodes; values beyond |z| = 5 are clamped to the end values.
MAP_TOL_INSIDE, MAP_TOL_ENDS = 1e-8, 1e-3
# np.interp on the same nodes is off by h^2/8 |x''(z)| with h = 10/199: a few 1e-4 of scale.
INTERP_TOL = 1e-3
FIRST_ROUNDS = 1 if QUICK else 25

nig_bench = pytest.mark.nig
ppf_shapes = pytest.mark.parametrize("name", [*SHAPES, *NARROW])
shapes = pytest.mark.parametrize("name", SHAPES)


def ppf_close(got, expected, scale):
    assert_array_less(np.abs(got - expected), PPF_TOL * np.maximum(np.abs(expected), scale))


def map_close(got, z, expected, scale):
    inside = np.abs(z) <= 4
    ends = ~inside & (np.abs(z) <= 5)
    assert_array_less(np.abs(got - expected)[inside], MAP_TOL_INSIDE * scale)
    assert_array_less(np.abs(got - expected)[ends], MAP_TOL_ENDS * scale)


def scipy_mapping(c, z):
    return c.scipy.ppf(norm.cdf(z))


# ---------------------------------------------------------------------------------------------
# Two cores or one: the second core of a shared machine can vanish for minutes, which would
# make any 2-thread figure of the run meaningless. NumPy releases the interpreter lock in
# np.sin, so two Python threads doing twice the work take as long as one doing it alone only
# where two cores are free.

CORES_WORK = np.linspace(0.0, 1.0, 2**14 if QUICK else 2**19)


@pytest.fixture(scope="module")
def pool():
    with ThreadPoolExecutor(2) as p:
        yield p


def test_cores_one_thread(info, pool):
    got = info("cores", "one thread", CORES_WORK.size)(
        lambda: pool.submit(np.sin, CORES_WORK).result()
    )
    assert_array_equal(got, np.sin(CORES_WORK))


def test_cores_two_threads(info, pool):
    def both():
        return [f.result() for f in [pool.submit(np.sin, CORES_WORK) for _ in range(2)]]

    got = info("cores", "two threads, twice the work", CORES_WORK.size)(both)
    assert_array_equal(got[1], np.sin(CORES_WORK))


# ---------------------------------------------------------------------------------------------
# pdf, cdf, ppf: nig on every element, SciPy on an evenly strided subset of the same inputs.


@nig_bench
@shapes
def test_pdf_nig(info, name):
    c = case(name)
    x = c.inputs("pdf")
    got = info(f"pdf-{name}", "nig", x.size)(c.nig.pdf, x)
    assert_allclose(got, c.scipy.pdf(x), rtol=PDF_RTOL)


@shapes
def test_pdf_scipy(info, name):
    c = case(name)
    x = c.peer_inputs("pdf")
    got = info(f"pdf-{name}", "SciPy", x.size)(c.scipy.pdf, x)
    assert_allclose(got, c.nig.pdf(x), rtol=PDF_RTOL)


@nig_bench
@shapes
def test_cdf_nig(info, name):
    c = case(name)
    x = c.inputs("cdf")
    got = info(f"cdf-{name}", "nig", x.size)(c.nig.cdf, x)
    expected = c.scipy.cdf(c.peer_inputs("cdf"))
    assert_allclose(c.peer_part("cdf", got), expected, rtol=0, atol=CDF_ATOL)


@shapes
def test_cdf_scipy(info, name):
    c = case(name)
    x = c.peer_inputs("cdf")
    got = info(f"cdf-{name}", "SciPy", x.size)(c.scipy.cdf, x)
    assert_allclose(got, c.nig.cdf(x), rtol=0, atol=CDF_ATOL)


@nig_bench
@ppf_shapes
def test_ppf_nig(info, name):
    c = case(name)
    q, sub = c.inputs("ppf"), c.peer_inputs("ppf")
    got = info(f"ppf-{name}", "nig", q.size)(c.nig.ppf, q)
    ppf_close(c.peer_part("ppf", got), c.scipy.ppf(sub), c.scale)


@ppf_shapes
def test_ppf_scipy(info, name):
    c = case(name)
    q = c.peer_inputs("ppf")
    got = info(f"ppf-{name}", "SciPy", q.size)(c.scipy.ppf, q)
    ppf_close(c.nig.ppf(q), got, c.scale)


# ---------------------------------------------------------------------------------------------
# The tail methods, and cdf of the narrow shape: one table per object. SciPy is right to its
# quadrature's ~1e-10 in sf; its log tails are compared where the tail is above 1e-8 (below,
# SciPy's logcdf and logsf lose their relative digits or fail).

TAIL_METHODS = ["cdf", "sf", "logcdf", "logsf"]
tail_shapes = pytest.mark.parametrize("name", [*SHAPES, *NARROW])
tail_methods = pytest.mark.parametrize("method", TAIL_METHODS)


def tails_close(method, got, expected):
    if method in ("cdf", "sf"):
        assert_allclose(got, expected, rtol=0, atol=CDF_ATOL)
    else:
        body = expected > np.log(1e-8)
        assert_allclose(np.exp(got[body]), np.exp(expected[body]), rtol=1e-7, atol=CDF_ATOL)


@nig_bench
@tail_methods
@tail_shapes
def test_tails_nig(info, name, method):
    c = case(name)
    x = c.inputs("tails")
    bench = info(f"{method}, whole table-{name}", "nig", x.size)
    got = beside(bench, "pdf_ns", c.nig.pdf, x, elements=x.size)(getattr(c.nig, method), x)
    expected = getattr(c.scipy, method)(c.peer_inputs("tails"))
    tails_close(method, c.peer_part("tails", got), expected)


@tail_methods
@tail_shapes
def test_tails_scipy(info, name, method):
    c = case(name)
    x = c.peer_inputs("tails")
    got = info(f"{method}, whole table-{name}", "SciPy", x.size)(getattr(c.scipy, method), x)
    tails_close(method, getattr(c.nig, method)(x), got)


@nig_bench
@tail_shapes
def test_logpdf_nig(info, name):
    c = case(name)
    x = c.inputs("logpdf")
    bench = info(f"logpdf-{name}", "nig", x.size)
    got = beside(bench, "pdf_ns", c.nig.pdf, x, elements=x.size)(c.nig.logpdf, x)
    assert_allclose(got, c.scipy.logpdf(x), rtol=PDF_RTOL, atol=PDF_RTOL)


@nig_bench
@tail_shapes
def test_pdf_beside_logpdf_nig(info, name):
    # pdf on the very inputs of logpdf, for the ratio of the two.
    c = case(name)
    x = c.inputs("logpdf")
    got = info(f"logpdf-{name}", "nig pdf", x.size)(c.nig.pdf, x)
    assert_allclose(got, c.scipy.pdf(x), rtol=PDF_RTOL)


@tail_shapes
def test_logpdf_scipy(info, name):
    c = case(name)
    x = c.peer_inputs("logpdf")
    got = info(f"logpdf-{name}", "SciPy", x.size)(c.scipy.logpdf, x)
    assert_allclose(c.nig.logpdf(x), got, rtol=PDF_RTOL, atol=PDF_RTOL)


@nig_bench
@tail_shapes
def test_isf_nig(info, name):
    c = case(name)
    q, x = c.inputs("isf"), c.inputs("logpdf")
    bench = info(f"isf-{name}", "nig", q.size)
    got = beside(bench, "pdf_ns", c.nig.pdf, x, elements=x.size)(c.nig.isf, q)
    ppf_close(c.peer_part("isf", got), c.scipy.isf(c.peer_inputs("isf")), c.scale)


@nig_bench
@tail_shapes
def test_ppf_beside_isf_nig(info, name):
    c = case(name)
    q, x = c.inputs("isf"), c.inputs("logpdf")
    bench = info(f"isf-{name}", "nig ppf", q.size)
    got = beside(bench, "pdf_ns", c.nig.pdf, x, elements=x.size)(c.nig.ppf, q)
    ppf_close(c.peer_part("isf", got), c.scipy.ppf(c.peer_inputs("isf")), c.scale)


@tail_shapes
def test_isf_scipy(info, name):
    c = case(name)
    q = c.peer_inputs("isf")
    got = info(f"isf-{name}", "SciPy", q.size)(c.scipy.isf, q)
    ppf_close(c.nig.isf(q), got, c.scale)


# ---------------------------------------------------------------------------------------------
# The mapping: nig's spline against SciPy's exact ppf(norm.cdf(z)) on a subset, np.interp on
# the same nodes, and one NumPy pass that allocates its result as nig does.


@nig_bench
@shapes
def test_mapping_nig(info, name):
    c = case(name)
    z, sub = c.inputs("mapping"), c.peer_inputs("mapping")
    got = info(f"mapping-{name}", "nig", z.size)(c.nig.nig_values_from_normal_values, z)
    map_close(c.peer_part("mapping", got), sub, scipy_mapping(c, sub), c.scale)


@shapes
def test_mapping_scipy(info, name):
    c = case(name)
    z = c.peer_inputs("mapping")
    got = info(f"mapping-{name}", "SciPy ppf(norm.cdf(z))", z.size)(scipy_mapping, c, z)
    map_close(c.nig.nig_values_from_normal_values(z), z, got, c.scale)


@functools.cache
def interp_table(name):
    """The spline's own nodes and its exact values there, for np.interp."""
    c = case(name)
    nodes = -5.0 + np.arange(SPLINE_POINTS) * 10.0 / (SPLINE_POINTS - 1)
    return nodes, c.nig.ppf(norm.cdf(nodes))


@shapes
def test_mapping_interp(info, name):
    c = case(name)
    z = c.inputs("mapping")
    nodes, table = interp_table(name)
    got = info(f"mapping-{name}", "np.interp", z.size)(np.interp, z, nodes, table)
    assert_allclose(got, c.nig.nig_values_from_normal_values(z), rtol=0, atol=INTERP_TOL * c.scale)


@shapes
def test_mapping_numpy(info, name):
    z = case(name).inputs("mapping")
    got = info(f"mapping-{name}", "NumPy z * 1.0", z.size)(np.multiply, z, 1.0)
    assert_array_equal(got, z)


# ---------------------------------------------------------------------------------------------
# NIG.fit against scipy.stats.norminvgauss.fit on the same simulated daily returns, in one
# group; SciPy (0.1-0.5 s a fit at 10^3-10^4 values) on the two smaller sizes only.

FIT_SIZES = [200, 1000, 2000, 5000] if QUICK else [10**3, 10**4, 10**5, 10**6]
SCIPY_FIT_SIZES = FIT_SIZES[:2]
# Both reach the maximum of the likelihood, where their sums of logpdf agree to rounding.
FIT_RTOL = 1e-13


@functools.cache
def fit_data(size):
    a, b, loc, scale = SHAPES["daily returns"]
    return norminvgauss.rvs(a, b, loc=loc, scale=scale, size=size, random_state=SEED)


def fit_log_likelihood(size, params):
    a, b, loc, scale = params
    return float(np.sum(norminvgauss.logpdf(fit_data(size), a, b, loc=loc, scale=scale)))


@functools.cache
def scipy_fit_log_likelihood(size):
    return fit_log_likelihood(size, norminvgauss.fit(fit_data(size)))


def fit_who(who, size):
    return f"{who}, {size:,} values"


@nig_bench
@pytest.mark.parametrize("size", FIT_SIZES)
def test_fit_nig(info, size):
    x = fit_data(size)
    got = info("fit-daily returns", fit_who("nig", size), size)(nig.NIG.fit, x)
    assert np.all(np.isfinite(got))
    if size in SCIPY_FIT_SIZES:
        scipy = scipy_fit_log_likelihood(size)
        assert fit_log_likelihood(size, got) >= scipy - FIT_RTOL * abs(scipy)


@pytest.mark.parametrize("size", SCIPY_FIT_SIZES)
def test_fit_scipy(info, size):
    x = fit_data(size)
    got = info("fit-daily returns", fit_who("SciPy", size), size)(norminvgauss.fit, x)
    ours = fit_log_likelihood(size, nig.NIG.fit(x))
    assert ours >= fit_log_likelihood(size, got) - FIT_RTOL * abs(ours)


# ---------------------------------------------------------------------------------------------
# The fixed cost of a call, on one element.

ONE = np.array([0.3])


@nig_bench
@pytest.mark.parametrize("method", ["pdf", "cdf", "nig_values_from_normal_values"])
def test_one_element_nig(info, method):
    c = case("defaults")
    got = info("one element", f"nig {method}", 1)(getattr(c.nig, method), ONE)
    expected = {"pdf": c.scipy.pdf, "cdf": c.scipy.cdf}.get(method, lambda z: scipy_mapping(c, z))
    assert_allclose(got, expected(ONE), rtol=1e-8)


def test_one_element_numpy(info):
    got = info("one element", "NumPy z * 1.0", 1)(np.multiply, ONE, 1.0)
    assert_array_equal(got, ONE)


# ---------------------------------------------------------------------------------------------
# First calls on a new object: construction; the first integrating call, which completes the
# integrator's node levels and fixes and integrates the window; the first mapping call, which
# builds the spline (after a cdf, the build alone); the first expected shortfall.


@nig_bench
@ppf_shapes
def test_construction(info, name):
    made = info(f"first calls-{name}", "construction", 1)(nig.NIG, *case(name).params)
    assert (made.a, made.b, made.loc, made.scale) == case(name).params


def first_call(info, name, who, method, value, prepare=()):
    c = case(name)
    values = np.array([value])

    def fresh():
        d = nig.NIG(*c.params, SPLINE_POINTS)
        for step in prepare:
            getattr(d, step)(values)
        return (d,), {}

    bench = info(f"first calls-{name}", who, 1)
    return bench.pedantic(lambda d: getattr(d, method)(values), setup=fresh, rounds=FIRST_ROUNDS)


@nig_bench
@ppf_shapes
def test_first_cdf_call(info, name):
    c = case(name)
    got = first_call(info, name, "first cdf call", "cdf", c.loc)
    assert_allclose(got, c.scipy.cdf([c.loc]), rtol=0, atol=CDF_ATOL)


@nig_bench
@shapes
def test_first_mapping_call(info, name):
    c = case(name)
    got = first_call(info, name, "first mapping call", "nig_values_from_normal_values", 0.3)
    map_close(got, ONE, scipy_mapping(c, ONE), c.scale)


@nig_bench
@ppf_shapes
def test_first_shortfall_call(info, name):
    # The tail table, its quantile guesses and the shortfall's series, from a new object.
    c = case(name)
    got = first_call(info, name, "first expected_shortfall call", "expected_shortfall", 0.025)
    assert_allclose(got, c.nig.expected_shortfall([0.025]), rtol=0, atol=0)


@nig_bench
@shapes
def test_spline_build(info, name):
    c = case(name)
    got = first_call(info, name, "spline build", "nig_values_from_normal_values", 0.3, ["cdf"])
    map_close(got, ONE, scipy_mapping(c, ONE), c.scale)


# ---------------------------------------------------------------------------------------------
# examples/cluster_monte_carlo.py: a LocalCluster of one single-threaded worker per core
# against the same chunks in one process; the figures must be bitwise the same. Chunks shorter
# than the default show the cluster's cost per chunk.

CLUSTER_DRAWS = 2**16 if QUICK else 2**26
CHUNK_LENGTHS = [2**12, 2**14, 2**15] if QUICK else [2**16, 2**20, cmc.DEFAULT_CHUNK_LENGTH]
CLUSTER_ROUNDS = 1 if QUICK else 3
CLUSTER_TIMEOUT = 600


def cluster_plan(chunk_length):
    return cmc.make_plan(cmc.Parameters(), CLUSTER_DRAWS, chunk_length, seed=2026)


@functools.cache
def in_process_figures(chunk_length):
    plan = cluster_plan(chunk_length)
    return cmc.figures_json(plan, cmc.run_in_process(plan))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    from distributed import Client

    saved = dict(os.environ)
    try:
        workers = len(os.sched_getaffinity(0))
        with (
            cmc.local_cluster(workers, local_directory=str(tmp_path_factory.mktemp("dask"))) as c,
            Client(c, timeout=CLUSTER_TIMEOUT) as client,
        ):
            client.wait_for_workers(workers, timeout=CLUSTER_TIMEOUT)
            yield client
    finally:
        # local_cluster sets OMP_NUM_THREADS=1 here for its workers; later subprocesses
        # must get this process's environment.
        os.environ.clear()
        os.environ.update(saved)


@pytest.mark.parametrize("chunk_length", CHUNK_LENGTHS, ids=lambda n: f"2^{n.bit_length() - 1}")
def test_cluster(info, client, chunk_length):
    plan = cluster_plan(chunk_length)
    workers = len(client.scheduler_info()["workers"])
    who = f"cluster, {workers} workers x 1 thread, chunks of 2^{chunk_length.bit_length() - 1}"
    bench = info("cluster", who, plan.draws)
    bench.extra_info.update(chunk_length=chunk_length, chunks=plan.chunks, workers=workers)
    total = bench.pedantic(
        cmc.run_on_cluster,
        args=(client, plan),
        kwargs={"timeout": CLUSTER_TIMEOUT},
        rounds=CLUSTER_ROUNDS,
        warmup_rounds=1,
    )
    assert cmc.figures_json(plan, total) == in_process_figures(chunk_length)


@nig_bench
def test_one_process(info):
    plan = cluster_plan(CHUNK_LENGTHS[-1])
    bench = info("cluster", "one process", plan.draws)
    bench.extra_info.update(chunk_length=plan.chunk_length, chunks=plan.chunks)
    total = bench.pedantic(cmc.run_in_process, args=(plan,), rounds=CLUSTER_ROUNDS, warmup_rounds=1)
    assert all(abs(check.z) < 5 for check in cmc.checks(plan, total))
    assert cmc.figures_json(plan, total) == in_process_figures(plan.chunk_length)
