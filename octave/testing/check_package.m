function check_package (tarball, workdir)
%CHECK_PACKAGE  Install the Kestrel Octave package into a fresh prefix, use it, remove it, exit.
%   CHECK_PACKAGE(TARBALL, WORKDIR) empties WORKDIR, points pkg's prefix and package lists
%   into it, runs pkg install and pkg load, checks that kestrel_brockett is the installed
%   module, documented and working, and that kestrel_solve and kestrel_methods are installed
%   and the example of help kestrel_solve runs and verifies its result, uninstalls it, prints
%   "N passed, N failed" and exits Octave with status 0 when every check passed, 1 otherwise.

  kRelCostTol = 1e-8;
  if exist (workdir, 'dir')
    confirm_recursive_rmdir (false, 'local');
    rmdir (workdir, 's');
  end
  mkdir (workdir);
  prefix = fullfile (workdir, 'packages');
  pkg ('prefix', prefix, prefix);
  pkg ('local_list', fullfile (workdir, 'local_packages'));
  pkg ('global_list', fullfile (workdir, 'global_packages'));

  passed = 0;
  failed = 0;
  function check (ok, what)
    if ok
      passed = passed + 1;
      fprintf ('check_package: ok    %s\n', what);
    else
      failed = failed + 1;
      fprintf ('check_package: FAIL  %s\n', what);
    end
  end

  try
    pkg ('install', '-local', tarball);
    pkg ('load', 'kestrel');
    module = which ('kestrel_brockett');
    check (strncmp (module, prefix, numel (prefix)) && ...
           numel (module) > 4 && strcmp (module(end-3:end), ['.' mexext()]), ...
           ['kestrel_brockett is the installed module: ' module]);

    text = help ('kestrel_brockett');
    check (~isempty (strfind (text, 'KESTREL_BROCKETT(B, D, X0, HASHHR, PARAMSET, PARAMS)')), ...
           'help kestrel_brockett shows the call');

    randn ('state', 1);
    A = randn (9);
    B = (A + A') / 2;
    D = [3; 2; 1];
    [X0, ~] = qr (randn (9, 3), 0);
    lambda = sort (eig (B));
    best = sum (lambda(1:3) .* D);
    evalc ('[X, f] = kestrel_brockett (B, D, X0, 0, 1, struct (''method'', ''RSD''));');
    check (abs (f - best) / abs (best) < kRelCostTol && numel (X.main) == 27, ...
           'kestrel_brockett reaches the optimum that eig gives');

    % The front end, as a new user meets it: its help, its example run as printed there.
    front_end = which ('kestrel_solve');
    check (strncmp (front_end, prefix, numel (prefix)) && ...
           strncmp (which ('kestrel_methods'), prefix, numel (prefix)), ...
           ['kestrel_solve and kestrel_methods are installed: ' front_end]);
    text = help ('kestrel_solve');
    check (~isempty (strfind (text, '[X, F, INFO] = KESTREL_SOLVE(B, D, X0, OPTIONS)')), ...
           'help kestrel_solve shows the call');
    example = regexp (text, 'Example[^\n]*\n(.*?)\n\s*\n', 'tokens', 'once');
    [relative_error, converged, printed] = run_example (example{1});
    check (converged && relative_error < kRelCostTol, ...
           sprintf ('the example of help kestrel_solve verifies its solve against eig (%g)', ...
                    relative_error));
    check (~isempty (strfind (printed, 'relative_error =')), ...
           'the example prints its check');
    methods = kestrel_methods ();
    check (numel (methods) == 11 && isequal (methods, kestrel_brockett ('methods')), ...
           'kestrel_methods lists the eleven methods of the module');

    pkg ('unload', 'kestrel');
    pkg ('uninstall', '-local', 'kestrel');
    check (isempty (pkg ('list')) && isempty (which ('kestrel_brockett')) && ...
           isempty (which ('kestrel_solve')), 'pkg uninstall removes the package');
  catch err
    failed = failed + 1;
    fprintf ('check_package: FAIL  %s\n', err.message);
  end
  fprintf ('%d passed, %d failed\n', passed, failed);
  exit (failed > 0);
end

function [relative_error, converged, printed] = run_example (example)
  % The example as a user pastes it, in a workspace of its own, from a fixed random state.
  randn ('state', 2);
  printed = evalc (example);
  converged = info.converged;
end
