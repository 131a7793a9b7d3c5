% nearcodes inside Octave: the worked examples, the build report and the
% release lines, and every message, in the real host.  Each build fills an
% 8 GiB slot array, so the scenarios share four builds, each cleared after.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% One expected result column: the leading entries, then zeros.
function c = expected_column(entries)
  c = zeros(1000, 1, 'int32');
  c(1:numel(entries)) = int32(entries(:));
end

function ok = result_is(result, want_columns)
  ok = isa(result, 'int32') && isreal(result) && rows(result) == 1000 ...
       && columns(result) == numel(want_columns);
  for q = 1:numel(want_columns)
    ok = ok && isequal(result(:, q), expected_column(want_columns{q}));
  end
end

function text = report(m, n, r, capacity, occupied, masks)
  text = [sprintf('Creating hash table....\n'), ...
          sprintf('Bytes: %d Bits: 30  Train vectors: %d\n', m, n), ...
          sprintf('Hamming distance: %d, created space for %d xor vectors\n', r, capacity), ...
          sprintf('Created hash table pointers (1073741824 of them), each 8 bytes\n'), ...
          sprintf('Create linked list pointers (%d of them), each 24 bytes\n', n), ...
          sprintf('Hash table successfully built, %d occupied bins using %d training examples\n', ...
                  occupied, n), ...
          sprintf('Pre-computed all %d xor vectors\n\n', masks)];
end

% Where printed text first differs from the expected text, for the failure.
function text = diff_text(got, want)
  n = min(numel(got), numel(want));
  k = find(got(1:n) ~= want(1:n), 1);
  if isempty(k)
    k = n + 1;
  end
  text = sprintf('at char %d: got "%s", want "%s"', k, ...
                 strrep(got(k:min(end, k + 40)), "\n", '\n'), ...
                 strrep(want(k:min(end, k + 40)), "\n", '\n'));
end

state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
release = sprintf(['MEX-file is terminating\nDestroying linked-list nodes...done\n', ...
                   'Destroying hash table...done\n']);
train4 = uint8([0 1 0 3]);
more = 'Hash table use - one argument required.';

% ---- refusals before any build -------------------------------------------------
state = start_group(state);
build_refusals = {
  1, {}, 'Hash table creation - two arguments required.'
  1, {train4}, 'Hash table creation - two arguments required.'
  1, {train4, 1, 1}, 'Hash table creation - two arguments required.'
  0, {train4}, 'Hash table creation - two arguments required.'
  0, {train4, 1}, 'Hash table creation - one output argument rqeuired.'
  2, {train4, 1}, 'Hash table creation - one output argument rqeuired.'
  0, {double(train4), NaN}, 'Hash table creation - one output argument rqeuired.'
  1, {double(train4), 1}, 'Train matrix must be uInt8'
  1, {int8(train4), 1}, 'Train matrix must be uInt8'
  1, {zeros(9, 2), NaN}, 'Train matrix must be uInt8'
  1, {zeros(9, 2, 'uint8'), 1}, 'Train matrix must have at most 8 rows.'
  1, {zeros(9, 2, 'uint8'), uint8(1)}, 'Train matrix must have at most 8 rows.'
  1, {train4, uint8(1)}, 'Radius must be a double with at least one element.'
  1, {train4, single(1)}, 'Radius must be a double with at least one element.'
  1, {train4, []}, 'Radius must be a double with at least one element.'
  1, {train4, zeros(1, 0)}, 'Radius must be a double with at least one element.'
  1, {train4, sparse([0 3])}, 'Radius must not be sparse.'
  1, {train4, sparse(0)}, 'Radius must not be sparse.'
  1, {train4, NaN}, 'Radius must be finite.'
  1, {train4, Inf}, 'Radius must be finite.'
  1, {train4, -Inf}, 'Radius must be finite.'
  1, {train4, 3e9}, 'Radius must give a distance and a capacity that fit a 32-bit integer.'
  1, {zeros(8, 2, 'uint8'), 6}, 'Radius must give a distance and a capacity that fit a 32-bit integer.'
  1, {zeros(0, 2, 'uint8'), -1}, 'Radius must give a distance and a capacity that fit a 32-bit integer.'
};
state = check_refusals(state, @nearcodes, build_refusals, 'build refusal');
% The library is loaded, but no build completed: clearing prints nothing.
printed = evalc('clear nearcodes');
state = check(state, isempty(printed), ['clear before a build printed: ', printed]);
state = end_group(state, 'refusals before a build');

