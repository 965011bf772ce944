% Every solver of kestrel_brockett under the manifold's parameter sets 1, 2 and 3, without and
% with the Householder transports (HASHHR 0 and 1), on one Brockett problem whose optimum comes
% from Octave's eig. Run with test ('test_kestrel_solvers') with the compiled module on the path.
% Each test prints one line per setting, so the log shows the whole table.

%!function why = known_limit (method, set, hhr)
%!  % Why a solver is not bound to reach the optimum under a setting, or empty where it is.
%!  % These are the settings that lack an operation the method uses: the manifold prints that
%!  % the operation is not provided and leaves its output as it was, so the method goes on with
%!  % a stale value. Such a setting is checked for what still holds: a finite cost no higher
%!  % than at the start, and an orthonormal final point. (RWRBFGS under set 3 without the
%!  % Householder transports stalls in its line search far from the optimum; the others happen
%!  % to converge on this problem.)
%!  why = '';
%!  transportsOperator = any (strcmp (method, {'RBroydenFamily', 'RWRBFGS', 'RBFGS', 'RTRSR1'}));
%!  if set == 3 && transportsOperator
%!    why = 'set 3 has no transport of the Hessian approximation (TranHInvTran by projection)';
%!  elseif set == 3 && strcmp (method, 'LRTRSR1')
%!    why = 'set 3 has no inverse vector transport by projection';
%!  elseif set == 2 && strcmp (method, 'RWRBFGS')
%!    why = 'set 2 has no cotangent vector for the constructed retraction';
%!  end
%!endfunction

%!function check_method (method, B, D, X0, fopt)
%!  kRelCostTol = 1e-8;   % relative error of the final cost against the optimum
%!  kOrthTol = 1e-10;     % Frobenius norm of X'X - I at the final point
%!  kMaxIterations = 2000;
%!  f0 = trace (X0' * B * X0 * diag (D));
%!  banner = sprintf ('=========================%s=========================', method);
%!  failures = {};
%!  for set = 1:3
%!    for hhr = 0:1
%!      opts = struct ('method', method, 'DEBUG', 1, 'Max_Iteration', kMaxIterations);
%!      r = cell (1, 15);
%!      text = evalc ('[r{:}] = kestrel_brockett (B, D, X0, hhr, set, opts);');
%!      X = reshape (r{1}.main, size (X0));
%!      f = r{2};
%!      relerr = abs (f - fopt) / abs (fopt);
%!      orth = norm (X' * X - eye (columns (X)), 'fro');
%!      why = known_limit (method, set, hhr);
%!      problems = {};
%!      if isempty (strfind (text, banner))
%!        problems{end+1} = 'another solver ran';
%!      end
%!      if ~(orth <= kOrthTol)
%!        problems{end+1} = sprintf ('final point off the manifold (%.1e)', orth);
%!      end
%!      if isempty (why) && ~(relerr <= kRelCostTol)
%!        problems{end+1} = sprintf ('cost error %.1e', relerr);
%!      end
%!      if ~isempty (why) && ~(isfinite (f) && f <= f0)
%!        problems{end+1} = sprintf ('cost %.6g above the start %.6g', f, f0);
%!      end
%!      verdict = 'pass';
%!      if ~isempty (problems)
%!        verdict = ['FAIL: ' strjoin(problems, ', ')];
%!        failures{end+1} = sprintf ('set %d HasHHR %d: %s', set, hhr, strjoin (problems, ', '));
%!      elseif ~isempty (why)
%!        verdict = ['pass (not expected to converge: ' why ')'];
%!      end
%!      printf ('  %-15s set %d HasHHR %d: %5d iterations, cost error %8.1e  %s\n', method, ...
%!              set, hhr, r{5}, relerr, verdict);
%!    end
%!  end
%!  assert (isempty (failures), '%s: %s', method, strjoin (failures, '; '));
%!endfunction

%!shared B, D, X0, fopt
%! [B, D, X0, fopt] = brockett_problem (12, 4, 7);

%!test check_method ('RSD', B, D, X0, fopt);
%!test check_method ('RNewton', B, D, X0, fopt);
%!test check_method ('RCG', B, D, X0, fopt);
%!test check_method ('RBroydenFamily', B, D, X0, fopt);
%!test check_method ('RWRBFGS', B, D, X0, fopt);
%!test check_method ('RBFGS', B, D, X0, fopt);
%!test check_method ('LRBFGS', B, D, X0, fopt);
%!test check_method ('RTRSD', B, D, X0, fopt);
%!test check_method ('RTRNewton', B, D, X0, fopt);
%!test check_method ('RTRSR1', B, D, X0, fopt);
%!test check_method ('LRTRSR1', B, D, X0, fopt);
