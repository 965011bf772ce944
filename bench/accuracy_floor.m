function accuracy_floor (module_dir, orders, seeds, methods)
  % ACCURACY_FLOOR  What the solvers report against what holds at the points they return.
  %
  %   accuracy_floor (MODULE_DIR, ORDERS, SEEDS, METHODS) runs, in this one Octave process, the
  %   module in MODULE_DIR on two kinds of experiment and checks every run at its returned
  %   point, with Octave's own arithmetic:
  %
  %   tolerance 1e-12  for each n in ORDERS and seed in SEEDS a dense B (odd seeds: eigenvalues
  %                    spread evenly over [1, 10] in a random basis; even seeds: (A + A')/2, A
  %                    standard normal), p = 5, D = (5, ..., 1), GRAD_F_0 with Tolerance 1e-12,
  %                    Max_Iteration 5000; it prints whether the run says converged, why it
  %                    stopped, its iterations, the gradient ratio recomputed at the returned
  %                    point and the largest eigenvector residual |B x - (x'Bx) x| / |B| over
  %                    its columns;
  %   scale of D       one B (n = 120, largest entry 7), D = s * (4, 3, 2, 1) for s from 1e-300
  %                    to 1e200, GRAD_F_0 with Tolerance 1e-6: whether the run says converged,
  %                    the gradient ratio recomputed on the unscaled problem and the relative
  %                    error of the cost, there too.
  %
  %   METHODS (default {'RTRNewton', 'RNewton', 'LRBFGS', 'RCG'}) are the solvers, ORDERS
  %   (default [120 300 1000]) and SEEDS (default 1:3) the problems. Run with the module's
  %   folder given, e.g. octave-cli --eval "cd bench; accuracy_floor ('../build/octave')".
  addpath (module_dir);
  if nargin < 2
    orders = [120 300 1000];
  end
  if nargin < 3
    seeds = 1:3;
  end
  if nargin < 4
    methods = {'RTRNewton', 'RNewton', 'LRBFGS', 'RCG'};
  end
  p = 5;
  D = (p:-1:1)';
  printf ('tolerance 1e-12\n%5s %-8s %4s  %-9s %-4s %-32s %5s %10s %10s\n', 'n', 'B', 'seed', ...
          'method', 'conv', 'stopped by', 'iter', 'ratio', 'residual');
  for n = orders
    for seed = seeds
      [B, kind] = dense_problem (n, seed);
      X0 = kestrel_brockett ('start', n, p, seed);
      normB = norm (B);
      for k = 1:numel (methods)
        params = struct ('method', methods{k}, 'DEBUG', 0, 'Tolerance', 1e-12, ...
                         'Max_Iteration', 5000);
        [point, ~, ~, ~, iterations, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, info] = ...
          kestrel_brockett (B, D, X0, 0, 1, params);
        X = reshape (point.main, n, p);
        residual = 0;
        for j = 1:p
          x = X(:, j);
          residual = max (residual, norm (B * x - (x' * B * x) * x));
        end
        printf ('%5d %-8s %4d  %-14s %-4d %-32s %5d %10.2e %10.2e\n', n, kind, seed, ...
                methods{k}, info.converged, stop_text (info), iterations, ...
                gradient_ratio (B, D, X, X0), residual / normB);
      end
    end
  end

  n = 120;
  randn ('seed', 1);
  A = randn (n);
  B = (A + A') / 2;
  B = B / max (abs (B(:))) * 7;
  D0 = [4; 3; 2; 1];
  X0 = kestrel_brockett ('start', n, 4, 1);
  lambda = sort (eig (B));
  optimum = sum (lambda(1:4) .* D0);
  printf ('\nscale of D (n = %d, max|B| = 7, D = s*(4, 3, 2, 1), tolerance 1e-6)\n', n);
  printf ('%-14s %8s %-4s %-32s %10s %10s\n', 'method', 's', 'conv', 'stopped by', 'ratio', ...
          'cost err');
  for k = 1:numel (methods)
    for s = [1e-300 1e-200 1e-160 1e-20 1 1e20 1e100 1e200]
      params = struct ('method', methods{k}, 'DEBUG', 0);
      [point, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, ~, info] = ...
        kestrel_brockett (B, s * D0, X0, 0, 1, params);
      X = reshape (point.main, n, 4);
      % Recomputed on the unscaled problem, whose figures are those of the scaled one times 1/s.
      printf ('%-14s %8.0e %-4d %-32s %10.2e %10.2e\n', methods{k}, s, info.converged, ...
              stop_text (info), gradient_ratio (B, D0, X, X0), ...
              abs (trace (X' * B * X * diag (D0)) - optimum) / abs (optimum));
    end
  end
end

function [B, kind] = dense_problem (n, seed)
  randn ('seed', seed);
  if mod (seed, 2) == 1
    [Q, ~] = qr (randn (n));
    B = Q * diag (linspace (1, 10, n)) * Q';
    B = (B + B') / 2;
    kind = 'spread';
  else
    A = randn (n);
    B = (A + A') / 2;
    kind = 'randsym';
  end
end

% |grad f(X)| / |grad f(X0)| with grad f(X) = G - X sym(X'G), G = 2 B X D.
function ratio = gradient_ratio (B, D, X, X0)
  ratio = gradient_norm (B, D, X) / gradient_norm (B, D, X0);
end

function g = gradient_norm (B, D, X)
  G = 2 * B * X * diag (D);
  S = X' * G;
  g = norm (G - X * (S + S') / 2, 'fro');
end

function text = stop_text (info)
  text = info.stop_reason;
  if ! isempty (info.line_search_status) && ! strcmp (info.line_search_status, 'SUCCESS')
    text = [text ' (' info.line_search_status ')'];
  end
end
