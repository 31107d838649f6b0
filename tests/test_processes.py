"""Several processes: pools under every start method, a nested fork, the README's recipe.

In the pool cases the parent uses nig first, with a team of two threads, so a forked child
inherits the record of a team whose threads it does not have. Each case runs in a fresh
interpreter under a timeout, and every wait inside it has one too, so a hang fails the case
instead of the run.
"""

import copy
import json
import math
import os
import pickle
import textwrap
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import nig

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent
START_METHODS = ["fork", "forkserver", "spawn"]
# A few seconds of work; a child stuck for longer ends at its own deadline (process_work).
WAIT = 60
TIMEOUT = 180
METHODS = ["pdf", "cdf", "ppf", "nig_values_from_normal_values"]
LOWEST_FAILURE = "Failed to find a suitable upper bound for PPF computation."

POOL = """
    expected = work.prepare_parent()
    with multiprocessing.get_context(METHOD).Pool(2) as pool:
        answers = pool.map_async(work.task, range(4)).get(timeout=WAIT)
"""
NESTED = """
    expected = work.prepare_parent()
    context = multiprocessing.get_context(METHOD)
    results = context.Queue()
    child = context.Process(target=work.child_and_grandchild, args=(results,))
    child.start()
    try:
        answers = list(results.get(timeout=WAIT))
    finally:
        child.join(WAIT)
        if child.is_alive():
            child.terminate()
"""
INTERRUPTED = """
    expected = work.prepare_parent()
    context = multiprocessing.get_context(METHOD)
    results = context.Queue()
    child = context.Process(target=work.interrupted_call, args=(results,), daemon=True)
    child.start()
    answers = [results.get(timeout=WAIT)]
    child.join(WAIT)
"""


REPORT = """
report = {"pid": os.getpid(), "expected": expected, "answers": answers}
print("@" + json.dumps(report))
"""


def run_case(run_python, body, method):
    setup = f"""
        import json, multiprocessing, os, sys
        sys.path.insert(0, {str(TESTS)!r})
        import process_work as work
        METHOD, WAIT = {method!r}, {WAIT}
    """
    code = textwrap.dedent(setup) + textwrap.dedent(body) + REPORT
    # Unbuffered, each write reaches the shared pipe at once: a line written in pieces would
    # interleave with the other processes' lines.
    result = run_python(code, threads=2, env={"PYTHONUNBUFFERED": "1"}, timeout=TIMEOUT)
    lines = result.stdout.splitlines()
    assert lines[-1].startswith("@"), result.stdout
    return json.loads(lines[-1][1:]), lines[:-1]


def construction_line():
    return f"NIG is using: {len(os.sched_getaffinity(0))} Processors and 2 Threads."


def assert_matches_parent(answer, expected, parent, inherited):
    assert answer["pid"] != parent
    objects = ["built here", *(["inherited, used", "inherited, unused"] if inherited else [])]
    assert sorted(k for k in answer if k != "pid") == sorted(objects)
    for name in objects:
        assert answer[name] == expected, name


@pytest.mark.parametrize("method", START_METHODS)
def test_pool_workers_match_parent(run_python, method):
    report, printed = run_case(run_python, POOL, method)
    expected = report["expected"]
    assert sorted(expected) == sorted([*METHODS, "failing ppf"])
    assert expected["failing ppf"] == LOWEST_FAILURE
    assert len(report["answers"]) == 4
    for answer in report["answers"]:
        assert_matches_parent(answer, expected, report["pid"], inherited=method == "fork")
    # Two objects in the parent and one per task; the forked ones read the runtime safely.
    assert printed == [construction_line()] * 6


@pytest.mark.parametrize("method", START_METHODS)
def test_grandchild_forked_from_child_matches_parent(run_python, method):
    # Started by fork, spawn or forkserver, the child uses nig itself before forking its own.
    report, _ = run_case(run_python, NESTED, method)
    mine, theirs = report["answers"]
    assert mine["pid"] != theirs["pid"]
    assert_matches_parent(mine, report["expected"], report["pid"], inherited=True)
    assert_matches_parent(theirs, report["expected"], report["pid"], inherited=True)


