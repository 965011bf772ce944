% kestrel_brockett under hostile input, all in this one Octave process: argument errors, every
% parameter key with extreme values, and callbacks that misbehave. The process must survive
% every row and still solve a problem correctly afterwards. Run with
% test ('test_kestrel_hostile') with the compiled module on the path.

%!function [f, X, iter] = run_row (B, D, X0, params)
%!  % One bounded call; the cost, the final point as a matrix and the iteration count.
%!  [Xs, f, ~, ~, iter] = kestrel_brockett (B, D, X0, 0, 1, params);
%!  X = reshape (Xs.main, size (X0));
%!endfunction

%!function [text, f, X, iter] = evalc_row (B, D, X0, params)
%!  text = evalc ('[f, X, iter] = run_row (B, D, X0, params);');
%!endfunction

%!shared B, D, X0, n, p
%! randn ('state', 11);
%! n = 6; p = 2;
%! A = randn (n);
%! B = (A + A') / 2;
%! D = [2; 1];
%! [X0, ~] = qr (randn (n, p), 0);

## Arguments: each a clear host error with its identifier.
%!error <real double matrix, full or sparse \(it is complex\)> kestrel_brockett (B + 1i, D, X0, 0, 1, struct ('method', 'RSD'))
%!error <real, full double matrix \(it is sparse\)> kestrel_brockett (B, sparse (D), X0, 0, 1, struct ('method', 'RSD'))
%!error <it is of class int32> kestrel_brockett (B, int32 (D), X0, 0, 1, struct ('method', 'RSD'))
%!error <non-finite entry> kestrel_brockett (B, D, [X0(1:end-1, :); NaN, 0], 0, 1, struct ('method', 'RSD'))
%!error <must be symmetric> kestrel_brockett (B + triu (ones (n), 1), D, X0, 0, 1, struct ('method', 'RSD'))
%!error <orthonormal columns> kestrel_brockett (B, D, 1.5 * X0, 0, 1, struct ('method', 'RSD'))
%!error <at least 1 and at most> kestrel_brockett (B, zeros (0, 1), zeros (n, 0), 0, 1, struct ('method', 'RSD'))
%!error <A method must be specified> kestrel_brockett (B, D, X0, 0, 1, 42)
%!error <must be a function handle> kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'IsStopped', 'stop'))

