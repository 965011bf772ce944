"""kestrel-mpi under mpiexec on this machine (1, 2 and 4 ranks): the optimum against the closed
form of the grid Laplacian and against the single-process command, the same bits on every run,
the inputs, the preconditioners, and the ways a run ends (a refused option, a failing rank,
Ctrl-C) without a hang."""

import json
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

BUILD = os.environ["KESTREL_BUILD_DIR"]
KESTREL_MPI = os.path.join(BUILD, "kestrel-mpi")
KESTREL = os.path.join(BUILD, "kestrel")
# The cost of a solve to 1e-10 of the initial gradient, relative to the exact optimum.
COST_TOLERANCE = 1e-12
# ||X^T X - I||_F of a final point.
FEASIBILITY_TOLERANCE = 1e-13
# Any run here ends within this many seconds, a failing or an interrupted one included.
TIMEOUT = 120


def mpiexec(ranks):
    command = ["mpiexec", "-n", str(ranks), "--oversubscribe"]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    return command


def run(ranks, *arguments, env=None, check=True):
    result = subprocess.run(mpiexec(ranks) + [KESTREL_MPI, *arguments, "--json", "-"],
                            capture_output=True, text=True, timeout=TIMEOUT,
                            env=dict(os.environ, **(env or {})))
    if check:
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)
    return result


def grid_optimum(k, d):
    i = np.arange(1, k + 1)
    c = 2 * np.cos(i * np.pi / (k + 1))
    eigenvalues = np.sort((4 - c[:, None] - c[None, :]).ravel())
    return float(np.dot(d, eigenvalues[:len(d)]))


def grid_rows(k):
    """The rows of the k-by-k grid Laplacian (5-point stencil, Dirichlet): for each row its
    (column, value) pairs in increasing column order."""
    rows = []
    for row in range(k * k):
        i, j = row % k, row // k
        entries = [(row - k, -1.0)] if j > 0 else []
        entries += [(row - 1, -1.0)] if i > 0 else []
        entries.append((row, 4.0))
        entries += [(row + 1, -1.0)] if i + 1 < k else []
        entries += [(row + k, -1.0)] if j + 1 < k else []
        rows.append(entries)
    return rows


def write_grid_market(path, k):
    """The grid Laplacian as a symmetric Matrix Market file (its lower triangle)."""
    entries = [(row, column, value) for row, pairs in enumerate(grid_rows(k))
               for column, value in pairs if column <= row]
    with open(path, "w") as out:
        out.write("%%MatrixMarket matrix coordinate integer symmetric\n")
        out.write("%d %d %d\n" % (k * k, k * k, len(entries)))
        for r, c, v in entries:
            out.write("%d %d %d\n" % (r + 1, c + 1, v))


def write_grid_petsc(path, k):
    """The same matrix in PETSc's binary format: big-endian class id, sizes, the row lengths,
    the column indices and the values, row by row."""
    rows = grid_rows(k)
    count = sum(len(r) for r in rows)
    with open(path, "wb") as out:
        out.write(struct.pack(">4i", 1211216, k * k, k * k, count))
        out.write(struct.pack(">%di" % len(rows), *[len(r) for r in rows]))
        out.write(struct.pack(">%di" % count, *[c for r in rows for c, _ in r]))
        out.write(struct.pack(">%dd" % count, *[v for r in rows for _, v in r]))


D = [4.0, 3.0, 2.0, 1.0]
D_TEXT = "4,3,2,1"


@pytest.mark.parametrize("ranks", [1, 2, 4])
def test_every_rank_count_reaches_the_closed_form_optimum(ranks):
    report = run(ranks, "--grid", "40", "--d", D_TEXT, "--tolerance", "1e-10")
    exact = grid_optimum(40, D)
    assert report["ranks"] == ranks and report["converged"]
    assert abs(report["cost"] - exact) <= COST_TOLERANCE * exact
    assert report["feasibility"] < FEASIBILITY_TOLERANCE


