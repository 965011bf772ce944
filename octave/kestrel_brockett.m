%KESTREL_BROCKETT  Minimise the Brockett cost trace(X'*B*X*D) over the Stiefel manifold.
%   [XOPT, F, GF, GFGF0, ITER, NF, NG, NR, NV, NVP, NH, TIME, FHIST, GFHIST, THIST, INFO] = ...
%       KESTREL_BROCKETT(B, D, X0, HASHHR, PARAMSET, PARAMS)
%   runs one Riemannian solver on St(p, n), the n-by-p matrices with orthonormal columns,
%   starting from X0, and returns the final point and the run's figures.
%
%   CATALOGUE = KESTREL_BROCKETT('methods') returns the solvers the module knows instead: a
%   1-by-11 struct with the fields name, family, summary and parameters (per key: key, kind,
%   default, values (an enumeration's names, value 0 first), meaning and scope).
%
%   X0 = KESTREL_BROCKETT('start', N, P, SEED) returns a random start instead: the N-by-P
%   matrix with orthonormal columns that Kestrel's own generator gives for SEED, the same in
%   every host (to the rounding of its LAPACK). Kestrel's MT19937 is seeded with SEED, an
%   N-by-P matrix G is filled column by column with standard normal draws (two 32-bit words
%   u1, u2 each, scaled by 2^-32, give cos(2*pi*(1 - u2)) * sqrt(-2*log(1 - u1))), and X0 is
%   the Q factor of the thin QR factorisation of G (LAPACK dgeqrf, then dorgqr). N, P and SEED
%   must be whole numbers with 1 <= P <= N and 0 <= SEED <= 2^32-1, or the call is refused
%   with kestrel:gateway:badStart. kestrel_solve starts from this point when no X0 is given.
%
%   Arguments
%     B         n-by-n real symmetric double matrix, full or sparse. A sparse B is read in
%               place, and each iteration then takes time of order nnz(B)*p + n*p^2.
%     D         p-by-1 real double column: the diagonal of D (1 <= p <= n).
%     X0        n-by-p real double matrix with orthonormal columns: the start point.
%     HASHHR    scalar; non-zero enforces the locking condition through Householder
%               transports (truncated toward zero: 0.7 counts as 0).
%     PARAMSET  scalar selecting the manifold's settings:
%                 1  intrinsic coordinates, QF retraction, transport by parallelization
%                 2  intrinsic coordinates, constructed retraction, parallelization, with
%                    the locking condition
%                 3  extrinsic coordinates, QF retraction, transport by projection
%               any other value keeps the manifold's defaults.
%     PARAMS    1-by-1 struct of solver parameters (below). The field method is required.
%               Of a struct array only the first element is read, with the warning
%               kestrel:params:structArray.
%
%   Parameter fields (names are case-sensitive; a field the solver does not read gives the
%   warning kestrel:params:unknownKey, with the key probably meant, or kestrel:params:notRead,
%   with the solvers that read it, and changes nothing)
%     method           solver name: 'RSD', 'RNewton', 'RCG', 'RBroydenFamily', 'RWRBFGS',
%                      'RBFGS', 'LRBFGS' (line search); 'RTRSD', 'RTRNewton', 'RTRSR1',
%                      'LRTRSR1' (trust region). Any other name gives the warning
%                      kestrel:params:unknownMethod and uses 'LRBFGS'; a value that is not
%                      a character vector is an error (kestrel:params:methodNotText; a
%                      MATLAB string scalar "RSD" too: give 'RSD', or char (name)).
%     IsStopped        function handle STOP = FUN(X, GF, F, NGF, NGF0), called after every
%                      iteration in place of the built-in stopping test; X and GF are structs
%                      like XOPT (GF.main the gradient, n*p-by-1), F the cost, NGF the
%                      gradient norm and NGF0 the initial one. A non-zero STOP ends the run.
%     LinesearchInput  function handle STEP = FUN(X, ETA, STEP0, SLOPE) used as the line
%                      search when LineSearch_LS = 4 (line-search solvers only): ETA.main is
%                      the search direction, STEP0 the initial step size, SLOPE the initial
%                      slope; the step size STEP is taken as it is.
%     Preconditioner   function handle Y = FUN(R): Y = K\R for an n-by-m block R, K a
%                      symmetric positive-definite approximation of B - sigma*I with sigma
%                      below the eigenvalues wanted, such as @(R) K \ R with
%                      K = B - sigma*speye(n). The trust-region solvers (RTRSD, RTRNewton,
%                      RTRSR1, LRTRSR1) and RNewton then precondition their inner solves with
%                      it, LRBFGS takes it as its initial inverse Hessian and RCG
%                      preconditions its directions, which for a large sparse B takes far
%                      less work; RSD, RBFGS, RWRBFGS and RBroydenFamily do not read it. FUN
%                      must return a real n-by-m array of finite values.
%     IsCheckParams    non-zero prints the parameters before the run.
%     IsCheckGradHess  non-zero checks the gradient and the Hessian by finite differences at
%                      the start and at the final point; INFO.gradient_check says what the
%                      checks show.
%     RecordHistory    non-zero records FHIST, GFHIST and THIST whatever DEBUG is.
%     ProgressInterval seconds between short progress lines (iteration, cost to full
%                      precision, gradient norm over the initial one, time), printed for the
%                      start, at most once per interval and for the last iteration, whatever
%                      DEBUG is; 0 prints every iteration. Absent: none. Negative values are
%                      refused with kestrel:params:outOfRange.
%
%   Solver parameters, each with its default in parentheses (a default that differs between
%   solvers is given per solver). Each value must be one real number (any numeric class or a
%   logical; not NaN), or the call is refused with kestrel:params:badValue. Integer values are
%   truncated toward zero; a flag is on when its truncated value is non-zero. Stop_Criterion
%   (unless IsStopped is given), LineSearch_LS and InitSteptype outside their values, and a
%   negative LengthSY, are refused with kestrel:params:outOfRange, and LineSearch_LS = 4
%   without LinesearchInput with kestrel:params:noLineSearchFunction; other values outside
%   the ranges IsCheckParams marks run as they are.
%   Read by every solver:
%     Stop_Criterion (2)     0 relative cost change, 1 gradient norm, 2 gradient norm
%                            relative to the initial one.
%     Tolerance (1e-6)       stopping tolerance. With Stop_Criterion 2 it may go down to
%                            1e-12, an eigensolver's accuracy (residuals of the columns a
%                            few 1e-12*norm(B)): RTRNewton and RNewton reach it in tens of
%                            iterations, LRBFGS, RBFGS and RTRSR1 in hundreds to a few
%                            thousand, RCG and LRTRSR1 mostly (raise Max_Iteration); the
%                            gradient itself is rounding below about 1e-15.
%     TimeBound (31536000)   most seconds (365 days).
%     Max_Iteration (500)    most iterations.
%     Min_Iteration (0)      fewest iterations, even when the test says stop.
%     OutputGap (1)          print every k-th iteration.
%     DEBUG (2)              0 silent, 1 final result only, 2 one line per iteration,
%                            3 detailed. The histories are recorded at 2 and 3 only.
%   Read by the line-search solvers RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS and
%   LRBFGS:
%     LineSearch_LS (0)      0 Armijo, 1 Wolfe, 2 strong Wolfe, 3 exact, 4 the
%                            LinesearchInput function.
%     LS_alpha (1e-4)        sufficient-decrease constant.
%     LS_beta (0.999)        curvature constant of the Wolfe searches.
%     LS_ratio1 (0.1)        lower contraction factor of the other searches.
%     LS_ratio2 (0.9)        upper contraction factor.
%     Initstepsize (1)       first step size.
%     Minstepsize (2^-52)    smallest step size.
%     Maxstepsize (1000)     largest step size.
%     Accuracy (0)           relative gradient norm below which Finalstepsize is taken.
%     Finalstepsize (1)      fixed step size near convergence.
%     Num_pre_funs (0)       earlier costs the non-monotone Armijo test looks at.
%     InitSteptype (RSD, RCG: 1; others: 3)
%                            first trial step: 0 one, 1 Barzilai-Borwein, 2 quadratic
%                            interpolation, 3 its modification.
%   Read by the trust-region solvers RTRSD, RTRNewton, RTRSR1 and LRTRSR1:
%     initial_Delta (1)      first radius.
%     Acceptence_Rho (0.1)   acceptance threshold of the decrease ratio.
%     Shrinked_tau (0.25)    radius reduction factor.
%     Magnified_tau (2)      radius enlargement factor.
%     minimum_Delta (2^-52)  smallest radius.
%     maximum_Delta (1000)   largest radius.
%   Read by the inner solvers of RNewton, RTRSD, RTRNewton, RTRSR1 and LRTRSR1:
%     Min_Inner_Iter (0)     inner iterations before the residual test applies.
%     Max_Inner_Iter (1000)  most inner iterations.
%     theta (RTRSD, RTRSR1, LRTRSR1: 0.1; others: 1)
%                            exponent of the superlinear residual test.
%     kappa (RTRSD: 0.9; others: 0.1)
%                            factor of the linear residual test.
%     useRand (0)            1 starts the inner solver through a Hessian action.
%   Read by RCG:
%     ManDim (2^63-1)        restart period in iterations (0: never).
%     RCGmethod (2)          0 Fletcher-Reeves, 1 Polak-Ribiere, 2 Hestenes-Stiefel,
%                            3 FR-PR, 4 Dai-Yuan, 5 Hager-Zhang.
%   Read by RBroydenFamily, RWRBFGS, RBFGS and LRBFGS:
%     nu (1e-4)              factor of the cautious-update test.
%     mu (1)                 exponent of the gradient norm in that test.
%   Read by RBroydenFamily, RWRBFGS, RBFGS, LRBFGS, RTRSR1 and LRTRSR1:
%     isconvex (0)           1 scales the first Hessian approximation (LRBFGS and LRTRSR1
%                            accept it without using it).
%   Read by LRBFGS and LRTRSR1:
%     LengthSY (4)           number of stored pairs.
%
%   Results
%     XOPT     1-by-1 struct: the final point. XOPT.main is the point as an n*p-by-1 column
%              (reshape(XOPT.main, n, p)); the fields before it hold data cached on the
%              point, in name order.
%     F        final cost.               GF     final gradient norm.
%     GFGF0    GF over the initial gradient norm.
%     ITER     iterations run.
%     NF, NG, NR, NV, NVP, NH
%              cost evaluations, gradient evaluations, retractions, vector transports, the
%              second transport count and Hessian actions.
%     TIME     run time in seconds.
%     FHIST, GFHIST, THIST
%              (ITER+1)-by-1 histories of the cost, the gradient norm and the time, the
%              first row for X0; 0-by-1 when DEBUG is below 2 and RecordHistory is not
%              set.
%     INFO     1-by-1 struct, why the run ended: stop_reason ('tolerance', 'host_stop',
%              'max_iteration', 'time_bound', 'line_search_failed', 'min_radius' or
%              'non_finite'), converged (true exactly when the returned point meets the
%              stopping criterion the run used), criterion ('FUN_REL', 'GRAD_F', 'GRAD_F_0',
%              or 'IsStopped' for a stopping function) and tolerance as used,
%              line_search_status (the line search's last status; '' for the trust-region
%              solvers), method, and gradient_check: with IsCheckGradHess a 1-by-2 struct
%              (the initial point, then the final one) with the fields point, step (the
%              step lengths |eta|), first_order_error |f(R(eta)) - f(x) - <grad f, eta>| and
%              second_order_error (that minus <eta, Hess f [eta]>/2), gradient_slope and
%              hessian_slope (the slopes of the two errors against |eta| at the smallest
%              steps above rounding, NaN when none could be read), gradient_ok and
%              hessian_ok (whether they reach 2 and 3), and verdict, the explanation as text; a 0-by-0 struct without the check;
%              and solve_seconds, the solve's seconds on a high-resolution clock (TIME's
%              are whole milliseconds).
%   Fewer results may be asked for. Progress lines go to the console; at DEBUG 1 and above
%   the last line says why the run stopped. A problem whose size max|B|*max|D| (or whose B
%   alone) is far from 1 (below 2^-16 or above 2^16) is solved scaled by a power of two, so
%   that the solvers behave as they do on problems of moderate size; every figure returned or
%   shown is the caller's. A max|B|*max|D| below 2^-1016 or from 2^1016 on, which no such scale
%   brings near 1, is refused (kestrel:gateway:tooSmall, kestrel:gateway:tooLarge).
%
%   Errors and interrupts
%     Ctrl-C stops a solve within about a second and returns to the prompt; nothing is
%     returned and everything the call made is freed. The stopping and line-search functions
%     may call kestrel_brockett themselves. A call that cannot be run raises an error with an
%     identifier, among them kestrel:gateway:outOfMemory (the dense quasi-Newton and SR1
%     methods keep two d-by-d operators, d about n*p: at large n*p use LRBFGS, LRTRSR1, RCG,
%     RNewton, RSD, RTRNewton or RTRSD), kestrel:gateway:callbackResult (a callback that
%     returns nothing or something other than one real number),
%     kestrel:gateway:notSymmetric (each B(i,j) must equal B(j,i) to about 1e-10 of the
%     larger of them and of B(i,i), B(j,j), an entry a sparse B does not store being 0; pass
%     (B + B')/2) and kestrel:gateway:sparseStorage (a sparse B whose stored indices are not
%     valid). With a sparse B, parameter set 2 is refused for n > 2000
%     (kestrel:gateway:tooLargeForSet) and the dense quasi-Newton and SR1 methods when their
%     operators would exceed 1 GiB (kestrel:gateway:tooLargeForMethod).
%
%   Example
%     n = 10; p = 3;
%     B = randn (n); B = (B + B') / 2;
%     D = (p:-1:1)';
%     [X0, ~] = qr (randn (n, p), 0);
%     params.method = 'RTRNewton';
%     params.DEBUG = 1;
%     params.IsStopped = @(x, gf, f, ngf, ngf0) ngf < 1e-8 * ngf0;
%     [Xopt, f] = kestrel_brockett (B, D, X0, 0, 1, params);
%     X = reshape (Xopt.main, n, p);
%     % The optimum, for any D: its entries padded with n - p zeros, in decreasing order,
%     % against the eigenvalues of B in increasing order.
%     d = sort ([D; zeros(n - p, 1)], 'descend');
%     best = d' * sort (eig (B))   % f approaches this
%
%   Installation: in Octave, pkg install kestrel-<version>.tar.gz (made by
%   octave/make_package.sh of a Kestrel source tree), then pkg load kestrel; or, in MATLAB or
%   Octave, octave/build_kestrel.m of a Kestrel source tree, which compiles the module (the
%   package does not carry it: it builds from the source tree's src folder).
%
%   See also KESTREL_SOLVE, KESTREL_METHODS.

% This file holds only the help text; the function itself is the compiled module beside it.
error ('kestrel:notBuilt', ...
       ['kestrel_brockett is not compiled here: install the Octave package (pkg install ' ...
        'kestrel-<version>.tar.gz, then pkg load kestrel), or run octave/build_kestrel.m of ' ...
        'a Kestrel source tree and add its output folder to the path.']);
