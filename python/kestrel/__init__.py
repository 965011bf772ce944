"""Kestrel from Python: minimise f(X) = trace(X^T B X diag(D)) over the n-by-p matrices X with
orthonormal columns (the Stiefel manifold St(p, n)) with one of eleven Riemannian solvers.

    X, f, info = kestrel.solve(B, D)

Eigenvectors. With D positive and strictly decreasing, for example D = [p, p-1, ..., 1], the
minimiser's column k is an eigenvector of the k-th smallest eigenvalue of B: X holds the p
smallest eigenvectors, in increasing order of their eigenvalues. With D negative and strictly
increasing, D = -[p, p-1, ..., 1], it holds the p largest, in decreasing order. Equal entries
of D give only an invariant subspace for them. info["ritz_values"] are the Rayleigh quotients
x_k^T B x_k of the columns and info["residual_norms"] the norms of B x_k - theta_k x_k.

kestrel.methods() lists the solvers and their parameters.
"""

import math
import warnings

import numpy as np

from . import _kestrel

__all__ = ["solve", "methods", "KestrelWarning", "NotConvergedWarning"]


class KestrelWarning(UserWarning):
    """A warning of the module: a parameter the solver does not read, a fallback it took."""


class NotConvergedWarning(KestrelWarning):
    """The run ended before its stopping criterion held at the returned point."""


# The module's Stop_Criterion values.
_CRITERIA = {"costchange": 0, "gradnorm": 1, "gradratio": 2}

# The parameters the options of solve set, with the option to use instead.
_OWNED = {
    "method": "method",
    "tolerance": "tol",
    "stop_criterion": "criterion",
    "max_iteration": "maxiter",
    "timebound": "timebound",
    "debug": "verbosity",
    "progressinterval": "verbosity",
    "isstopped": "stop",
    "ischeckgradhess": "checkgradient",
    "preconditioner": "precond",
    "recordhistory": None,
}

_PRECONDITIONERS = ("auto", "none", "cholesky", "amg", "jacobi")

_methods = None


def methods():
    """The eleven solvers: a list of dicts with name, family ("line search" or "trust region"),
    summary and parameters (each key the solver reads, with its default)."""
    global _methods
    if _methods is None:
        _methods = _kestrel.methods()
    return [dict(m, parameters=dict(m["parameters"])) for m in _methods]


def _method_name(method):
    if not isinstance(method, str):
        raise TypeError("method must be the name of a solver, a str; it is %s"
                        % type(method).__name__)
    for entry in methods():
        if entry["name"].lower() == method.lower():
            return entry["name"]
    names = ", ".join(entry["name"] for entry in methods())
    raise ValueError("method '%s' is not one of the solvers: %s" % (method, names))


def _real_array(value, name):
    array = np.asarray(value)
    if array.dtype.kind == "c":
        raise TypeError("%s is complex; Kestrel solves real problems: pass a real array"
                        % name)
    if array.dtype.kind not in "biuf":
        raise TypeError("%s must be a real numeric array; it has dtype %s" % (name, array.dtype))
    return array


def _is_sparse(B):
    try:
        import scipy.sparse
    except ImportError:
        return False
    return scipy.sparse.issparse(B)


def _matrix_b(B):
    """(dense, n, sparse parts) for the module: a dense B column-major as float64, read in
    place where it already is; a sparse one as sorted compressed columns."""
    if _is_sparse(B):
        if B.dtype.kind == "c":
            raise TypeError("B is complex; Kestrel solves real problems: pass a real matrix")
        if B.dtype.kind not in "biuf":
            raise TypeError("B must be a real numeric matrix; it has dtype %s" % B.dtype)
        if B.ndim != 2 or B.shape[0] != B.shape[1] or B.shape[0] == 0:
            raise ValueError("B must be a square, non-empty matrix; it is %d-by-%d" % B.shape)
        C = B.tocsc().astype(np.float64)
        if C is B:
            C = C.copy()
        C.sum_duplicates()
        C.sort_indices()
        return None, C.shape[0], (C.indptr.astype(np.int64), C.indices.astype(np.int64),
                                  C.data)
    A = _real_array(B, "B")
    if A.ndim != 2 or A.shape[0] != A.shape[1] or A.shape[0] == 0:
        raise ValueError("B must be a square, non-empty matrix; it has shape %s"
                         % (A.shape,))
    # The module checks that B is symmetric, so a C-ordered B is read as its transpose, in place.
    if A.dtype == np.float64 and A.flags.c_contiguous and not A.flags.f_contiguous:
        return A.T, A.shape[0], None
    return np.asfortranarray(A, dtype=np.float64), A.shape[0], None


