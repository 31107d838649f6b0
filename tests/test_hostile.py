"""Hostile parameters and inputs never crash, never touch the input, and fail only as documented.

Hypothesis draws batches of cases here; each batch runs in one fresh interpreter, so an abort
or a hang fails the batch and names the case that was running instead of ending the suite.
"""

import json
import math
import subprocess

import pytest
from hypothesis import HealthCheck, Phase, example, given, settings
from hypothesis import strategies as st

BATCHES = 40
BATCH_SIZE = 40
BATCH_TIMEOUT = 120

EDGES = (0.0, -0.0, 5e-324, -5e-324, -1.0, math.inf, -math.inf, math.nan, 1e308, -1e308)
METHODS = ("pdf", "cdf", "ppf", "nig_values_from_normal_values")
# 200 is the default and costs 200 quantiles per build, so it is drawn rarely; -1 and 1.5
# are refused at construction.
SPLINE_POINTS = (0, 1, 2, 3) * 10 + (200, 200, -1, 1.5)

FLOAT_KINDS = (
    "float64",
    "swapped",
    "float32",
    "float16",
    "longdouble",
    "object",
    "list",
    "strided",
    "reversed",
    "unaligned",
    "readonly",
    "0-d",
    "2-d",
)
INTEGER_KINDS = ("int64", "int8", "uint64")
INTEGERS = (0, 1, -1, 127, -128, 2**63 - 1, -(2**63), 2**64 - 1)
KINDS = (*FLOAT_KINDS, *INTEGER_KINDS, "bool", "complex", "object-str", "list-str")

DOCUMENTED = {"ValueError", "OverflowError", "RuntimeError", "TypeError", "MemoryError"}
NOT_1D = "Input should be a 1-D NumPy array"
# A valid shape too narrow for doubles refuses its table methods (README, Extreme shapes).
NO_TABLE = (
    "The tails of this NIG shape cannot be tabulated in double precision: its spread is below "
    "the spacing of doubles at its mean, or a is beyond about 1e307."
)
OUR_RUNTIME_ERRORS = {
    NOT_1D,
    "Failed to find a suitable lower bound for PPF computation.",
    "Failed to find a suitable upper bound for PPF computation.",
    "At least two data points are required for spline interpolation",
}

# The child builds each input, calls the method twice on one object and reports raw facts;
# every judgement is made by the parent. Lines without the prefix are the constructor's.
RUNNER = r"""
import json, warnings
import numpy as np
import nig

def build(kind, values):
    if kind == "float64":
        return np.array(values, dtype=np.float64)
    if kind == "swapped":
        return np.array(values, dtype=np.dtype(np.float64).newbyteorder())
    if kind in ("float32", "float16", "longdouble", "int64", "int8", "uint64", "bool"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.array(values).astype(kind)
    if kind == "complex":
        return np.array([complex(re, im) for re, im in values])
    if kind == "object":
        return np.array(values, dtype=object)
    if kind == "object-str":
        return np.array([*values, "x"], dtype=object)
    if kind == "list":
        return list(values)
    if kind == "list-str":
        return [*values, "x"]
    if kind == "strided":
        base = np.full(2 * len(values) + 1, -7.0)
        base[1::2] = values
        return base[1::2]
    if kind == "reversed":
        return np.array(values[::-1], dtype=np.float64)[::-1]
    if kind == "unaligned":
        raw = bytearray(8 * len(values) + 1)
        x = np.frombuffer(raw, dtype=np.float64, offset=1, count=len(values))
        x[...] = values
        return x
    if kind == "readonly":
        x = np.array(values, dtype=np.float64)
        x.flags.writeable = False
        return x
    if kind == "0-d":
        return np.array(values[0] if values else 0.5)
    if kind == "2-d":
        return np.array(values, dtype=np.float64).reshape(1, -1)
    raise AssertionError(kind)

def snapshot(x):
    if isinstance(x, np.ndarray) and x.dtype != object:
        return (x.dtype.str, x.shape, x.strides, x.tobytes())
    return repr(x)

def as_float64(case, x):
    # NumPy's own cast of the same input, contiguous and native.
    if case["kind"] in ("0-d", "2-d", "object-str", "list-str") or case["strict"]:
        return None
    if case["kind"] == "complex":
        return np.array(x.real, dtype=np.float64)
    return np.array(x, dtype=np.float64)

def call(obj, method, x):
    try:
        r = getattr(obj, method)(x)
    except Exception as e:
        return {"raised": type(e).__name__, "module": type(e).__module__, "message": str(e)}
    fact = {"returned": type(r).__module__ + "." + type(r).__qualname__}
    if isinstance(r, np.ndarray):
        fact.update(dtype=r.dtype.str, shape=list(r.shape), bytes=r.tobytes().hex(),
                    same=r is x, shares=bool(isinstance(x, np.ndarray)
                                             and np.shares_memory(r, x)))
    return fact

def main(cases):
    for index, case in enumerate(cases):
        print("@start", index, flush=True)
        x = build(case["kind"], case["values"])
        before = snapshot(x)
        fact = {}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if case["strict"] else "always")
            try:
                obj = nig.NIG(*case["params"], spline_points=case["spline_points"])
            except Exception as e:
                fact["construct"] = {"raised": type(e).__name__, "module": type(e).__module__,
                                     "message": str(e)}
            else:
                fact["calls"] = [call(obj, case["method"], x) for _ in range(2)]
                y = as_float64(case, x)
                if y is not None:
                    fact["reference"] = call(obj, case["method"], y)
        fact["warnings"] = sorted({w.category.__name__ for w in caught})
        fact["unchanged"] = snapshot(x) == before
        print("@fact", index, json.dumps(fact), flush=True)
    print("@done", flush=True)

main(json.loads(CASES))
"""


