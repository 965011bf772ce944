"""The Python module against independent truth: scipy.linalg.eigh, the closed-form spectrum of
the path Laplacian, and the stopping, interrupt and threading behaviour a caller relies on."""

import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse

import kestrel

# A solve to 1e-10 of the initial gradient: the cost to this relative error of the optimum.
COST_TOLERANCE = 1e-12
# Rayleigh quotients of the columns against the eigenvalues, relative to the spectrum's scale.
EIGENVALUE_TOLERANCE = 1e-9
# Ctrl-C must end a solve within this many seconds.
INTERRUPT_SECONDS = 1.0


def symmetric(n, seed):
    A = np.random.default_rng(seed).standard_normal((n, n))
    return (A + A.T) / 2


def path_laplacian(n):
    return scipy.sparse.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n), format="csr")


def path_eigenvalues(n, count):
    k = np.arange(1, count + 1)
    return 2 - 2 * np.cos(k * np.pi / (n + 1))


@pytest.mark.parametrize("convert", [
    lambda B: B,                                  # float64, C order
    lambda B: np.asfortranarray(B),               # float64, Fortran order
    lambda B: B.astype(np.float32).astype(np.float64).astype(np.float32),  # float32
    lambda B: np.round(10 * B).astype(np.int64),  # integers
])
def test_dense_b_of_any_real_dtype_gives_the_smallest_eigenvectors(convert):
    B = convert(symmetric(120, seed=3))
    D = np.arange(4, 0, -1)
    X, f, info = kestrel.solve(B, D, tol=1e-10)
    exact = scipy.linalg.eigh(np.asarray(B, dtype=np.float64), eigvals_only=True)[:4]
    assert info["converged"] and info["stop_reason"] == "tolerance"
    assert abs(f - D @ exact) <= COST_TOLERANCE * abs(D @ exact)
    scale = np.abs(exact).max()
    np.testing.assert_allclose(info["ritz_values"], exact, atol=EIGENVALUE_TOLERANCE * scale)
    assert np.all(info["residual_norms"] <= 1e-6 * scale)
    np.testing.assert_allclose(X.T @ X, np.eye(4), atol=1e-13)
    assert len(info["cost"]) == info["iterations"] + 1 and info["iter"][-1] == info["iterations"]


def test_negative_d_gives_the_largest_eigenvalues():
    B = symmetric(80, seed=4)
    D = -np.arange(3, 0, -1.0)
    _, _, info = kestrel.solve(B, D, tol=1e-10)
    largest = scipy.linalg.eigh(B, eigvals_only=True)[::-1][:3]
    np.testing.assert_allclose(info["ritz_values"], largest, atol=EIGENVALUE_TOLERANCE * 10)


@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1)])
def test_sparse_b_matches_the_closed_form_for_any_shape_of_d(shape):
    n = 400
    D = np.array([3.0, 2.0, 1.0]).reshape(shape)
    X, f, info = kestrel.solve(path_laplacian(n), D, tol=1e-10)
    exact = path_eigenvalues(n, 3)
    assert info["converged"]
    assert abs(f - np.array([3, 2, 1]) @ exact) <= 1e-9 * (np.array([3, 2, 1]) @ exact)
    np.testing.assert_allclose(info["ritz_values"], exact, rtol=1e-7)
    assert X.shape == (n, 3)


def test_a_given_start_and_the_drawn_one():
    B = symmetric(50, seed=5)
    _, f_drawn, info = kestrel.solve(B, [2, 1], seed=7)
    assert info["seed"] == 7
    X0 = np.linalg.qr(np.random.default_rng(1).standard_normal((50, 2)))[0]
    _, f_given, info = kestrel.solve(B, [2, 1], X0)
    assert info["seed"] is None
    assert abs(f_drawn - f_given) <= 1e-8 * abs(f_given)


