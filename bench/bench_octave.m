% The extensions inside Octave against what a user would write without them:
% bitgap against vectorised Octave code (bitxor, then a 256-entry table of
% set-bit counts), and a nearcodes query batch against a brute-force search
% with bitgap.  Each figure is the median of several runs; each ratio is
% taken from two timings of the same run, one after the other.  Every timed
% answer is checked; a wrong one ends the script in error(...), so
% octave-cli exits non-zero.
%
% Run with `make bench-octave` (build/octave on the path).  Octave's mxCalloc
% fills the index's 8 GiB slot array eagerly: one build, about 8 s and 8 GiB
% resident, then `clear nearcodes`.  Run no other Octave nearcodes build
% beside it.
1;

function v = median_of(x)
  x = sort(x(:));
  n = numel(x);
  if mod(n, 2)
    v = x((n + 1) / 2);
  else
    v = (x(n / 2) + x(n / 2 + 1)) / 2;
  end
end

function print_ratio(name, value)
  printf('ratio %s = %.2f\n', name, value);
end

% Test codes near the training codes: most are training columns with 0 to
% max_flips bits flipped, one in ten a random code.
function test = near_codes(train, nq, max_flips)
  [m, n] = size(train);
  test = uint8(randi([0 255], m, nq));
  for q = 1:nq
    if rand() < 0.1
      continue;
    end
    code = train(:, randi(n));
    for b = randperm(8 * m, randi([0 max_flips]))
      byte = floor((b - 1) / 8) + 1;
      code(byte) = bitxor(code(byte), uint8(2 ^ mod(b - 1, 8)));
    end
    test(:, q) = code;
  end
end

runs = 5;
rand('seed', 7);
printf('machine: %s\n', strtrim(nthargout(2, @system, 'lscpu | sed -n "s/^Model name: *//p"')));

%% bitgap against the vectorised Octave code
m = 8;
n = 1000000;
codes = uint8(randi([0 255], m, n));
probe = codes(:, 1);
probe(1) = bitxor(probe(1), uint8(5));
ones_in = sum(dec2bin(0:255) == '1', 2)';

d = bitgap(probe, codes(:, 1:10));   % loads the extension
t_ext = zeros(1, runs);
t_oct = zeros(1, runs);
for k = 1:runs
  tic;
  d = bitgap(probe, codes);
  t_ext(k) = toc;
  tic;
  d_oct = sum(ones_in(double(bitxor(codes, repmat(probe, 1, n))) + 1), 1);
  t_oct(k) = toc;
  if ~isequal(d, d_oct)
    error('bench_octave: bitgap and the Octave code disagree (m=%d n=%d, run %d)', m, n, k);
  end
end
printf('\n== bitgap in Octave, m=%d n=%d: seconds per call, median of %d runs ==\n', m, n, runs);
printf('bitgap %.5f   vectorised Octave %.5f\n', median_of(t_ext), median_of(t_oct));
bitgap_ratio = median_of(t_oct ./ t_ext);
print_ratio(sprintf('octave_bitgap_m%d_n1e6_vs_vectorised', m), bitgap_ratio);

%% nearcodes query batch against a brute-force search with bitgap
m = 4;
n = 1000000;
radius = 2;
nq = 500;
train = uint8(randi([0 255], m, n));
test = near_codes(train, nq, radius + 1);

built = nearcodes(train, radius);
if ~isequal(built, int32(1))
  error('bench_octave: the nearcodes build did not return int32 1');
end
found = nearcodes(test(:, 1));   % first query after the build
t_ext = zeros(1, runs);
t_scan = zeros(1, runs);
for k = 1:runs
  tic;
  found = nearcodes(test);
  t_ext(k) = toc;
  tic;
  near = cell(1, nq);
  for q = 1:nq
    near{q} = find(bitgap(test(:, q), train) <= radius);
  end
  t_scan(k) = toc;
  for q = 1:nq
    column = found(:, q);
    listed = unique(column(column > 0))';
    full = column(end) ~= 0;
    if (~full && ~isequal(double(listed), near{q})) || (full && ~all(ismember(listed, near{q})))
      error('bench_octave: nearcodes and the bitgap scan disagree (m=%d n=%d r=%d, query %d)', ...
            m, n, radius, q);
    end
  end
end
clear nearcodes
printf('\n== nearcodes in Octave, m=%d n=%d r=%d, %d queries: seconds per batch, median of %d runs ==\n', ...
       m, n, radius, nq, runs);
