#!/usr/bin/python3
"""Dense instances for the trust-region radius comparison (bench/README.md).

B = Q diag(lambda) Q^T with Q the Q factor of a Gaussian matrix (numpy's PCG64), for n = 500
and 2000, seeds 101, 202 and 303, and three spectra: uniform on [-1, 1], two clusters of width
1e-3 at 0 and 1, and a geometric decay from 1 to 1e-6 with random signs. Each is written to the
current folder as B_<n>_<seed>_<spectrum>.mat (variable B), for `kestrel solve --input`.
"""
import numpy as np
import scipy.io as sio

for n in (500, 2000):
    for seed in (101, 202, 303):
        rng = np.random.default_rng(seed)
        Q, _ = np.linalg.qr(rng.standard_normal((n, n)))
        spectra = {
            "uniform": rng.uniform(-1, 1, n),
            "clustered": np.concatenate(
                [rng.normal(0, 1e-3, n // 2), rng.normal(1, 1e-3, n - n // 2)]),
            "geometric": np.sign(rng.standard_normal(n)) * np.logspace(0, -6, n),
        }
        for name, lam in spectra.items():
            B = (Q * lam) @ Q.T
            sio.savemat(f"B_{n}_{seed}_{name}.mat", {"B": (B + B.T) / 2})
