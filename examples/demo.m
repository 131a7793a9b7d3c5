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