def test_a_fixed_rank_count_gives_the_same_bits_on_every_run(tmp_path):
    first = run(4, "--grid", "30", "--d", D_TEXT, "--output", str(tmp_path / "a.mtx"))
    second = run(4, "--grid", "30", "--d", D_TEXT, "--output", str(tmp_path / "b.mtx"))
    for key in ("cost", "gradnorm", "iterations", "nH"):
        assert first[key] == second[key]
    assert (tmp_path / "a.mtx").read_bytes() == (tmp_path / "b.mtx").read_bytes()
    X = np.loadtxt(tmp_path / "a.mtx", skiprows=2).reshape(4, 900).T
    np.testing.assert_allclose(X.T @ X, np.eye(4), atol=1e-13)


def test_the_single_process_command_reaches_the_same_optimum(tmp_path):
    market = tmp_path / "grid.mtx"
    write_grid_market(market, 30)
    single = subprocess.run([KESTREL, "solve", "--input", str(market), "--d", D_TEXT,
                             "--param", "Tolerance=1e-10", "--precond", "none", "--quiet",
                             "--json", str(tmp_path / "single.json")],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert single.returncode == 0, single.stderr
    expected = json.loads((tmp_path / "single.json").read_text())["cost"]
    for ranks in (1, 4):
        report = run(ranks, "--input", str(market), "--d", D_TEXT, "--tolerance", "1e-10")
        assert abs(report["cost"] - expected) <= COST_TOLERANCE * abs(expected)


def test_matrix_market_and_petsc_binary_input_give_the_grid(tmp_path):
    write_grid_market(tmp_path / "grid.mtx", 20)
    write_grid_petsc(tmp_path / "grid.petsc", 20)
    built = run(2, "--grid", "20", "--d", D_TEXT)
    for path in ("grid.mtx", "grid.petsc"):
        report = run(2, "--input", str(tmp_path / path), "--d", D_TEXT)
        assert report["cost"] == built["cost"] and report["iterations"] == built["iterations"]


@pytest.mark.parametrize("method, precond", [("LRBFGS", "none"), ("RCG", "none"),
                                             ("RTRNewton", "jacobi"), ("RTRNewton", "gamg"),
                                             ("lrtrsr1", "none")])
def test_methods_and_preconditioners_across_ranks(method, precond):
    report = run(2, "--grid", "24", "--d", D_TEXT, "--method", method, "--precond", precond,
                 "--tolerance", "1e-8", "--max-iter", "5000")
    exact = grid_optimum(24, D)
    assert report["converged"], report
    assert abs(report["cost"] - exact) <= 1e-7 * exact


@pytest.mark.parametrize("arguments, words", [
    (["--grid", "10", "--method", "RBFGS"], "dense d-by-d operators"),
    (["--grid", "10", "--param", "TimeBound=5"], "--max-iter"),
    (["--grid", "10", "--param", "kapa=0.5"], "no such parameter"),
    (["--grid", "2", "--p", "5"], "p must be"),
    (["--grid", "3", "--p", "3"], "use fewer ranks"),
    (["--input", "/nonexistent.mtx"], "cannot open"),
])
def test_refused_runs_end_every_rank_with_a_message(arguments, words):
    result = run(4, *arguments, check=False)
    assert result.returncode == 2, result.stderr
    assert words in result.stderr


def test_a_failing_rank_ends_every_rank():
    result = run(4, "--grid", "60", "--d", D_TEXT, "--tolerance", "1e-12", check=False,
                 env={"KESTREL_MPI_FAIL_RANK": "2", "KESTREL_MPI_FAIL_POLL": "20"})
    assert result.returncode != 0
    assert "kestrel-mpi: rank 2: the injected failure" in result.stderr


def test_ctrl_c_ends_every_rank():
    process = subprocess.Popen(mpiexec(2) + [KESTREL_MPI, "--grid", "300", "--p", "6",
                                             "--method", "LRBFGS", "--tolerance", "0",
                                             "--max-iter", "100000000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(3)
    process.send_signal(signal.SIGINT)
    started = time.monotonic()
    _, stderr = process.communicate(timeout=TIMEOUT)
    assert process.returncode != 0
    assert time.monotonic() - started < 30, stderr
