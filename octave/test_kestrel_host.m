% kestrel_brockett with the values Octave really passes: parameter fields that have no scalar
% value, struct arrays, long or unknown method names, non-integral flags and the optional
% check fields. Run with test ('test_kestrel_host') with the compiled module on the path.

%!function results = solve (varargin)
%!  % All fifteen results of one call, and its console text.
%!  results = cell (1, 16);
%!  results{16} = evalc ('[results{1:15}] = kestrel_brockett (varargin{:});');
%!endfunction

%!function banner = banner_of (method)
%!  banner = sprintf ('=========================%s=========================', method);
%!endfunction

%!shared B, D, X0, quiet, reference
%! randn ('state', 3);
%! A = randn (7);
%! B = (A + A') / 2;
%! D = [3; 2; 1];
%! [X0, ~] = qr (randn (7, 3), 0);
%! quiet = struct ('method', 'RSD', 'DEBUG', 1);
%! reference = solve (B, D, X0, 0, 1, quiet);

## Fields whose values have no scalar (a struct, a cell, an empty array, a function handle
## that is not a callback field) enter no solver setting and leave the run unchanged.
%!test
%! opts = quiet;
%! opts.note = struct ('a', 1);
%! opts.list = {1, 2};
%! opts.nothing = [];
%! opts.handle = @sin;
%! opts.text = '';
%! r = solve (B, D, X0, 0, 1, opts);
%! assert (r(1:11), reference(1:11));

## Struct arrays: the first element holds the parameters; an empty one holds no method.
%!test
%! opts = struct ('method', {'RSD', 'RTRNewton'}, 'DEBUG', {1, 2});
%! r = solve (B, D, X0, 0, 1, opts);
%! assert (r(1:11), reference(1:11));
%!error <A method must be specified> kestrel_brockett (B, D, X0, 0, 1, struct ('method', {}))
%!error <A method must be specified> kestrel_brockett (B, D, X0, 0, 1, struct ())

## Unknown names select LRBFGS with a warning: another case, a name cut at 29 characters; a
## value that is not text is an error.
%!test
%! for method = {'rsd', 'RSD ', repmat('R', 1, 30), 'RSDRSDRSDRSDRSDRSDRSDRSDRSDRSDRSD'}
%!   lastwarn ('');
%!   r = solve (B, D, X0, 0, 1, setfield (quiet, 'method', method{1}));
%!   assert (! isempty (strfind (r{16}, banner_of ('LRBFGS'))), 'method %s', method{1});
%!   [~, id] = lastwarn ();
%!   assert (id, 'kestrel:params:unknownMethod');
%! end
%!error id=kestrel:params:methodNotText kestrel_brockett (B, D, X0, 0, 1, setfield (quiet, 'method', 7))

## The flag and the selector are truncated toward zero: 0.7 is 0, 1.9 is 1; selector 4 keeps
## the manifold's defaults, which are those of set 1. Values without a scalar (a struct, an
## empty array) count as 0.
%!test
%! assert (solve (B, D, X0, 0.7, 1.9, quiet)(1:11), reference(1:11));
%! assert (solve (B, D, X0, -0.5, 4, quiet)(1:11), reference(1:11));
%! assert (solve (B, D, X0, struct (), [], quiet)(1:11), reference(1:11));
%! assert (solve (B, D, X0, true, 1, quiet)(1:11), solve (B, D, X0, 1, 1, quiet)(1:11));

## IsCheckGradHess prints the finite-difference table at the start and at the final point:
## at the start the gradient's ratio (fy - fx) / <gfx, eta> approaches one, and at the final
## point, a critical point, so does the Hessian's. Values up to 2^-52 are off.
%!test
%! kRatioTol = 1e-3;
%! tables = @(r) numel (strfind (r{16}, 'i:0,|eta|:'));
%! r = solve (B, D, X0, 0, 1, setfield (quiet, 'IsCheckGradHess', 1));
%! assert (tables (r), 2);
%! grad = str2double ([regexp(r{16}, '\(fy-fx\)/<gfx,eta>:([^,\s]+)', 'tokens'){:}]);
%! hess = str2double ([regexp(r{16}, 'Hessian eta>:([^,\s]+)', 'tokens'){:}]);
%! half = numel (grad) / 2;
%! assert (min (abs (grad(1:half) - 1)) < kRatioTol);
%! assert (min (abs (hess(half+1:end) - 1)) < kRatioTol);
%! assert (tables (solve (B, D, X0, 0, 1, setfield (quiet, 'IsCheckGradHess', 1e-20))), 0);
%! assert (tables (reference), 0);
