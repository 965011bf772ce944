function varargout = build_kestrel (outdir)
%BUILD_KESTREL  Compile the kestrel_brockett MEX module from this source tree.
%   BUILD_KESTREL compiles the module into the folder of this file.
%   BUILD_KESTREL(OUTDIR) compiles it into OUTDIR (a character vector or, in MATLAB, a string
%   scalar), which is created when missing, and copies the help file kestrel_brockett.m and
%   the front end (kestrel_solve.m, kestrel_methods.m) beside it.
%   MODULE = BUILD_KESTREL(...) returns the path of the compiled module; without an output
%   nothing is returned (the last line printed names the module).
%
%   The module is made of exactly the files listed in src/sources.txt (the library) and
%   src/gateway/sources.txt (the host entry), compiled as C++17 against the host's own MEX
%   interface.
%
%   GNU Octave: mkoctfile --mex, linked with Octave's own BLAS and LAPACK. These use 32-bit
%   integers, so the build defines KESTREL_BLAS_LP64; KESTREL_OCTAVE_HOST lets the module poll
%   Octave's own interrupt state (Ctrl-C). On Linux only mexFunction is exported.
%
%   MATLAB: mex with the classic (separate complex) API, linked with MATLAB's libmwblas and
%   libmwlapack, which use 64-bit integers (Kestrel's default integer width, so
%   KESTREL_BLAS_LP64 stays undefined) and export dgemm_ on Linux and macOS, dgemm on Windows
%   (the names src/linalg/BlasLapack.h takes by platform), and libut for utIsInterruptPending
%   (Ctrl-C). On Windows, Microsoft's compiler or MinGW-w64, whichever mex -setup C++ chose.
%
%   Then add the output folder to the path and see HELP KESTREL_SOLVE and HELP KESTREL_BROCKETT.
%
%   See also KESTREL_SOLVE, KESTREL_BROCKETT.

  here = fileparts (mfilename ('fullpath'));
  src = fullfile (fileparts (here), 'src');
  if nargin < 1 || isempty (outdir)
    outdir = here;
  end
  % A MATLAB string scalar ("build/octave") as the characters it holds.
  if exist ('isstring') ~= 0 && isstring (outdir) && isscalar (outdir)
    outdir = char (outdir);
  end
  if ~(ischar (outdir) && size (outdir, 1) == 1)
    error ('kestrel:build:outdir', ['build_kestrel: OUTDIR must be the name of a folder as ' ...
           'text, such as ''build/octave''; it is of class %s.'], class (outdir));
  end
  if ~exist (outdir, 'dir')
    [ok, message] = mkdir (outdir);
    if ~ok
      error ('kestrel:build:outdir', 'build_kestrel: cannot create %s: %s', outdir, message);
    end
  end

  names = [read_source_list(fullfile(src, 'sources.txt')), ...
           read_source_list(fullfile(src, 'gateway', 'sources.txt'))];
  sources = cell (size (names));
  for k = 1:numel (names)
    sources{k} = fullfile (src, names{k});
  end

  if exist ('OCTAVE_VERSION', 'builtin') ~= 0
    module = build_for_octave (src, sources, outdir, here);
  else
    module = build_for_matlab (src, sources, outdir);
  end

  % The module's help file and the front end on top of it go beside the module, so that its
  % folder alone on the path gives all of them.
  for name = {'kestrel_brockett.m', 'kestrel_solve.m', 'kestrel_methods.m'}
    source = fullfile (here, name{1});
    target = fullfile (outdir, name{1});
    if ~strcmp (canonical (source), canonical (target))
      copyfile (source, target);
    end
  end
  fprintf ('build_kestrel: built %s\n', module);
  if nargout > 0
    varargout{1} = module;
  end
end

function names = read_source_list (file)
  % One path relative to src/ a line; blank lines and lines starting with # are skipped.
  text = fileread (file);
  lines = regexp (text, '\r?\n', 'split');
  names = {};
  for k = 1:numel (lines)
    line = strtrim (lines{k});
    if ~isempty (line) && line(1) ~= '#'
      names{end+1} = line; %#ok<AGROW>
    end
  end
  if isempty (names)
    error ('kestrel:build:sources', 'build_kestrel: %s lists no sources', file);
  end
