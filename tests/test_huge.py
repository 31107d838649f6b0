"""An input longer than 2^31 elements: every index is reached, none wraps."""

import json
import os

import pytest
from scipy import stats

pytestmark = [
    pytest.mark.huge,
    pytest.mark.skipif(
        not os.environ.get("NIG_HUGE"),
        reason="needs ~17 GiB and minutes; ./dev huge sets NIG_HUGE=1",
    ),
]

N = 2**31 + 3

# A zero-stride view costs no memory; the ~17 GiB result is the whole footprint, so the child
# frees it on exit. Counting mismatches chunk by chunk keeps the check from doubling that.
SNIPPET = f"""
    import json, resource, time
    import numpy as np
    import nig

    n = {N}
    x = np.lib.stride_tricks.as_strided(np.array([0.5]), shape=(n,), strides=(0,))
    dist = nig.NIG()
    single = dist.pdf(np.array([0.5]))[0]
    start = time.monotonic()
    y = dist.pdf(x)
    seconds = time.monotonic() - start
    chunk = 2**27
    mismatched = sum(int(np.count_nonzero(y[i:i + chunk] != single)) for i in range(0, n, chunk))
    probes = [0, 2**31 - 2, 2**31 - 1, 2**31, n - 1]
    print(json.dumps({{
        "shape": list(y.shape),
        "dtype": y.dtype.str,
        "single": single.item(),
        "probes": [y[i].item() for i in probes],
        "mismatched": mismatched,
        "seconds": seconds,
        "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
    }}))
"""


def test_pdf_over_zero_stride_view_beyond_int32(run_python, capsys):
    result = run_python(SNIPPET, timeout=3600)
    facts = json.loads(result.stdout.splitlines()[-1])
    with capsys.disabled():
        print(
            f"\n2^31 + 3 element pdf: {facts['seconds']:.1f} s, "
            f"peak resident {facts['peak'] / 2**30:.2f} GiB"
        )
    assert facts["shape"] == [N]
    assert facts["dtype"] == "<f8"
    assert facts["single"] == pytest.approx(stats.norminvgauss.pdf(0.5, 1.5, 0.5), rel=1e-12)
    assert facts["probes"] == [facts["single"]] * 5
    assert facts["mismatched"] == 0
