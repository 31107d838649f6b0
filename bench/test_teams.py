"""The default thread count against one thread in the same run, quiet and with half the cores
busy (bench/teams.py); the figures go into the saved JSON for the report."""

import teams
from cases import QUICK


def test_teams(info):
    bench = info("teams", "default threads against 1", 1)
    result = bench.pedantic(teams.measure, kwargs={"quick": QUICK}, rounds=1, iterations=1)
    bench.extra_info.update(result)
    # Every setting, every condition: the same bits.
    assert result["same_bits"]