% ---- build 1: the four-column example at radius 1 ---------------------------------
state = start_group(state);
printed = evalc('built = nearcodes(train4, 1);');
want = report(1, 4, 1, 8, 3, 9);
state = check(state, strcmp(printed, want), ['radius 1 report ', diff_text(printed, want)]);
state = check(state, isa(built, 'int32') && isequal(built, int32(1)), 'build returns int32 1');

printed = evalc('got = nearcodes(uint8([0 2]));');
state = check(state, isempty(printed), 'a query prints nothing');
state = check(state, result_is(got, {[3 1 2], [4 3 1]}), 'radius 1 example');
state = check(state, isequal(nearcodes(uint8([0 2])), got), 'the same query twice');
state = check(state, result_is(nearcodes(uint8([0 2 3; 0 0 0])), {[3 1 2], [4 3 1], [4 2]}), ...
              'test codes longer than the training codes, extra byte zero');
state = check(state, result_is(nearcodes(uint8([0; 1])), {[]}), ...
              'test code longer than the training codes, extra byte set');
state = check(state, result_is(nearcodes(zeros(0, 3, 'uint8')), {[3 1 2], [3 1 2], [3 1 2]}), ...
              'test matrix of no rows');
state = check(state, result_is(nearcodes(zeros(1, 0, 'uint8')), {}), 'test matrix of no columns');
state = check(state, result_is(nearcodes(uint8(240)), {[]}), 'no match within the radius');

query_refusals = {
  1, {train4, 1}, more
  1, {}, more
  0, {uint8(0), uint8(0)}, more
  0, {uint8(0)}, 'Hash table use- one output argument rqeuired.'
  2, {uint8(0)}, 'Hash table use- one output argument rqeuired.'
  0, {0}, 'Hash table use- one output argument rqeuired.'
  1, {0}, 'Test matrix must be uInt8'
  1, {zeros(9, 1)}, 'Test matrix must be uInt8'
  1, {zeros(9, 1, 'uint8')}, 'Test matrix must have at most 8 rows.'
  1, {zeros(9, 0, 'uint8')}, 'Test matrix must have at most 8 rows.'
};
state = check_refusals(state, @nearcodes, query_refusals, 'query refusal');
state = check(state, isequal(nearcodes(uint8([0 2])), got), 'the index after the refusals');

printed = evalc('clear nearcodes');
state = check(state, strcmp(printed, release), ['release ', diff_text(printed, release)]);
% Unloaded: the next call is a build again.
[message, filled] = call_outcome(@nearcodes, 1, {uint8(0)});
state = check(state, strcmp(message, 'Hash table creation - two arguments required.'), ...
              ['after clear, one input: ', message]);
state = end_group(state, 'build at radius 1, queries, refusals, release');

% ---- build 2: radius 2, given as a complex double -----------------------------------
state = start_group(state);
printed = evalc('built = nearcodes(train4, complex(2, 5));');
want = report(1, 4, 2, 64, 3, 65);
state = check(state, strcmp(printed, want), ['radius 2 report ', diff_text(printed, want)]);
state = check(state, result_is(nearcodes(uint8([0 2])), {[3 1 2 4 4], [4 2 2 3 1]}), ...
              'radius 2 example');
