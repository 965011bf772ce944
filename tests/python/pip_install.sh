#!/usr/bin/env bash
# pip install . from the checkout into a fresh virtual environment (with the system's numpy),
# offline, then a solve checked against the eigenvalues, from outside the checkout.
set -euo pipefail
python=$1
venv=$2
checkout=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --no-build-isolation --quiet "$checkout"
cd "$venv"
"$venv/bin/python" - <<'PY'
import numpy as np
import kestrel
assert kestrel.__file__.startswith(__import__("sys").prefix), kestrel.__file__
X, f, info = kestrel.solve(np.diag([4.0, 1.0, 3.0, 2.0]), [2, 1], tol=1e-12)
assert info["converged"] and abs(f - (2 * 1 + 1 * 2)) < 1e-12, (f, info)
print("pip install: kestrel", kestrel.__file__, "solves")
PY
