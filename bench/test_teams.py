"""Two OpenMP threads against one in the same run, quiet and with busy cores (bench/teams.py);
the figures go into the saved JSON for the report."""

import teams
from cases import QUICK


def test_teams(info):
    bench = info("teams", "2 threads against 1", 1)
    result = bench.pedantic(teams.measure, kwargs={"quick": QUICK}, rounds=1, iterations=1)
    bench.extra_info.update(result)
    # Every setting, every condition: the same bits.
    assert result["same_bits"]