@pytest.mark.parametrize("call, error, words", [
    (lambda: kestrel.solve(np.eye(4) * 1j, [1]), TypeError, "complex"),
    (lambda: kestrel.solve(np.ones((3, 4)), [1]), ValueError, "square"),
    (lambda: kestrel.solve(np.eye(3), [3, 2, 1, 0]), ValueError, "at most n"),
    (lambda: kestrel.solve(np.eye(3), np.ones((2, 2))), ValueError, "vector"),
    (lambda: kestrel.solve(np.eye(3), [1], method="Newton"), ValueError, "not one of"),
    (lambda: kestrel.solve(np.triu(np.ones((5, 5))), [1]), ValueError, "symmetric"),
    (lambda: kestrel.solve(np.eye(5), [1], np.ones((5, 1))), ValueError, "orthonormal"),
    (lambda: kestrel.solve(np.eye(5), [1], params={"Tolerance": 1}), ValueError, "tol="),
    (lambda: kestrel.solve(np.eye(5), [1], params={"kappa": "x"}), ValueError, "kappa"),
    (lambda: kestrel.solve(np.eye(5), [1], stop=3), TypeError, "stop"),
    (lambda: kestrel.solve(np.eye(5), [1], criterion="grad"), ValueError, "criterion"),
])
def test_bad_arguments_raise_with_a_message(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_the_method_name_is_case_blind():
    _, _, info = kestrel.solve(symmetric(30, 1), [2, 1], method="lrbfgs")
    assert info["method"] == "LRBFGS"
    names = [m["name"] for m in kestrel.methods()]
    assert len(names) == 11 and "RTRNewton" in names
    assert "LengthSY" in next(m for m in kestrel.methods() if m["name"] == "LRBFGS")["parameters"]


def test_a_stopping_function_sees_the_point_and_ends_the_run():
    B = symmetric(60, seed=6)
    seen = []

    def stop(X, G, f, gn, gn0):
        seen.append((X.shape, np.abs(X.T @ X - np.eye(3)).max(), np.abs(X.T @ G + G.T @ X).max(),
                     f, np.linalg.norm(G) - gn))
        return len(seen) == 3

    X, f, info = kestrel.solve(B, [3, 2, 1], method="RSD", stop=stop)
    assert info["stop_reason"] == "host_stop" and info["converged"] and info["iterations"] == 3
    for shape, orthogonality, tangency, cost, norm_gap in seen:
        assert shape == (60, 3) and orthogonality < 1e-13 and tangency < 1e-10
        assert abs(norm_gap) < 1e-10
    assert seen[-1][3] == f


def test_an_exception_in_the_stopping_function_reaches_the_caller():
    class Boom(Exception):
        pass

    def stop(*_):
        raise Boom("from the stopping function")

    with pytest.raises(Boom, match="from the stopping function"):
        kestrel.solve(symmetric(40, 2), [2, 1], stop=stop)


def test_a_python_preconditioner_is_called_with_blocks():
    n = 300
    L = path_laplacian(n)
    K = (L + 0.5 * scipy.sparse.eye(n)).toarray()  # B - shift*I with shift = -0.5
    calls = []

    def precond(R):
        calls.append(R.shape)
        return np.linalg.solve(K, R)

    _, f, info = kestrel.solve(L, [2, 1], precond=precond, tol=1e-10)
    assert calls and all(shape[0] == n for shape in calls)
    assert info["preconditioner"] == "function"
    assert abs(f - np.array([2, 1]) @ path_eigenvalues(n, 2)) < 1e-9


def test_the_gradient_check_returns_its_verdicts_and_prints_nothing_else(capfd):
    B = symmetric(30, seed=13)
    _, _, info = kestrel.solve(B, [2, 1], checkgradient=True, tol=1e-10, verbosity=-1)
    start, final = info["gradient_check"]
    assert start["gradient_ok"] and final["gradient_ok"] and final["hessian_ok"]
    assert "final point" in final["verdict"]
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


def test_verbosity_streams_progress_to_sys_stdout(capsys):
    B = symmetric(60, seed=14)
    kestrel.solve(B, [2, 1])
    assert capsys.readouterr().out == ""
    kestrel.solve(B, [2, 1], verbosity=2)
    out = capsys.readouterr().out
    assert "||gf||/||gf0||" in out and "RTRNewton converged after" in out
    with pytest.warns(kestrel.NotConvergedWarning):
        kestrel.solve(B, [2, 1], verbosity=3, maxiter=2, method="RSD")
    out = capsys.readouterr().out
    assert "i:1," in out and "RSD NOT converged after 2 iterations" in out


def test_unconverged_runs_warn_unless_silenced():
    B = symmetric(100, seed=8)
    with pytest.warns(kestrel.NotConvergedWarning, match="max_iteration"):
        _, _, info = kestrel.solve(B, [2, 1], method="RSD", maxiter=2)
    assert not info["converged"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kestrel.solve(B, [2, 1], method="RSD", maxiter=2, verbosity=-1)


def test_ctrl_c_raises_keyboard_interrupt_within_a_second():
    B = symmetric(600, seed=9)
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        kestrel.solve(B, np.arange(8, 0, -1), method="LRBFGS", tol=0, maxiter=10 ** 7,
                      verbosity=-1)
    assert sent and time.monotonic() - sent[0] < INTERRUPT_SECONDS
    # The module is usable again at once.
    assert kestrel.solve(B[:20, :20], [1])[2]["converged"]


def test_the_lock_is_released_and_two_threads_solve():
    B = symmetric(400, seed=10)
    D = np.arange(6, 0, -1)
    expected = kestrel.solve(B, D, tol=1e-8)[0]
    results = [None, None]

    def run(i):
        results[i] = kestrel.solve(B, D, tol=1e-8)[0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    # Pure Python work on this thread: it gets the interpreter only while no solve holds it.
    work = 0
    while any(t.is_alive() for t in threads):
        work += 1
    for t in threads:
        t.join()
    assert work > 1000  # this thread ran while the solves did
    for X in results:
        assert np.array_equal(X, expected)


def test_two_solves_run_at_once():
    # The first solve's stopping function waits for the second solve's: solves that ran one
    # after the other would leave it waiting in vain.
    B = symmetric(200, seed=12)
    second_ran = threading.Event()
    outcome = {}

    def first_stop(*_):
        outcome["overlapped"] = second_ran.wait(timeout=20)
        return True

    def second_stop(*_):
        second_ran.set()
        return True

    def run(name, stop):
        outcome[name] = kestrel.solve(B, [3, 2, 1], stop=stop)[2]["stop_reason"]

    first = threading.Thread(target=run, args=("first", first_stop))
    first.start()
    run("second", second_stop)
    first.join()
    assert outcome == {"overlapped": True, "first": "host_stop", "second": "host_stop"}


def test_the_thread_count_does_not_change_the_bits():
    B = symmetric(800, seed=11)
    D = np.arange(10, 0, -1)
    one = kestrel.solve(B, D, method="LRBFGS", maxiter=30, threads=1, verbosity=-1)
    four = kestrel.solve(B, D, method="LRBFGS", maxiter=30, threads=4, verbosity=-1)
    assert one[2]["threads"] == 1 and four[2]["threads"] == 4
    assert np.array_equal(one[0], four[0]) and one[1] == four[1]