## Every key with every extreme value, for a line-search, a limited-memory, a conjugate-gradient
## and a trust-region solver: each call either returns, within its bounds, with a finite cost
## and an orthonormal point, or is refused at the door with the identifier the settings earn
## (door_error). A key the solver does not read is a warning and changes nothing. The keys are
## the items "KEY (DEFAULT)" of the help text, which a C++ test holds to the solver registry.
%!function id = door_error (method, key, v)
%!  % The error a setting the solver reads must give, '' for none.
%!  id = '';
%!  ranges = struct ('Stop_Criterion', 2, 'LineSearch_LS', 4, 'InitSteptype', 3);
%!  if isnan (v)
%!    id = 'kestrel:params:badValue';
%!  elseif isfield (ranges, key) && ! (fix (v) >= 0 && fix (v) <= ranges.(key))
%!    id = 'kestrel:params:outOfRange';
%!  elseif strcmp (key, 'LengthSY') && fix (v) < 0
%!    id = 'kestrel:params:outOfRange';
%!  elseif strcmp (key, 'LengthSY') && strcmp (method, 'LRBFGS') && v >= 1e300
%!    id = 'kestrel:gateway:outOfMemory';
%!  end
%!endfunction
%!test
%! keys = regexp (help ('kestrel_brockett'), '^ {5}(\w+) \(', 'tokens', 'lineanchors');
%! keys = [keys{:}];
%! assert (any (strcmp (keys, 'LengthSY')), 'the help text lists no solver parameters');
%! values = [0, -1, 0.5, 1e300, NaN, Inf, -Inf];
%! methods = {'RSD', 'LRBFGS', 'RCG', 'RTRNewton'};
%! for m = 1:numel (methods)
%!   for k = 1:numel (keys)
%!     for v = values
%!       params = struct ('method', methods{m}, 'DEBUG', 0, 'Max_Iteration', 20, ...
%!                        'TimeBound', 0.2);
%!       params.(keys{k}) = v;
%!       where = sprintf ('%s with %s = %g', methods{m}, keys{k}, v);
%!       expected = door_error (methods{m}, keys{k}, v);
%!       lastwarn ('');
%!       try
%!         [~, f, X, iter] = evalc_row (B, D, X0, params);
%!       catch err
%!         assert (err.identifier, expected);
%!         continue;
%!       end
%!       [~, warned] = lastwarn ();
%!       assert (isempty (expected) || strcmp (warned, 'kestrel:params:notRead'), where);
%!       assert (isfinite (f), where);
%!       assert (norm (X' * X - eye (p), 'fro') < 1e-10, where);
%!     end
%!   end
%! end

## Settings checked at the door: values that are not one real number are errors that name the
## key; a misspelt key, a key of other solvers and an unknown method are warnings with their
## identifiers, which warning ('off', id) silences, and the run goes on.
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Tolerance', '1e-10'))
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Tolerance', {{1e-10}}))
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Tolerance', struct ()))
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Tolerance', 1e-10 + 1i))
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Max_Iteration', [3, 100]))
%!error id=kestrel:params:badValue kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Max_Iteration', []))
%!error <params.Tolerance must be one real number; it is the text '1e-10'> kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Tolerance', '1e-10'))
%!error id=kestrel:params:outOfRange kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'Stop_Criterion', 5))
%!error id=kestrel:params:noLineSearchFunction kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'LineSearch_LS', 4))
%!error id=kestrel:params:outOfRange kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'LRTRSR1', 'LengthSY', -2))
%!error id=kestrel:params:methodNotText kestrel_brockett (B, D, X0, 0, 1, struct ('method', 3))
%!test
%! cases = {'Tolerence', 'kestrel:params:unknownKey', 'did you mean Tolerance?'
%!          'max_iteration', 'kestrel:params:unknownKey', 'did you mean Max_Iteration?'
%!          'LengthSY', 'kestrel:params:notRead', 'only LRBFGS and LRTRSR1 read it'};
%! for k = 1:rows (cases)
%!   lastwarn ('');
%!   [~, f] = evalc_row (B, D, X0, struct ('method', 'RTRNewton', 'DEBUG', 0, cases{k, 1}, 3));
%!   [message, id] = lastwarn ();
%!   assert (id, cases{k, 2});
%!   assert (! isempty (strfind (message, cases{k, 3})), message);
%!   assert (isfinite (f));
%! end
%! state = warning ('off', 'kestrel:params:unknownKey');
%! unwind_protect
%!   lastwarn ('');
%!   evalc_row (B, D, X0, struct ('method', 'RTRNewton', 'DEBUG', 0, 'Tolerence', 3));
%!   assert (lastwarn (), '');
%! unwind_protect_cleanup
%!   warning (state);
%! end_unwind_protect
%! lastwarn ('');
%! evalc_row (B, D, X0, struct ('method', 'rtrnewton', 'DEBUG', 0));
%! [message, id] = lastwarn ();
%! assert (id, 'kestrel:params:unknownMethod');
%! assert (! isempty (strfind (message, 'Did you mean RTRNewton?')), message);

## Callbacks that misbehave.
%!error <must return one real number or logical> kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', 0, 'IsStopped', @(x, gf, f, ngf, ngf0) []))
%!error <stopping function failed> kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', 0, 'IsStopped', @(x, gf, f, ngf, ngf0) error ('stopping function failed')))
%!test
%! for step = [0, -1, NaN, Inf]
%!   params = struct ('method', 'RSD', 'DEBUG', 0, 'LineSearch_LS', 4, 'Max_Iteration', 5, ...
%!                    'LinesearchInput', @(x, eta, s0, slope0) step);
%!   [~, f, X] = evalc_row (B, D, X0, params);
%!   assert (isfinite (f));
%!   assert (norm (X' * X - eye (p), 'fro') < 1e-10);
%! end

## After all of that the same process still solves a problem to its eigenvalue optimum.
%!test
%! lambda = sort (eig (B));
%! optimum = sort (D, 'descend')' * lambda(1:p);
%! [~, f] = evalc_row (B, D, X0, struct ('method', 'RTRNewton', 'DEBUG', 0));
%! assert (abs (f - optimum) <= 1e-8 * abs (optimum));
