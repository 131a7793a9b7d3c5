% A tour of the extensions on random data, each answer checked against a
% plain Octave computation of the same thing, with both timed.
%
% Run with `make demo`, or from Octave with build/octave on the path.

rand('seed', 42);
randn('seed', 42);

%% bitgap: the distance of one code to every column
M = 8;                       % bytes per code
N = 1000000;                 % columns
codes = uint8(randi([0 255], M, N));
probe = codes(:, 1);
probe(1) = bitxor(probe(1), uint8(5));     % two bits away from column 1

d = bitgap(probe, codes(:, 1:10));    % the first call loads the extension
tic; d = bitgap(probe, codes); t_ext = toc;

% What a user would write without the extension: xor, then a table of
% set-bit counts per byte value, summed down each column.
tic;
ones_in = sum(dec2bin(0:255) == '1', 2);
x = bitxor(codes, repmat(probe, 1, N));
d_plain = sum(reshape(ones_in(double(x) + 1), M, N), 1);
t_plain = toc;

if ~isequal(d, d_plain)
  error('demo: bitgap disagrees with the plain computation');
end
printf('bitgap:    %d codes of %d bytes in %.4f s; plain Octave %.4f s (%.0fx); answers agree\n', ...
       N, M, t_ext, t_plain, t_plain / t_ext);
printf('           distance to column 1: %d, smallest other: %d\n', d(1), min(d(2:end)));

%% nearcodes_knn: Hamming ranking, the nearest codes first
M = 8;
N = 60000;
Q = 200;
train = uint8(randi([0 255], M, N));
% Queries near training codes, so that the top of each list is close; a few
% columns repeated, so that ties show.
test = train(:, randi(N, 1, Q));
test(1, :) = bitxor(test(1, :), uint8(randi([0 3], 1, Q)));
train(:, N - 4:N) = repmat(train(:, 7), 1, 5);
test(:, 1) = train(:, 7);
k = 10;

found = nearcodes_knn(test(:, 1), train(:, 1:10), 1);     % the first call loads the extension
tic; [top, top_dist] = nearcodes_knn(test, train, k); t_top = toc;
tic; [ranked, ranked_dist] = nearcodes_knn(test, train, N); t_full = toc;

