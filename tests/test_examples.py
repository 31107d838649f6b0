"""The examples write their figures into the working directory; only ./dev plots redraws docs/."""

import hashlib
import math
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"


def docs_digest():
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(DOCS.iterdir())}


@pytest.mark.parametrize(
    ("script", "args", "figure"),
    [
        ("demo.py", ["--draws", "20000"], "histogram.png"),
        (
            "cluster_monte_carlo.py",
            ["--draws", "1e5", "--chunk-length", "65536", "--in-process"],
            "cluster_histogram.png",
        ),
        ("risk_report.py", [], "risk_report.png"),
        ("portfolio.py", ["--scenarios", "20000", "--backtest-draws", "5000"], "portfolio.png"),
        ("garch_var.py", ["--quick"], "garch_var.png"),
    ],
    ids=["demo", "cluster", "risk report", "portfolio", "garch var"],
)
def test_figure_lands_in_the_working_directory(run_python, tmp_path, script, args, figure):
    before = docs_digest()
    done = run_python(script=ROOT / "examples" / script, args=args, cwd=tmp_path)
    assert f"wrote {figure}" in done.stdout
    assert (tmp_path / figure).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [figure]
    assert docs_digest() == before


def test_png_option_chooses_the_place(run_python, tmp_path):
    target = tmp_path / "figures" / "mine.png"
    target.parent.mkdir()
    run_python(
        script=ROOT / "examples" / "demo.py", args=["--draws", "20000", "--png", str(target)]
    )
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


WORKFLOW = ROOT / "examples" / "workflow.py"


def test_readme_opens_with_the_workflow_example():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## A risk workflow\n") :]
    block = section[section.index("```python\n") + len("```python\n") :]
    assert block[: block.index("```\n")] == WORKFLOW.read_text()


def test_workflow_example_against_scipy(run_python):
    import re

    from scipy import stats

    out = run_python(script=WORKFLOW).stdout
    a, b, loc, scale = map(float, re.search(r"NIG\(([^)]*)\)", out).group(1).split(", "))
    var, es, crash = (
        float(v) for v in re.search(r"VaR (\S+), ES (\S+), P\(crash\) (\S+),", out).groups()
    )
    peer = stats.norminvgauss(a, b, loc=loc, scale=scale)
    # The printed parameters carry four digits, so the peer's figures agree to about that.
    assert abs(var + peer.ppf(0.01)) <= 2e-3 * var
    assert abs(crash - peer.cdf(math.log(0.8))) <= 0.05 * crash
    assert es > var


def test_readme_arch_example_runs_silently_but_for_its_parameters(run_python):
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## GARCH with NIG innovations (arch)\n") :]
    block = section[section.index("```python\n") + len("```python\n") :]
    out = run_python(block[: block.index("```\n")]).stdout
    names = [line.split()[0] for line in out.splitlines()[:-1] if line.strip()]
    assert names == ["mu", "omega", "alpha[1]", "gamma[1]", "beta[1]", "zeta", "rho"]


def test_garch_var_backtests_every_model_at_both_levels(run_python, tmp_path):
    out = run_python(
        script=ROOT / "examples" / "garch_var.py", args=["--quick"], cwd=tmp_path
    ).stdout
    rows = [line.split() for line in out.splitlines() if line.strip().endswith(tuple("0123456789"))]
    levels = {(" ".join(r[:-9]), r[-9]) for r in rows if r[-9].endswith("%")}
    assert levels == {
        (model, level)
        for model in ("normal", "Student's t", "skewed t", "NIG")
        for level in ("97.5%", "99.0%")
    }


CLUSTER_FIT = ROOT / "examples" / "cluster_fit.py"


def test_cluster_fit_is_bitwise_the_fit_in_process(run_python, tmp_path):
    import re

    args = ["--assets", "120", "--days", "800"]
    alone = run_python(script=CLUSTER_FIT, args=[*args, "--in-process"], cwd=tmp_path).stdout
    cluster = run_python(
        script=CLUSTER_FIT,
        args=[*args, "--workers", "2", "--block", "32"],
        cwd=tmp_path,
        timeout=180,
    ).stdout
    digests = [re.search(r"digest (\w+)", out).group(1) for out in (alone, cluster)]
    assert digests[0] == digests[1]
    assert "on 2 workers" in cluster
    assert "converged 120" in alone
