% The front end kestrel_solve and kestrel_methods: option checking, a silent default, the
% histories at every output level, results against eig, the documented random start, the
% gradient check's verdicts and the catalogue of methods. Run with test ('test_kestrel_solve')
% with the module's folder (which build_kestrel fills with the front end too) on the path.

%!function [B, D, best] = brockett_problem (n, D, seed)
%!  % A random symmetric B and the exact minimum of trace(X'*B*X*diag(D)) over St(p, n): the
%!  % entries of D padded with n - p zeros, in decreasing order, against the eigenvalues of B
%!  % in increasing order.
%!  state = randn ('state');
%!  randn ('state', seed);
%!  A = randn (n);
%!  randn ('state', state);
%!  B = (A + A') / 2;
%!  d = sort ([D(:); zeros(n - numel (D), 1)], 'descend');
%!  best = d' * sort (eig (B));
%!endfunction

%!function id = error_of (varargin)
%!  % The identifier of the error kestrel_solve raises for these arguments ('' for none).
%!  id = '';
%!  try
%!    evalc ('kestrel_solve (varargin{:});');
%!  catch err
%!    id = err.identifier;
%!  end
%!endfunction

%!function message = message_of (varargin)
%!  message = '';
%!  try
%!    evalc ('kestrel_solve (varargin{:});');
%!  catch err
%!    message = err.message;
%!  end
%!endfunction

%!function [id, message] = warning_of (varargin)
%!  % The identifier and message of the last warning one solve gave ('' for none), and nothing
%!  % printed on the way.
%!  lastwarn ('');
%!  evalc ('kestrel_solve (varargin{:});');
%!  [message, id] = lastwarn ();
%!endfunction

%!function remove_stand_in (folder)
%!  % The stand-in string class of the string-scalar test, off the path and deleted.
%!  rmpath (folder);
%!  delete (fullfile (folder, 'isstring.m'));
%!  delete (fullfile (folder, 'stand_in_string.m'));
%!  rmdir (folder);
%!endfunction

%!function [out, X, f, info] = solve_logged (varargin)
%!  % One solve and what it printed.
%!  out = evalc ('[X, f, info] = kestrel_solve (varargin{:});');
%!endfunction

%!function [relative_error, orthonormality, converged] = run_example (example)
%!  % Runs the help's example in a workspace of its own, from a fixed random state.
%!  state = randn ('state');
%!  randn ('state', 7);
%!  evalc (example);
%!  randn ('state', state);
%!  converged = info.converged;
%!endfunction

%!function stop = record_and_stop (X, G, f, gn, gn0)
%!  global kestrel_solve_seen
%!  kestrel_solve_seen{end + 1} = {X, G, f, gn, gn0};
%!  stop = numel (kestrel_solve_seen) >= 3;
%!endfunction

%!shared B, D, best, n, p, kRelCostTol, kOrthonormalTol
%! n = 12; p = 3;
%! D = [3; 2; 1];
%! [B, D, best] = brockett_problem (n, D, 4);
%! % A run converged to the default tolerance, 1e-6 on the gradient ratio: the cost error is of
%! % the order of the squared gradient norm, far below this.
%! kRelCostTol = 1e-9;
%! % X'X = I: the module's points are orthonormal to rounding.
%! kOrthonormalTol = 1e-12;

## Option names and values that are not right are errors with identifiers.
%!test
%! cases = {
%!   {'tolerence', 1e-8},             'kestrel:solve:unknownOption'
%!   {'Max_Iteration', 3},            'kestrel:solve:unknownOption'
%!   {struct('bogus', 1)},            'kestrel:solve:unknownOption'
%!   {'tolerance', 'small'},          'kestrel:solve:badOption'
%!   {'tolerance', -1},               'kestrel:solve:badOption'
%!   {'tolerance', [1 2]},            'kestrel:solve:badOption'
%!   {'maxiter', 2.5},                'kestrel:solve:badOption'
%!   {'verbosity', 4},                'kestrel:solve:badOption'
%!   {'verbosity', -2},               'kestrel:solve:badOption'
%!   {'criterion', 'gradient'},       'kestrel:solve:badOption'
%!   {'timebound', 0},                'kestrel:solve:badOption'
%!   {'checkgradient', 'yes'},        'kestrel:solve:badOption'
%!   {'householder', 2},              'kestrel:solve:badOption'
%!   {'seed', -1},                    'kestrel:solve:badOption'
%!   {'seed', 2^32},                  'kestrel:solve:badOption'
%!   {'paramset', 4},                 'kestrel:solve:badOption'
%!   {'params', 5},                   'kestrel:solve:badOption'
%!   {'params', struct('Tolerance', 1e-9)}, 'kestrel:solve:badOption'
%!   {'params', struct('debug', 2)},  'kestrel:solve:badOption'
%!   {'stopfunction', 'stop'},        'kestrel:solve:badOption'
%!   {'preconditioner', 'ilu'},       'kestrel:solve:badOption'
%!   {'preconditioner', 'cholesky'},  'kestrel:solve:badOption'
%!   {'params', struct('Preconditioner', @(R) R)}, 'kestrel:solve:badOption'
%!   {'method'},                      'kestrel:solve:badOption'
%!   {3, 4},                          'kestrel:solve:badOption'
%!   {struct('method', {'RSD', 'RCG'})}, 'kestrel:solve:badOption'
%!   {'method', 'Newton'},            'kestrel:solve:unknownMethod'
%!   {'method', 7},                   'kestrel:solve:badOption'
%! };
%! for k = 1:rows (cases)
%!   args = cases{k, 1};
%!   id = error_of (B, D, [], args{:});
%!   assert (strcmp (id, cases{k, 2}), 'case %d gave ''%s''', k, id);
%! end

## 'preconditioner': 'cholesky' (a sparse B) and a function handle reach the optimum of the
## 1-D Laplacian with far fewer Hessian actions than 'none'.
%!test
%! m = 300;
%! e = ones (m, 1);
%! L = spdiags ([-e, 2*e, -e], -1:1, m, m);
%! W = [3; 2; 1];
%! target = sum (sort (eig (full (L)))(1:3) .* W);
%! [~, f0, info0] = kestrel_solve (L, W, 'tolerance', 1e-10, 'maxiter', 500, ...
%!                                 'preconditioner', 'none');
%! [~, f1, info1] = kestrel_solve (L, W, 'tolerance', 1e-10, 'maxiter', 500, ...
%!                                 'preconditioner', 'cholesky');
%! ## Without the option: 'auto', which takes the factor of this tridiagonal B.
%! [~, f3, info3] = kestrel_solve (L, W, 'tolerance', 1e-10, 'maxiter', 500);
%! assert (info3.nH, info1.nH);
%! [~, f4] = kestrel_solve (L, W, 'tolerance', 1e-10, 'maxiter', 2000, ...
%!                          'preconditioner', 'jacobi');
%! assert (abs (f4 - target) < 1e-9 * abs (target));
%! K = L + 0.01 * speye (m);
%! [~, f2, info2] = kestrel_solve (L, W, 'tolerance', 1e-10, 'maxiter', 500, ...
%!                                 'preconditioner', @(R) K \ R);
%! for f = [f0, f1, f2, f3]
%!   assert (abs (f - target) < 1e-9 * abs (target));
%! end
%! assert (5 * info1.nH < info0.nH, sprintf ('%d with, %d without', info1.nH, info0.nH));
%! assert (5 * info2.nH < info0.nH, sprintf ('%d with, %d without', info2.nH, info0.nH));
%! assert ({info0.preconditioner, info1.preconditioner, info2.preconditioner, ...
%!          info3.preconditioner}, {'none', 'cholesky', 'handle', 'cholesky'});
%! [~, ~, info5] = kestrel_solve (full (L(1:50, 1:50)), W);
%! assert (info5.preconditioner, 'none');

## The messages say what was meant and what is expected.
%!test
%! assert (! isempty (strfind (message_of (B, D, 'tolerence', 1), 'Did you mean ''tolerance''?')));
%! message = message_of (B, D, 'maxit', 3, 'x', 1);
%! assert (! isempty (strfind (message, 'Did you mean ''maxiter''?')), message);
%! message = message_of (B, D, 'method', 'rtrnewtn');
%! assert (! isempty (strfind (message, 'Did you mean ''RTRNewton''?')), message);
%! assert (! isempty (strfind (message, 'LRTRSR1')), message);
%! message = message_of (B, D, 'verbosity', 7);
%! assert (! isempty (strfind (message, '0, 1, 2 or 3')) && ! isempty (strfind (message, '7')), ...
%!         message);
%! % The position of an argument that is no option, with and without X0.
%! assert (! isempty (strfind (message_of (B, D, [], 'seed', 2, 5), 'argument 6 is the double 5')));
%! assert (! isempty (strfind (message_of (B, D, 'seed', 2, 5), 'argument 5 is the double 5')));
%! message = message_of (B, D, 'params', struct ('Max_Iteration', 9));
%! assert (! isempty (strfind (message, '''maxiter''')), message);

## B, D and X0 of the wrong size; a B that is not symmetric is the module's own error.
%!test
%! X0 = kestrel_brockett ('start', n, p, 1);
%! cases = {
%!   {B(:, 1:end - 1), D},        'kestrel:solve:badArgument'
%!   {[], D},                     'kestrel:solve:badArgument'
%!   {'B', D},                    'kestrel:solve:badArgument'
%!   {B, (1:n + 1)'},             'kestrel:solve:badArgument'
%!   {B, [D D]},                  'kestrel:solve:badArgument'
%!   {B, D, X0'},                 'kestrel:solve:badArgument'
%!   {B, D, X0(:, 1:2)},          'kestrel:solve:badArgument'
%!   {B},                         'kestrel:solve:badArgument'
%!   {single(B), D},              'kestrel:solve:badArgument'
%!   {int32(B), D},               'kestrel:solve:badArgument'
%!   {B + 1i * eye(n), D},        'kestrel:solve:badArgument'
%!   {B, single(D)},              'kestrel:solve:badArgument'
%!   {B, sparse(D)},              'kestrel:solve:badArgument'
%!   {B, D + 1i},                 'kestrel:solve:badArgument'
%!   {B, D, single(X0)},          'kestrel:solve:badArgument'
%!   {B, D, int8(X0)},            'kestrel:solve:badArgument'
%!   {B + triu(ones(n), 1), D},   'kestrel:gateway:notSymmetric'
%!   {B, D, 2 * X0},              'kestrel:gateway:notOrthonormal'
%! };
%! for k = 1:rows (cases)
%!   id = error_of (cases{k, 1}{:});
%!   assert (strcmp (id, cases{k, 2}), 'case %d gave ''%s''', k, id);
%! end
%! % The messages say what the argument is and what to do about it.
%! message = message_of (B + 1i * eye (n), D);
%! assert (! isempty (strfind (message, sprintf ('a %dx%d complex double array', n, n))), message);
%! assert (! isempty (strfind (message, 'real (B)')), message);
%! message = message_of (single (B), D);
%! assert (! isempty (strfind (message, 'single array')), message);
%! assert (! isempty (strfind (message, 'double (B)')), message);

## Names are case-insensitive, the method's too; a struct (mixed-case fields) and name-value
## pairs give the same run, and may be combined (a later value wins).
%!test
%! [~, X1, f1, info1] = solve_logged (B, D, [], 'method', 'lrbfgs', 'tolerance', 1e-9, ...
%!                                    'maxiter', 40, 'params', struct ('LengthSY', 2));
%! [~, X2, f2, info2] = solve_logged (B, D, [], 'Method', 'LRBFGS', 'TOLERANCE', 1e-9, ...
%!                                    'MaxIter', 40, 'Params', struct ('LengthSY', 2));
%! options = struct ('METHOD', 'LrBfGs', 'Tolerance', 1e-9, 'maxIter', 40, ...
%!                   'params', struct ('LengthSY', 2));
%! [~, X3, f3, info3] = solve_logged (B, D, [], options);
%! [~, X4, f4, info4] = solve_logged (B, D, [], setfield (options, 'maxIter', 3), 'maxiter', 40);
%! assert (info1.method, 'LRBFGS');
%! assert (isequal (X1, X2, X3, X4) && isequal (f1, f2, f3, f4));
%! assert (isequal (info1.iterations, info2.iterations, info3.iterations, info4.iterations));
%! % The passed parameter reaches the solver: another LengthSY is another run.
%! [~, X5] = solve_logged (B, D, [], options, 'params', struct ('LengthSY', 6));
%! assert (! isequal (X5, X1));

## Silent by default, whatever the method and the start.
%!test
%! for method = {'RTRNewton', 'RSD', 'LRBFGS', 'RCG'}
%!   out = solve_logged (B, D, [], 'method', method{1});
%!   assert (isempty (out), '%s printed: %s', method{1}, out);
%!   start = kestrel_brockett ('start', n, p, 3);
%!   out = solve_logged (B, D, start, 'method', method{1}, 'maxiter', 2);
%!   % Two iterations do not converge: the warning is all there is.
%!   lines = strsplit (strtrim (out), "\n");
%!   prefix = ['warning: kestrel_solve: ' method{1} ' did not converge'];
%!   assert (strncmp (out, prefix, numel (prefix)), out);
%!   assert (all (strncmp (lines, 'warning: ', 9) | strncmp (lines, '    ', 4)), out);
%!   out = solve_logged (B, D, start, 'method', method{1}, 'maxiter', 2, 'verbosity', -1);
%!   assert (isempty (out), '%s printed at verbosity -1: %s', method{1}, out);
%! end

## The histories are recorded and the same at every level; each level prints what it says.
%!test
%! state = warning ('query', 'kestrel:solve:notConverged');
%! warning ('off', 'kestrel:solve:notConverged');
%! restore = onCleanup (@() warning (state.state, 'kestrel:solve:notConverged'));
%! printed = {};
%! for level = 0:3
%!   [out, X, f, info] = solve_logged (B, D, [], 'method', 'RSD', 'verbosity', level, ...
%!                                     'maxiter', 30);
%!   printed{end + 1} = out;
%!   assert (info.iterations, 30);
%!   assert (info.iter, (0:info.iterations)');
%!   for field = {'cost', 'gradnorm', 'time'}
%!     assert (size (info.(field{1})), [info.iterations + 1, 1]);
%!   end
%!   assert (info.cost(end), f);
%!   assert (info.gradnorm(end), info.final_gradnorm);
%!   assert (info.gradnorm(end) / info.gradnorm(1), info.gradnorm_ratio, 1e-14);
%!   assert (all (diff (info.time) >= 0));
%!   if level == 0
%!     reference = info;
%!   else
%!     assert (info.cost, reference.cost);
%!     assert (info.gradnorm, reference.gradnorm);
%!   end
%! end
%! assert (printed{1}, '');
%! % 1: the summary alone, which says NOT converged and why.
%! assert (numel (strfind (printed{2}, sprintf ('\n'))) == 2, printed{2});
%! assert (! isempty (strfind (printed{2}, 'RSD NOT converged after 30 iterations')), printed{2});
%! assert (! isempty (strfind (printed{2}, 'the iteration limit (30) was reached')), printed{2});
%! % 2: progress lines, the cost to full precision, then the summary.
%! assert (! isempty (strfind (printed{3}, '||gf||/||gf0||    time (s)')), printed{3});
%! assert (! isempty (regexp (printed{3}, '\n\s+30\s+-?\d\.\d{16}e[+-]\d+', 'once')), printed{3});
%! assert (! isempty (strfind (printed{3}, 'NOT converged')), printed{3});
%! % 3: the module's own lines.
%! assert (! isempty (strfind (printed{4}, 'Stopped: iteration limit 30 reached')), printed{4});
%! assert (! isempty (strfind (printed{4}, 'NOT converged')), printed{4});

## A converged run says so.
%!test
%! out = solve_logged (B, D, [], 'verbosity', 1);
%! summary = 'RTRNewton converged after \d+ iterations .*: \|\|gf\|\|/\|\|gf0\|\| = \S+ < 1e-06\.';
%! assert (! isempty (regexp (out, summary, 'once')), out);
%! assert (isempty (strfind (out, 'NOT')), out);

## The result against eig, for methods, parameter sets and weights of every kind.
%!test
%! cases = {
%!   'RTRNewton', 1, false, [3; 2; 1]
%!   'RTRNewton', 3, false, [1; 2; 3]
%!   'LRBFGS',    1, false, [4; 3; 2; 1]
%!   'RTRSR1',    2, false, [2; 1]
%!   'RSD',       1, true,  [3; 2; 1]
%!   'RNewton',   3, true,  [5; 1]
%!   'RCG',       1, false, [2; -1]
%!   'RBFGS',     2, true,  [1; 1; 2]
%! };
%! for k = 1:rows (cases)
%!   [method, set, hhr, weights] = cases{k, :};
%!   [Bk, Dk, bestk] = brockett_problem (10, weights, 20 + k);
%!   [~, X, f, info] = solve_logged (Bk, Dk, [], 'method', method, 'paramset', set, ...
%!                                   'householder', hhr, 'maxiter', 5000);
%!   assert (info.converged, 'case %d (%s): %s', k, method, info.stop_reason);
%!   assert (abs (f - bestk) / abs (bestk) < kRelCostTol, 'case %d (%s): %g against %g', k, ...
%!           method, f, bestk);
%!   assert (norm (X' * X - eye (numel (weights)), 'fro') < kOrthonormalTol, 'case %d', k);
%!   assert (f, trace (X' * Bk * X * diag (Dk)), 1e-12 * abs (f));
%! end

## X0 left out or [] is kestrel_brockett ('start', n, p, seed), seed 1 unless given; the run
## from it converges.
%!test
%! start = kestrel_brockett ('start', n, p, 1);
%! [~, X1, ~, info1] = solve_logged (B, D, [], 'maxiter', 0);
%! [~, X2, ~, info2] = solve_logged (B, D, 'maxiter', 0);
%! [~, X3, ~, info3] = solve_logged (B, D, struct ('maxiter', 0));
%! assert (isequal (X1, X2, X3, start));
%! assert (isequal (info1.seed, info2.seed, info3.seed, 1));
%! [~, X4, ~, info4] = solve_logged (B, D, [], 'maxiter', 0, 'seed', 8);
%! assert (X4, kestrel_brockett ('start', n, p, 8));
%! assert (info4.seed, 8);
%! assert (! isequal (X4, X1));
%! [~, ~, ~, given] = solve_logged (B, D, start, 'maxiter', 0);
%! assert (isempty (given.seed));
%! [X, f, info] = kestrel_solve (B, D);
%! assert (info.converged && strcmp (info.stop_reason, 'tolerance'));
%! assert (abs (f - best) / abs (best) < 1e-6);
%! assert (size (X), [n p]);
%! assert (X' * X, eye (p), kOrthonormalTol);

## The start is Kestrel's own generator's, whatever state Octave's generator is in.
%!test
%! randn ('state', 1);
%! X0 = kestrel_brockett ('start', 5, 2, 1);
%! randn ('state', 99);
%! rand ('state', 99);
%! assert (kestrel_brockett ('start', 5, 2, 1), X0);
%! assert (X0' * X0, eye (2), kOrthonormalTol);

## The gradient check: verdicts printed at every level, the module's raw tables only at 3.
%!test
%! [out, ~, ~, info] = solve_logged (B, D, [], 'checkgradient', true, 'tolerance', 1e-10);
%! assert (! isempty (strfind (out, 'Gradient check at the initial point:')), out);
%! assert (! isempty (strfind (out, 'Gradient check at the final point:')), out);
%! assert (! isempty (strfind (out, 'should fall as |eta|^2 (slope 2')), out);
%! assert (! isempty (strfind (out, 'from')) && ! isempty (strfind (out, 'down to')), out);
%! assert (isempty (strfind (out, 'CHECK GRADIENT')), out);
%! % The start is not critical: the verdict says why the Hessian shows slope 2 there.
%! assert (! isempty (strfind (out, 'this point is not critical')), out);
%! assert (size (info.gradient_check), [1 2]);
%! assert (info.gradient_check(1).gradient_ok && info.gradient_check(2).gradient_ok);
%! assert (info.gradient_check(2).hessian_ok);
%! out3 = solve_logged (B, D, [], 'checkgradient', true, 'verbosity', 3, 'maxiter', 3);
%! assert (! isempty (strfind (out3, 'CHECK GRADIENT')), out3);
%! assert (! isempty (strfind (out3, 'Gradient check at the final point:')), out3);
%! [~, ~, ~, plain] = solve_logged (B, D);
%! assert (isempty (plain.gradient_check));

## A stopping function sees the point and the gradient as n-by-p matrices and ends the run.
%!test
%! global kestrel_solve_seen
%! kestrel_solve_seen = {};
%! [~, X, f, info] = solve_logged (B, D, [], 'stopfunction', @record_and_stop);
%! assert (numel (kestrel_solve_seen), 3);
%! assert (info.stop_reason, 'host_stop');
%! assert (info.converged && strcmp (info.criterion, 'IsStopped'));
%! [Xs, G, fs] = kestrel_solve_seen{end}{1:3};
%! assert (size (Xs), [n p]);
%! assert (size (G), [n p]);
%! assert (Xs, X, 1e-14);
%! assert (fs, f, 1e-12 * abs (f));
%! % G is the Riemannian gradient at X: tangent, X'G + G'X = 0.
%! assert (norm (Xs' * G + G' * Xs, 'fro') < 1e-10 * norm (G, 'fro'));
%! clear -global kestrel_solve_seen

## help kestrel_solve documents every option with its default, and its example verifies a
## solve against eig.
%!test
%! text = help ('kestrel_solve');
%! for option = {'method', 'tolerance', 'criterion', 'maxiter', 'timebound', 'verbosity', ...
%!               'checkgradient', 'seed', 'householder', 'paramset', 'params', 'stopfunction'}
%!   assert (! isempty (regexp (text, ['\n\s+''' option{1} '''\s+\S'], 'once')), option{1});
%! end
%! for field = {'converged', 'stop_reason', 'nf', 'ng', 'nR', 'nV', 'nVp', 'nH', 'elapsed', ...
%!              'iter', 'cost', 'gradnorm', 'time', 'gradient_check', 'kestrel:solve:badOption', ...
%!              'kestrel:solve:unknownOption', 'kestrel:solve:unknownMethod'}
%!   assert (! isempty (strfind (text, field{1})), field{1});
%! end
%! example = regexp (text, 'Example[^\n]*\n(.*?)\n\s*\n', 'tokens', 'once'){1};
%! assert (! isempty (strfind (example, 'eig (B)')));
%! [relative_error, orthonormality, converged] = run_example (example);
%! assert (converged);
%! assert (relative_error < kRelCostTol);
%! assert (orthonormality < kOrthonormalTol);

## kestrel_methods: the module's catalogue, printed or returned, all of it or one method.
%!test
%! catalogue = kestrel_methods ();
%! assert (isequal (catalogue, kestrel_brockett ('methods')));
%! assert (numel (catalogue), 11);
%! out = evalc ('kestrel_methods ()');
%! for k = 1:11
%!   line = ['\n\s+' catalogue(k).name '\s+(line search|trust region)'];
%!   assert (! isempty (regexp (out, line, 'once')), catalogue(k).name);
%! end
%! assert (! isempty (strfind (out, 'LengthSY = 4')), out);
%! one = kestrel_methods ('rtrnewton');
%! assert (isequal (one, catalogue(strcmp ({catalogue.name}, 'RTRNewton'))));
%! out = evalc ('kestrel_methods (''LRBFGS'')');
%! for key = {catalogue(7).parameters.key}
%!   assert (! isempty (regexp (out, ['\n\s+' key{1} '\s'], 'once')), key{1});
%! end
%! assert (! isempty (strfind (out, '2 (GRAD_F_0)')), out);
%! % Every method kestrel_methods lists is one kestrel_solve runs.
%! for k = 1:11
%!   [~, ~, ~, info] = solve_logged (B, D, [], 'method', lower (catalogue(k).name), 'maxiter', 2);
%!   assert (info.method, catalogue(k).name);
%! end
%!error <unknown method 'Newton'> kestrel_methods ('Newton')
%!error id=kestrel:methods:unknownMethod kestrel_methods (3)

## RTRNewton's inner solve gets kappa 0.7 and theta 0.5 unless params gives them; given, they
## stand, and the module's own defaults give the module's own run.
%!test
%! X0 = kestrel_brockett ('start', n, p, 1);
%! [~, f_default, info_default] = kestrel_solve (B, D, X0);
%! [~, f_given, info_given] = kestrel_solve (B, D, X0, 'params', struct ('kappa', 0.7, 'theta', 0.5));
%! assert (f_given, f_default);
%! assert (info_given.nH, info_default.nH);
%! [~, f_module, info_module] = kestrel_solve (B, D, X0, 'params', struct ('kappa', 0.1, 'theta', 1));
%! out = cell (1, 16);
%! [out{:}] = kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0));
%! assert (f_module, out{2});
%! assert (info_module.nH, out{11});

## The eigenvector recipe of help kestrel_solve, against eig: D positive and decreasing gives
## eigenvectors of the smallest eigenvalues, column by column; D negative and increasing those of
## the largest; equal entries of D only their invariant subspace. ritz_values and
## residual_norms are what the help says, and match eig.
%!test
%! m = 16;
%! [Q, ~] = qr (reshape (sin (1:m * m), m, m));
%! lambda = [-4; -3.2; -2.5; -1.9; linspace(-1, 1, m - 8)'; 1.8; 2.6; 3.1; 4.2];
%! Bm = Q * diag (lambda) * Q';
%! Bm = (Bm + Bm') / 2;
%! [V, E] = eig (Bm);
%! [e, order] = sort (diag (E));
%! V = V(:, order);
%! % Converged to a gradient ratio of 1e-11: eigenvalues agree to rounding of norm(B), vectors
%! % (the eigenvalue gaps here are at least 0.5) and residuals to about 1e-10.
%! kEigTol = 1e-12 * norm (Bm);
%! kVectorTol = 1e-9;
%! kResidualTol = 1e-9 * norm (Bm);
%! cases = {
%!   (4:-1:1)',   1:4             % the 4 smallest, increasing
%!   -(4:-1:1)',  m:-1:m - 3      % the 4 largest, decreasing
%!   [3; 1],      1:2
%!   -[3; 2; 1],  m:-1:m - 2
%! };
%! for k = 1:rows (cases)
%!   [weights, which] = cases{k, :};
%!   [~, X, f, info] = solve_logged (Bm, weights, [], 'tolerance', 1e-11);
%!   assert (info.converged, 'case %d: %s', k, info.stop_reason);
%!   assert (size (info.ritz_values), [numel(weights), 1]);
%!   assert (size (info.residual_norms), [numel(weights), 1]);
%!   % As documented: the diagonal of X'*B*X and each column's residual.
%!   assert (info.ritz_values, diag (X' * Bm * X), 1e-14 * norm (Bm));
%!   for j = 1:numel (weights)
%!     r = norm (Bm * X(:, j) - info.ritz_values(j) * X(:, j));
%!     assert (abs (info.residual_norms(j) - r) <= 1e-14 * norm (Bm), 'case %d column %d', k, j);
%!   end
%!   % Against eig: the eigenvalues in the columns' order, each column that eigenvector.
%!   assert (max (abs (info.ritz_values - e(which))) < kEigTol, 'case %d', k);
%!   assert (max (info.residual_norms) < kResidualTol, 'case %d: %g', k, max (info.residual_norms));
%!   alignment = abs (sum (X .* V(:, which), 1));
%!   assert (max (1 - alignment) < kVectorTol, 'case %d: %g', k, max (1 - alignment));
%! end
%! % Equal entries: the two columns span the two smallest eigenvectors' space, whose
%! % eigenvalues eig (X'*B*X) gives; the last column is still an eigenvector.
%! [~, X, ~, info] = solve_logged (Bm, [2; 2; 1], [], 'tolerance', 1e-11);
%! assert (norm (X(:, 1:2) * X(:, 1:2)' - V(:, 1:2) * V(:, 1:2)') < kVectorTol);
%! assert (sort (eig (X(:, 1:2)' * Bm * X(:, 1:2))), e(1:2), kEigTol);
%! assert (abs (info.ritz_values(3) - e(3)) < kEigTol);
%! % The help says all of it, with the word (its lines joined).
%! text = regexprep (help ('kestrel_solve'), '\s+', ' ');
%! for phrase = {'eigenvector of the k-th smallest eigenvalue', ...
%!               'eigenvector of the k-th largest eigenvalue', 'invariant', 'ritz_values', ...
%!               'residual_norms', 'kestrel:solve:notConverged', 'verbosity'', -1'}
%!   assert (! isempty (strfind (text, phrase{1})), phrase{1});
%! end

## A run that ends unconverged warns, naming the method, why it stopped and what to do; no
## warning with verbosity -1, with the warning off, for a converged run or one its stopping
## function stopped.
%!test
%! kId = 'kestrel:solve:notConverged';
%! [id, message] = warning_of (B, D, [], 'method', 'RSD', 'maxiter', 3);
%! assert (id, kId);
%! for part = {'RSD did not converge', 'the iteration limit (3) was reached', ...
%!             '||gf||/||gf0|| < 1e-06', 'Raise ''maxiter''', 'RTRNewton', 'max_iteration', ...
%!             'warning (''off'', ''kestrel:solve:notConverged'')'}
%!   assert (! isempty (strfind (message, part{1})), '%s: %s', part{1}, message);
%! end
%! [id, message] = warning_of (B, D, [], 'maxiter', 1, 'criterion', 'gradnorm');
%! assert (id, kId);
%! assert (! isempty (strfind (message, 'RTRNewton did not converge')), message);
%! assert (! isempty (strfind (message, '||gf|| < 1e-06')), message);
%! silent = {
%!   {'method', 'RSD', 'maxiter', 3, 'verbosity', -1}
%!   {}
%!   {'method', 'RSD', 'maxiter', 50, 'stopfunction', @(X, G, f, gn, gn0) true}
%! };
%! for k = 1:rows (silent)
%!   id = warning_of (B, D, [], silent{k}{:});
%!   assert (isempty (id), 'case %d warned: %s', k, id);
%! end
%! state = warning ('query', kId);
%! warning ('off', kId);
%! out = solve_logged (B, D, [], 'method', 'RSD', 'maxiter', 3);
%! warning (state.state, kId);
%! assert (isempty (out), out);
%! % The stopping function's run counts as converged, as info says.
%! [~, ~, ~, info] = solve_logged (B, D, [], 'method', 'RSD', 'maxiter', 50, ...
%!                                 'stopfunction', @(X, G, f, gn, gn0) true);
%! assert (info.converged && strcmp (info.stop_reason, 'host_stop'));

## Text given as string scalars (MATLAB's "RSD", and the names name=value syntax passes) is
## taken as the characters it holds. Octave has no string class, so a stand-in plays one here:
## a class whose char gives its text, which an isstring earlier on the path recognises.
%!test
%! folder = tempname ();
%! mkdir (folder);
%! cleanup = onCleanup (@() remove_stand_in (folder));
%! fid = fopen (fullfile (folder, 'isstring.m'), 'w');
%! fprintf (fid, 'function yes = isstring (value)\n  yes = isa (value, ''stand_in_string'');\nend\n');
%! fclose (fid);
%! fid = fopen (fullfile (folder, 'stand_in_string.m'), 'w');
%! fprintf (fid, ['classdef stand_in_string\n  properties\n    text = '''';\n  end\n' ...
%!                '  methods\n    function s = stand_in_string (text)\n      s.text = text;\n' ...
%!                '    end\n    function c = char (s)\n      c = s.text;\n    end\n' ...
%!                '  end\nend\n']);
%! fclose (fid);
%! addpath (folder);
%! str = @(text) stand_in_string (text);
%! assert (isstring (str ('RSD')) && ! isstring ('RSD'));
%! % kestrel_solve (B, D, method="RSD", maxiter=4), as MATLAB passes it: names in X0's place.
%! [~, X1, ~, info1] = solve_logged (B, D, str ('method'), str ('RSD'), str ('maxiter'), 4, ...
%!                                   'verbosity', -1);
%! [~, X2, ~, info2] = solve_logged (B, D, [], 'method', 'RSD', 'maxiter', 4, 'verbosity', -1);
%! assert (info1.method, 'RSD');
%! assert (isequal (X1, X2) && info1.iterations == 4);
%! % In an options struct, and for every option that takes text.
%! [~, ~, ~, info3] = solve_logged (B, D, [], struct ('method', str ('lrbfgs'), ...
%!                                  'criterion', str ('gradnorm'), 'preconditioner', str ('none')));
%! assert ({info3.method, info3.criterion, info3.preconditioner}, {'LRBFGS', 'GRAD_F', 'none'});
%! % A string where a number belongs is the text it holds in the message.
%! message = message_of (B, D, [], str ('tolerance'), str ('small'));
%! assert (! isempty (strfind (message, 'it is the text ''small''')), message);
%! assert (isequal (kestrel_methods (str ('RSD')), kestrel_methods ('RSD')));