def test_forked_child_answers_interrupt(run_python):
    report, _ = run_case(run_python, INTERRUPTED, "fork")
    assert report["answers"] == ["interrupted"]


COPIES = {
    "pickle": lambda d: pickle.loads(pickle.dumps(d)),
    "pickle-protocol-0": lambda d: pickle.loads(pickle.dumps(d, protocol=0)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle-bound-method": lambda d: pickle.loads(pickle.dumps(d.pdf)).__self__,
}
PARAMETERS = ["a", "b", "loc", "scale", "spline_points"]
# The fixed window's defaults and a shape with a window of its own.
SHAPES = [(1.5, 0.5, 0.0, 1.0, 200), (1.3, -0.4, 0.2, 0.01, 40)]
X = np.linspace(-0.1, 0.1, 61)
Q = np.linspace(0.01, 0.99, 9)
Z = np.linspace(-6.0, 6.0, 101)


def all_results(d):
    calls = [(d.pdf, X), (d.cdf, X), (d.ppf, Q), (d.nig_values_from_normal_values, Z)]
    return [call(x).tobytes() for call, x in calls]


@pytest.mark.parametrize("used", [False, True], ids=["fresh", "caches-built"])
@pytest.mark.parametrize("shape", SHAPES, ids=["fixed-window", "own-window"])
@pytest.mark.parametrize("copy_it", list(COPIES.values()), ids=list(COPIES))
def test_copies_are_new_objects_with_the_same_parameters(copy_it, shape, used):
    original = nig.NIG(*shape)
    if used:
        expected = all_results(original)
    made = copy_it(original)
    assert type(made) is nig.NIG
    assert made is not original
    assert [getattr(made, n) for n in PARAMETERS] == list(shape)
    assert repr(made) == repr(original)
    got = all_results(made)
    assert got == (expected if used else all_results(original))


def test_copies_print_their_construction_line(run_python):
    result = run_python(
        """
        import copy, os, pickle, nig
        d = nig.NIG(a=2.0)
        os.write(1, b"@made\\n")
        data = pickle.dumps(d)
        os.write(1, b"@pickled\\n")
        copies = [pickle.loads(data), copy.copy(d), copy.deepcopy(d)]
        os.write(1, b"@copied\\n")
        """,
        threads=2,
    )
    line = construction_line()
    assert result.stdout.splitlines() == [line, "@made", "@pickled", line, line, line, "@copied"]


RECIPE = ROOT / "examples" / "process_pool.py"
SECTION = "## Using nig from several processes\n"


def test_readme_recipe_is_the_example_file():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index(SECTION) :]
    block = section[section.index("```python\n") + len("```python\n") :]
    assert block[: block.index("```\n")] == RECIPE.read_text()


def test_process_pool_recipe_runs(run_python):
    # As written, with the default start method; the mean and 1% quantile of a million mapped
    # draws each, against the closed-form mean and SciPy's quantile, within five standard errors.
    a, b = 1.5, 0.5
    gamma = math.sqrt(a * a - b * b)
    mean, sd = b / gamma, math.sqrt(a * a / gamma**3)
    q01 = stats.norminvgauss(a, b).ppf(0.01)
    q01_se = math.sqrt(0.01 * 0.99 / 1e6) / stats.norminvgauss(a, b).pdf(q01)
    result = run_python(script=RECIPE, threads=2, env={"PYTHONUNBUFFERED": "1"}, timeout=TIMEOUT)
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("NIG is using")] == [construction_line()] * 2
    results = [line for line in lines if not line.startswith("NIG is using")]
    assert len(results) == 8
    for seed, line in enumerate(results):
        head, rest = line.split(": mean ")
        assert head == f"seed {seed}"
        got_mean, got_q01 = (float(v) for v in rest.split(", 1% quantile "))
        assert abs(got_mean - mean) < 5 * sd / 1e3
        assert abs(got_q01 - q01) < 5 * q01_se
