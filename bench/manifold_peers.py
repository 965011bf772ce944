#!/usr/bin/python3
"""Kestrel beside Pymanopt's trust regions on the same Brockett instances (bench/README.md).

Each instance is B = (A + A^T)/2 with A Gaussian, or B = Q diag(lambda) Q^T with a drawn
spectrum, both from numpy's PCG64 (a generator unrelated to Kestrel's MT19937 default
problem), D = (p, ..., 1) and X0 the Q factor of a Gaussian n-by-p matrix. Every solver
stops at ||grad f(X)|| < 1e-6 ||grad f(X0)||, on one thread.

Pymanopt gets a hand-written Euclidean gradient and Hessian that reuse B X between the
cost and the gradient at the same point, so its products with B are counted as a careful
user would write them. Kestrel runs through `kestrel solve --input` and reports the
solve's own seconds (solve_seconds) and its counters; a product with B is one cost
evaluation (B X, reused by the gradient) or one Hessian action.

Usage (the peer on the processor's own OpenBLAS kernel, one thread):
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
      PYTHONPATH=../shared/peers/pymanopt/src python3 bench/manifold_peers.py \
      [--sizes 100x5,500x10,2000x10] [--kinds gaussian] [--seeds 7] [--repeat 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.io as sio

HERE = os.path.dirname(os.path.abspath(__file__))
KESTREL = os.path.join(HERE, "..", "build", "kestrel")
RELATIVE_TOLERANCE = 1e-6
# Kestrel's configurations: a method, or method/paramset (the command's default is 1).
KESTREL_METHODS = ("RTRNewton", "RTRNewton/3", "LRBFGS", "RCG")


def instance(n, p, kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        A = rng.standard_normal((n, n))
        B = (A + A.T) / 2
    else:
        Q, _ = np.linalg.qr(rng.standard_normal((n, n)))
        lam = {
            "uniform": lambda: rng.uniform(-1, 1, n),
            "clustered": lambda: np.concatenate(
                [rng.normal(0, 1e-3, n // 2), rng.normal(1, 1e-3, n - n // 2)]),
            "geometric": lambda: np.sign(rng.standard_normal(n)) * np.logspace(0, -6, n),
        }[kind]()
        B = (Q * lam) @ Q.T
        B = (B + B.T) / 2
    X0, _ = np.linalg.qr(rng.standard_normal((n, p)))
    D = np.arange(p, 0, -1, dtype=float)
    return np.asfortranarray(B), D, np.asfortranarray(X0)


def riemannian_gradient_norm(B, D, X):
    G = 2 * (B @ X) * D
    S = X.T @ G
    R = G - X @ ((S + S.T) / 2)
    return np.linalg.norm(R)


def run_pymanopt(B, D, X0):
    import pymanopt
    from pymanopt.manifolds import Stiefel
    from pymanopt.optimizers import TrustRegions

    n, p = X0.shape
    manifold = Stiefel(n, p)
    products = [0]
    last = {"X": None, "BX": None}

    def times_b(X):
        if last["X"] is not None and np.array_equal(last["X"], X):
            return last["BX"]
        products[0] += 1
        last["X"], last["BX"] = X.copy(), B @ X
        return last["BX"]

    @pymanopt.function.numpy(manifold)
    def cost(X):
        return float(np.sum(X * (times_b(X) * D)))

    @pymanopt.function.numpy(manifold)
    def euclidean_gradient(X):
        return 2 * times_b(X) * D

    @pymanopt.function.numpy(manifold)
    def euclidean_hessian(X, U):
        products[0] += 1
        return 2 * (B @ U) * D

    problem = pymanopt.Problem(manifold, cost, euclidean_gradient=euclidean_gradient,
                               euclidean_hessian=euclidean_hessian)
    tolerance = RELATIVE_TOLERANCE * riemannian_gradient_norm(B, D, X0)
    optimizer = TrustRegions(min_gradient_norm=tolerance, max_iterations=100000,
                             max_time=3600, verbosity=0)
    start = time.perf_counter()
    result = optimizer.run(problem, initial_point=X0)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "cost": result.cost, "iterations": result.iterations,
            "products": products[0], "stop": result.stopping_criterion}


def run_kestrel(path, configuration):
    method, _, paramset = configuration.partition("/")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([KESTREL, "solve", "--input", path, "--method", method, "--threads", "1",
                        "--paramset", paramset or "1", "--param", "Max_Iteration=100000",
                        "--quiet", "--json", out.name],
                       check=True, stdout=subprocess.DEVNULL)
        report = json.load(open(out.name))
    return {"seconds": report["solve_seconds"], "cost": report["cost"],
            "iterations": report["iterations"], "products": report["nf"] + report["nH"],
            "stop": report["stop_reason"]}


def best_of(repeat, run):
    runs = [run() for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="100x5,500x10,2000x10")
    parser.add_argument("--kinds", default="gaussian")
    parser.add_argument("--seeds", default="7")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--methods", default=",".join(KESTREL_METHODS))
    args = parser.parse_args()
    print("instance, solver: seconds (best of %d), iterations, products with B, cost, stop"
          % args.repeat)
    with tempfile.TemporaryDirectory() as folder:
        for size in args.sizes.split(","):
            n, p = (int(v) for v in size.split("x"))
            for kind in args.kinds.split(","):
                for seed in (int(s) for s in args.seeds.split(",")):
                    B, D, X0 = instance(n, p, kind, seed)
                    path = os.path.join(folder, "instance.mat")
                    sio.savemat(path, {"B": B, "D": D.reshape(-1, 1), "X": X0})
                    name = "%dx%d %s seed %d" % (n, p, kind, seed)
                    rows = {"Pymanopt TrustRegions": best_of(
                        args.repeat, lambda: run_pymanopt(B, D, X0))}
                    for method in args.methods.split(","):
                        rows["Kestrel " + method] = best_of(
                            args.repeat, lambda: run_kestrel(path, method))
                    for solver, r in rows.items():
                        print("%s, %s: %.4f s, %d, %d, %.12g, %s" % (
                            name, solver, r["seconds"], r["iterations"], r["products"],
                            r["cost"], r["stop"]))
                    peer = rows["Pymanopt TrustRegions"]["seconds"]
                    best = min(r["seconds"] for s, r in rows.items() if s.startswith("Kestrel"))
                    print("%s: peer / best Kestrel %.1f" % (name, peer / best))
                    sys.stdout.flush()


if __name__ == "__main__":
    main()