def params():
    value = st.one_of(
        st.sampled_from(EDGES),
        st.sampled_from((1.5, 0.5, 0.0, 0.9, 3.0, -0.3, 2.0)),
        st.floats(),
    )
    return st.tuples(value, value, value, value)


def values(kind):
    if kind in INTEGER_KINDS:
        return st.lists(st.sampled_from(INTEGERS), max_size=5)
    if kind == "bool":
        return st.lists(st.booleans(), max_size=5)
    value = st.one_of(
        st.sampled_from(EDGES),
        st.sampled_from((0.3, 0.5, 0.999, 1.0, 1e-12, -2.0, 2.0, 60.0, -60.0, 61.0, 5.0, -5.0)),
        st.floats(),
    )
    if kind == "complex":
        return st.lists(st.tuples(value, value), max_size=5)
    return st.lists(value, max_size=5)


@st.composite
def cases(draw):
    kind = draw(st.sampled_from(KINDS))
    return {
        "params": list(draw(params())),
        "spline_points": draw(st.sampled_from(SPLINE_POINTS)),
        "method": draw(st.sampled_from(METHODS)),
        "kind": kind,
        "values": draw(values(kind)),
        # With warnings as errors NumPy's complex cast warning becomes a refused conversion.
        "strict": draw(st.booleans()) if kind == "complex" else False,
    }


def case(method, kind="float64", values=(0.3, -1.0, math.nan), *, params=None, points=3):
    return {
        "params": list(params or (1.5, 0.5, 0.0, 1.0)),
        "spline_points": points,
        "method": method,
        "kind": kind,
        "values": list(values),
        "strict": False,
    }


# Drawn batches may miss these, so one batch always carries them.
CORNERS = [
    *(case(m, points=p) for m in METHODS for p in (0, 1, 2, 3, 200)),
    *(case(m, k) for m in METHODS for k in FLOAT_KINDS),
    *(case(m, params=(a, 0.0, 0.0, 1.0)) for m in METHODS for a in (0.0, -0.0, 5e-324)),
    *(case(m, values=(-1.0, 2.0, math.inf, math.nan)) for m in ("ppf", "cdf")),
    case("pdf", "complex", [(0.5, 1.0)]),
    {**case("pdf", "complex", [(0.5, 1.0)]), "strict": True},
    case("pdf", "object-str", [0.5]),
    case("pdf", "list-str", [0.5]),
    case("pdf", "bool", [True, False]),
    case("pdf", "uint64", [2**64 - 1]),
    case("nig_values_from_normal_values", points=1.5),
    case("nig_values_from_normal_values", points=-1),
]

tried = {"cases": 0, "batches": 0}


@pytest.fixture(scope="module", autouse=True)
def _report_count(request):
    yield
    line = f"hostile cases tried: {tried['cases']} in {tried['batches']} subprocesses"

    class Summary:
        @staticmethod
        def pytest_terminal_summary(terminalreporter):
            terminalreporter.write_line(line)

    request.config.pluginmanager.register(Summary(), "nig-hostile-summary")


