function catalogue = kestrel_methods (name)
%KESTREL_METHODS  The solvers of kestrel_solve, with their parameters and defaults.
%   KESTREL_METHODS prints the eleven methods: name, family (line search or trust region), what
%   the method is, and its own parameters with their defaults (those it alone reads, and those
%   whose default differs between methods).
%   KESTREL_METHODS(NAME) prints every parameter the method NAME reads (the name is matched
%   case-insensitively): key, default, kind, meaning, and an enumeration's value names.
%   C = KESTREL_METHODS returns the catalogue instead of printing it, a 1-by-11 struct with the
%   fields name, family, summary and parameters (a 1-by-K struct with the fields key, kind
%   ('real', 'integer', 'flag' or 'enumeration'), default, values (an enumeration's names,
%   value 0 first), meaning and scope ('every solver', 'family' or 'method')).
%   C = KESTREL_METHODS(NAME) returns the one method's entry.
%
%   The catalogue is the module's own, kestrel_brockett('methods'): it lists what the compiled
%   module knows. A name goes to kestrel_solve as its option 'method'; the parameters that
%   kestrel_solve's options do not set go in its option 'params', under these keys.
%
%   NAME may be a character vector or, in MATLAB, a string scalar ("LRBFGS"). An unknown NAME
%   is the error kestrel:methods:unknownMethod, which lists the methods.
%
%   Example
%     kestrel_methods                    % the eleven methods
%     kestrel_methods ('lrbfgs')         % the parameters of LRBFGS
%     c = kestrel_methods ();
%     {c.name}                           % the names, for a loop over the methods
%
%   See also KESTREL_SOLVE, KESTREL_BROCKETT.

  all_methods = kestrel_brockett ('methods');
  names = {all_methods.name};
  if nargin < 1
    if nargout > 0
      catalogue = all_methods;
    else
      print_list (all_methods);
    end
    return;
  end
  name = char_of_string (name);
  if ~(ischar (name) && size (name, 1) == 1)
    error ('kestrel:methods:unknownMethod', ...
           'kestrel_methods: NAME must be the name of a method as text; the methods are %s.', ...
           strjoin (names, ', '));
  end
  k = find (strcmpi (name, names), 1);
  if isempty (k)
    error ('kestrel:methods:unknownMethod', ...
           'kestrel_methods: unknown method ''%s''; the methods are %s.', name, ...
           strjoin (names, ', '));
  end
  if nargout > 0
    catalogue = all_methods(k);
  else
    print_method (all_methods(k));
  end
end

function print_list (catalogue)
  fprintf ('The %d methods of kestrel_solve (its option ''method''):\n\n', numel (catalogue));
  width = max (cellfun ('length', {catalogue.name}));
  varying = keys_with_varying_defaults (catalogue);
  for k = 1:numel (catalogue)
    m = catalogue(k);
    fprintf ('  %-*s  %-12s  %s\n', width, m.name, m.family, m.summary);
    own = m.parameters(strcmp ({m.parameters.scope}, 'method') | ...
                       ismember ({m.parameters.key}, varying));
    if ~isempty (own)
      items = cell (1, numel (own));
      for i = 1:numel (own)
        items{i} = [own(i).key ' = ' default_text(own(i))];
      end
      fprintf ('  %-*s  its own defaults: %s\n', width, '', strjoin (items, ', '));
    end
  end
  fprintf (['\nkestrel_methods (''NAME'') lists every parameter of one method with its ' ...
            'default;\nkestrel_solve takes those its options do not set in its option ' ...
            '''params''.\n']);
end

function print_method (m)
  fprintf ('%s: %s (%s)\n\n', m.name, m.summary, m.family);
  p = m.parameters;
  keys = {p.key};
  defaults = cell (size (p));
  for i = 1:numel (p)
    defaults{i} = default_text (p(i));
  end
  key_width = max (cellfun ('length', keys));
  default_width = max (cellfun ('length', defaults));
  fprintf ('  %-*s  %-*s  %-11s  %s\n', key_width, 'key', default_width, 'default', 'kind', ...
           'meaning');
  for i = 1:numel (p)
    fprintf ('  %-*s  %-*s  %-11s  %s\n', key_width, keys{i}, default_width, defaults{i}, ...
             p(i).kind, p(i).meaning);
  end
  enumerations = p(strcmp ({p.kind}, 'enumeration'));
  if ~isempty (enumerations)
    fprintf ('\n  Values of the enumerations:\n');
    for i = 1:numel (enumerations)
      values = enumerations(i).values;
      items = cell (1, numel (values));
      for v = 1:numel (values)
        items{v} = sprintf ('%d %s', v - 1, values{v});
      end
      fprintf ('  %-*s  %s\n', key_width, enumerations(i).key, strjoin (items, ', '));
    end
  end
  fprintf (['\nkestrel_solve (B, D, X0, ''method'', ''%s'', ''params'', struct (KEY, VALUE)) ' ...
            'sets one;\nhelp kestrel_solve says which keys its own options set.\n'], m.name);
end

function keys = keys_with_varying_defaults (catalogue)
  % The keys whose default is not the same in every method that reads them.
  all_keys = {};
  all_defaults = [];
  for k = 1:numel (catalogue)
    all_keys = [all_keys, {catalogue(k).parameters.key}]; %#ok<AGROW>
    all_defaults = [all_defaults, catalogue(k).parameters.default]; %#ok<AGROW>
  end
  unique_keys = unique (all_keys);
  keys = {};
  for i = 1:numel (unique_keys)
    values = all_defaults(strcmp (all_keys, unique_keys{i}));
    if any (values ~= values(1))
      keys{end + 1} = unique_keys{i}; %#ok<AGROW>
    end
  end
end

function text = default_text (parameter)
  % "1e-06", "500", "2 (GRAD_F_0)": the default as the module reads it.
  value = parameter.default;
  switch parameter.kind
    case 'real'
      text = sprintf ('%.15g', value);
    case 'enumeration'
      text = sprintf ('%d', value);
      if value >= 0 && value < numel (parameter.values)
        text = sprintf ('%d (%s)', value, parameter.values{value + 1});
      end
    otherwise
      text = sprintf ('%d', value);
  end
end

function value = char_of_string (value)
  % A string scalar ("RSD") as the character vector it holds; any other value as it is. MATLAB
  % has string scalars since R2016b; Octave's isstring is false for every value.
  if exist ('isstring') ~= 0 && isstring (value) && isscalar (value)
    value = char (value);
  end
end
