% nearcodes_merge inside Octave: two shards built one after the other in
% this process (cleared between builds) by the README's recipe, their parts
% merged, equal to one build over all the columns; and a table of refusals
% with Octave's own arrays.  Each build fills an 8 GiB slot array, so the
% checks share three builds.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% The answers of one build over train to each test matrix of tests.
function answers = index_answers(train, radius, tests)
  evalc('ok = nearcodes(train, radius);');
  answers = cellfun(@nearcodes, tests, 'UniformOutput', false);
  evalc('clear nearcodes');
end

state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
rand('seed', 16);

% ---- two shards against one index ------------------------------------------------
% The shards are built and queried by the README's recipe for one process,
% for two test matrices at once: the full codes and codes one byte short.
state = start_group(state);
m = 4;
radius = 2;
% Odd centres end in a zero byte, so that cut short they find what they found.
centres = uint8(randi([0 255], m, 40));
centres(m, 1:2:end) = 0;
train = centres(:, randi(40, 1, 3000));
% Near copies of the centres, one bit off, and one code 700 times two bits
% from the first centre: its column fills inside the repeat of its mask.
for c = 1:2:3000
  bit = randi(8 * m) - 1;
  train(floor(bit / 8) + 1, c) = bitxor(train(floor(bit / 8) + 1, c), uint8(2 ^ mod(bit, 8)));
end
two_away = centres(:, 1);
two_away(1) = bitxor(two_away(1), uint8(3));
train(:, randperm(3000, 700)) = repmat(two_away, 1, 700);
full_test = [centres(:, 1:20), uint8(randi([0 255], m, 5))];
tests = {full_test, full_test(1:m - 1, :)};
want = index_answers(train, radius, tests);

shards = {train(:, 1:1700), train(:, 1701:end)};
parts = {cell(1, numel(shards)), cell(1, numel(shards))};
first = 0;
for k = 1:numel(shards)
  evalc('ok = nearcodes(shards{k}, radius);');
  for t = 1:numel(tests)
    found = nearcodes(tests{t});
    codes = zeros(rows(shards{k}), numel(found), 'uint8');
    codes(:, found > 0) = shards{k}(:, found(found > 0));
    parts{t}{k} = struct('found', found, 'codes', codes, 'first', first);
  end
  evalc('clear nearcodes');
  first = first + columns(shards{k});
end
for t = 1:numel(tests)
  got = nearcodes_merge(tests{t}, radius, parts{t});
  state = check(state, isa(got, 'int32') && isreal(got) && isequal(size(got), size(want{t})), ...
                sprintf('test codes of %d bytes: merge gave %s', rows(tests{t}), describe(got)));
  differ = find(got ~= want{t}, 1);
  state = check(state, isempty(differ), sprintf('test codes of %d bytes: merge differs from one index at element %d', ...
                                                rows(tests{t}), differ));
  state = check(state, any(want{t}(end, :) ~= 0), ...
                sprintf('test codes of %d bytes: no column filled to 1000, so no cut is tested', rows(tests{t})));
end
state = end_group(state, 'two shards built in turn, merged, against one index');

% ---- refusals, with Octave's arrays --------------------------------------------
state = start_group(state);
% The shards of nearcodes's example, [0 1] and [0 3], as their indexes
% answer the test codes 0 and 2.
readme_test = uint8([0 2]);
a = zeros(1000, 2, 'int32'); a(1:2, 1) = [1; 2]; a(1, 2) = 1;
b = zeros(1000, 2, 'int32'); b(1, 1) = 1; b(1:2, 2) = [2; 1];
good = {struct('found', a, 'codes', zeros(1, 2000, 'uint8'), 'first', 0), ...
        struct('found', b, 'codes', zeros(1, 2000, 'uint8'), 'first', 2)};
good{1}.codes(2) = 1;
good{2}.codes(1001) = 3;
state = check(state, isequal(nearcodes_merge(readme_test, 1, good)(1:3, :), int32([3 4; 1 3; 2 1])), ...
              'the example parts do not merge');
with = @(k, field, value) subsasgn(good, substruct('{}', {k}, '.', field), value);
entries_a = good{1}.found;
entries_a(5, 1) = 2;
struct_array = [good{1}, good{2}];
swapped = good{1};
swapped.found(1:2, 1) = [2; 1];
swapped.codes(1:2) = swapped.codes([2 1]);
eight = good;
eight{1}.codes = zeros(8, 2000, 'uint8');
eight{2}.codes = zeros(8, 2000, 'uint8');
refusals = {
  1, {readme_test, 1}, 'Three input arguments required.'
  0, {readme_test, 1, good}, 'One output argument required.'
  1, {double(readme_test), 1, good}, 'Test matrix must be uInt8'
  1, {readme_test, 1, struct_array}, 'Parts must be a cell array of 1 to 2147483647 parts.'
  1, {readme_test, 1, {}}, 'Parts must be a cell array of 1 to 2147483647 parts.'
  1, {readme_test, 1, {struct_array}}, 'Each part must be a 1 x 1 struct.'
  1, {readme_test, 1, {good{1}, []}}, 'Each part must be a 1 x 1 struct.'
  1, {readme_test, 1, {rmfield(good{1}, 'codes')}}, 'Each part must have the fields found, codes and first.'
  1, {readme_test, 1, with(2, 'found', double(good{2}.found))}, 'Part found must be Int32'
  1, {readme_test, 1, with(2, 'found', good{2}.found(:, 1))}, 'Part found must have 1000 rows and one column per test code.'
  1, {readme_test, 1, with(1, 'codes', int8(good{1}.codes))}, 'Part codes must be uInt8'
  1, {readme_test, 1, with(1, 'codes', zeros(9, 2000, 'uint8'))}, 'Part codes must have at most 8 rows.'
  1, {readme_test, 1, with(1, 'codes', good{1}.codes(:, 1:1999))}, 'Part codes must have one column for each entry of found.'
  1, {readme_test, 1, with(2, 'codes', zeros(2, 2000, 'uint8'))}, 'Part codes must have as many rows as the first part''s.'
  1, {readme_test, 1, with(2, 'first', int32(2))}, 'Part first must be a full double scalar.'
  1, {readme_test, 1, with(2, 'first', sparse(2))}, 'Part first must be a full double scalar.'
  1, {readme_test, 1, with(2, 'first', 1.5)}, 'Part first must be a whole number from 0 to 805306457.'
  1, {readme_test, 1, with(1, 'first', 3)}, 'Part first must not be less than the previous part''s.'
  1, {readme_test, sparse(1), good}, 'Radius must not be sparse.'
  1, {readme_test, 6, eight}, 'Radius must give a distance and a capacity that fit a 32-bit integer.'
  1, {readme_test, 1, with(1, 'found', -good{1}.found)}, 'Part found holds an entry that is negative or beyond column 805306457.'
  1, {readme_test, 1, with(2, 'first', 1)}, 'Part first must come after every column of the previous part.'
  1, {readme_test, 1, with(1, 'found', entries_a)}, 'Part found has a 0 before a nonzero entry of its column.'
  1, {uint8([0 255]), 1, good}, 'Part codes must be within the radius of their test code.'
  1, {readme_test, 1, {swapped, good{2}}}, 'Part found must list its entries in the order of a query''s answer.'
};
state = check_refusals(state, @nearcodes_merge, refusals, 'merge refusal');
state = end_group(state, 'refusals');

printf('%d passed, %d failed\n', state.passed, state.failed);
if state.failed > 0
  error('test_nearcodes_merge: %d checks failed', state.failed);
end
