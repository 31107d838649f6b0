"""The C++ core on its own: no Python in it, and nig_core_check gives the module's bits."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import nig

ROOT = Path(__file__).resolve().parent.parent
SEED = 2026
# What tests/core/core_check.cpp computes, in its terms.
SHAPES = {"fixed": (1.5, 0.5, 0.0, 1.0), "own": (1.2, 0.4, 0.1, 0.02)}
STANDARD_X = np.array([-8.0, -3.0, -1.0, 0.0, 0.5, 2.0, 6.0])
QUANTILES = np.array([1e-9, 0.01, 0.25, 0.5, 0.9, 0.999])
NORMAL_VALUES = np.array([-6.0, -4.0, -1.0, 0.0, 1.5, 4.0])
DRAWS, FIT_DRAWS = 1001, 20000

PYTHON_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](pybind11/|Python\.h)', re.M)
PYTHON_CALL = re.compile(r"\b_?Py[A-Z]\w*\s*\(")


def test_only_the_binding_sees_python():
    offenders = [
        f"{path.relative_to(ROOT)}: {match.group(0).strip()}"
        for path in sorted((ROOT / "src").rglob("*"))
        if path.suffix in {".cpp", ".hpp", ".h"} and path.parent.name != "binding"
        for pattern in (PYTHON_INCLUDE, PYTHON_CALL)
        for match in pattern.finditer(path.read_text())
    ]
    assert offenders == []


def test_numerics_includes_no_other_room():
    # The formulas' one home sits below every room: the standard library and Boost only.
    quoted = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
    angled = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
    files = sorted((ROOT / "src" / "numerics").rglob("*.*pp"))
    assert files
    offenders = [
        f"{path.name}: {name}"
        for path in files
        for name in quoted.findall(path.read_text())
        if not name.startswith("numerics/")
    ] + [
        f"{path.name}: <{name}>"
        for path in files
        for name in angled.findall(path.read_text())
        if "/" in name and not name.startswith("boost/")
    ]
    assert offenders == []


def test_binding_units_make_the_newer_symbols_weak_first():
    # An older interpreter's loader must reach PyInit_nig's own refusal (test_module.py): every
    # unit that sees pybind11 makes the symbols only 3.13 exports weak, before anything else.
    units = [
        *sorted((ROOT / "src" / "binding").glob("*.cpp")),
        ROOT / "tests/probe/spline_probe.cpp",
    ]
    first = {
        str(path.relative_to(ROOT)): re.search(r"^#include .*$", path.read_text(), re.M).group(0)
        for path in units
    }
    assert set(first.values()) == {'#include "binding/python313_symbols.h"'}, first


@pytest.fixture(scope="module")
def program():
    directory = os.environ.get("NIG_PROBE_DIR")
    path = Path(directory) / "nig_core_check" if directory else None
    if path is None or not path.exists():
        pytest.skip("needs nig_core_check, built from source by ./dev test")
    return path


@pytest.fixture(scope="module")
def printed(program):
    """The program's results by name; it exits non-zero if one of its own checks fails."""
    key = np.random.SeedSequence(SEED).generate_state(1, np.uint64)[0]
    run = subprocess.run(
        [str(program), str(key)], capture_output=True, text=True, timeout=300, check=False
    )
    assert run.returncode == 0, run.stderr
    results = {}
    for line in run.stdout.splitlines():
        if line.startswith("NIG is using: "):
            continue
        name, *values = line.split()
        results[name] = np.array([float.fromhex(v) for v in values])
    return results


def test_program_references_no_python(program):
    if shutil.which("nm") is None:
        pytest.skip("needs nm (binutils)")
    undefined = subprocess.run(
        ["nm", "-u", str(program)], capture_output=True, text=True, check=True
    ).stdout.split()
    assert [s for s in undefined if re.match(r"_?Py", s)] == []
    if shutil.which("ldd"):
        libraries = subprocess.run(
            ["ldd", str(program)], capture_output=True, text=True, check=True
        ).stdout
        assert "libpython" not in libraries


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64).tolist()


@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
@pytest.mark.parametrize("method", ["pdf", "cdf", "ppf", "mapping", "rvs"])
def test_results_are_the_modules(printed, shape, method):
    a, b, loc, scale = SHAPES[shape]
    d = nig.NIG(a, b, loc, scale)
    module = {
        "pdf": lambda: d.pdf(loc + scale * STANDARD_X),
        "cdf": lambda: d.cdf(loc + scale * STANDARD_X),
        "ppf": lambda: d.ppf(QUANTILES),
        "mapping": lambda: d.nig_values_from_normal_values(NORMAL_VALUES),
        "rvs": lambda: d.rvs(DRAWS, random_state=SEED),
    }[method]()
    assert bits(printed[f"{shape}.{method}"]) == bits(module)


def test_fit_is_the_modules(printed):
    data = nig.NIG(*SHAPES["own"]).rvs(FIT_DRAWS, random_state=SEED)
    assert bits(printed["fit"]) == bits(nig.NIG.fit(data))
