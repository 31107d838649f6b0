"""NIG fits of thousands of assets on a Dask cluster: one task per block of columns.

    .venv/bin/python examples/cluster_fit.py --assets 5000 --days 2500
    .venv/bin/python examples/cluster_fit.py --scheduler tcp://HOST:8786

The returns are a (days, assets) array, here simulated from a seed (each asset its own NIG);
put your own in `returns`. Each task fits a block of `--block` columns with `NIG.fit_result`,
which fits a 2-D array column by column; the client stacks the blocks in order. A column's fit
depends on its values alone, so the figures are bitwise those of one `NIG.fit_result` of the
whole array in this process (`--in-process`), for any number of workers and block length.
Workers run one Dask thread and one OpenMP thread each (cluster_monte_carlo.local_cluster);
on one machine with no cluster, `NIG.fit_result(returns)` alone spreads the columns over the
OpenMP threads.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import sys
import time
from pathlib import Path

import numpy as np

import nig


def returns(assets: int, days: int, seed: int) -> np.ndarray:
    """Daily returns of `assets` simulated assets, each NIG with its own shape and scale."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 3.0, assets)
    b = a * rng.uniform(-0.4, 0.2, assets)
    scale = rng.uniform(0.005, 0.03, assets)
    out = np.empty((days, assets))
    for j in range(assets):
        out[:, j] = nig.NIG(a[j], b[j], 0.0, scale[j]).rvs(days, random_state=seed + j)
    return out


def fit_block(block: np.ndarray) -> dict[str, np.ndarray]:
    """The task: the fits of a block of columns, as plain arrays (cheap to send back)."""
    r = nig.NIG.fit_result(block)
    return {
        "params": np.asarray(r.params),
        "stderr": np.asarray(r.stderr),
        "loglikelihood": np.asarray(r.loglikelihood),
        "status": np.asarray(r.status),
    }


def stack(parts: list[dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def fit_on_cluster(client, x: np.ndarray, block: int) -> dict[str, np.ndarray]:
    blocks = [client.scatter(x[:, j : j + block]) for j in range(0, x.shape[1], block)]
    return stack(client.gather(client.map(fit_block, blocks, pure=False)))


def digest(fits: dict[str, np.ndarray]) -> str:
    numbers = np.concatenate([fits["params"].ravel(), fits["stderr"].ravel()])
    return hashlib.sha256(numbers.tobytes()).hexdigest()[:16]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--assets", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--block", type=int, default=250, help="columns per task")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--scheduler", metavar="ADDRESS")
    parser.add_argument("--workers", type=int, help="LocalCluster workers (default: cores)")
    parser.add_argument("--in-process", action="store_true")
    args = parser.parse_args(argv)

    x = returns(args.assets, args.days, args.seed)
    start = time.perf_counter()
    if args.in_process:
        fits, where = fit_block(x), "in this process"
    else:
        from cluster_monte_carlo import local_cluster
        from distributed import Client

        own = contextlib.nullcontext() if args.scheduler else local_cluster(args.workers)
        with own as cluster, Client(args.scheduler or cluster) as client:
            if args.scheduler:
                client.upload_file(str(Path(__file__).resolve()))
            fits = fit_on_cluster(client, x, args.block)
            where = f"on {len(client.scheduler_info()['workers'])} workers"
    elapsed = time.perf_counter() - start
    a, b, _, scale = fits["params"].T
    names, counts = np.unique(fits["status"], return_counts=True)
    statuses = ", ".join(f"{n} {c}" for n, c in zip(names.tolist(), counts.tolist(), strict=True))
    print(f"{args.assets} assets of {args.days} days fitted {where} in {elapsed:.2f} s")
    print(f"  median a {np.median(a):.3f}, b {np.median(b):.3f}, scale {np.median(scale):.4g}")
    print(f"  {statuses}; digest {digest(fits)}")
    return 0


if __name__ == "__main__":
    # Tasks refer to this file as the module `cluster_fit`, which workers import.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import cluster_fit

    sys.exit(cluster_fit.main())