def _weights(D, n):
    array = _real_array(D, "D")
    if array.ndim > 2 or (array.ndim == 2 and min(array.shape) != 1) or array.size == 0:
        raise ValueError("D must be a vector of p weights (1-D, a row or a column); it has "
                         "shape %s" % (array.shape,))
    d = np.asfortranarray(array.reshape(-1, 1), dtype=np.float64)
    if d.shape[0] > n:
        raise ValueError("D has %d entries, more than n = %d: p must be at most n"
                         % (d.shape[0], n))
    return d


def _params(options):
    if options is None:
        return []
    if not isinstance(options, dict):
        raise TypeError("params must be a dict of solver parameters; it is %s"
                        % type(options).__name__)
    out = []
    for name, value in options.items():
        if not isinstance(name, str):
            raise TypeError("params keys must be parameter names (str); got %r" % (name,))
        owner = _OWNED.get(name.lower(), "")
        if owner is None:
            raise ValueError("params['%s'] is not needed: the histories are always recorded"
                             % name)
        if owner:
            raise ValueError("params['%s'] is set by the option %s=...; give it there and "
                             "leave it out of params" % (name, owner))
        if isinstance(value, (bool, np.bool_)):
            value = float(value)
        if isinstance(value, str):
            out.append((name, value))
            continue
        try:
            number = float(value)
        except (TypeError, ValueError):
            raise TypeError("params['%s'] must be a number; it is %r" % (name, value)) from None
        out.append((name, number))
    return out


def _summary(info, f):
    measure = {"GRAD_F_0": ("||gf||/||gf0||", info["gradnorm_ratio"]),
               "GRAD_F": ("||gf||", info["final_gradnorm"])}.get(info["criterion"])
    run = "%d iterations (%.3g s)" % (info["iterations"], info["elapsed"])
    state = "converged" if info["converged"] else "NOT converged"
    text = "kestrel: %s %s after %s, stopped by %s" % (info["method"], state, run,
                                                        info["stop_reason"])
    if measure is not None:
        text += ": %s = %.3g (tolerance %g)" % (measure[0], measure[1], info["tolerance"])
    return text + ".\nkestrel: cost %.16e, ||gf|| %.3e.\n" % (f, info["final_gradnorm"])


