% The kestrel_brockett module in Octave: its results, its callbacks, its argument errors and
% its behaviour over many calls. Run with test ('test_kestrel_brockett') with the compiled
% module on the path; the solver-by-settings table is in test_kestrel_solvers.m.

%!function f = brockett_cost (B, D, X)
%!  f = trace (X' * B * X * diag (D));
%!endfunction

%!function G = riemannian_gradient (B, D, X)
%!  % The Euclidean gradient 2BXD projected onto the tangent space at X.
%!  E = 2 * B * X * diag (D);
%!  S = X' * E;
%!  G = E - X * (S + S') / 2;
%!endfunction

%!function Q = qf (A)
%!  % The Q factor of A = QR with a positive diagonal of R.
%!  [Q, R] = qr (A, 0);
%!  Q = Q * diag (sign (diag (R)));
%!endfunction

%!function results = solve (varargin)
%!  % All fifteen results of one call, its console text kept out of the test log.
%!  results = cell (1, 15);
%!  evalc ('[results{:}] = kestrel_brockett (varargin{:});');
%!endfunction

%!function stop = record_stop (x, gf, f, ngf, ngf0)
%!  % A named stopping function: records its arguments and stops at its fourth call.
%!  global kestrel_stop_calls
%!  kestrel_stop_calls{end+1} = {x, gf, f, ngf, ngf0};
%!  stop = numel (kestrel_stop_calls) >= 4;
%!endfunction

%!function step = record_linesearch (x, eta, step0, slope)
%!  % A line search of fixed step 0.05 that records its arguments.
%!  global kestrel_search_calls
%!  kestrel_search_calls{end+1} = {x, eta, step0, slope};
%!  step = 0.05;
%!endfunction

%!function [f, best, X] = run_example (example)
%!  % Runs the help's example in a workspace of its own, from a fixed random state.
%!  state = randn ('state');
%!  randn ('state', 5);
%!  evalc (example);
%!  randn ('state', state);
%!endfunction

%!function A = with_entry (A, k, value)
%!  A(k) = value;
%!endfunction

%!function kb = resident_kib ()
%!  status = fileread ('/proc/self/status');
%!  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
%!endfunction

%!shared B, D, X0, n, p, fopt, quiet
%! n = 8; p = 3;
%! [B, D, X0, fopt] = brockett_problem (n, p, 11);
%! quiet = struct ('method', 'RSD', 'DEBUG', 0);

## The fifteen results with the default output level (one progress line per iteration).
%!test
%! r = solve (B, D, X0, 0, 1, struct ('method', 'RSD'));
%! [Xs, f, gf, ratio, iter] = r{1:5};
%! assert (isstruct (Xs) && isequal (size (Xs), [1 1]));
%! for k = 2:15
%!   assert (isa (r{k}, 'double') && isreal (r{k}) && ~issparse (r{k}), 'result %d', k);
%! end
%! for k = 2:12
%!   assert (isscalar (r{k}), 'result %d is not a scalar', k);
%! end
%! assert (iter >= 1 && iter == fix (iter));
%! for k = 13:15
%!   assert (size (r{k}), [iter + 1, 1]);
%! end
%! [fhist, gfhist, thist] = r{13:15};
%! assert (fhist(1), brockett_cost (B, D, X0), 1e-12 * abs (fhist(1)));
%! assert (fhist(end), f, 0);
%! assert (gfhist(1), norm (riemannian_gradient (B, D, X0), 'fro'), 1e-10 * gfhist(1));
%! assert (gfhist(end), gf, 0);
%! assert (ratio, gf / gfhist(1), 1e-14);
%! assert (all (diff (thist) >= 0) && thist(1) >= 0 && r{12} >= 0);
%! % Evaluations: at least one cost and one gradient per iteration and one each at the start.
%! [nf, ng, nR] = r{6:8};
%! assert (nf >= iter + 1 && ng >= iter + 1 && nR >= iter);
%! assert (f <= fhist(1));

## The point's fields: the cached data in name order, then "main", and their values.
%!test
%! r = solve (B, D, X0, 0, 1, quiet);
%! Xs = r{1};
%! names = fieldnames (Xs);
%! assert (names{end}, 'main');
%! assert (names(1:end-1), sort (names(1:end-1)));
%! assert (size (Xs.main), [n * p, 1]);
%! X = reshape (Xs.main, n, p);
%! assert (X' * X, eye (p), 1e-12);
%! assert (r{2}, brockett_cost (B, D, X), 1e-10 * abs (r{2}));
%! assert (abs (r{2} - fopt) / abs (fopt) < 1e-8);
%! for k = 1:numel (names)
%!   assert (isa (Xs.(names{k}), 'double') && columns (Xs.(names{k})) == 1, names{k});
%! end
%! % The cost's product B*X*D is cached as a wrapped element, which carries no values of its
%! % own: an empty column.
%! assert (size (Xs.BxD), [0 1]);

## DEBUG below 2 records no histories: 0-by-1 doubles.
%!test
%! for level = [0 1]
%!   r = solve (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', level));
%!   for k = 13:15
%!     assert (isa (r{k}, 'double') && isequal (size (r{k}), [0 1]));
%!   end
%! end

## Fewer results than fifteen, and none (the first result becomes ans).
%!test
%! r = solve (B, D, X0, 0, 1, quiet);
%! [X2, f2] = kestrel_brockett (B, D, X0, 0, 1, quiet);
%! assert (X2, r{1});
%! assert (f2, r{2});
%! X1 = kestrel_brockett (B, D, X0, 0, 1, quiet);
%! assert (X1, r{1});
%! kestrel_brockett (B, D, X0, 0, 1, quiet);
%! assert (ans, r{1});

## IsStopped as an anonymous function: the run stops at the first iteration that meets it.
%!test
%! opts = struct ('method', 'RSD', 'IsStopped', @(x, gf, f, ngf, ngf0) ngf < 1e-3 * ngf0);
%! r = solve (B, D, X0, 0, 1, opts);
%! gfhist = r{14};
%! assert (r{4} < 1e-3);
%! assert (all (gfhist(2:end-1) >= 1e-3 * gfhist(1)));
%! % The built-in test (gradient ratio below 1e-6) is replaced, so the run ends far earlier.
%! assert (r{4} > 1e-6);

## IsStopped as a named function: its arguments, and the iteration it chooses.
%!test
%! global kestrel_stop_calls
%! for set = [1 3]
%!   kestrel_stop_calls = {};
%!   opts = struct ('method', 'RSD', 'IsStopped', @record_stop);
%!   r = solve (B, D, X0, 0, set, opts);
%!   calls = kestrel_stop_calls;
%!   assert (numel (calls), 4);
%!   assert (r{5}, 4);
%!   fhist = r{13};
%!   gfhist = r{14};
%!   for k = 1:4
%!     [x, gf, f, ngf, ngf0] = calls{k}{:};
%!     assert (isstruct (x) && isstruct (gf));
%!     assert (fieldnames (x){end}, 'main');
%!     assert (fieldnames (gf){end}, 'main');
%!     X = reshape (x.main, n, p);
%!     G = reshape (gf.main, n, p);
%!     assert (X' * X, eye (p), 1e-12);
%!     % The gradient handed over is the Riemannian one, in extrinsic form, at that point.
%!     assert (G, riemannian_gradient (B, D, X), 1e-9 * norm (G, 'fro'));
%!     assert (f, brockett_cost (B, D, X), 1e-12 * abs (f));
%!     assert (f, fhist(k + 1), 0);
%!     assert (ngf, norm (G, 'fro'), 1e-10 * ngf);
%!     assert (ngf, gfhist(k + 1), 0);
%!     assert (ngf0, gfhist(1), 0);
%!   end
%!   assert (r{1}.main, calls{4}{1}.main);
%! end
%! clear -global kestrel_stop_calls

## LinesearchInput with LineSearch_LS = 4: the step it returns is the step taken.
%!test
%! global kestrel_search_calls
%! for set = [1 3]
%!   kestrel_search_calls = {};
%!   opts = struct ('method', 'RSD', 'LineSearch_LS', 4, 'LinesearchInput', @record_linesearch, ...
%!                  'Max_Iteration', 3);
%!   r = solve (B, D, X0, 0, set, opts);
%!   assert (numel (kestrel_search_calls), 3);
%!   X = X0;
%!   for k = 1:3
%!     [x, eta, step0, slope] = kestrel_search_calls{k}{:};
%!     G = riemannian_gradient (B, D, X);
%!     assert (reshape (x.main, n, p), X, 1e-12);
%!     % Steepest descent: the direction is minus the gradient, the slope minus its norm squared.
%!     assert (reshape (eta.main, n, p), -G, 1e-10 * norm (G, 'fro'));
%!     assert (slope, -norm (G, 'fro') ^ 2, 1e-10 * abs (slope));
%!     assert (isscalar (step0) && step0 > 0);
%!     X = qf (X - 0.05 * G);
%!   end
%!   assert (reshape (r{1}.main, n, p), X, 1e-11);
%!   assert (r{5}, 3);
%! end
%! clear -global kestrel_search_calls

## A Preconditioner (K \ R with K = B - sigma*I) reaches the same optimum with far fewer Hessian
## actions on an ill-conditioned B, the 1-D Laplacian; a wrong answer or a field that is not a
## handle ends the call with its identifier.
%!test
%! m = 300;
%! e = ones (m, 1);
%! L = spdiags ([-e, 2*e, -e], -1:1, m, m);
%! Ds = [3; 2; 1];
%! state = randn ('state');
%! randn ('state', 5);
%! [Xs, ~] = qr (randn (m, 3), 0);
%! randn ('state', state);
%! best = sum (sort (eig (full (L)))(1:3) .* Ds);
%! K = L + 0.01 * speye (m);
%! opts = struct ('method', 'RTRNewton', 'DEBUG', 0, 'Tolerance', 1e-10, 'Max_Iteration', 500);
%! [~, f0, ~, ~, ~, ~, ~, ~, ~, ~, nH0] = kestrel_brockett (full (L), Ds, Xs, 0, 1, opts);
%! opts.Preconditioner = @(R) K \ R;
%! [~, f1, ~, ~, ~, ~, ~, ~, ~, ~, nH1] = kestrel_brockett (full (L), Ds, Xs, 0, 1, opts);
%! assert (abs (f0 - best) < 1e-9 * abs (best));
%! assert (abs (f1 - best) < 1e-9 * abs (best));
%! assert (5 * nH1 < nH0, sprintf ('%d Hessian actions with, %d without', nH1, nH0));
%!error id=kestrel:gateway:callbackResult kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0, 'Preconditioner', @(R) R(:, 1)))
%!error id=kestrel:gateway:notAHandle kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0, 'Preconditioner', 3))

## A trust-region solver ignores LinesearchInput.
%!test
%! global kestrel_search_calls
%! kestrel_search_calls = {};
%! opts = struct ('method', 'RTRSD', 'LineSearch_LS', 4, 'LinesearchInput', @record_linesearch, ...
%!                'Max_Iteration', 3, 'DEBUG', 0);
%! r = solve (B, D, X0, 0, 1, opts);
%! assert (numel (kestrel_search_calls), 0);
%! assert (r{2} < brockett_cost (B, D, X0));
%! clear -global kestrel_search_calls

## An IsStopped that raises an error ends the call with that error; the next call is normal.
%!test
%! reference = solve (B, D, X0, 0, 1, quiet);
%! failing = setfield (quiet, 'IsStopped', @(varargin) error ('kestrel:test:stop', 'stop failed at %d', 7));
%! try
%!   solve (B, D, X0, 0, 1, failing);
%!   error ('kestrel:test:noError', 'the call did not fail');
%! catch err
%!   assert (err.identifier, 'kestrel:test:stop');
%!   assert (err.message, 'stop failed at 7');
%! end
%! again = solve (B, D, X0, 0, 1, quiet);
%! assert (again(1:11), reference(1:11));
%! % The slot of the failed call's handle is not reused by the next call.
%! counted = solve (B, D, X0, 0, 1, setfield (quiet, 'IsStopped', @(x, gf, f, ngf, ngf0) true));
%! assert (counted{5}, 1);

## Two calls with the same arguments give the same results (the run time aside).
%!test
%! for method = {'RSD', 'LRBFGS', 'RTRNewton'}
%!   opts = struct ('method', method{1});
%!   first = solve (B, D, X0, 1, 2, opts);
%!   second = solve (B, D, X0, 1, 2, opts);
%!   assert (isequal (first([1:11 13 14]), second([1:11 13 14])), method{1});
%! end

## 300 calls do not grow the resident memory beyond a small bound, also when every tenth one
## ends in an error raised by its callback. The problem is large enough that leaking one
## solver's vectors per call would pass the bound several times over.
%!test
%! kMaxGrowthKiB = 2048;
%! [B60, D60, X60] = brockett_problem (60, 5, 13);
%! opts = struct ('method', 'LRBFGS', 'Max_Iteration', 20, ...
%!                'IsStopped', @(x, gf, f, ngf, ngf0) false);
%! failing = setfield (opts, 'IsStopped', @(varargin) error ('kestrel:test:stop', 'stop'));
%! for k = 1:330
%!   if k == 31
%!     before = resident_kib ();
%!   end
%!   if mod (k, 10) == 0
%!     try
%!       solve (B60, D60, X60, 1, 1, failing);
%!     catch err
%!       assert (err.identifier, 'kestrel:test:stop');
%!     end
%!   else
%!     solve (B60, D60, X60, 1, 1, opts);
%!   end
%! end
%! growth = resident_kib () - before;
%! assert (growth < kMaxGrowthKiB, 'resident memory grew by %d KiB over 300 calls', growth);

## The help text documents the call, and its example runs.
%!test
%! text = help ('kestrel_brockett');
%! for word = {'B', 'D', 'X0', 'HASHHR', 'PARAMSET', 'PARAMS', 'method', 'IsStopped', ...
%!             'LinesearchInput', 'IsCheckParams', 'IsCheckGradHess', 'FHIST', 'GFHIST', 'THIST'}
%!   assert (! isempty (regexp (text, ['\<' word{1} '\>'], 'once')), word{1});
%! end
%! example = regexp (text, 'Example\n(.*?)\n\s*\n', 'tokens', 'once'){1};
%! [f, best, X] = run_example (example);
%! assert (abs (f - best) / abs (best) < 1e-6);
%! assert (X' * X, eye (columns (X)), 1e-10);

## The argument errors.
%!error <The number of arguments should be at least six> kestrel_brockett ()
%!error <The number of arguments should be at least six> kestrel_brockett (B, D, X0, 0, 1)
%!error <The size of matrix B is not correct> kestrel_brockett (B(:, 1:end-1), D, X0, 0, 1, quiet)
%!error <The size of the D is not correct!> kestrel_brockett (B, D', X0, 0, 1, quiet)
%!error <The size of the D is not correct!> kestrel_brockett (B, [D D], X0, 0, 1, quiet)
%!error <The size of the initial X is not correct!> kestrel_brockett (B, D, X0', 0, 1, quiet)
%!error <The size of the initial X is not correct!> kestrel_brockett (B, D(1:2), X0, 0, 1, quiet)
%!error <A method must be specified> kestrel_brockett (B, D, X0, 0, 1, struct ('DEBUG', 0))
%!error <A method must be specified> kestrel_brockett (B, D, X0, 0, 1, 'RSD')
%!error <B must be a real double matrix, full or sparse \(it is complex\)> kestrel_brockett (B + 1i, D, X0, 0, 1, quiet)
%!error <B must be a real double matrix, full or sparse \(it is complex\)> kestrel_brockett (sparse (B + 1i), D, X0, 0, 1, quiet)
%!error <D must be a real, full double matrix \(it is sparse\)> kestrel_brockett (B, sparse (D), X0, 0, 1, quiet)
%!error <X must be a real, full double matrix \(it is sparse\)> kestrel_brockett (B, D, sparse (X0), 0, 1, quiet)
%!error <D must be a real, full double matrix \(it is of class single\)> kestrel_brockett (B, single (D), X0, 0, 1, quiet)
%!error <X must be a real, full double matrix \(it is of class int32\)> kestrel_brockett (B, D, int32 (X0), 0, 1, quiet)
%!error <B must be a real double matrix, full or sparse \(it is of class function_handle\)> kestrel_brockett (@sin, D, X0, 0, 1, quiet)
%!error <B has a non-finite entry \(NaN or Inf\) at linear index 10> kestrel_brockett (with_entry (B, 10, NaN), D, X0, 0, 1, quiet)
%!error <D has a non-finite entry \(NaN or Inf\) at linear index 2> kestrel_brockett (B, [1; Inf; 2], X0, 0, 1, quiet)
%!error <X has a non-finite entry \(NaN or Inf\) at linear index 1> kestrel_brockett (B, D, -Inf * X0, 0, 1, quiet)
%!error <B must be symmetric: B\(2,1\) differs from B\(1,2\)> kestrel_brockett (B + tril (ones (n), -1), D, X0, 0, 1, quiet)
%!error <The number of columns p = 9 \(the length of D\) must be at least 1 and at most n = 8> kestrel_brockett (B, (9:-1:1)', eye (8, 9), 0, 1, quiet)
%!error <The number of columns p = 0> kestrel_brockett (B, zeros (0, 1), zeros (8, 0), 0, 1, quiet)

## The identifiers of the entry checks.
%!test
%! cases = {
%!   'kestrel:gateway:argumentType', {B + 1i, D, X0, 0, 1, quiet}
%!   'kestrel:gateway:argumentType', {B, D, int8(X0), 0, 1, quiet}
%!   'kestrel:gateway:notFinite',    {B, [1; NaN; 2], X0, 0, 1, quiet}
%!   'kestrel:gateway:notSymmetric', {triu(B), D, X0, 0, 1, quiet}
%!   'kestrel:gateway:columnCount',  {B, zeros(0, 1), zeros(8, 0), 0, 1, quiet}
%!   'kestrel:gateway:sizeOfB',      {B(:, 1:end-1), D, X0, 0, 1, quiet}
%! };
%! for k = 1:rows (cases)
%!   try
%!     kestrel_brockett (cases{k, 2}{:});
%!     error ('kestrel:test:noError', 'case %d did not fail', k);
%!   catch err
%!     assert (strcmp (err.identifier, cases{k, 1}), 'case %d: identifier "%s"', k, err.identifier);
%!   end
%! end

## Both channels reach Octave's console, in the order they were printed, so that evalc
## captures the parameter printout and the warnings with the progress lines; DEBUG = 0 prints
## nothing at all.
%!test
%! [B, D, X0] = brockett_problem (8, 3, 5);
%! text = evalc ("kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', 1, 'IsCheckParams', 1));");
%! where = cellfun (@(s) min ([strfind(text, s), Inf]), ...
%!                  {'(n, p):8,3', 'GENERAL PARAMETERS:', '=====RSD=====', 'Iter:'});
%! assert (all (isfinite (where)) && issorted (where), text);
%! lastwarn ('');
%! text = evalc ("kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'rsd', 'DEBUG', 1));");
%! [message, id] = lastwarn ();
%! assert (id, 'kestrel:params:unknownMethod');
%! assert (! isempty (strfind (message, 'Unrecognized solver: rsd. Use LRBFGS instead! Did you mean RSD?')));
%! assert (evalc ("kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0));"), '');

## The sixteenth result says why the run stopped and whether the returned point meets the
## criterion, checked here against the gradient recomputed at that point; a B of extreme
## magnitude reaches the optimum as a B of moderate size does.
%!test
%! [B, D, X0, fopt] = brockett_problem (8, 3, 21);
%! r = cell (1, 16);
%! [r{:}] = kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0));
%! info = r{16};
%! assert (info.stop_reason, 'tolerance');
%! assert (info.converged, true);
%! assert ({info.criterion, info.tolerance, info.method}, {'GRAD_F_0', 1e-6, 'RTRNewton'});
%! X = reshape (r{1}.main, size (X0));
%! assert (norm (riemannian_gradient (B, D, X), 'fro') / norm (riemannian_gradient (B, D, X0), 'fro') < 1e-6);
%! [r{:}] = kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'LRBFGS', 'DEBUG', 0, 'Max_Iteration', 2));
%! assert ({r{16}.stop_reason, r{16}.converged, r{16}.line_search_status}, {'max_iteration', false, 'SUCCESS'});
%! for c = [1e-200, 1e200]
%!   [~, f] = kestrel_brockett (c * B, D, X0, 0, 1, struct ('method', 'LRBFGS', 'DEBUG', 0));
%!   assert (abs (f - c * fopt) <= 1e-8 * abs (c * fopt), sprintf ('c = %g', c));
%! end
