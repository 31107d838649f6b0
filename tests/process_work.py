"""Work done in the child processes of test_processes.py: every method, on objects of all ages.

Imported by the snippets there, in the parent and (by multiprocessing) in every child, so the
functions can be pickled by name under any start method.
"""

import hashlib
import multiprocessing
import os
import queue
import signal

import numpy as np

import nig

PARAMS = {"a": 1.2, "b": -0.4, "loc": 0.3, "scale": 1.7, "spline_points": 60}
# Longer than the team thresholds of pdf (X) and cdf (X[::25]), so that the parent opens a team
# before it forks, and than the loop's chunk of fast elements, so a team walks several chunks.
X = np.linspace(-6.0, 6.0, 20001)
Q = np.linspace(0.001, 0.999, 41)
# Two failing elements: the lower index (a probability above 1) is the one reported.
FAILING_Q = np.full(101, 0.5)
FAILING_Q[40] = 1.5
FAILING_Q[70] = -0.5
# A child that has not answered by then is stuck; it ends instead of lingering.
DEADLINE = 90

# Set in a parent before it forks: one object it has used, one it has only built.
used = None
unused = None


def digests(dist):
    """A digest of every method's result bytes, and the message of a failing call."""
    arrays = {
        "pdf": dist.pdf(X),
        "cdf": dist.cdf(X[::25]),
        "ppf": dist.ppf(Q),
        "nig_values_from_normal_values": dist.nig_values_from_normal_values(X),
    }
    out = {name: hashlib.sha256(a.tobytes()).hexdigest() for name, a in arrays.items()}
    try:
        dist.ppf(FAILING_Q)
    except RuntimeError as error:
        out["failing ppf"] = str(error)
    return out


def prepare_parent():
    """The parent's own calls, made before any child exists; returns their digests."""
    global used, unused
    used = nig.NIG(**PARAMS)
    unused = nig.NIG(**PARAMS)
    return digests(used)


def task(_):
    """One task of a pool: a new object, and the inherited ones where the child has them."""
    signal.alarm(DEADLINE)
    out = {"pid": os.getpid(), "built here": digests(nig.NIG(**PARAMS))}
    if used is not None:
        out["inherited, used"] = digests(used)
        out["inherited, unused"] = digests(unused)
    return out


def child_and_grandchild(results):
    """A child that uses nig, then forks a grandchild of its own; both report."""
    signal.alarm(DEADLINE)
    if used is None:
        prepare_parent()
    mine = task(0)
    context = multiprocessing.get_context("fork")
    inner = context.Queue()
    grandchild = context.Process(target=_report, args=(inner,), daemon=True)
    grandchild.start()
    try:
        theirs = inner.get(timeout=DEADLINE)
    except queue.Empty:
        theirs = "no answer"
    grandchild.join(DEADLINE)
    results.put((mine, theirs))


def _report(results):
    results.put(task(0))


def interrupted_call(results):
    """A long call stopped by a signal whose handler raises KeyboardInterrupt."""
    # The defaults keep the fixed window, whose quantiles integrate: tens of microseconds each,
    # where a shape with a table of its own would finish in about the alarm's time.
    dist = nig.NIG()
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        dist.ppf(np.full(200_000, 0.3))  # seconds of work
    except KeyboardInterrupt:
        results.put("interrupted")
    else:
        results.put("finished")
