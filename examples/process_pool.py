from concurrent.futures import ProcessPoolExecutor

import numpy as np

import nig

PARAMS = {"a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0}
dist = None  # this worker's NIG


def start_worker(params):
    # Once per worker process: its NIG, and the spline with it, serves all of its tasks.
    global dist
    dist = nig.NIG(**params)


def simulate(seed):
    z = np.random.default_rng(seed).standard_normal(1_000_000)
    draws = dist.nig_values_from_normal_values(z)
    return draws.mean(), np.quantile(draws, 0.01)


if __name__ == "__main__":
    with ProcessPoolExecutor(2, initializer=start_worker, initargs=(PARAMS,)) as pool:
        for seed, (mean, q01) in enumerate(pool.map(simulate, range(8))):
            print(f"seed {seed}: mean {mean:+.4f}, 1% quantile {q01:+.4f}")
