% The help files that the build puts beside build/octave/*.mex: `help NAME`
% shows them, `lookfor hamming` finds every extension (and `lookfor` of
% "average precision" or "precision-recall" the evaluator), `which` and the call
% still reach the compiled file, the files hold comments only, each names the
% others under "See also", and their text names every refusal message of the
% extension's sources (those its shared_sources lists included).  Builds no
% index.
% NEARCODES_SOURCE_DIR names the checkout.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% Runs of white space as one space, so that a message wrapped over two help
% lines still reads as one.
function text = squeeze_space(text)
  text = strtrim(regexprep(text, '\s+', ' '));
end

% The sources an extension is built from: those of its folder, and those its
% shared_sources file lists from the top of the checkout.
function files = extension_sources(source_dir, name)
  folder = fullfile(source_dir, name);
  listing = [dir(fullfile(folder, '*.cpp')); dir(fullfile(folder, '*.c'))];
  files = cellfun(@(f) fullfile(folder, f), {listing.name}, 'UniformOutput', false);
  shared_list = fullfile(folder, 'shared_sources');
  if exist(shared_list, 'file')
    lines = strtrim(strsplit(fileread(shared_list), "\n"));
    lines = lines(~cellfun(@(l) isempty(l) || l(1) == '#', lines));
    files = [files, cellfun(@(l) fullfile(source_dir, l), lines, 'UniformOutput', false)];
  end
end

% The refusal messages of an extension's sources.  Each message is a named
% constant, static const char NAME[] = "text";, used by name wherever it is
% raised; a constant that goes to mexPrintf is printed text, not a refusal.
function messages = source_messages(source_dir, name)
  messages = {};
  files = extension_sources(source_dir, name);
  for k = 1:numel(files)
    text = fileread(files{k});
    found = regexp(text, 'static const char (\w+)\[\]\s*=\s*"([^"]*)"\s*;', 'tokens');
    for f = 1:numel(found)
      if isempty(regexp(text, ['mexPrintf\([^;]*\<' found{f}{1} '\>'], 'once'))
        messages{end + 1} = found{f}{2};
      end
    end
  end
end

source_dir = getenv('NEARCODES_SOURCE_DIR');
if isempty(source_dir)
  error('test_help: NEARCODES_SOURCE_DIR is not set');
end
state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
names = {'bitgap', 'nearcodes', 'nearcodes_merge', 'nearcodes_knn', 'nearcodes_eval'};

for k = 1:numel(names)
  name = names{k};
  others = names([1:k-1, k+1:end]);
  state = start_group(state);

  compiled = which(name);
  state = check(state, exist(name) == 3 && strcmp(compiled(end-3:end), '.mex'), ...
                sprintf('%s: which names "%s", exist gives %d', name, compiled, exist(name)));
  help_file = [compiled(1:end-4) '.m'];
  lines = strsplit(fileread(help_file), "\n");
  code = lines(~cellfun(@(l) isempty(strtrim(l)) || strtrim(l)(1) == '%', lines));
  state = check(state, isempty(code), sprintf('%s: %s holds code: "%s"', name, help_file, ...
                                              strjoin(code, '" "')));

  shown = evalc(sprintf('help %s', name));
  summary = regexprep(lines{1}, '^%', '');
  state = check(state, ~isempty(strfind(shown, summary)), ...
                sprintf('%s: help does not show the summary line "%s"; it shows "%s"', ...
                        name, summary, shown(1:min(end, 200))));
  see_also = regexpi(shown, 'See also\s+([^\n]*)', 'tokens', 'once');
  named = {};
  if ~isempty(see_also)
    named = lower(strtrim(strsplit(regexprep(see_also{1}, '\.\s*$', ''), ',')));
  end
  state = check(state, isempty(setxor(named, others)), ...
                sprintf('%s: help says "See also %s", want %s', name, strjoin(upper(named), ', '), ...
                        strjoin(upper(others), ', ')));
  messages = source_messages(source_dir, name);
  state = check(state, ~isempty(messages), sprintf('%s: no message found in the sources', name));
  flat = squeeze_space(shown);
  for m = 1:numel(messages)
    state = check(state, ~isempty(strfind(flat, ['"' squeeze_space(messages{m}) '"'])), ...
                  sprintf('%s: help does not quote the message "%s"', name, messages{m}));
  end

  % The help file is read, and the compiled file still runs.
  [message, filled] = call_outcome(str2func(name), 1, {uint8(0)});
  want = struct('bitgap', 'Two input arguments required.', ...
                'nearcodes', 'Hash table creation - two arguments required.', ...
                'nearcodes_merge', 'Three input arguments required.', ...
                'nearcodes_knn', 'Three or four input arguments required.', ...
                'nearcodes_eval', 'Three or more input arguments required.').(name);
  state = check(state, strcmp(message, want) && ~filled, ...
                sprintf('%s: one-input call after help ended with "%s", want "%s"', name, message, want));
  state = end_group(state, sprintf('help %s', name));
end

state = start_group(state);
found = evalc('lookfor hamming');
for k = 1:numel(names)
  state = check(state, ~isempty(regexp(found, ['(^|\n)' names{k} '\s'], 'once')), ...
                sprintf('lookfor hamming does not list %s: "%s"', names{k}, found));
end
state = end_group(state, 'lookfor hamming');

% What people who judge codes look for finds the evaluator.
state = start_group(state);
for words = {'average precision', 'precision-recall'}
  found = evalc(sprintf('lookfor %s', words{1}));
  state = check(state, ~isempty(regexp(found, '(^|\n)nearcodes_eval\s', 'once')), ...
                sprintf('lookfor %s does not list nearcodes_eval: "%s"', words{1}, found));
end
state = end_group(state, 'lookfor average precision, precision-recall');

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_help: %d checks failed', state.failed);
end
