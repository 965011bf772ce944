function [B, D, X0, fopt] = brockett_problem (n, p, seed)
%BROCKETT_PROBLEM  A Brockett problem for the Octave suites, with its exact optimum.
%   [B, D, X0, FOPT] = BROCKETT_PROBLEM (N, P, SEED): a random symmetric N-by-N B, D = (P, ..., 1)
%   and a random orthonormal N-by-P start, all from SEED, and the optimum of trace(X'*B*X*D) from
%   the eigenvalues of B. The caller's random state is left as it was.
  % A random symmetric B, distinct decreasing weights D and a random orthonormal start. The
  % optimum pairs the p smallest eigenvalues of B with the weights in decreasing order.
  state = randn ('state');
  randn ('state', seed);
  A = randn (n);
  B = (A + A') / 2;
  D = (p:-1:1)';
  [X0, ~] = qr (randn (n, p), 0);
  randn ('state', state);
  lambda = sort (eig (B));
  fopt = sum (lambda(1:p) .* sort (D, 'descend'));
end