end

function module = build_for_octave (src, sources, outdir, here)
  module = fullfile (outdir, ['kestrel_brockett.' mexext()]);
  libs = [strsplit(strtrim(mkoctfile('-p', 'LAPACK_LIBS'))), ...
          strsplit(strtrim(mkoctfile('-p', 'BLAS_LIBS')))];
  libs = libs(~cellfun ('isempty', libs));
  link = {};
  if isunix () && ~ismac ()
    % GNU ld: export mexFunction alone, so that the library's own symbols never clash with
    % those of other modules loaded into the same process.
    link = {['-Wl,--version-script=' fullfile(here, 'exports.map')]};
  end
  % mkoctfile takes compiler flags from the environment: Octave's, with the release optimisation
  % in place of its own (its -O2 leaves the product kernels' inner loops out of line) and the
  % language level, as the CMake build compiles the module.
  flags = strtrim (mkoctfile ('-p', 'CXXFLAGS'));
  flags = strtrim (regexprep (flags, '(^|\s)(-O\d?|-g)(?=\s|$)', ' '));
  previous = getenv ('CXXFLAGS');
  setenv ('CXXFLAGS', [flags ' -O3 -DNDEBUG -ffp-contract=off -std=c++17']);
  restore = onCleanup (@() restore_variable ('CXXFLAGS', previous));
  % Octave's BLAS and LAPACK take gfortran's names (dgemm_) on every platform, Windows too.
  mkoctfile ('--mex', '-DKESTREL_REAL_HOST', '-DKESTREL_OCTAVE_HOST', '-DKESTREL_BLAS_LP64', ...
             '-DKESTREL_BLAS_UNDERSCORED_NAMES', ...
             ['-I' src], sources{:}, libs{:}, link{:}, '-o', module);
end

function module = build_for_matlab (src, sources, outdir)
  % -largeArrayDims: the classic API with size_t sizes, which the gateway's mxGetPr needs.
  % KESTREL_BLAS_LP64 stays undefined: libmwblas and libmwlapack take 64-bit integers.
  args = {'-largeArrayDims', '-DKESTREL_REAL_HOST', ['-I' src], ...
          '-outdir', outdir, '-output', 'kestrel_brockett'};
  % The release optimisation, as the CMake build compiles the module for Octave. On Windows the
  % compiler is Microsoft's (COMPFLAGS, OPTIMFLAGS) unless MinGW-w64 is the one selected for
  % mex, which takes GCC's flags; libmwblas and libmwlapack export the bare names (dgemm) there,
  % which src/linalg/BlasLapack.h takes on _WIN32 whatever the compiler.
  if ispc () && ~uses_mingw ()
    args{end+1} = 'COMPFLAGS=$COMPFLAGS /std:c++17';
    args{end+1} = 'OPTIMFLAGS=/O2 /DNDEBUG';
  else
    args{end+1} = 'CXXFLAGS=$CXXFLAGS -std=c++17';
    args{end+1} = 'CXXOPTIMFLAGS=-O3 -DNDEBUG -ffp-contract=off';
  end
  % libut: utIsInterruptPending, MATLAB's customary test for a pending Ctrl-C.
  mex (args{:}, sources{:}, '-lmwlapack', '-lmwblas', '-lut');
  module = fullfile (outdir, ['kestrel_brockett.' mexext()]);
end

function yes = uses_mingw ()
  % Whether the C++ compiler selected for mex (mex -setup C++) is MinGW-w64's.
  yes = false;
  try
    selected = mex.getCompilerConfigurations ('C++', 'Selected');
    yes = ~isempty (selected) && strncmpi (selected(1).ShortName, 'mingw', 5);
  catch
    % No compiler selected yet: mex itself will say so.
  end
end

function restore_variable (name, value)
  if isempty (value)
    unsetenv (name);
  else
    setenv (name, value);
  end
end

function path = canonical (path)
  % The same file under two spellings (a trailing separator, a relative folder) is one file.
  [folder, name, ext] = fileparts (path);
  if exist (folder, 'dir')
    previous = cd (folder);
    folder = pwd ();
    cd (previous);
  end
  path = fullfile (folder, [name ext]);
end
