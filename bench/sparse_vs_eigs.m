function rows = sparse_vs_eigs (module_dir, orders, p, methods, sets, classes)
  % SPARSE_VS_EIGS  Kestrel's best method against eigs (B, p, 'sa') on sparse Laplacians.
  %
  %   rows = sparse_vs_eigs (MODULE_DIR, ORDERS, P) times, in this one Octave process, for each
  %   n in ORDERS (a k-by-k grid, n = k^2) and each class of matrix
  %     graph    the graph Laplacian of the grid (degrees on the diagonal, lambda_1 = 0),
  %     shifted  the five-point (Dirichlet) Laplacian plus I,
  %   the fastest run of eigs (B, P, 'sa') whose Brockett cost sum (d .* lambda) is within 1e-10
  %   of the optimum, relative, and the fastest of Kestrel's methods (RTRNewton, LRBFGS; sets 1
  %   and 3) that reaches the same, D = diag (P, ..., 1). The optimum is eigs's at its default
  %   tolerance, not timed. Each timed run starts from the same state: Kestrel from its
  %   documented random start, eigs from its own.
  %
  %   METHODS (default {'RTRNewton', 'LRBFGS'}) limits Kestrel's methods: at n = 10^5 and more
  %   LRBFGS needs tens of thousands of iterations on these spectra. SETS (default [1 3]) the
  %   parameter sets, CLASSES (default {'graph', 'shifted'}) the matrices.
  %
  %   Run with the thread count of the BLAS fixed (OPENBLAS_NUM_THREADS) and the module's folder
  %   given, e.g. octave-cli --eval "cd bench; sparse_vs_eigs ('../build/octave', [1e4 1e5], 10)".
  addpath (module_dir);
  if nargin < 4
    methods = {'RTRNewton', 'LRBFGS'};
  end
  if nargin < 5
    sets = [1 3];
  end
  if nargin < 6
    classes = {'graph', 'shifted'};
  end
  kTarget = 1e-10;
  d = (p:-1:1)';
  rows = {};
  printf ('%-8s %8s  %-22s %9s  %-9s %9s  %s\n', 'class', 'n', 'Kestrel (best)', 'seconds', ...
          'eigs tol', 'seconds', 'eigs/Kestrel');
  for n = orders
    k = round (sqrt (n));
    for class = classes
      B = laplacian (k, class{1});
      lambda = exact_eigenvalues (k, class{1});
      best = sum (d .* lambda(1:p));
      [etime, etol] = time_eigs (B, p, d, best, kTarget);
      [ktime, kname] = time_kestrel (B, d, best, kTarget, methods, sets);
      printf ('%-8s %8d  %-22s %9.3f  %-9s %9.3f  %.2f\n', class{1}, k^2, kname, ktime, ...
              etol, etime, etime / ktime);
      rows(end+1, :) = {class{1}, k^2, kname, ktime, etol, etime};
    end
  end
end

function B = laplacian (k, class)
  e = ones (k, 1);
  if strcmp (class, 'graph')
    % The path graph's Laplacian: degree 1 at the ends.
    T = spdiags ([-e, 2 * e, -e], -1:1, k, k);
    T(1, 1) = 1;
    T(k, k) = 1;
    B = kron (speye (k), T) + kron (T, speye (k));
  else
    T = spdiags ([-e, 2 * e, -e], -1:1, k, k);
    B = kron (speye (k), T) + kron (T, speye (k)) + speye (k^2);
  end
end

% The eigenvalues of laplacian (k, class) in increasing order: of the path's matrix T, mu_i =
% 2 - 2 cos (i pi / k), i = 0 .. k-1 (graph) or 2 - 2 cos (i pi / (k + 1)), i = 1 .. k
% (Dirichlet); the grid's are the sums mu_i + mu_j (plus the shift 1).
function lambda = exact_eigenvalues (k, class)
  if strcmp (class, 'graph')
    mu = 2 - 2 * cos ((0:k-1)' * pi / k);
    shift = 0;
  else
    mu = 2 - 2 * cos ((1:k)' * pi / (k + 1));
    shift = 1;
  end
  lambda = sort (reshape (mu + mu', [], 1)) + shift;
end

function ok = close_enough (f, best, target)
  ok = abs (f - best) <= target * abs (best);
end

% The loosest eigs tolerance, of a few, whose result meets the target, and its time.
function [seconds, tol_text] = time_eigs (B, p, d, best, target)
  seconds = Inf;
  tol_text = 'none';
  for tol = [1e-6 1e-8 1e-10 1e-12 eps]
    opts = struct ('tol', tol, 'maxit', 10000);
    tic;
    lambda = sort (eigs (B, p, 'sa', opts));
    t = toc;
    if close_enough (sum (d .* lambda), best, target)
      seconds = t;
      tol_text = sprintf ('%.0e', tol);
      return;
    end
  end
end

% The fastest of Kestrel's methods that meets the target, at the loosest of a few gradient
% tolerances.
function [seconds, name] = time_kestrel (B, d, best, target, methods, sets)
  n = rows (B);
  p = numel (d);
  X0 = kestrel_brockett ('start', n, p, 1);
  seconds = Inf;
  name = 'none';
  for method = methods
    for set = sets
      % The optimum's relative error goes with the square of the gradient over the spectral
      % gaps, about 1/n here: from n = 10^5 on 1e-8 is not always close enough.
      for tol = [1e-6 1e-8 1e-10]
        opts = struct ('method', method{1}, 'DEBUG', 0, 'Max_Iteration', 100000, ...
                       'Tolerance', tol);
        if strcmp (method{1}, 'RTRNewton')
          % The inner-solve setting kestrel_solve and the kestrel command give RTRNewton.
          opts.kappa = 0.7;
          opts.theta = 0.5;
        end
        r = cell (1, 16);
        tic;
        [r{:}] = kestrel_brockett (B, d, X0, 0, set, opts);
        t = toc;
        if close_enough (r{2}, best, target)
          if t < seconds
            seconds = t;
            name = sprintf ('%s set %d tol %.0e', method{1}, set, tol);
          end
          break;
        end
      end
    end
  end
end