% With a function handle alive, clear keeps the library and the index; the
% handle's end runs the release but leaves the library loaded, and the next
% call must then be a build, not a search of freed memory.
h = @nearcodes;
printed = evalc('clear nearcodes');
state = check(state, isempty(printed), ['clear with a handle alive printed: ', printed]);
state = check(state, result_is(nearcodes(uint8(0)), {[3 1 2 4 4]}), ...
              'the index after clear with a handle alive');
printed = evalc('clear h');
state = check(state, strcmp(printed, release), ['release by the handle ', diff_text(printed, release)]);
[message, filled] = call_outcome(@nearcodes, 1, {uint8(0)});
state = check(state, strcmp(message, 'Hash table creation - two arguments required.') && ~filled, ...
              ['after the handle went, one input: ', message]);
printed = evalc('clear nearcodes');
state = check(state, isempty(printed), ['clear after the release printed: ', printed]);
state = end_group(state, 'build at radius 2, clear with a live handle');

% ---- build 3: 8-byte codes at radius 1.5, more than 1000 equal codes ---------------
% Radius 1.5 gives room for 513 masks and a table of 4097: all of it must be
% there.  Columns 1 to 1500 hold code a; 1501 code b; 1502 b with bits 8 and
% 43 flipped; 1503 b with bit 9 flipped.
state = start_group(state);
a = uint8([1 2 3 4 5 6 7 8])';
b = uint8([200 100 50 25 12 6 3 1])';
c = b; c(2) = bitxor(c(2), 1); c(6) = bitxor(c(6), 8);
d = b; d(2) = bitxor(d(2), 2);
train8 = [repmat(a, 1, 1500), b, c, d];
printed = evalc('built = nearcodes(train8, 1.5);');
want = report(8, 1503, 2, 512, 4, 4097);
state = check(state, strcmp(printed, want), ['radius 1.5 report ', diff_text(printed, want)]);
got = nearcodes([a, b]);
state = check(state, result_is(got, {1500:-1:501, [1501 1502 1503 1502]}), ...
              'full column of equal codes; masks (8,43), (9,9), (43,8) in table order');
state = check(state, all(got(:, 1) > 0), 'a full column has no zero');
state = check(state, result_is(nearcodes(b(1:4)), {[]}), 'test code shorter than the training codes');
% NEARCODES_THREADS is read by every call.  20,000 columns are enough work
% for three threads (a query reckons at least 35 ns a column, and a second
% thread pays from 100 us); the answer must not change with the count.
many = uint8(randi([0 255], 8, 20000));
many(:, 1:100:end) = repmat(a, 1, 200);
many(:, 2:100:end) = repmat(b, 1, 200);
many(:, 3:100:end) = repmat(d, 1, 200);
setenv('NEARCODES_THREADS', '1');
one_thread = nearcodes(many);
setenv('NEARCODES_THREADS', '3');
three_threads = nearcodes(many);
unsetenv('NEARCODES_THREADS');
state = check(state, isequal(three_threads, one_thread), ...
              'NEARCODES_THREADS 3 gives what 1 gives, entry for entry');
state = check(state, result_is(one_thread(:, 1:3), {1500:-1:501, [1501 1502 1503 1502], [1503 1501]}), ...
              'the columns of known codes in the large query');
printed = evalc('clear nearcodes');
state = check(state, strcmp(printed, release), ['release ', diff_text(printed, release)]);
state = end_group(state, 'build at radius 1.5 with 8-byte codes, one and three threads');

% ---- build 4: a training matrix of no columns ------------------------------------------
state = start_group(state);
printed = evalc('built = nearcodes(zeros(2, 0, ''uint8''), 1);');
want = report(2, 0, 1, 16, 0, 17);
state = check(state, strcmp(printed, want), ['empty training report ', diff_text(printed, want)]);
state = check(state, result_is(nearcodes(uint8([1 0; 2 0])), {[], []}), ...
              'queries of an empty index give zeros');
printed = evalc('clear nearcodes');
state = check(state, strcmp(printed, release), ['release ', diff_text(printed, release)]);
state = end_group(state, 'build from no training codes');

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_nearcodes: %d checks failed', state.failed);
end