def solve(B, D, X0=None, *, method="RTRNewton", tol=1e-6, maxiter=500, criterion="gradratio",
          timebound=None, paramset=None, householder=False, params=None, stop=None,
          precond="auto", shift=None, threads=None, seed=1, verbosity=0, checkgradient=False):
    """Minimise trace(X^T B X diag(D)) over the n-by-p matrices X with orthonormal columns.

    Returns (X, f, info): the final n-by-p point, its cost and a dict that says how the run
    went.

    B      the n-by-n real symmetric matrix: a numpy array of any real dtype and order (other
           than float64 it is converted), or a scipy.sparse matrix (read as compressed columns).
    D      the p weights, 1 <= p <= n: 1-D, a row or a column, any real dtype.
    X0     the n-by-p start with orthonormal columns, or None: then the start the module draws
           for `seed` (the same point as kestrel_brockett('start', n, p, seed) in MATLAB and
           Octave).
    method the solver (case-blind): RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS, LRBFGS,
           RTRSD, RTRNewton, RTRSR1, LRTRSR1. RTRNewton runs with kappa = 0.7 and theta = 0.5
           unless params give them.
    tol, criterion
           the stopping test: criterion "gradratio" (the gradient norm over the initial one),
           "gradnorm" or "costchange" (the relative change of the cost) below tol.
    maxiter, timebound
           the most iterations, and seconds (None: the module's bound; math.inf: none).
    paramset
           the manifold's settings, 1, 2 or 3 (None: 3 for a sparse B, else 1).
    householder
           True enforces the locking condition through Householder transports.
    params a dict of other solver parameters by the module's names, e.g. {"LengthSY": 8};
           kestrel.methods() lists them per solver.
    stop   a function stop(X, G, f, gn, gn0) called after every iteration in place of the
           tolerance test (X the point, G its gradient, f the cost, gn the gradient norm and
           gn0 the initial one); a true answer ends the run, which then counts as converged.
    precond
           for a sparse B and D > 0: "auto" (the command's rule: a sparse Cholesky factor of
           B - shift*I where it stays sparse, else a multigrid cycle on mesh-like B, else its
           diagonal), "none", "cholesky", "amg", "jacobi"; or a function Y = precond(R)
           returning K^-1 R for an n-by-m block R, K a symmetric positive-definite
           approximation of B - shift*I. "auto" is "none" for a dense B.
    shift  the shift of the preconditioner (None: just below Gershgorin's lower bound).
    threads
           the BLAS threads of the solve (None: by the problem's size, or OPENBLAS_NUM_THREADS
           where it is set).
    seed   the seed of the drawn start, 0 to 2**32 - 1.
    verbosity
           0 prints nothing; 1 a summary at the end; 2 also progress lines (iteration, cost
           to full precision, gradient ratio, seconds) at the start, about once a second and
           at the end; 3 the module's own line per iteration instead, then the summary. The
           lines go to sys.stdout as the run makes them. A negative value also silences the
           warnings.
    checkgradient
           True checks the gradient and the Hessian by finite differences at the start and at
           the final point, prints the verdicts (unless verbosity < 0) and returns them in
           info["gradient_check"] (point, gradient_ok, hessian_ok, the slopes, verdict).

    Bad arguments raise TypeError or ValueError with the module's message; Ctrl-C ends the run
    with KeyboardInterrupt; a run that ends unconverged warns with NotConvergedWarning. The
    interpreter's lock is released during the solve (and taken back for stop and precond).
    """
    dense, n, sparse = _matrix_b(B)
    d = _weights(D, n)
    p = d.shape[0]
    name = _method_name(method)
    if criterion not in _CRITERIA:
        raise ValueError("criterion must be one of %s; it is %r"
                         % (", ".join(_CRITERIA), criterion))
    if not isinstance(seed, (int, np.integer)) or isinstance(seed, bool) or not (
            0 <= seed < 2 ** 32):
        raise ValueError("seed must be a whole number from 0 to 2**32 - 1; it is %r" % (seed,))
    if threads is not None and (not isinstance(threads, (int, np.integer)) or threads < 1):
        raise ValueError("threads must be a whole number >= 1, or None; it is %r" % (threads,))
    if stop is not None and not callable(stop):
        raise TypeError("stop must be a function stop(X, G, f, gn, gn0); it is %s"
                        % type(stop).__name__)
    if isinstance(precond, str):
        if precond.lower() not in _PRECONDITIONERS:
            raise ValueError("precond must be one of %s or a function; it is %r"
                             % (", ".join(_PRECONDITIONERS), precond))
        precond = precond.lower()
    elif not callable(precond):
        raise TypeError("precond must be a name or a function Y = precond(R); it is %s"
                        % type(precond).__name__)

    given = _params(params)
    options = [("method", name), ("RecordHistory", 1.0), ("Tolerance", float(tol)),
               ("Stop_Criterion", float(_CRITERIA[criterion])),
               ("Max_Iteration", float(maxiter)), ("DEBUG", 2.0 if verbosity >= 3 else 0.0)]
    if verbosity == 2:
        options.append(("ProgressInterval", 1.0))
    if checkgradient:
        options.append(("IsCheckGradHess", 1.0))
    if timebound is not None:
        options.append(("TimeBound", float(timebound) if math.isfinite(timebound)
                        else np.finfo(float).max))
    if name == "RTRNewton":
        keys = {key.lower() for key, _ in given}
        options += [(key, value) for key, value in (("kappa", 0.7), ("theta", 0.5))
                    if key not in keys]
    if paramset is None:
        paramset = 3 if sparse is not None else 1

    if X0 is None:
        X = _kestrel.start(n, p, int(seed))
        drawn = int(seed)
    else:
        X = np.asfortranarray(_real_array(X0, "X0"), dtype=np.float64)
        drawn = None
        if X.shape != (n, p):
            raise ValueError("X0 must be n-by-p = %d-by-%d (n the size of B, p the entries of "
                             "D); it has shape %s" % (n, p, X.shape))

    if precond == "auto":
        precond = "none"
        if sparse is not None and np.all(d > 0):
            precond = _kestrel.default_preconditioner(n, sparse[0], sparse[1], sparse[2],
                                                      d.ravel().tolist())
    starts, rows, values = sparse if sparse is not None else (None, None, None)
    raw = _kestrel.solve(dense, n, starts, rows, values, d, X, float(bool(householder)),
                         float(paramset), options + given, stop, precond,
                         math.nan if shift is None else float(shift),
                         0 if threads is None else int(threads), verbosity >= 2)

    X = raw["X"]
    f = raw["cost"]
    iterations = int(raw["iterations"])
    BX = (B @ X) if sparse is not None else (dense @ X)
    theta = np.einsum("ij,ij->j", X, BX)
    info = {
        "method": raw["method"],
        "converged": bool(raw["converged"]),
        "stop_reason": raw["stop_reason"],
        "criterion": raw["criterion"],
        "tolerance": raw["tolerance"],
        "line_search_status": raw["line_search_status"],
        "iterations": iterations,
        "final_gradnorm": raw["gradnorm"],
        "gradnorm_ratio": raw["gradnorm_ratio"],
        "nf": int(raw["nf"]), "ng": int(raw["ng"]), "nR": int(raw["nR"]),
        "nV": int(raw["nV"]), "nVp": int(raw["nVp"]), "nH": int(raw["nH"]),
        "elapsed": raw["time"],
        "solve_seconds": raw["solve_seconds"],
        "iter": np.arange(len(raw["cost_history"])),
        "cost": raw["cost_history"],
        "gradnorm": raw["gradnorm_history"],
        "time": raw["time_history"],
        "seed": drawn,
        "preconditioner": raw["preconditioner"],
        "threads": raw["threads"],
        "ritz_values": theta,
        "residual_norms": np.linalg.norm(np.asarray(BX) - X * theta, axis=0),
        "warnings": [message for _, message in raw["warnings"]],
        "gradient_check": raw["gradient_check"],
    }
    if verbosity >= 0:
        for check in info["gradient_check"]:
            print(check["verdict"], end="")
    if verbosity >= 1:
        print(_summary(info, f), end="")
    if verbosity >= 0:
        for _, message in raw["warnings"]:
            warnings.warn(message, KestrelWarning, stacklevel=2)
        if not info["converged"]:
            warnings.warn("%s did not converge: it stopped by %s after %d iterations with "
                          "%s %.3g; raise maxiter or timebound, or loosen tol"
                          % (info["method"], info["stop_reason"], iterations,
                             "||gf||/||gf0||" if info["criterion"] == "GRAD_F_0" else "||gf||",
                             info["gradnorm_ratio"] if info["criterion"] == "GRAD_F_0"
                             else info["final_gradnorm"]),
                          NotConvergedWarning, stacklevel=2)
    return X, f, info