% What a user would write without the extension: for each query a row of
% distances from a table of set bits per byte value, then sort, which is
% stable, so equal distances stay in column order as nearcodes_knn lists
% them.  The index into the table is taken in double: the XOR is uint8,
% and uint8 arithmetic saturates, so table(x + 1) would read table(255),
% the 7 bits of 0xFE, for every 0xFF byte.
ones_in = sum(dec2bin(0:255) == '1', 2)';
tic;
plain_ranked = zeros(N, Q);
plain_dist = zeros(N, Q);
for q = 1:Q
  x = bitxor(train, repmat(test(:, q), 1, N));
  d = sum(reshape(ones_in(double(x) + 1), M, N), 1);
  [plain_dist(:, q), plain_ranked(:, q)] = sort(d');
end
plain_top = plain_ranked(1:k, :);
t_plain = toc;

if ~isequal(double(top), plain_top) || ~isequal(top_dist, plain_dist(1:k, :))
  error('demo: the top %d of nearcodes_knn disagree with the plain ranking', k);
end
if ~isequal(double(ranked), plain_ranked) || ~isequal(ranked_dist, plain_dist)
  error('demo: the full ranking of nearcodes_knn disagrees with the plain ranking');
end
% The same table read at x + 1 in uint8, for query 1: every 0xFF byte of
% its XOR counted as 7.
x = bitxor(train, repmat(test(:, 1), 1, N));
right = sum(reshape(ones_in(double(x) + 1), M, N), 1);
saturated = sum(reshape(ones_in(x + 1), M, N), 1);
printf('\nnearcodes_knn: %d queries over %d codes of %d bytes\n', Q, N, M);
printf('           top %d in %.4f s, full ranking in %.4f s; plain Octave (bit table, sort) %.4f s (%.0fx); answers agree\n', ...
       k, t_top, t_full, t_plain, t_plain / t_full);
printf('           query 1, top %d: columns %s\n', k, mat2str(top(:, 1)'));
printf('                    distances %s (the ties in column order)\n', mat2str(top_dist(:, 1)'));
printf('           the table indexed in uint8 would get %d of query 1''s %d distances wrong\n', ...
       nnz(saturated ~= right), N);

%% nearcodes: a Hamming-radius index of 32-bit codes
M = 4;
N = 100000;
radius = 2;
train = uint8(randi([0 255], M, N));

% Queries: mostly training codes with one or two bits flipped, a few random.
Q = 200;
picked = randi(N, 1, Q);
queries = train(:, picked);
for q = 1:Q
  nflip = mod(q, 3);                         % 0, 1 or 2 bits away
  bits = randperm(8 * M, nflip) - 1;
  for b = bits
    byte = floor(b / 8) + 1;
    queries(byte, q) = bitxor(queries(byte, q), uint8(2 ^ mod(b, 8)));
  end
end
queries(:, end-9:end) = uint8(randi([0 255], M, 10));

printf('\nnearcodes: building an index of %d codes of %d bytes at radius %d\n', N, M, radius);
tic; ok = nearcodes(train, radius); t_build = toc;

tic; found = nearcodes(queries); t_query = toc;

% The same search by brute force: every distance, then a threshold.
tic;
expected = cell(1, Q);
for q = 1:Q
  expected{q} = find(bitgap(queries(:, q), train) <= radius);
end
t_brute = toc;

for q = 1:Q
  col = found(:, q);
  hits = unique(col(col > 0))';
  if ~isequal(hits, expected{q})
    error('demo: nearcodes column %d disagrees with the brute-force search', q);
  end
end
printf('nearcodes: build %.2f s (returned %d); %d queries in %.4f s; brute force %.4f s (%.0fx); answers agree\n', ...
       t_build, ok, Q, t_query, t_brute, t_brute / t_query);
q = find(cellfun(@numel, expected) > 1, 1);
if ~isempty(q)
  printf('           query %d finds columns %s\n', q, mat2str(found(1:nnz(found(:, q)), q)'));
end

% The index holds 8 GiB of slots until the extension is cleared.
clear nearcodes

%% nearcodes_eval: how good are the codes for retrieval?
% A split shaped like CIFAR-10 at 64 bits: 10 classes, each with a random
% centre; every code is its class's centre (one in ten another class's)
% with each bit flipped with chance 0.05.  59,000 training codes, 1,000
% test codes; a training code is relevant to a test code of the same class.
M = 8;
N = 59000;
Q = 1000;
classes = 10;
centres = uint8(randi([0 255], M, classes));
train_labels = randi(classes, 1, N);
test_labels = randi(classes, 1, Q);
function codes = noisy_codes(centres, labels)
  [m, classes] = size(centres);
  count = numel(labels);
  at = labels;
  away = rand(1, count) < 0.1;
  at(away) = mod(labels(away) - 1 + randi(classes - 1, 1, nnz(away)), classes) + 1;
  flips = zeros(m, count, 'uint8');
  for b = 0:7
    flips = bitor(flips, uint8(rand(m, count) < 0.05) * uint8(2 ^ b));
  end
  codes = bitxor(centres(:, at), flips);
end
train = noisy_codes(centres, train_labels);
test = noisy_codes(centres, test_labels);

S = nearcodes_eval(test(:, 1), train(:, 1:10), test_labels(1), train_labels(1:10));  % loads it
tic;
S = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', 1000, 'Radius', 2);
t_eval = toc;

% What a user would write without the extension: for each test code its
% distances, a stable sort, cumsum down the ranked relevance; and the
% codes within each radius counted for the precision-recall curve.
tic;
ap = zeros(1, Q);
ap_1000 = zeros(1, Q);
levels = 8 * M + 1;
found_within = zeros(Q, levels);
relevant_within = zeros(Q, levels);
for q = 1:Q
  d = double(bitgap(test(:, q), train));
  relevant = train_labels == test_labels(q);
  [~, order] = sort(d);
  ranked = relevant(order);
  hits = cumsum(ranked);
  ranks = find(ranked);
  precision = hits(ranks) ./ ranks;
  ap(q) = mean(precision);
  top = ranks <= 1000;
  if any(top)
    ap_1000(q) = mean(precision(top));
  end
  found_within(q, :) = cumsum(accumarray(d' + 1, 1, [levels 1]))';
  relevant_within(q, :) = cumsum(accumarray(d' + 1, relevant', [levels 1]))';
end
plain_precision = mean(relevant_within ./ max(found_within, 1), 1);
plain_recall = mean(relevant_within ./ sum(train_labels' == test_labels, 1)', 1);
t_plain = toc;

agree = @(a, b) all(abs(a - b) <= 1e-12);
if ~agree(S.map, mean(ap)) || ~agree(S.map_at_r, mean(ap_1000)) || ...
   ~agree(S.precision_within, plain_precision(3)) || ...
   ~agree(S.curve_precision, plain_precision) || ~agree(S.curve_recall, plain_recall)
  error('demo: nearcodes_eval disagrees with the plain evaluation loop');
end
printf('\nnearcodes_eval: %d test codes against %d codes of %d bits, %d classes\n', Q, N, 8 * M, classes);
printf('           mAP %.4f, mAP@1000 %.4f, precision within radius 2 %.4f (recall %.4f)\n', ...
       S.map, S.map_at_r, S.precision_within, S.recall_within);
printf('           %.4f s; plain Octave (bitgap, sort, cumsum per test code) %.4f s (%.0fx); answers agree\n', ...
       t_eval, t_plain, t_plain / t_eval);
A = nearcodes_eval(test, train, test_labels, train_labels, 'TopR', 1000, 'Ties', 'average');
printf('           with ties averaged over every order: mAP %.4f, mAP@1000 %.4f\n', A.map, A.map_at_r);

% The look-up protocol's precision-recall curve, one point per radius,
% drawn without a display by gnuplot into the build folder.
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure_handle = figure('visible', 'off');
plot(S.curve_recall, S.curve_precision, '-o');
xlabel('recall');
ylabel('precision');
title(sprintf('Hamming look-up, radius 0 to %d', 8 * M));
png = fullfile(fileparts(fileparts(which('nearcodes_eval'))), 'eval_pr_curve.png');
% gnuplot's own cairo terminal, so that no Ghostscript is needed (print
% warns that it lacks one, which this output does not use).
quiet = warning('off', 'all');
print(figure_handle, png, '-dpngcairo');
warning(quiet);
close(figure_handle);
printf('           precision-recall curve drawn to %s\n', png);
