function run_suite (module_dir, varargin)
%RUN_SUITE  Run Octave test files against one compiled kestrel_brockett module and exit.
%   RUN_SUITE(MODULE_DIR, FILE, ...) puts MODULE_DIR first on the path, runs the test blocks
%   of every FILE, prints "N passed, N failed" and exits Octave with status 0 when every test
%   passed, 1 otherwise (also when no test ran or the module is not in MODULE_DIR).

  addpath (module_dir);
  module = which ('kestrel_brockett');
  [folder, ~, ext] = fileparts (module);
  if ~strcmp (ext, ['.' mexext()]) || ~strcmp (canonical_dir (folder), canonical_dir (module_dir))
    fprintf ('run_suite: kestrel_brockett resolves to "%s", not the module in %s\n', ...
             module, module_dir);
    exit (1);
  end
  fprintf ('run_suite: testing %s\n', module);
  passed = 0;
  failed = 0;
  for k = 1:numel (varargin)
    file = varargin{k};
    if ~exist (file, 'file')
      fprintf ('run_suite: no test file %s\n', file);
      exit (1);
    end
    [n, nmax, nxfail, nbug, nskip, nrtskip] = test (file, 'normal', stdout);
    passed = passed + n;
    failed = failed + (nmax - n - nxfail - nbug - nskip - nrtskip);
  end
  fprintf ('%d passed, %d failed\n', passed, failed);
  exit (failed > 0 || passed == 0);
end

function folder = canonical_dir (folder)
  previous = cd (folder);
  folder = pwd ();
  cd (previous);
end