printf('nearcodes %.5f   bitgap scan %.5f\n', median_of(t_ext), median_of(t_scan));
print_ratio(sprintf('octave_nearcodes_m%d_n1e6_r%d_vs_bitgap_scan', m, radius), median_of(t_scan ./ t_ext));

printf('\n== targets ==\n');
if bitgap_ratio >= 30
  verdict = 'met';
else
  verdict = 'NOT MET';
end
printf('target octave_bitgap_m8_n1e6_vs_vectorised >= 30.00: %s (%.2f)\n', verdict, bitgap_ratio);
printf('\nall timed answers checked and right\n');

%% nearcodes_knn: the full ranking against the hand-written Octave way
% Every training code ranked for each test code (k = N), as a user writes it
% without the extension: the distance matrix from a bit-count table, summed
% in double (the widely copied uint8 sum saturates and so counts a 0xFF byte
% as 7 bits), or bitgap once per test code; then a stable sort of each
% column, so that equal distances stay in column order as nearcodes_knn lists
% them.  The faster of the two ways in each run is the peer.  The extension's
% first call after loading (its kernel trial included) is printed beside;
% the ratio pairs the warm timings of each run.
function [found, dist] = knn_by_table(test, train, ones_in)
  n = columns(train);
  nq = columns(test);
  d = zeros(n, nq);
  for b = 1:rows(train)
    d += ones_in(double(bitxor(repmat(train(b, :)', 1, nq), repmat(test(b, :), n, 1))) + 1);
  end
  [dist, found] = sort(d, 1);
end

function [found, dist] = knn_by_bitgap(test, train)
  n = columns(train);
  found = zeros(n, columns(test));
  dist = zeros(n, columns(test));
  for q = 1:columns(test)
    [dist(:, q), found(:, q)] = sort(bitgap(test(:, q), train)');
  end
end

knn_m = 8;
knn_n = 60000;
knn_nq = 1000;
knn_runs = 3;
knn_train = uint8(randi([0 255], knn_m, knn_n));
knn_test = uint8(randi([0 255], knn_m, knn_nq));
knn_ones = sum(dec2bin(0:255) == '1', 2)';
clear nearcodes_knn
tic;
[found, dist] = nearcodes_knn(knn_test, knn_train, knn_n);
t_first = toc;
t_knn = zeros(1, knn_runs);
t_table = zeros(1, knn_runs);
t_bitgap = zeros(1, knn_runs);
for r = 1:knn_runs
  tic;
  [found, dist] = nearcodes_knn(knn_test, knn_train, knn_n);
  t_knn(r) = toc;
  tic;
  [found_table, dist_table] = knn_by_table(knn_test, knn_train, knn_ones);
  t_table(r) = toc;
  tic;
  [found_bitgap, dist_bitgap] = knn_by_bitgap(knn_test, knn_train);
  t_bitgap(r) = toc;
  if ~isequal(found, int32(found_table)) || ~isequal(dist, dist_table) || ...
     ~isequal(found, int32(found_bitgap)) || ~isequal(dist, dist_bitgap)
    error('bench_octave: nearcodes_knn and the Octave ranking disagree (m=%d n=%d nq=%d, run %d)', ...
          knn_m, knn_n, knn_nq, r);
  end
  clear found_table dist_table found_bitgap dist_bitgap
end
clear found dist
printf('\n== nearcodes_knn in Octave, full ranking, m=%d n=%d, %d test codes: seconds, median of %d runs ==\n', ...
       knn_m, knn_n, knn_nq, knn_runs);
printf('nearcodes_knn %.5f (first call after loading %.5f)   table matrix + sort %.5f   bitgap + sort %.5f\n', ...
       median_of(t_knn), t_first, median_of(t_table), median_of(t_bitgap));
knn_ratio = median_of(min(t_table, t_bitgap) ./ t_knn);
print_ratio('knn_m8_n6e4_q1e3_full_vs_octave', knn_ratio);
print_ratio('knn_m8_n6e4_q1e3_full_first_vs_octave', median_of(min(t_table, t_bitgap)) / t_first);
if knn_ratio >= 20
  verdict = 'met';
else
  verdict = 'NOT MET';
end
printf('target knn_m8_n6e4_q1e3_full_vs_octave >= 20.00: %s (%.2f)\n', verdict, knn_ratio);
printf('nearcodes_knn answers checked and right\n');
