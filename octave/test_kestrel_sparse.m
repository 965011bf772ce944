% kestrel_brockett with Octave's own sparse matrices: a grid Laplacian against eig(full(B)), the
% same run with full(B), a problem with n = 10^5 solved in seconds, and the errors of a sparse B
% the module refuses. Run with test ('test_kestrel_sparse') with the module on the path.

%!function B = grid_laplacian (k, shift)
%!  % The five-point Laplacian of a k-by-k grid, plus shift on the diagonal.
%!  e = ones (k, 1);
%!  T = spdiags ([-e, 2 * e, -e], -1:1, k, k);
%!  B = kron (speye (k), T) + kron (T, speye (k)) + shift * speye (k^2);
%!endfunction

%!function [X0, D] = start (n, p, seed)
%!  state = randn ('state');
%!  randn ('state', seed);
%!  [X0, ~] = qr (randn (n, p), 0);
%!  randn ('state', state);
%!  D = (p:-1:1)';
%!endfunction

%!function r = solve (B, D, X0, set, opts)
%!  r = cell (1, 16);
%!  [r{:}] = kestrel_brockett (B, D, X0, 0, set, opts);
%!endfunction

%!shared B, D, X0, fopt, scale
%! kGrid = 12;
%! B = grid_laplacian (kGrid, 0.3);
%! [X0, D] = start (kGrid^2, 4, 3);
%! lambda = sort (eig (full (B)));
%! fopt = sum (lambda(1:4) .* D);
%! scale = sum (abs (D)) * max (abs (lambda));

%!test
%! % Every run stops at 1e-6 of the first gradient norm: the cost is then far closer than that
%! % to the optimum, relative to the cost's scale; full(B) gives the same to rounding.
%! kOptimumTol = 1e-9;
%! kAgreementTol = 1e-9;
%! kOrthTol = 1e-10;
%! assert (issparse (B));
%! for method = {'RTRNewton', 'LRBFGS', 'RCG', 'RBFGS'}
%!   for set = [1 3]
%!     opts = struct ('method', method{1}, 'DEBUG', 0, 'Max_Iteration', 5000);
%!     sparse_run = solve (B, D, X0, set, opts);
%!     full_run = solve (full (B), D, X0, set, opts);
%!     X = reshape (sparse_run{1}.main, size (X0));
%!     assert (norm (X' * X - eye (4), 'fro') < kOrthTol);
%!     assert (abs (sparse_run{2} - fopt) < kOptimumTol * scale, '%s, set %d', method{1}, set);
%!     assert (abs (sparse_run{2} - full_run{2}) < kAgreementTol * scale);
%!     assert (sparse_run{16}.converged);
%!   end
%! end

%!test
%! % The gradient check sees the sparse product too, with the verdicts of full(B). (The
%! % Hessian's is judged at the final point, a critical one, where the retraction's order does
%! % not matter.)
%! opts = struct ('method', 'RTRNewton', 'DEBUG', 0, 'IsCheckGradHess', 1);
%! evalc ('r = solve (B, D, X0, 1, opts);');
%! evalc ('f = solve (full (B), D, X0, 1, opts);');
%! assert ([r{16}.gradient_check.gradient_ok], [true true]);
%! assert (r{16}.gradient_check(2).hessian_ok);
%! assert ([r{16}.gradient_check.hessian_ok], [f{16}.gradient_check.hessian_ok]);

%!test
%! % n = 10^5: a diagonal with well-separated low values and a weak grid coupling, so that the
%! % run is short; the optimum from eigs.
%! kGrid = 316;
%! n = kGrid^2;
%! p = 4;
%! d = [1; 2; 3; 4; 10 + mod((1:n-4)', 97) / 97];
%! B = spdiags (d, 0, n, n) + 0.01 * grid_laplacian (kGrid, 0);
%! [X0, D] = start (n, p, 5);
%! opts = struct ('method', 'RTRNewton', 'DEBUG', 0, 'Max_Iteration', 500);
%! tic;
%! r = solve (B, D, X0, 1, opts);
%! seconds = toc;
%! lambda = sort (eigs (B, p, 'sa'));
%! assert (r{4} < 1e-6);
%! assert (abs (r{2} - sum (lambda .* D)) < 1e-9 * sum (D) * 12);
%! printf ('  n = %d, p = %d: %d iterations in %.2f s\n', n, p, r{5}, seconds);

%!test
%! % The rules of a full B hold for a sparse one.
%! A = grid_laplacian (4, 0);
%! A(16, 1) = 1e-3;
%! try
%!   solve (A, [2; 1], eye (16, 2), 1, struct ('method', 'RSD', 'DEBUG', 0));
%!   error ('kestrel:test:noError', 'the call did not fail');
%! catch err
%!   assert (err.identifier, 'kestrel:gateway:notSymmetric');
%!   assert (err.message, ...
%!           'kestrel_brockett: B must be symmetric: B(16,1) differs from B(1,16); pass (B + B'')/2.');
%! end

%!error <B must be a real double matrix, full or sparse \(it is complex\)> solve (grid_laplacian (3, 0) * 1i, [2; 1], eye (9, 2), 1, struct ('method', 'RSD'))
%!error <non-finite entry \(NaN or Inf\) at linear index 11> solve (grid_laplacian (3, 0) + sparse (2, 2, NaN, 9, 9), [2; 1], eye (9, 2), 1, struct ('method', 'RSD'))
%!error <D must be a real, full double matrix \(it is sparse\)> solve (grid_laplacian (3, 0), sparse ([2; 1]), eye (9, 2), 1, struct ('method', 'RSD'))
%!error <Parameter set 2 builds and factorises n-by-n matrices> solve (grid_laplacian (45, 0), [2; 1], eye (2025, 2), 2, struct ('method', 'RSD'))
%!error <RBFGS \(n = 2025, p = 10\) would need> solve (grid_laplacian (45, 0), ones (10, 1), eye (2025, 10), 1, struct ('method', 'RBFGS'))
