function rows = module_vs_command (module_dir, command, sizes, repetitions)
  % MODULE_VS_COMMAND  The Octave module against the kestrel command on the same problems.
  %
  %   rows = module_vs_command (MODULE_DIR, COMMAND, SIZES, REPETITIONS) times, for each row
  %   [n p] of SIZES, 300 LRBFGS iterations (Tolerance 0) on a random dense symmetric B with
  %   D = (p, ..., 1) from an orthonormal start, once as a call of kestrel_brockett in this Octave
  %   process and once as `COMMAND solve --input` on the same MAT-file, alternating, REPETITIONS
  %   times each (default 5). It prints the fastest time per cost evaluation of each (every one
  %   is a product B*X) and their ratio, module over command. Both times are the solver's own
  %   clock (the twelfth output, the JSON's "time"), so the MAT-file's reading is not counted.
  %
  %   Run with the BLAS fixed to one thread and its overrides unset, e.g.
  %     cd bench; env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
  %       octave-cli --eval "module_vs_command ('../build/octave', '../build/kestrel', [2000 10; 4000 10; 3000 5])"
  addpath (module_dir);
  if nargin < 4
    repetitions = 5;
  end
  folder = tempname ();
  mkdir (folder);
  cleanup = onCleanup (@() remove_folder (folder));
  rows = zeros (size (sizes, 1), 5);
  for k = 1:size (sizes, 1)
    n = sizes(k, 1);
    p = sizes(k, 2);
    rand ('seed', 100 + k);
    randn ('seed', 100 + k);
    A = randn (n);
    B = (A + A') / 2;
    D = (p:-1:1)';
    [X, ~] = qr (randn (n, p), 0);
    params = struct ('method', 'LRBFGS', 'Max_Iteration', 300, 'Tolerance', 0, 'DEBUG', 0);
    HasHHR = 0;
    ParamSet = 1;
    file = fullfile (folder, 'problem.mat');
    json = fullfile (folder, 'run.json');
    save ('-v7', file, 'B', 'D', 'X', 'HasHHR', 'ParamSet', 'params');
    module = inf;
    shell = inf;
    for r = 1:repetitions
      [~, ~, ~, ~, ~, nf, ~, ~, ~, ~, ~, seconds] = kestrel_brockett (B, D, X, HasHHR, ...
                                                                       ParamSet, params);
      module = min (module, seconds / nf);
      status = system (sprintf ('%s solve --input %s -q --json %s > /dev/null', command, ...
                                file, json));
      if status ~= 0
        error ('module_vs_command: %s failed with status %d', command, status);
      end
      summary = jsondecode (fileread (json));
      shell = min (shell, summary.time / summary.nf);
    end
    rows(k, :) = [n, p, 1000 * module, 1000 * shell, module / shell];
    printf ('n = %5d, p = %3d: module %.3f ms, command %.3f ms per product; ratio %.3f\n', ...
            rows(k, :));
  end
end

function remove_folder (folder)
  confirm_recursive_rmdir (false, 'local');
  rmdir (folder, 's');
end
