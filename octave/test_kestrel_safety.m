% kestrel_brockett must never take the user's Octave down or hang it: a real Ctrl-C of a real
% long solve, callbacks that return nothing or call the module again, memory that cannot be
% had, and a B that only looks symmetric. Run with test ('test_kestrel_safety') with the
% compiled module on the path.

%!function stop = stop_by_ratio (ngf, ngf0)
%!  stop = ngf < 1e-6 * ngf0;
%!endfunction

%!function varargout = no_answer (varargin)
%!  varargout = {};
%!endfunction

%!function stop = nesting_stop (B, D, X0, ngf, ngf0, depth)
%!  % Solves the problem again from inside the stopping test, one level deeper each time.
%!  if depth > 0
%!    params = struct ('method', 'RTRNewton', 'DEBUG', 0, ...
%!                     'IsStopped', @(x, gf, f, g, g0) nesting_stop (B, D, X0, g, g0, depth - 1));
%!    [~, f] = kestrel_brockett (B, D, X0, 0, 1, params);
%!    lambda = sort (eig (B));
%!    optimum = sort (D, 'descend')' * lambda(1:numel (D));
%!    assert (abs (f - optimum) <= 1e-8 * abs (optimum));
%!  end
%!  stop = stop_by_ratio (ngf, ngf0);
%!endfunction

%!function lines = read_lines (out, lines, seconds, wanted)
%!  % The lines the child has written within `seconds`, or until one holds `wanted` (the pipe
%!  % does not block).
%!  deadline = time () + seconds;
%!  while time () < deadline && ! (nargin > 3 && has_line (lines, wanted))
%!    line = fgetl (out);
%!    if ischar (line)
%!      lines{end+1} = line;
%!    else
%!      fclear (out);
%!      pause (0.02);
%!    end
%!  end
%!endfunction

%!function found = has_line (lines, text)
%!  found = any (cellfun (@(line) ! isempty (strfind (line, text)), lines));
%!endfunction

%!shared B, D, X0, n, p
%! randn ('state', 21);
%! n = 8; p = 3;
%! A = randn (n);
%! B = (A + A') / 2;
%! D = [3; 2; 1];
%! [X0, ~] = qr (randn (n, p), 0);

## Ctrl-C: a child Octave reads its commands from a pipe as if typed. SIGINT during a long solve
## brings it back to its prompt within about a second, and it then solves again.
%!test
%! octave_cli = fullfile (OCTAVE_HOME (), 'bin', 'octave-cli');
%! module_dir = fileparts (which ('kestrel_brockett'));
%! [in, out, pid] = popen2 (octave_cli, {'--no-gui', '--norc', '--quiet', '--interactive', ...
%!                                       '--no-history'});
%! unwind_protect
%!   fcntl (out, F_SETFL, O_NONBLOCK);
%!   fputs (in, sprintf ("addpath ('%s');\n", module_dir));
%!   fputs (in, ["m = 400; q = 10; randn ('state', 1); G = randn (m); C = (G + G') / 2; " ...
%!               "[Y0, ~] = qr (randn (m, q), 0); E = (q:-1:1)';\n"]);
%!   fputs (in, ["disp ('long solve'); fflush (stdout); " ...
%!               "kestrel_brockett (C, E, Y0, 0, 1, struct ('method', 'RSD', 'DEBUG', 0, " ...
%!               "'Tolerance', 0, 'Max_Iteration', 1e9, 'TimeBound', 60)); " ...
%!               "disp ('not interrupted'); fflush (stdout);\n"]);
%!   fputs (in, "disp ('back at the prompt'); fflush (stdout);\n");
%!   fputs (in, ["[~, f] = kestrel_brockett (C, E, Y0, 0, 1, struct ('method', 'RTRNewton', " ...
%!               "'DEBUG', 0)); lambda = sort (eig (C)); " ...
%!               "printf ('solved again: %d\\n', abs (f - E' * lambda(1:q)) < 1e-8 * abs (f)); " ...
%!               "fflush (stdout);\n"]);
%!   fputs (in, "exit\n");
%!   fflush (in);
%!   lines = read_lines (out, {}, 60, 'long solve');
%!   assert (has_line (lines, 'long solve'));
%!   pause (1);  % well inside the solve, which would run on for a minute
%!   kill (pid, SIG ().INT);
%!   interrupted = time ();
%!   lines = read_lines (out, lines, 10, 'back at the prompt');
%!   % About a second; the bound leaves room for a loaded machine.
%!   assert (has_line (lines, 'back at the prompt') && time () - interrupted < 5, ...
%!           'no prompt within 5 s of SIGINT');
%!   assert (! has_line (lines, 'not interrupted'));
%!   lines = read_lines (out, lines, 30, 'solved again');
%!   assert (has_line (lines, 'solved again: 1'));
%! unwind_protect_cleanup
%!   fclose (in);
%!   fclose (out);
%!   waitpid (pid);
%! end_unwind_protect

## Callbacks that return nothing are wrong answers, not a crash.
%!error id=kestrel:gateway:callbackResult kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', 0, 'IsStopped', @(varargin) pause (0)))
%!error id=kestrel:gateway:callbackResult kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0, 'IsStopped', @no_answer))
%!error id=kestrel:gateway:callbackResult kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RSD', 'DEBUG', 0, 'LineSearch_LS', 4, 'LinesearchInput', @no_answer))

## A stopping test that solves again, two levels deep: the outer run is the run it is without.
%!test
%! alone = struct ('method', 'LRBFGS', 'DEBUG', 0, ...
%!                 'IsStopped', @(x, gf, f, ngf, ngf0) stop_by_ratio (ngf, ngf0));
%! nesting = alone;
%! nesting.IsStopped = @(x, gf, f, ngf, ngf0) nesting_stop (B, D, X0, ngf, ngf0, 2);
%! [Xa, fa, ga, ~, ia] = kestrel_brockett (B, D, X0, 0, 1, alone);
%! [Xn, fn, gn, ~, in] = kestrel_brockett (B, D, X0, 0, 1, nesting);
%! assert ([fn, gn, in], [fa, ga, ia]);
%! assert (Xn.main, Xa.main);

## Memory that cannot be had is an error that says so: RTRSR1 at n = 3000, p = 50 would need
## two operators of 165 GiB.
%!error id=kestrel:gateway:outOfMemory kestrel_brockett (zeros (3000), (50:-1:1)', eye (3000, 50), 0, 1, struct ('method', 'RTRSR1', 'DEBUG', 0))
%!error id=kestrel:gateway:outOfMemory kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'LRBFGS', 'DEBUG', 0, 'LengthSY', 1e300))

## A mismatch as large as the entries of a small block of B is refused beside a large entry.
%!error id=kestrel:gateway:notSymmetric kestrel_brockett ([1e10, 0, 0; 0, 2, 0; 0, 0.9, 1], [2; 1], eye (3, 2), 0, 1, struct ('method', 'RSD', 'DEBUG', 0))
%!test
%! G = randn (20, 6) * diag (logspace (-6, 6, 6));
%! [~, f] = kestrel_brockett (G' * G, [2; 1], eye (6, 2), 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0));
%! assert (isfinite (f));

## After all of that the same process still solves a problem to its eigenvalue optimum.
%!test
%! lambda = sort (eig (B));
%! optimum = sort (D, 'descend')' * lambda(1:p);
%! [~, f] = kestrel_brockett (B, D, X0, 0, 1, struct ('method', 'RTRNewton', 'DEBUG', 0));
%! assert (abs (f - optimum) <= 1e-8 * abs (optimum));
