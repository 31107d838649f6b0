"""What each run saves beside its timings, and the fixture that labels a benchmark."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
from cases import QUICK

ROOT = Path(__file__).resolve().parent.parent
# As in the tests: what a run makes stays in the tree's build/, not the system's temporary folder.
(ROOT / "build" / "tmp").mkdir(parents=True, exist_ok=True)
os.environ["TMPDIR"] = str(ROOT / "build" / "tmp")
tempfile.tempdir = None
sys.path.insert(0, str(ROOT / "examples"))
NIG_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.")


def construction_line():
    """The line a new NIG prints in a fresh interpreter with this environment."""
    done = subprocess.run(
        [sys.executable, "-c", "import nig; nig.NIG()"],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return done.stdout.strip()


def pytest_benchmark_update_machine_info(config, machine_info):
    import scipy

    import nig

    line = construction_line()
    found = NIG_LINE.fullmatch(line)
    machine_info.update(
        {
            "nig_module": nig.__file__,
            # Set by ./dev bench for a baseline build; otherwise the tree's commit is the build's.
            "nig_revision": os.environ.get("NIG_BENCH_REVISION"),
            "nig_construction_line": line,
            "nig_threads": int(found[2]) if found else None,
            "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
            "usable_cpus": len(os.sched_getaffinity(0)),
            "numpy": np.__version__,
            "scipy": scipy.__version__,
            "quick": QUICK,
        }
    )


@pytest.fixture
def info(benchmark):
    """Sets the group and what the report needs: who ran, on how many elements."""

    def label(group, who, elements, **extra):
        benchmark.group = group
        benchmark.extra_info.update(who=who, elements=int(elements), **extra)
        return benchmark

    return label
