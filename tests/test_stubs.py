"""The typed face as mypy and pyright see the installed package (its nig-stubs)."""

import json
import os
import subprocess
import sys

import pytest

# Lines marked "refused" must be reported, with that checker's code, and no others.
SNIPPET = """\
import numpy as np
import numpy.typing as npt

import nig

d = nig.NIG(a=1.5, b=0.5, loc=0.0, scale=1.0, spline_points=200)
x = np.linspace(-5.0, 5.0, 11)
results: list[npt.NDArray[np.float64]] = [
    d.pdf(x),
    d.cdf([-1.0, 0.0, 1]),
    d.ppf((0.01, 0.5, 0.99)),
    d.nig_values_from_normal_values(np.random.default_rng(1).standard_normal(8)),
    d.pdf(x[::-2]),
    d.cdf(np.arange(3)),
    d.ppf(np.zeros(3, dtype=np.float32)),
    d.pdf(d.cdf(x)),
]
var_99: np.float64 | npt.NDArray[np.float64] = nig.norminvgauss.ppf(0.01, 1.5, 0.5)
params: tuple[float, float, float, float] = nig.norminvgauss.fit(x)
curve = nig.norminvgauss.cdf(x, [[1.5], [2.0]], 0.5, loc=0.0, scale=1.0)
d.pdf(1.5)  # refused
d.cdf(0.5)  # refused
d.ppf(np.float64(0.5))  # refused
d.nig_values_from_normal_values(0.0)  # refused
counts: npt.NDArray[np.int64] = d.pdf(x)  # refused: assignment

from nig.arch import NormalInverseGaussian

innovations = NormalInverseGaussian(seed=1)
names: list[str] = innovations.parameter_names()
tail: float = innovations.partial_moment(2, 0.0, [2.6, -0.2])
innovations.moment("2")  # refused
"""

CHECKERS = {
    "mypy": ["-m", "mypy", "--strict", "--output", "json", "--cache-dir", ".mypy_cache"],
    "pyright": ["-m", "pyright", "--outputjson", "--pythonpath", sys.executable],
}
CODES = {
    "mypy": {"argument": "arg-type", "assignment": "assignment"},
    "pyright": {"argument": "reportArgumentType", "assignment": "reportAssignmentType"},
}


def reported(checker, stdout):
    """(line, code) of every error, lines counted from 1."""
    if checker == "mypy":
        errors = [json.loads(line) for line in stdout.splitlines()]
        return sorted((e["line"], e["code"]) for e in errors if e["severity"] == "error")
    errors = json.loads(stdout)["generalDiagnostics"]
    return sorted(
        (e["range"]["start"]["line"] + 1, e["rule"]) for e in errors if e["severity"] == "error"
    )


@pytest.mark.skipif(
    bool(os.environ.get("NIG_MODULE_DIR")),
    reason="the stubs are checked as installed; NIG_MODULE_DIR points at a build tree",
)
@pytest.mark.parametrize("checker", CHECKERS, ids=CHECKERS)
def test_checker_resolves_installed_stubs(checker, tmp_path):
    # Outside the source tree, so that only the installed package can answer `import nig`.
    (tmp_path / "use_nig.py").write_text(SNIPPET)
    (tmp_path / "pyrightconfig.json").write_text(
        json.dumps(
            {
                "typeCheckingMode": "standard",
                "reportMissingTypeStubs": "error",
                "reportMissingModuleSource": "error",
            }
        )
    )
    # The pyright wrapper's own variables could make it fetch another pyright.
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("MYPYPATH", "PYTHONPATH") and not k.startswith("PYRIGHT_PYTHON")
    }
    result = subprocess.run(
        [sys.executable, *CHECKERS[checker], "use_nig.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    expected = [
        (number, CODES[checker]["assignment" if "assignment" in line else "argument"])
        for number, line in enumerate(SNIPPET.splitlines(), start=1)
        if "# refused" in line
    ]
    assert reported(checker, result.stdout) == expected, result.stdout + result.stderr
    assert result.returncode == 1
