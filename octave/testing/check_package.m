function check_package (tarball, workdir)
%CHECK_PACKAGE  Install the Kestrel Octave package into a fresh prefix, use it, remove it, exit.
%   CHECK_PACKAGE(TARBALL, WORKDIR) empties WORKDIR, points pkg's prefix and package lists
%   into it, runs pkg install and pkg load, checks that kestrel_brockett is the installed
%   module, documented and working, uninstalls it, prints "N passed, N failed" and exits
%   Octave with status 0 when every check passed, 1 otherwise.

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

    pkg ('unload', 'kestrel');
    pkg ('uninstall', '-local', 'kestrel');
    check (isempty (pkg ('list')) && isempty (which ('kestrel_brockett')), ...
           'pkg uninstall removes the package');
  catch err
    failed = failed + 1;
    fprintf ('check_package: FAIL  %s\n', err.message);
  end
  fprintf ('%d passed, %d failed\n', passed, failed);
  exit (failed > 0);
end
