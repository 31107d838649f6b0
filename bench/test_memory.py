"""The heap of one object after its first calls (bench/object_memory.py); the figures go into
the saved JSON for the report."""

import object_memory

# What one object may hold of its own once every cache is built.
LIMIT = 100_000


def test_object_memory(info):
    bench = info("memory", "bytes per object", 1)
    result = bench.pedantic(object_memory.measure, rounds=1, iterations=1)
    bench.extra_info.update(per_object=result)
    assert max(result.values()) <= LIMIT, result
