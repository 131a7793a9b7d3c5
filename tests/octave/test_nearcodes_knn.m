% nearcodes_knn inside Octave: tables of cases against a reference written
% here (each distance counted from a table of set bits per byte value, then
% a stable sort), over every code length from 0 to 17 bytes and 32, 64, 72
% and 100, k from 0 to past N, radii 0, 1, 2 and 8*M with ties at the
% radius, empty inputs, codes all equal, sizes that reach the bound, the
% counting sort, tiles of test codes and runs of training codes, on 1, 2
% and the default number of threads; shards merged by the recipe of
% examples/shards/knn_merge.m; zero, one and two outputs; and every refusal
% with its message.  Builds no index.  NEARCODES_SOURCE_DIR names the
% checkout.
% Prints one line per group, then "N passed, 0 failed"; ends in error(...)
% when any check failed, so octave-cli exits non-zero.
1;

% What nearcodes_knn must return, found independently of its code: the
% distances of each test code to every training code from a table of set
% bits per byte value, then Octave's sort, which is stable, so that equal
% distances keep their column order.  The table is summed in double: in
% uint8 arithmetic a sum of bits saturates.
function [found, dist] = reference_knn(test, train, k, radius)
  bits = zeros(256, 1);
  for b = 0:7
    bits = bits + bitand(bitshift((0:255)', -b), 1);
  end
  [m, n] = size(train);
  nq = columns(test);
  found = zeros(k, nq, 'int32');
  dist = inf(k, nq);
  for q = 1:nq
    if m == 0
      d = zeros(1, n);
    else
      x = bitxor(train, repmat(test(:, q), 1, n));
      d = sum(reshape(bits(double(x) + 1), m, n), 1);
    end
    [sorted, order] = sort(d);
    listed = min(k, nnz(sorted <= radius));
    found(1:listed, q) = order(1:listed);
    dist(1:listed, q) = sorted(1:listed);
  end
end

% codes with flips(j) random bits of column j flipped (a bit drawn twice
% flips back, so at most flips(j)).
function codes = flip_bits(codes, flips)
  [m, n] = size(codes);
  if m == 0
    return
  end
  for f = 1:max(flips)
    cols = find(flips >= f);
    bits = randi(8 * m, 1, numel(cols)) - 1;
    at = sub2ind([m n], floor(bits / 8) + 1, cols);
    codes(at) = bitxor(codes(at), uint8(2 .^ mod(bits, 8)));
  end
end

% Training codes clustered around a few centres, 0 to 3 bits off, so that
% distances 0 to 3 and their ties are common; the test codes are the
% centres and a few random codes.
function [test, train] = clustered_codes(m, n, centres, extra_tests)
  middle = uint8(randi([0 255], m, centres));
  train = flip_bits(middle(:, randi(centres, 1, n)), randi([0 3], 1, n));
  test = [middle, uint8(randi([0 255], m, extra_tests))];
end

% found and dist against the reference's, with the first differing entry
% in the context.
function state = check_answer(state, found, dist, want_found, want_dist, context)
  shape_ok = isa(found, 'int32') && isreal(found) && isequal(size(found), size(want_found)) ...
             && isa(dist, 'double') && isreal(dist) && ~issparse(dist) ...
             && isequal(size(dist), size(want_dist));
  if ~shape_ok
    state = check(state, false, sprintf('%s: got found %s, dist %s, want %s', context, ...
                                        describe(found), describe(dist), describe(want_found)));
    return
  end
  bad = find(found ~= want_found | dist ~= want_dist, 1);
  if isempty(bad)
    state = check(state, true, context);
  else
    [i, q] = ind2sub(size(found), bad);
    state = check(state, false, sprintf('%s: row %d of column %d is (%d, %g), want (%d, %g)', ...
                                        context, i, q, found(bad), dist(bad), want_found(bad), ...
                                        want_dist(bad)));
  end
end

% One case: both outputs against the reference, and found alone equal to
% the first output.  radius_args is {} (no radius given) or {radius}.
function state = check_knn(state, test, train, k, radius_args, context)
  radius = Inf;
  if ~isempty(radius_args)
    radius = radius_args{1};
  end
  [want_found, want_dist] = reference_knn(test, train, k, radius);
  [found, dist] = nearcodes_knn(test, train, k, radius_args{:});
  state = check_answer(state, found, dist, want_found, want_dist, context);
  alone = nearcodes_knn(test, train, k, radius_args{:});
  state = check(state, isa(alone, 'int32') && isequal(alone, want_found), ...
                sprintf('%s: found asked for alone differs', context));
end

function text = radius_text(radius_args)
  if isempty(radius_args)
    text = 'no radius';
  else
    text = sprintf('radius %g', radius_args{1});
  end
end

state = struct('passed', 0, 'failed', 0, 'group_failed', 0, 'group_passed_before', 0);
old_threads = getenv('NEARCODES_THREADS');
rand('seed', 2020);

% ---- every code length, k around N, radii with ties ---------------------------------
% k = 0, 1, N - 1, N and N + 5 (padding), no radius and radii 0, 1, 2 and
% 8 * M; the clustered codes put several codes at exactly 1 and 2 bits from
% each centre, which the radius must take, in column order.
state = start_group(state);
n = 50;
for m = [0:17, 32, 64, 72, 100]
  [test, train] = clustered_codes(m, n, 4, 2);
  for k = [0, 1, n - 1, n, n + 5]
    for radius_args = {{}, {0}, {1}, {2}, {8 * m}}
      state = check_knn(state, test, train, k, radius_args{1}, ...
                        sprintf('M=%d N=%d k=%d %s', m, n, k, radius_text(radius_args{1})));
    end
  end
  if m > 0
    for radius = [1 2]
      [~, dist] = reference_knn(test, train, n, radius);
      state = check(state, any(sum(dist == radius, 1) >= 2), ...
                    sprintf('M=%d: no test code has two codes at exactly radius %d', m, radius));
    end
  end
end
state = end_group(state, 'code lengths 0 to 17, 32, 64, 72, 100; k 0, 1, N-1, N, N+5; radii');

% ---- sizes that reach each way of selecting -------------------------------------------
% k small beside N: the candidate lists fill and are cut many times; k just
% under N / 8 on the bound with long lists; from N / 8 on and k = N, the
% counting sort.  Lengths of each kernel shape: bytes assembled into one
% word, whole words (8, 16 and 32 with AVX2), words and a tail, and past 71
% bytes.
state = start_group(state);
n = 5000;
for m = [3 8 12 16 32 64 100]
  [test, train] = clustered_codes(m, n, 8, 24);
  for k = [10, 100, 600, 625, 700, n]
    for radius_args = {{}, {3}}
      state = check_knn(state, test, train, k, radius_args{1}, ...
                        sprintf('M=%d N=%d Nq=%d k=%d %s', m, n, columns(test), k, ...
                                radius_text(radius_args{1})));
    end
  end
end
% Uniform codes: distances spread around 4 * M, the bound falls slowly.
for m = [5 8 24]
  train = uint8(randi([0 255], m, 4000));
  test = uint8(randi([0 255], m, 30));
  for k = [1 50 4000]
    state = check_knn(state, test, train, k, {}, sprintf('uniform M=%d N=4000 k=%d', m, k));
  end
end
state = end_group(state, 'the bound with its cuts, and the counting sort');

% ---- empty inputs, codes of no bytes, k past N -----------------------------------------
state = start_group(state);
cases = {
  % test, train, k, radius arguments
  zeros(4, 3, 'uint8'),   zeros(4, 0, 'uint8'),   5, {}
  zeros(4, 3, 'uint8'),   zeros(4, 0, 'uint8'),   0, {}
  zeros(4, 0, 'uint8'),   uint8(magic(4)),        5, {}
  zeros(4, 0, 'uint8'),   zeros(4, 0, 'uint8'),   5, {2}
  zeros(0, 0, 'uint8'),   zeros(0, 0, 'uint8'),   3, {}
  zeros(0, 3, 'uint8'),   zeros(0, 5, 'uint8'),   7, {}
  zeros(0, 3, 'uint8'),   zeros(0, 5, 'uint8'),   2, {0}
  zeros(0, 2, 'uint8'),   zeros(0, 5, 'uint8'),   0, {}
  uint8([1 2]),           uint8([3 1 2]),         2^20, {}
  uint8([1 2]),           uint8([3 1 2]),         2^20, {0}
  zeros(5, 0, 'uint8'),   uint8(ones(5, 2)),      2147483647, {}
};
for c = 1:rows(cases)
  [test, train, k, radius_args] = cases{c, :};
  state = check_knn(state, test, train, k, radius_args, ...
                    sprintf('edge case %d: test %s, train %s, k=%d %s', c, describe(test), ...
                            describe(train), k, radius_text(radius_args)));
end
% A radius past 8 * M or Inf given lists every code; so does none.
train = uint8(randi([0 255], 3, 40));
test = uint8(randi([0 255], 3, 4));
want = nearcodes_knn(test, train, 40);
state = check(state, isequal(nearcodes_knn(test, train, 40, Inf), want) ...
                     && isequal(nearcodes_knn(test, train, 40, 1e9), want) && all(want(:) > 0), ...
              'radius Inf or 1e9 differs from no radius');
state = end_group(state, 'empty inputs, codes of no bytes, k past N');

% ---- all codes equal: every distance tied ---------------------------------------------
% Long enough to be split over threads, as tiles, as runs and by counting:
% the ties must come out in column order whichever worker met them.
state = start_group(state);
code = uint8(randi([0 255], 8, 1));
train = repmat(code, 1, 100000);
for test = {code, [code, bitcmp(code), uint8(randi([0 255], 8, 1))], repmat(code, 1, 100)}
  for k = [10, 1000, 100000, 100005]
    for radius_args = {{}, {0}}
      state = check_knn(state, test{1}, train, k, radius_args{1}, ...
                        sprintf('equal codes N=100000 Nq=%d k=%d %s', columns(test{1}), k, ...
                                radius_text(radius_args{1})));
    end
  end
end
clear train
state = end_group(state, 'all codes equal');

% ---- threads: 1, 2 and the default -------------------------------------------------------
% Calls large enough for threads on each path: many test codes in tiles;
% one and three test codes over runs of a million training codes (8 MB and
% more, many runs); the full ranking by counting, of many test codes and of
% fewer than the threads; a radius on the runs.
% NEARCODES_THREADS is read anew by every call, and every count must give
% the reference's answer.
state = start_group(state);
thread_cases = {};
[test, train] = clustered_codes(8, 20000, 50, 350);
thread_cases(end + 1, :) = {test, train, 10, {}, 'tiles M=8 N=20000 Nq=400 k=10'};
thread_cases(end + 1, :) = {test(:, 1:100), train, 20000, {}, 'counting M=8 N=20000 Nq=100 k=N'};
% Fewer test codes than threads, ranked by counting: each on every thread,
% over runs of the training codes counted apart.
[test, train] = clustered_codes(8, 200000, 10, 1);
thread_cases(end + 1, :) = {test(:, 1), train, 200000, {}, 'counting M=8 N=2e5 Nq=1 k=N'};
thread_cases(end + 1, :) = {test(:, 1:3), train, 200005, {2}, 'counting M=8 N=2e5 Nq=3 k=N+5 radius 2'};
thread_cases(end + 1, :) = {test(:, 2), train, 30000, {}, 'counting M=8 N=2e5 Nq=1 k=30000'};
for m = [5 8 12]
  [test, train] = clustered_codes(m, 1000000, 20, 1);
  thread_cases(end + 1, :) = {test(:, 1), train, 10, {}, sprintf('runs M=%d N=1e6 Nq=1 k=10', m)};
  thread_cases(end + 1, :) = {test(:, 1:3), train, 10, {}, sprintf('runs M=%d N=1e6 Nq=3 k=10', m)};
  thread_cases(end + 1, :) = {test(:, 1:2), train, 1000, {2}, ...
                              sprintf('runs M=%d N=1e6 Nq=2 k=1000 radius 2', m)};
end
for c = 1:rows(thread_cases)
  [test, train, k, radius_args, what] = thread_cases{c, :};
  radius = Inf;
  if ~isempty(radius_args)
    radius = radius_args{1};
  end
  [want_found, want_dist] = reference_knn(test, train, k, radius);
  for setting = {'1', '2', ''}
    if isempty(setting{1})
      unsetenv('NEARCODES_THREADS');
      named = 'the default';
    else
      setenv('NEARCODES_THREADS', setting{1});
      named = setting{1};
    end
    [found, dist] = nearcodes_knn(test, train, k, radius_args{:});
    state = check_answer(state, found, dist, want_found, want_dist, ...
                         sprintf('%s on %s threads', what, named));
  end
end
restore_env('NEARCODES_THREADS', old_threads);
clear thread_cases test train found dist want_found want_dist
state = end_group(state, 'threads 1, 2 and the default');

% ---- shards merged by the recipe -----------------------------------------------------
% Each shard answers over its own columns; knn_merge (examples/shards) adds
% the offsets, stacks, stable-sorts by distance and keeps k rows.  Equal
% codes straddle every border, so ties cross shards; empty shards and a
% shard smaller than k are among them.
state = start_group(state);
source_dir = getenv('NEARCODES_SOURCE_DIR');
if isempty(source_dir)
  error('test_nearcodes_knn: NEARCODES_SOURCE_DIR is not set');
end
addpath(fullfile(source_dir, 'examples', 'shards'));
[test, train] = clustered_codes(6, 3000, 5, 3);
splits = {[0 1500 3000], [0 0 1000 1003 1003 3000], [0 2999 3000], [0 3000 3000]};
for e = 1:numel(splits)
  edges = splits{e};
  for k = [1 10 1000 3005]
    for radius_args = {{}, {1}}
      parts = cell(1, numel(edges) - 1);
      for s = 1:numel(parts)
        [f, d] = nearcodes_knn(test, train(:, edges(s) + 1:edges(s + 1)), k, radius_args{1}{:});
        parts{s} = struct('found', f, 'dist', d, 'first', edges(s));
      end
      [found, dist] = knn_merge(parts, k);
      radius = Inf;
      if ~isempty(radius_args{1})
        radius = radius_args{1}{1};
      end
      [want_found, want_dist] = reference_knn(test, train, k, radius);
      state = check_answer(state, found, dist, want_found, want_dist, ...
                           sprintf('shards at %s, k=%d %s', mat2str(edges), k, ...
                                   radius_text(radius_args{1})));
    end
  end
end
% The fixture must have ties across the first split's border.
[found, dist] = reference_knn(test, train, 1000, Inf);
crossing = dist(1:end-1, :) == dist(2:end, :) & found(1:end-1, :) <= 1500 & found(2:end, :) > 1500;
state = check(state, any(crossing(:)), 'no tie crosses the border of the shards');
rmpath(fullfile(source_dir, 'examples', 'shards'));
state = end_group(state, 'shards merged by the recipe');

% ---- distances as bitgap gives them; zero, one and two outputs -------------------------
state = start_group(state);
[test, train] = clustered_codes(13, 300, 3, 2);
[found, dist] = nearcodes_knn(test, train, 20);
agree = true;
for q = 1:columns(test)
  d = bitgap(test(:, q), train);
  agree = agree && isequal(dist(:, q)', d(found(:, q)));
end
state = check(state, agree, 'dist differs from bitgap at the columns found');
nearcodes_knn(test, train, 20);
state = check(state, isequal(ans, found), 'with no output asked for, ans is not found');
[message, filled] = call_outcome(@nearcodes_knn, 0, {test, train, 20, 2});
state = check(state, isempty(message), sprintf('no output asked for: "%s"', message));
state = end_group(state, 'dist as bitgap; zero, one and two outputs');

% ---- refusals, in the order they are checked -----------------------------------------
state = start_group(state);
u = uint8(magic(4));
v = uint8([1; 2; 3; 4]);
cases = {
  % outputs, inputs, message
  1, {},                               'Three or four input arguments required.'
  0, {},                               'Three or four input arguments required.'
  1, {v},                              'Three or four input arguments required.'
  2, {v, u},                           'Three or four input arguments required.'
  1, {v, u, 1, 2, 3},                  'Three or four input arguments required.'
  3, {v, u},                           'Three or four input arguments required.'
  1, {1, 2, 'k', 4, 5},                'Three or four input arguments required.'
  3, {v, u, 1},                        'One or two output arguments required.'
  3, {1, 2, 3},                        'One or two output arguments required.'
  1, {double(v), u, 1},                'Test matrix must be uInt8'
  1, {int8(v), u, 1},                  'Test matrix must be uInt8'
  1, {logical(v), u, 1},               'Test matrix must be uInt8'
  1, {char(v + 64), u, 1},             'Test matrix must be uInt8'
  2, {single(v), double(u), 'k'},      'Test matrix must be uInt8'
  1, {v, double(u), 1},                'Training matrix must be uInt8'
  1, {v, int16(u), 1},                 'Training matrix must be uInt8'
  1, {v, complex(double(u), 1), 1},    'Training matrix must be uInt8'
  1, {v, {u}, 1},                      'Training matrix must be uInt8'
  1, {v, u(1:3, :), 1},                'Test and training matrices must have the same number of rows.'
  1, {uint8([1 2 3 4]), u, 1},         'Test and training matrices must have the same number of rows.'
  1, {zeros(0, 1, 'uint8'), u, 1},     'Test and training matrices must have the same number of rows.'
  2, {v, zeros(0, 4, 'uint8'), 'k', -1}, 'Test and training matrices must have the same number of rows.'
  1, {zeros(2^28, 0, 'uint8'), zeros(2^28, 0, 'uint8'), 1}, 'Codes must have at most 268435455 rows.'
  1, {zeros(2^33, 0, 'uint8'), zeros(2^33, 0, 'uint8'), 1}, 'Codes must have at most 268435455 rows.'
  1, {zeros(0, 2^31, 'uint8'), zeros(0, 1, 'uint8'), 1}, 'Test matrix must have at most 2147483647 columns.'
  1, {zeros(0, 2^31, 'uint8'), zeros(0, 2^31, 'uint8'), 'k'}, 'Test matrix must have at most 2147483647 columns.'
  1, {zeros(0, 1, 'uint8'), zeros(0, 2^32 + 1, 'uint8'), 1}, 'Training matrix must have at most 2147483647 columns.'
  1, {v, u, 'a'},                      'K must be a real, full double scalar.'
  1, {v, u, int32(2)},                 'K must be a real, full double scalar.'
  1, {v, u, single(2)},                'K must be a real, full double scalar.'
  1, {v, u, true},                     'K must be a real, full double scalar.'
  1, {v, u, sparse(2)},                'K must be a real, full double scalar.'
  1, {v, u, complex(2, 0)},            'K must be a real, full double scalar.'
  1, {v, u, [2 3]},                    'K must be a real, full double scalar.'
  1, {v, u, []},                       'K must be a real, full double scalar.'
  1, {v, u, {2}},                      'K must be a real, full double scalar.'
  2, {v, u, [], -1},                   'K must be a real, full double scalar.'
  1, {v, u, -1},                       'K must be a whole number from 0 to 2147483647.'
  1, {v, u, 2.5},                      'K must be a whole number from 0 to 2147483647.'
  1, {v, u, NaN},                      'K must be a whole number from 0 to 2147483647.'
  1, {v, u, Inf},                      'K must be a whole number from 0 to 2147483647.'
  1, {v, u, -Inf},                     'K must be a whole number from 0 to 2147483647.'
  1, {v, u, 2^31},                     'K must be a whole number from 0 to 2147483647.'
  1, {v, u, 1e300},                    'K must be a whole number from 0 to 2147483647.'
  2, {v, u, -0.5, 'r'},                'K must be a whole number from 0 to 2147483647.'
  1, {v, u, 2, 'a'},                   'Radius must be a real, full double scalar.'
  1, {v, u, 2, int8(1)},               'Radius must be a real, full double scalar.'
  1, {v, u, 2, single(Inf)},           'Radius must be a real, full double scalar.'
  1, {v, u, 2, sparse(1)},             'Radius must be a real, full double scalar.'
  1, {v, u, 2, complex(1, 1)},         'Radius must be a real, full double scalar.'
  1, {v, u, 2, [1 2]},                 'Radius must be a real, full double scalar.'
  1, {v, u, 2, []},                    'Radius must be a real, full double scalar.'
  1, {v, u, 2, -1},                    'Radius must be a whole number of at least 0, or Inf.'
  1, {v, u, 2, 0.5},                   'Radius must be a whole number of at least 0, or Inf.'
  1, {v, u, 2, NaN},                   'Radius must be a whole number of at least 0, or Inf.'
  1, {v, u, 2, -Inf},                  'Radius must be a whole number of at least 0, or Inf.'
  1, {uint8([1 2]), uint8(3), 2^30, 'a'}, 'Radius must be a real, full double scalar.'
  1, {uint8([1 2]), uint8(3), 2^30},   'The result must have at most 2147483647 elements.'
  2, {uint8([1 2]), uint8(3), 2^31 - 1, Inf}, 'The result must have at most 2147483647 elements.'
  0, {zeros(0, 3, 'uint8'), zeros(0, 0, 'uint8'), 715827883}, 'The result must have at most 2147483647 elements.'
};
state = check_refusals(state, @nearcodes_knn, cases, 'case');
% The largest K and the largest result are taken.
[message, filled] = call_outcome(@nearcodes_knn, 2, {zeros(0, 0, 'uint8'), zeros(0, 0, 'uint8'), 2^31 - 1});
state = check(state, isempty(message) && filled, sprintf('K = 2^31 - 1 with no test codes: "%s"', message));
state = end_group(state, 'refusals');

clear nearcodes_knn
finish_test(state, 'test_nearcodes_knn');
