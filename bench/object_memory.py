"""The heap that one NIG object holds after a first call of each of its methods.

    python bench/object_memory.py

Each shape in a fresh interpreter: the bytes glibc's allocator has handed out (mallinfo2,
mapped chunks included) before and after making 100 objects and calling every method once on
one element, over 100. The process-wide tables (the log density's, the shared integrator's
node levels) are built by a first object before the count starts.
"""

import ctypes
import json
import subprocess
import sys

from cases import NARROW, SHAPES

OBJECTS = 100
METHODS = [
    ("cdf", 0.0),
    ("sf", 0.0),
    ("logcdf", 0.0),
    ("logsf", 0.0),
    ("logpdf", 0.0),
    ("ppf", 0.01),
    ("isf", 0.01),
    ("expected_shortfall", 0.01),
    ("nig_values_from_normal_values", 0.5),
]


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def heap_in_use():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def child(params):
    import os

    import numpy as np

    import nig

    # The construction lines go to the C stdout: into /dev/null, the figure to the real one.
    out = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)

    def use(d):
        for method, value in METHODS:
            getattr(d, method)(np.array([value]))

    use(nig.NIG(*params))
    before = heap_in_use()
    kept = []
    for _ in range(OBJECTS):
        d = nig.NIG(*params)
        use(d)
        kept.append(d)
    per_object = (heap_in_use() - before) / OBJECTS
    os.write(out, json.dumps(per_object).encode())


def measure():
    """Bytes per object for each shape of the benchmarks."""
    figures = {}
    for name, params in {**SHAPES, **NARROW}.items():
        done = subprocess.run(
            [sys.executable, __file__, "--child", json.dumps(params)],
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        )
        figures[name] = json.loads(done.stdout.strip().splitlines()[-1])
    return figures


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(json.loads(sys.argv[2]))
    else:
        for name, size in measure().items():
            print(f"{name}: {size / 1000:.1f} kB per object")