def run_batch(run_python, batch, threads):
    code = f"CASES = {json.dumps(json.dumps(batch))}\n{RUNNER}"
    try:
        result = run_python(code, threads=threads, check=False, timeout=BATCH_TIMEOUT)
        stdout, stderr, status = result.stdout, result.stderr, result.returncode
    except subprocess.TimeoutExpired as expired:
        stdout, stderr, status = expired.stdout or "", expired.stderr or "", "timeout"
        stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
        stderr = stderr.decode() if isinstance(stderr, bytes) else stderr
    facts, started = {}, None
    for line in stdout.splitlines():
        if line.startswith("@start "):
            started = int(line.split()[1])
        elif line.startswith("@fact "):
            _, index, payload = line.split(" ", 2)
            facts[int(index)] = json.loads(payload)
    tried["cases"] += len(facts)
    tried["batches"] += 1
    if status != 0 or len(facts) != len(batch) or "@done" not in stdout:
        running = batch[started] if started is not None else None
        pytest.fail(
            f"child ended with {status} (threads={threads}) while running case "
            f"{started}: {json.dumps(running)}\nstderr tail:\n{tail(stderr)}"
        )
    return facts


def tail(text):
    # Sanitizer stacks carry demangled names of kilobytes; keep each frame's two ends.
    short = [
        line if len(line) < 300 else f"{line[:150]} ... {line[-150:]}" for line in text.splitlines()
    ]
    return "\n".join(short[-40:])


def faults(case, fact):
    """Everything wrong with one case's facts, as readable strings."""
    found = []
    if not fact["unchanged"]:
        found.append("input changed")
    # Force-casting complex input is NumPy's conversion: it drops the imaginary part with a
    # ComplexWarning and converts. Only there is that warning allowed; with warnings as errors
    # the conversion is refused and the call raises TypeError.
    allowed = {"ComplexWarning"} if case["kind"] == "complex" and not case["strict"] else set()
    if set(fact["warnings"]) - allowed:
        found.append(f"warnings {fact['warnings']}")
    if "construct" in fact:
        found += exception_faults(fact["construct"])
        if fact["construct"].get("raised") != "TypeError":
            found.append("construction refused other than by TypeError")
        return found
    first, second = fact["calls"]
    if first != second:
        found.append("a second call on the same object differs from the first")
    if "reference" in fact and outcome(first) != outcome(fact["reference"]):
        found.append("differs from the call on NumPy's float64 copy of the input")
    length = len(case["values"])
    if case["kind"] in ("0-d", "2-d"):
        if first != {"raised": "RuntimeError", "module": "builtins", "message": NOT_1D}:
            found.append("a non-1-D input not refused as such")
    elif "raised" in first:
        found += exception_faults(first)
    else:
        if first["returned"] != "numpy.ndarray":
            found.append(f"returned {first['returned']}")
        elif first["dtype"] != "<f8" or first["shape"] != [length]:
            found.append(f"result {first['dtype']} {first['shape']} for {length} inputs")
        if first.get("same") or first.get("shares"):
            found.append("result is or shares the input")
    return found


def outcome(call):
    return {key: call.get(key) for key in ("raised", "message", "dtype", "shape", "bytes")}


def exception_faults(raised):
    name, message = raised["raised"], raised["message"]
    if raised["module"] != "builtins" or name not in DOCUMENTED:
        return [f"undocumented {raised['module']}.{name}: {message}"]
    if not message:
        return [f"{name} without a message"]
    if name == "RuntimeError" and not (
        message in OUR_RUNTIME_ERRORS or message.startswith("Error in function ")
    ):
        return [f"RuntimeError with an unknown message: {message}"]
    if name == "ValueError" and message == NO_TABLE:
        return []
    if name in ("ValueError", "OverflowError") and not message.startswith("Error in function "):
        return [f"{name} not from Boost: {message}"]
    return []


@settings(
    max_examples=BATCHES,
    deadline=None,
    derandomize=True,
    database=None,
    phases=(Phase.explicit, Phase.generate),
    suppress_health_check=[
        HealthCheck.function_scoped_fixture,
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
    ],
)
@example(batch=CORNERS, threads=2)
@given(
    batch=st.lists(cases(), min_size=BATCH_SIZE, max_size=BATCH_SIZE),
    threads=st.sampled_from((1, 2)),
)
def test_hostile_cases(run_python, batch, threads):
    facts = run_batch(run_python, batch, threads)
    report = [
        f"case {i} {json.dumps(c)}: {', '.join(found)}\n  {json.dumps(facts[i])[:600]}"
        for i, c in enumerate(batch)
        if (found := faults(c, facts[i]))
    ]
    assert not report, f"threads={threads}\n" + "\n".join(report)
