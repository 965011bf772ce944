function [X, f, info] = kestrel_solve (B, D, X0, varargin)
%KESTREL_SOLVE  Minimise trace(X'*B*X*diag(D)) over the n-by-p matrices X with orthonormal columns.
%   X = KESTREL_SOLVE(B, D) starts from a random orthonormal point and returns the minimiser.
%   [X, F, INFO] = KESTREL_SOLVE(B, D, X0, OPTIONS) starts from X0 and says how the run went.
%   [X, F, INFO] = KESTREL_SOLVE(B, D, X0, 'NAME', VALUE, ...) gives the options as pairs.
%
%   The cost trace(X'*B*X*diag(D)) is minimised over the Stiefel manifold St(p, n), with one of
%   the eleven Riemannian solvers of the kestrel_brockett module, which does the work. The front
%   end checks the arguments and the options, chooses a start when none is given, keeps quiet
%   unless asked, and gathers the module's sixteen results into X, F and INFO.
%
%   Arguments (text, such as option names and values, may be character vectors or, in
%   MATLAB, string scalars: kestrel_solve (B, D, method="RSD") works)
%     B        n-by-n real symmetric double matrix (B(i,j) must equal B(j,i) to about 1e-10
%              of the entries involved: pass (B + B')/2 for a matrix that is only nearly so),
%              full or sparse; a sparse B is read in place, so n may be in the millions.
%     D        the p weights of the columns, a vector of p real doubles, 1 <= p <= n: the
%              diagonal of the matrix D. Any values; the optimum is known for all of them (see
%              the example).
%     X0       the n-by-p start, with orthonormal columns (X0'*X0 = I to 1e-8), or [] or left
%              out: then the start is kestrel_brockett('start', n, p, SEED), the point
%              Kestrel's own generator gives for the option 'seed' (default 1), the same in
%              MATLAB and Octave: its MT19937 seeded with SEED, n*p standard normal draws
%              filled in column by column, and the Q factor of their thin QR. X0 may be left
%              out also when options follow: KESTREL_SOLVE(B, D, 'method', 'RSD').
%     OPTIONS  a struct whose fields are options, or name-value pairs, or both (a struct, then
%              pairs; a later value wins). Names are case-insensitive, in either form.
%
%   Options, each with its default
%     'method'        'RTRNewton'   the solver, one of RSD, RNewton, RCG, RBroydenFamily,
%                                   RWRBFGS, RBFGS, LRBFGS (line search), RTRSD, RTRNewton,
%                                   RTRSR1, LRTRSR1 (trust region); the name is matched
%                                   case-insensitively. KESTREL_METHODS lists them with their
%                                   parameters. RTRNewton converges fastest on most problems;
%                                   at large n*p prefer a method that needs memory of order n*p
%                                   only (LRBFGS, LRTRSR1, RCG, RNewton, RSD, RTRNewton, RTRSD).
%                                   RTRNewton runs with kappa = 0.7 and theta = 0.5 (its inner
%                                   solve's stopping test; the module's defaults are 0.1 and 1)
%                                   unless 'params' gives them: it then needs fewer products
%                                   with B for the same accuracy, as the kestrel command does.
%     'tolerance'     1e-6          the stopping tolerance, a real number >= 0. With
%                                   'gradratio' it may go down to 1e-12, an eigensolver's
%                                   accuracy (each column x of X then has
%                                   norm(B*x - (x'*B*x)*x) of a few 1e-12*norm(B)):
%                                   RTRNewton and RNewton reach it in tens of iterations,
%                                   LRBFGS, RBFGS and RTRSR1 in hundreds to a few thousand,
%                                   RCG and LRTRSR1 mostly (raise 'maxiter', e.g. to 5000);
%                                   RSD and RTRSD do not. Below about 1e-15 the gradient
%                                   itself is rounding, and no method meets the tolerance.
%     'criterion'     'gradratio'   what must fall below the tolerance: 'gradratio' the
%                                   gradient norm over the initial one, 'gradnorm' the gradient
%                                   norm, 'costchange' the relative change of the cost in one
%                                   iteration (the module's Stop_Criterion 2, 1 and 0).
%     'maxiter'       500           the most iterations, a whole number >= 0 (the module's
%                                   Max_Iteration, whose default this is).
%     'timebound'     365 days      the most seconds, a real number > 0 (Inf: no bound).
%     'verbosity'     0             -1 prints nothing and gives no warning; 0 prints
%                                   nothing but the warning kestrel:solve:notConverged of a
%                                   run that did not converge; 1 a summary at the end (method,
%                                   iterations, cost, gradient ratio, converged or NOT
%                                   converged and why, time); 2 also progress lines (iteration,
%                                   cost to full precision, gradient ratio, time) at the start,
%                                   at most once a second and at the end; 3 the module's own
%                                   line per iteration and its final lines (DEBUG = 2), then
%                                   the summary. The histories in INFO are recorded whatever
%                                   the level. Levels 0 to 3 warn of a run that did not
%                                   converge (see "Warnings").
%     'checkgradient' false         true checks the gradient and the Hessian by finite
%                                   differences at the start and at the final point, prints
%                                   what the checks show (whatever the verbosity) and returns
%                                   them in INFO.gradient_check; see "The gradient check".
%     'seed'          1             the seed of the random start, a whole number from 0 to
%                                   2^32-1; used only when X0 is not given.
%     'householder'   false         true enforces the locking condition through Householder
%                                   transports (the module's HASHHR).
%     'paramset'      1             the manifold's settings: 1 intrinsic coordinates, QF
%                                   retraction, transport by parallelization; 2 intrinsic
%                                   coordinates, constructed retraction, parallelization, with
%                                   the locking condition; 3 extrinsic coordinates, QF
%                                   retraction, transport by projection.
%     'params'        struct()      other solver parameters, passed to the module as they are,
%                                   for example struct('LengthSY', 8) for LRBFGS; names are
%                                   the module's and case-sensitive (help kestrel_brockett lists
%                                   them, kestrel_methods gives each method's), and the module
%                                   checks them: a field the solver does not read is a warning,
%                                   a value it cannot run with an error. The fields the options
%                                   above set (method, Tolerance, Stop_Criterion, Max_Iteration,
%                                   TimeBound, DEBUG, ProgressInterval, IsCheckGradHess,
%                                   IsStopped, RecordHistory) are refused there: use the option.
%     'preconditioner' 'auto'       how RTRNewton, RTRSD, RTRSR1, LRTRSR1, RNewton (their
%                                   inner solves), LRBFGS (its initial inverse Hessian) and
%                                   RCG (its directions) are preconditioned, from
%                                   K = B - sigma*I, sigma just below Gershgorin's lower bound
%                                   of the spectrum: 'cholesky', for a sparse B and D > 0, a
%                                   sparse Cholesky factor of K (fill-reducing order), which on
%                                   mesh Laplacians takes far fewer Hessian actions; 'jacobi'
%                                   (the same B and D), the diagonal of K, of use on graphs of
%                                   uneven degrees; 'none'; 'auto', the default: for a sparse
%                                   B and D > 0 'cholesky' where the factor's predicted fill is
%                                   at most 25 entries per entry of B (2-D meshes), else
%                                   'jacobi', and 'none' for a dense B or another D; or a
%                                   function handle
%                                   Y = FUN(R) giving K\R for an n-by-m block R, K a symmetric
%                                   positive-definite approximation of B - sigma*I (see help
%                                   kestrel_brockett, Preconditioner).
%     'stopfunction'  none          a function handle STOP = FUN(X, G, F, GN, GN0) called after
%                                   every iteration in place of the tolerance test: X the
%                                   current n-by-p point, G its Riemannian gradient (n-by-p), F
%                                   the cost, GN the gradient norm and GN0 the initial one. A
%                                   true (non-zero) STOP ends the run, which then counts as
%                                   converged. It must return one real number or logical (the
%                                   module's error names it IsStopped otherwise).
%
%   Results
%     X     the final n-by-p point.
%     F     its cost, trace(X'*B*X*diag(D)).
%     INFO  a struct:
%       method              the solver that ran.
%       converged           true exactly when X meets the stopping criterion the run used.
%       stop_reason         why the run ended: 'tolerance', 'host_stop' (the stopping
%                           function said stop), 'max_iteration', 'time_bound',
%                           'line_search_failed', 'min_radius' (the trust-region radius fell
%                           below its minimum) or 'non_finite'.
%       criterion           'GRAD_F_0', 'GRAD_F', 'FUN_REL' or 'IsStopped', and tolerance,
%                           as used.
%       line_search_status  the line search's last status ('' for trust-region methods).
%       iterations          the iterations run.
%       final_gradnorm      the gradient norm at X; gradnorm_ratio that over the initial one.
%       nf, ng, nR, nV, nVp, nH
%                           cost and gradient evaluations, retractions, vector transports,
%                           the second transport count and Hessian actions.
%       elapsed             the run time in seconds, in whole milliseconds; solve_seconds
%                           the same on a high-resolution clock.
%       iter, cost, gradnorm, time
%                           the history, one row per iteration from the start (iterations + 1
%                           rows): the iteration number 0, 1, ..., the cost, the gradient
%                           norm and the seconds since the start.
%       seed                the seed of the random start; [] when X0 was given.
%       preconditioner      the preconditioner the run had: 'none', 'cholesky', 'jacobi' or
%                           'handle' (the caller's function handle); 'auto' says here which.
%       gradient_check      with 'checkgradient' a 1-by-2 struct, the start then the final
%                           point (fields point, step, first_order_error, second_order_error,
%                           gradient_slope, hessian_slope, gradient_ok, hessian_ok, verdict;
%                           help kestrel_brockett says what each holds); 0-by-0 without it.
%       ritz_values         p-by-1: ritz_values(k) = X(:,k)'*B*X(:,k), the Rayleigh quotient
%                           of column k of X, in the order of the columns (and so of D); the
%                           diagonal of X'*B*X. When the columns are eigenvectors (see
%                           "Eigenvectors") these are their eigenvalues.
%       residual_norms      p-by-1: norm (B*X(:,k) - ritz_values(k)*X(:,k)) for each column
%                           k, the eigenvector residual of column k: 0 exactly when X(:,k) is
%                           an eigenvector of B. Both are computed from the returned X with
%                           one product B*X, whatever the run's outcome.
%
%   The gradient check
%     With 'checkgradient', true, the module compares the cost along retraction curves
%     x(t) = R(t*eta) with its model from the gradient and the Hessian, for 35 steps |eta|
%     from 100 down, each half the one before, at the start and at the final point, and
%     kestrel_solve prints its verdict for each: the slope expected, whether it was seen, and
%     over which range of steps. The first-order error |f(R(eta)) - f(x) - <grad f, eta>|
%     must fall with slope 2 against |eta| on a log-log scale when the gradient is right; the
%     second-order error, which also subtracts <eta, Hess f [eta]>/2, with slope 3 when the
%     Hessian is right, but only at a critical point or with a second-order retraction.
%     Neither the QF retraction (paramset 1 and 3) nor the constructed one (paramset 2) is
%     second order, so at a point that is not critical, such as the random start, a right
%     Hessian shows slope 2: the retraction curve's own curvature adds <grad f, c''(0)>
%     |eta|^2 / 2. Read the Hessian at the final point of a converged run instead (a smaller
%     'tolerance' brings it closer to critical); the verdict says so when this is what it
%     sees. At the smallest steps both errors reach rounding, where no slope can be read.
%     The module's raw tables of the check go to the console only at verbosity 3; below it
%     they are captured and dropped (and with them, at verbosity 2, the progress lines), so
%     that only the verdicts are printed.
%
%   Eigenvectors
%     kestrel_solve computes eigenvectors of a symmetric B. With D positive and strictly
%     decreasing, for example D = (p:-1:1)', column k of X is an eigenvector of the k-th
%     smallest eigenvalue of B, and X holds eigenvectors of the p smallest eigenvalues, in
%     increasing order of the eigenvalues; with D negative and strictly increasing, for
%     example D = -(p:-1:1)', column k is an eigenvector of the k-th largest eigenvalue, and X
%     holds eigenvectors of the p largest. Each is unique up to its sign when those
%     eigenvalues are distinct from each other and from the next one. info.ritz_values gives
%     the eigenvalues, info.residual_norms how far each column is from an eigenvector (a
%     smaller 'tolerance', such as 1e-10, makes it smaller). Equal entries of D give only an
%     invariant subspace: the columns of X under equal entries span the space of those
%     eigenvectors but are not eigenvectors themselves (their ritz_values are not
%     eigenvalues); eig (X'*B*X) then gives the eigenvalues. For example:
%       [X, f, info] = kestrel_solve (B, (4:-1:1)', 'tolerance', 1e-10);
%       lambda = info.ritz_values      % the 4 smallest eigenvalues of B, increasing
%       info.residual_norms            % norm (B*x - lambda*x), of the order of 1e-10*norm(B)
%       [X, f, info] = kestrel_solve (B, -(4:-1:1)', 'tolerance', 1e-10);
%       lambda = info.ritz_values      % the 4 largest eigenvalues of B, decreasing
%
%   Warnings
%     A run that ends before its stopping criterion holds (info.converged false: the
%     iteration limit, the time bound, a failed line search, the smallest trust-region
%     radius) gives the warning kestrel:solve:notConverged, which names the method, says why
%     it stopped and what to do (raise 'maxiter', loosen 'tolerance', another method). A run
%     ended by 'stopfunction' counts as converged and gives none. warning ('off',
%     'kestrel:solve:notConverged') turns the warning off; so does 'verbosity', -1 for one
%     call.
%
%   Errors
%     An unknown option name is the error kestrel:solve:unknownOption (it names the option
%     probably meant), an option value of the wrong type or range kestrel:solve:badOption
%     (saying what is expected), an unknown method kestrel:solve:unknownMethod (listing the
%     methods), and B, D or X0 of the wrong size, class (they must be real double arrays:
%     single, integer, logical and complex ones are refused) or type
%     kestrel:solve:badArgument. The
%     module's own errors come through as they are: kestrel:gateway:notSymmetric for a B that
%     is not symmetric, kestrel:gateway:notOrthonormal for an X0 whose columns are not
%     orthonormal, kestrel:params:... for a parameter in 'params' it cannot run with, and
%     kestrel:gateway:outOfMemory, kestrel:gateway:interrupted (Ctrl-C) and the others that
%     help kestrel_brockett lists.
%
%   Example: a matrix of your own, solved and checked against eig
%     A = randn (50);
%     B = (A + A') / 2;                        % or your own symmetric matrix
%     n = size (B, 1); p = 4;
%     D = (p:-1:1)';                           % one weight per column of X
%     [X, f, info] = kestrel_solve (B, D);     % a random start, RTRNewton, tolerance 1e-6
%     info.converged                           % 1: the run met its criterion
%     % The exact minimum, for any D: its entries padded with n - p zeros, in decreasing
%     % order, against the eigenvalues of B in increasing order.
%     d = sort ([D; zeros(n - p, 1)], 'descend');
%     best = d' * sort (eig (B));
%     relative_error = abs (f - best) / abs (best)   % 1e-12 or less
%     orthonormality = norm (X' * X - eye (p))       % of the order of 1e-15
%
%   Installation: pkg install kestrel-<version>.tar.gz, then pkg load kestrel, in Octave; or
%   build_kestrel from the source tree, in MATLAB or Octave.
%
%   See also KESTREL_METHODS, KESTREL_BROCKETT.

  if nargin < 2
    error ('kestrel:solve:badArgument', '%s', ...
           'kestrel_solve needs at least B and D: kestrel_solve (B, D, X0, options).');
  end
  args = varargin;
  first = 4;  % the argument position of the first option, for messages
  if nargin < 3
    X0 = [];
  elseif ischar (X0) || isstruct (X0) || is_string_scalar (X0)
    % The start left out, options given: kestrel_solve (B, D, 'method', 'RSD').
    args = [{X0}, args];
    X0 = [];
    first = 3;
  end

  % The method names do not change while the module stays loaded: asked for once, not at every
  % call (rebuilding the catalogue took 1.06 ms of a call's 1.65 ms). clear kestrel_solve, or
  % clear functions, forgets them.
  persistent method_names
  if isempty (method_names)
    catalogue = kestrel_brockett ('methods');
    method_names = {catalogue.name};
  end
  opts = parse_options (args, first, method_names);
  [n, p, D] = check_problem (B, D, X0);

  seed = [];
  if isempty (X0)
    seed = opts.seed;
    X0 = kestrel_brockett ('start', n, p, seed);
  end

  params = module_params (opts, n, p);
  [precond, precond_name] = preconditioner_of (opts.preconditioner, B, D);
  if ~isempty (precond)
    params.Preconditioner = precond;
  end
  capture = opts.checkgradient && opts.verbosity < 3;
  r = cell (1, 16);
  if capture
    % The raw tables of the check are printed whatever DEBUG is; the verdicts say what they show.
    evalc ('[r{:}] = kestrel_brockett (B, D, X0, opts.householder, opts.paramset, params);');
  else
    [r{:}] = kestrel_brockett (B, D, X0, opts.householder, opts.paramset, params);
  end

  X = reshape (r{1}.main, n, p);
  f = r{2};
  module_info = r{16};
  info = struct ();
  info.method = module_info.method;
  info.converged = logical (module_info.converged);
  info.stop_reason = module_info.stop_reason;
  info.criterion = module_info.criterion;
  info.tolerance = module_info.tolerance;
  info.line_search_status = module_info.line_search_status;
  info.iterations = r{5};
  info.final_gradnorm = r{3};
  info.gradnorm_ratio = r{4};
  info.nf = r{6};
  info.ng = r{7};
  info.nR = r{8};
  info.nV = r{9};
  info.nVp = r{10};
  info.nH = r{11};
  info.elapsed = r{12};
  info.solve_seconds = module_info.solve_seconds;
  info.iter = (0:r{5})';
  info.cost = r{13};
  info.gradnorm = r{14};
  info.time = r{15};
  info.seed = seed;
  info.preconditioner = precond_name;
  info.gradient_check = module_info.gradient_check;
  [info.ritz_values, info.residual_norms] = column_residuals (B, X);

  if opts.checkgradient
    for k = 1:numel (info.gradient_check)
      fprintf ('%s', info.gradient_check(k).verdict);
    end
  end
  if opts.verbosity >= 1
    print_summary (info, f, opts);
  end
  % A run that ended before its criterion held says so, unless the caller asked for silence
  % (verbosity -1) or turned the warning off; a stopping function's stop is a converged run.
  if ~info.converged && ~strcmp (info.stop_reason, 'host_stop') && opts.verbosity >= 0
    warning ('kestrel:solve:notConverged', '%s', not_converged_text (info, opts));
  end
end

function [theta, norms] = column_residuals (B, X)
  % theta(k) = x_k'*B*x_k, the Rayleigh quotient of column k of X, and norms(k) =
  % norm (B*x_k - theta(k)*x_k), its eigenvector residual; one product B*X for all columns.
  BX = B * X;
  p = size (X, 2);
  theta = zeros (p, 1);
  norms = zeros (p, 1);
  for k = 1:p
    theta(k) = X(:, k)' * BX(:, k);
    norms(k) = norm (BX(:, k) - theta(k) * X(:, k));
  end
end

function text = not_converged_text (info, opts)
  % "kestrel_solve: RSD did not converge: the iteration limit (500) was reached before
  % ||gf||/||gf0|| < 1e-06 (it is 0.000197). Raise 'maxiter' ..."
  [measure, value] = criterion_value (info);
  tol = sprintf ('%g', info.tolerance);
  if isempty (value)
    target = [measure ' < ' tol];
  else
    target = sprintf ('%s < %s (it is %.3g)', measure, tol, value);
  end
  faster = '';
  if ~any (strcmp (info.method, {'RTRNewton', 'RNewton'}))
    faster = ', or take a method that converges faster, such as ''method'', ''RTRNewton''';
  end
  switch info.stop_reason
    case 'max_iteration'
      advice = sprintf ('Raise ''maxiter'' (it is %d) or loosen ''tolerance''%s.', ...
                        info.iterations, faster);
    case 'time_bound'
      advice = sprintf ('Raise ''timebound'' or loosen ''tolerance''%s.', faster);
    case {'line_search_failed', 'min_radius'}
      advice = ['The tolerance is probably below the accuracy this method reaches in ' ...
                'double precision: loosen ''tolerance''' faster ...
                ' (RTRNewton and RNewton reach gradient ratios of about 1e-15).'];
    case 'tolerance'
      advice = ['The test held at the last trial point but not at the point returned: ' ...
                'run again with X as X0, or loosen ''tolerance''.'];
    case 'non_finite'
      advice = 'Start from another point (''seed'' or X0), or take another method.';
    otherwise
      advice = '';
  end
  text = sprintf (['kestrel_solve: %s did not converge: %s before %s. %s (info.stop_reason ' ...
                   'is ''%s''; warning (''off'', ''kestrel:solve:notConverged'') or ' ...
                   '''verbosity'', -1 turns this warning off.)'], info.method, ...
                  reason_text (info, opts), target, advice, info.stop_reason);
end

function opts = parse_options (args, first, method_names)
  % The options with their defaults, then each given one checked and set, in order.
  opts = struct ('method', 'RTRNewton', 'tolerance', 1e-6, 'criterion', 'gradratio', ...
                 'maxiter', [], 'timebound', [], 'verbosity', 0, 'checkgradient', false, ...
                 'seed', 1, 'householder', false, 'paramset', 1, 'params', struct (), ...
                 'stopfunction', [], 'preconditioner', 'auto');
  k = 1;
  while k <= numel (args)
    a = char_of_string (args{k});
    if isstruct (a)
      if numel (a) ~= 1
        error ('kestrel:solve:badOption', ...
               'kestrel_solve: an options struct must be 1-by-1; argument %d is %s.', ...
               first + k - 1, describe (a));
      end
      names = fieldnames (a);
      for i = 1:numel (names)
        opts = set_option (opts, names{i}, a.(names{i}), method_names);
      end
      k = k + 1;
    elseif ischar (a) && size (a, 1) == 1
      if k == numel (args)
        error ('kestrel:solve:badOption', ...
               'kestrel_solve: the option ''%s'' has no value; give name-value pairs.', a);
      end
      opts = set_option (opts, a, args{k + 1}, method_names);
      k = k + 2;
    else
      error ('kestrel:solve:badOption', ...
             ['kestrel_solve: argument %d is %s where an option name or an options struct ' ...
              'was expected; give options as ''name'', value pairs or as a struct.'], ...
             first + k - 1, describe (a));
    end
  end
end

function opts = set_option (opts, name, value, method_names)
  % MATLAB's string scalars ("RSD") are taken as the text they hold.
  value = char_of_string (value);
  key = lower (name);
  known = fieldnames (opts);
  if ~any (strcmp (key, known))
    error ('kestrel:solve:unknownOption', '%s', ...
           ['kestrel_solve: unknown option ''' name '''.' suggestion(key, known) ...
            ' The options are ' strjoin(known', ', ') ' (names are case-insensitive).']);
  end
  switch key
    case 'method'
      if ~(ischar (value) && size (value, 1) == 1)
        bad_option (key, 'the name of a method as text, such as ''RTRNewton''', value);
      end
      match = strcmpi (value, method_names);
      if ~any (match)
        error ('kestrel:solve:unknownMethod', '%s', ...
               ['kestrel_solve: unknown method ''' value '''.' ...
                suggestion(lower (value), lower (method_names), method_names) ...
                ' The methods are ' strjoin(method_names, ', ') ...
                '; kestrel_methods lists them with their parameters.']);
      end
      value = method_names{find (match, 1)};
    case 'tolerance'
      if ~(is_real_number (value) && value >= 0 && isfinite (value))
        bad_option (key, 'a real number >= 0', value);
      end
      value = double (value);
    case 'criterion'
      choices = {'gradratio', 'gradnorm', 'costchange'};
      if ~(ischar (value) && size (value, 1) == 1 && any (strcmpi (value, choices)))
        bad_option (key, '''gradratio'', ''gradnorm'' or ''costchange''', value);
      end
      value = lower (value);
    case 'maxiter'
      if ~(is_whole_number (value) && value >= 0)
        bad_option (key, 'a whole number >= 0', value);
      end
      value = double (value);
    case 'timebound'
      if ~(is_real_number (value) && value > 0)
        bad_option (key, 'a number of seconds > 0 (Inf for no bound)', value);
      end
      value = double (value);
    case 'verbosity'
      if ~(is_whole_number (value) && value >= -1 && value <= 3)
        bad_option (key, '-1, 0, 1, 2 or 3', value);
      end
      value = double (value);
    case {'checkgradient', 'householder'}
      if ~is_flag (value)
        bad_option (key, 'true or false (or 1 or 0)', value);
      end
      value = logical (value);
    case 'seed'
      if ~(is_whole_number (value) && value >= 0 && value <= 4294967295)
        bad_option (key, 'a whole number from 0 to 2^32-1', value);
      end
      value = double (value);
    case 'paramset'
      if ~(is_whole_number (value) && any (value == [1 2 3]))
        bad_option (key, '1, 2 or 3', value);
      end
      value = double (value);
    case 'params'
      if isempty (value) && ~isstruct (value)
        value = struct ();
      end
      if ~(isstruct (value) && numel (value) == 1)
        bad_option (key, 'a 1-by-1 struct of solver parameters', value);
      end
      check_passed_params (value);
    case 'stopfunction'
      if ~(isempty (value) || isa (value, 'function_handle'))
        bad_option (key, 'a function handle STOP = FUN(X, G, F, GN, GN0), or []', value);
      end
    case 'preconditioner'
      if ischar (value) && any (strcmpi (value, {'auto', 'none', 'cholesky', 'jacobi'}))
        value = lower (value);
      elseif ~isa (value, 'function_handle')
        bad_option (key, ['''auto'', ''none'', ''cholesky'', ''jacobi'' (a sparse B) or a ' ...
                          'function handle Y = FUN(R) giving K\R for an n-by-m block R'], value);
      end
  end
  opts.(key) = value;
end

function check_passed_params (params)
  % The fields the front end sets from its options; two ways to set one would need a rule for
  % which wins, so the option is the one way.
  owned = {'method', 'method'; 'Tolerance', 'tolerance'; 'Stop_Criterion', 'criterion'; ...
           'Max_Iteration', 'maxiter'; 'TimeBound', 'timebound'; 'DEBUG', 'verbosity'; ...
           'ProgressInterval', 'verbosity'; 'IsCheckGradHess', 'checkgradient'; ...
           'IsStopped', 'stopfunction'; 'Preconditioner', 'preconditioner'};
  names = fieldnames (params);
  for i = 1:numel (names)
    if strcmpi (names{i}, 'RecordHistory')
      error ('kestrel:solve:badOption', ...
             ['kestrel_solve: params.%s is not needed: kestrel_solve always records the ' ...
              'histories (info.cost, info.gradnorm, info.time); leave the field out.'], names{i});
    end
    row = find (strcmpi (names{i}, owned(:, 1)), 1);
    if ~isempty (row)
      error ('kestrel:solve:badOption', ...
             ['kestrel_solve: params.%s is set by the option ''%s''; give it as ' ...
              'kestrel_solve (..., ''%s'', value) and leave the field out of params.'], ...
             names{i}, owned{row, 2}, owned{row, 2});
    end
  end
end

function [n, p, D] = check_problem (B, D, X0)
  % The module takes real double arrays only: another class (single, an integer class) is
  % refused here, with this function's identifier, before the module is called.
  if ~(isa (B, 'double') && isreal (B) && ndims (B) == 2 && size (B, 1) == size (B, 2) && ...
       ~isempty (B))
    error ('kestrel:solve:badArgument', ...
           ['kestrel_solve: B must be a real, square, non-empty double matrix, full or ' ...
            'sparse; it is %s.%s'], describe (B), conversion_hint (B, 'B'));
  end
  n = size (B, 1);
  if ~(isa (D, 'double') && isreal (D) && ~issparse (D) && isvector (D) && numel (D) <= n)
    error ('kestrel:solve:badArgument', ...
           ['kestrel_solve: D must be a real double vector of p weights, 1 <= p <= n = %d ' ...
            '(one per column of X); it is %s.%s'], n, describe (D), conversion_hint (D, 'D'));
  end
  D = D(:);
  p = numel (D);
  if ~isempty (X0) && ~(isa (X0, 'double') && isreal (X0) && ~issparse (X0) && ...
                        isequal (size (X0), [n p]))
    error ('kestrel:solve:badArgument', ...
           ['kestrel_solve: X0 must be an n-by-p = %d-by-%d real double matrix with ' ...
            'orthonormal columns (n the size of B, p the entries of D), or [] for a random ' ...
            'start; it is %s.%s'], n, p, describe (X0), conversion_hint (X0, 'X0'));
  end
end

function text = conversion_hint (value, name)
  % What to do about an argument of the right kind but the wrong class or a complex one.
  text = '';
  if ~isreal (value)
    text = sprintf ([' The cost is defined for real matrices only: pass real (%s) if its ' ...
                     'imaginary part is rounding.'], name);
  elseif (isnumeric (value) || islogical (value)) && ~isa (value, 'double')
    text = sprintf (' Convert it with double (%s).', name);
  elseif issparse (value) && ~strcmp (name, 'B')
    text = sprintf (' Pass full (%s).', name);
  end
end

function params = module_params (opts, n, p)
  params = opts.params;
  params.method = opts.method;
  params.RecordHistory = 1;
  params.Tolerance = opts.tolerance;
  % The module's Stop_Criterion values 0, 1 and 2.
  criteria = {'costchange', 'gradnorm', 'gradratio'};
  params.Stop_Criterion = find (strcmp (opts.criterion, criteria)) - 1;
  if ~isempty (opts.maxiter)
    params.Max_Iteration = opts.maxiter;
  end
  if ~isempty (opts.timebound) && isfinite (opts.timebound)
    params.TimeBound = opts.timebound;
  elseif ~isempty (opts.timebound)
    params.TimeBound = realmax;
  end
  % 0 and 1: the module silent (1 prints the summary here); 2: its short progress lines, at most
  % one a second; 3: its own line per iteration.
  if opts.verbosity == 3
    params.DEBUG = 2;
  else
    params.DEBUG = 0;
  end
  if opts.verbosity == 2
    params.ProgressInterval = 1;
  end
  if opts.checkgradient
    params.IsCheckGradHess = 1;
  end
  if ~isempty (opts.stopfunction)
    params.IsStopped = stop_adapter (opts.stopfunction, n, p);
  end
  % RTRNewton's inner solve stops at a looser residual than the module's defaults (kappa 0.1,
  % theta 1): on the benchmark problems it then needs about a third fewer products with B for
  % the same accuracy. A value given in params stands.
  if strcmp (opts.method, 'RTRNewton')
    if ~isfield (params, 'kappa')
      params.kappa = 0.7;
    end
    if ~isfield (params, 'theta')
      params.theta = 0.5;
    end
  end
end

function adapted = stop_adapter (fun, n, p)
  % The module hands the stopping function the point and the gradient as structs with the
  % values in a column; the caller's function sees them as n-by-p matrices.
  adapted = @(x, gf, f, ngf, ngf0) fun (reshape (x.main, n, p), reshape (gf.main, n, p), ...
                                        f, ngf, ngf0);
end

function print_summary (info, f, opts)
  % "RTRNewton converged after 11 iterations (0.002 s): ||gf||/||gf0|| = 8.9e-08 < 1e-06." or
  % "RSD NOT converged after 500 iterations (0.005 s): the iteration limit (500) was reached
  % before ||gf||/||gf0|| < 1e-06 (it is 0.000197)."
  [measure, value] = criterion_value (info);
  tol = sprintf ('%g', info.tolerance);
  if isempty (measure)
    met = 'the stopping function said stop';
    target = met;
  elseif isempty (value)
    met = [measure ' < ' tol];
    target = met;
  else
    met = sprintf ('%s = %.3g < %s', measure, value, tol);
    target = sprintf ('%s < %s (it is %.3g)', measure, tol, value);
  end
  run = sprintf ('%d iterations (%.3g s)', info.iterations, info.elapsed);
  if info.converged
    fprintf ('kestrel_solve: %s converged after %s: %s', info.method, run, met);
    if ~any (strcmp (info.stop_reason, {'tolerance', 'host_stop'}))
      fprintf ('; the run stopped because %s', reason_text (info, opts));
    end
  else
    fprintf ('kestrel_solve: %s NOT converged after %s: %s before %s', info.method, run, ...
             reason_text (info, opts), target);
  end
  fprintf ('.\n');
  fprintf ('kestrel_solve: cost %.16e, ||gf|| %.3e, ||gf||/||gf0|| %.3e.\n', f, ...
           info.final_gradnorm, info.gradnorm_ratio);
end

function [measure, value] = criterion_value (info)
  % The quantity the stopping test compares with the tolerance, and its final value.
  value = [];
  switch info.criterion
    case 'GRAD_F_0'
      measure = '||gf||/||gf0||';
      value = info.gradnorm_ratio;
    case 'GRAD_F'
      measure = '||gf||';
      value = info.final_gradnorm;
    case 'FUN_REL'
      measure = '|df/f|';
      if numel (info.cost) >= 2
        value = abs ((info.cost(end - 1) - info.cost(end)) / info.cost(end - 1));
      end
    otherwise
      measure = '';
  end
end

function text = reason_text (info, opts)
  switch info.stop_reason
    case 'tolerance'
      text = 'the stopping test was met at the last trial point';
    case 'host_stop'
      text = 'the stopping function said stop';
    case 'max_iteration'
      text = sprintf ('the iteration limit (%d) was reached', info.iterations);
    case 'time_bound'
      if isempty (opts.timebound)
        text = 'the time bound was reached';
      else
        text = sprintf ('the time bound (%g s) was reached', opts.timebound);
      end
    case 'line_search_failed'
      text = sprintf ('the line search failed (%s)', info.line_search_status);
    case 'min_radius'
      text = 'the trust-region radius fell below its minimum';
    case 'non_finite'
      text = 'the cost or the gradient norm is not a finite number';
    otherwise
      text = info.stop_reason;
  end
end

function value = char_of_string (value)
  % A string scalar ("RSD"; in MATLAB also the names that name=value arguments pass) as the
  % character vector it holds; any other value as it is.
  if is_string_scalar (value)
    value = char (value);
  end
end

function yes = is_string_scalar (value)
  % MATLAB has string scalars since R2016b; Octave's isstring is false for every value.
  persistent has_strings
  if isempty (has_strings)
    has_strings = exist ('isstring') ~= 0;
  end
  yes = has_strings && isstring (value) && isscalar (value);
end

function bad_option (name, expected, value)
  error ('kestrel:solve:badOption', 'kestrel_solve: the option ''%s'' must be %s; it is %s.', ...
         name, expected, describe (value));
end

function ok = is_real_number (value)
  ok = isnumeric (value) && isreal (value) && numel (value) == 1 && ~isnan (value);
end

function ok = is_whole_number (value)
  ok = is_real_number (value) && isfinite (value) && value == fix (value);
end

function ok = is_flag (value)
  ok = numel (value) == 1 && (islogical (value) || ...
                              (is_real_number (value) && (value == 0 || value == 1)));
end

function text = describe (value)
  % What the caller gave, for messages: "the number 2.5", "the text 'abc'", "a 2x3 double array".
  if ischar (value) && size (value, 1) <= 1
    text = ['the text ''' value ''''];
  elseif (isnumeric (value) || islogical (value)) && numel (value) == 1 && isreal (value) && ...
         ~issparse (value)
    text = ['the ' class(value) ' ' num2str(double (value), 17)];
  elseif isa (value, 'function_handle')
    text = ['the function handle ' func2str(value)];
  else
    dims = sprintf ('%dx', size (value));
    kind = '';
    if (isnumeric (value) || islogical (value)) && issparse (value)
      kind = 'sparse ';
    end
    if isnumeric (value) && ~isreal (value)
      kind = ['complex ' kind];
    end
    text = ['a ' dims(1:end - 1) ' ' kind class(value) ' array'];
  end
end

function text = suggestion (given, candidates, shown)
  % " Did you mean 'x'?" for the candidate the given name most probably meant, or nothing.
  if nargin < 3
    shown = candidates;
  end
  text = '';
  best = 0;
  best_distance = Inf;
  for k = 1:numel (candidates)
    c = candidates{k};
    if strncmp (c, given, numel (given)) && ~isempty (given)
      d = 0;
    else
      d = edit_distance (given, c);
    end
    if d < best_distance
      best = k;
      best_distance = d;
    end
  end
  if best > 0 && best_distance <= max (2, floor (numel (given) / 3))
    text = [' Did you mean ''' shown{best} '''?'];
  end
end

function d = edit_distance (a, b)
  % Levenshtein distance: insertions, deletions and substitutions of one character.
  previous = 0:numel (b);
  for i = 1:numel (a)
    current = [i, zeros(1, numel (b))];
    for j = 1:numel (b)
      current(j + 1) = min ([previous(j + 1) + 1, current(j) + 1, ...
                             previous(j) + (a(i) ~= b(j))]);
    end
    previous = current;
  end
  d = previous(end);
end

function [handle, name] = preconditioner_of (choice, B, D)
  % The Preconditioner handle for the module: the caller's, or one from K = B - sigma*I, sigma
  % just below Gershgorin's lower bound of the spectrum (K positive definite for every B, and
  % close to shift-and-invert for the Laplacians of meshes and graphs): K\R by a sparse Cholesky
  % factor, or diag(K)\R. 'auto' takes the factor where its predicted fill is at most 25
  % entries per entry of B (2-D meshes), the diagonal otherwise, and none for a dense B or a D
  % with an entry that is not positive.
  handle = [];
  name = 'none';
  if isa (choice, 'function_handle')
    handle = choice;
    name = 'handle';
    return;
  end
  if strcmp (choice, 'none') || (strcmp (choice, 'auto') && (~issparse (B) || any (D <= 0)))
    return;
  end
  if ~issparse (B)
    error ('kestrel:solve:badOption', '%s', ['kestrel_solve: ''preconditioner'', ''' choice ...
           ''' preconditions with a sparse B; give B as a sparse matrix, or drop the option.']);
  end
  if any (D <= 0)
    error ('kestrel:solve:badOption', '%s', ['kestrel_solve: ''preconditioner'', ''' choice ...
           ''' preconditions the search for the smallest eigenvalues: every entry of D must ' ...
           'be positive.']);
  end
  n = size (B, 1);
  diagonal = full (diag (B));
  others = full (sum (abs (B), 2)) - abs (diagonal);
  scale = max (abs (diagonal));
  if scale == 0
    scale = 1;
  end
  sigma = min (diagonal - others) - 1e-6 * scale;
  K = B - sigma * speye (n);
  if strcmp (choice, 'auto')
    order = amd (K);
    if sum (symbfact (K(order, order))) <= 25 * nnz (B)
      choice = 'cholesky';
    else
      choice = 'jacobi';
    end
  end
  name = choice;
  if strcmp (choice, 'jacobi')
    inverse = 1 ./ full (diag (K));
    handle = @(Y) inverse .* Y;
    return;
  end
  % R'*R = Q'*K*Q with a fill-reducing permutation Q.
  [R, failed, Q] = chol (K);
  if failed
    error ('kestrel:solve:badOption', 'kestrel_solve: B - sigma*I (sigma = %g) is not positive definite.', sigma);
  end
  handle = @(Y) Q * (R \ (R' \ (Q' * Y)));
end

