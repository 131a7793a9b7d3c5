function [found, dist] = knn_merge(parts, k)
%KNN_MERGE  One nearcodes_knn answer from the answers of shards of the training codes.
%   [FOUND, DIST] = KNN_MERGE(PARTS, K) returns what
%   NEARCODES_KNN(TEST, TRAIN, K, RADIUS) gives over all of TRAIN, from the
%   answers of shards that each hold one run of TRAIN's columns and ran
%   NEARCODES_KNN(TEST, SHARD, K, RADIUS) on their own codes. PARTS is a
%   cell array with one element per shard, in the order of the shards'
%   columns in TRAIN, each a 1 x 1 struct:
%     found  the shard's FOUND, K x size(TEST, 2) int32, its own columns
%     dist   the shard's DIST, K x size(TEST, 2) double
%     first  the number of TRAIN's columns before the shard's first
%   Shards may be of any size, empty ones included.
%
%   Each shard's entries get its offset FIRST (the padding, 0, stays 0);
%   the answers are stacked in shard order and each column sorted by
%   distance with a stable sort, keeping K rows. This is exact: the answer
%   over all of TRAIN takes, at each distance, the codes in ascending
%   column order, which is shard order and, within a shard, the shard's
%   own order; a shard holds at most K of the K nearest, and they are its
%   own K nearest. The padding's Inf sorts last, so rows past the last code
%   any shard listed are padding again. Global columns must fit an int32.
%
%   See also NEARCODES_KNN, KNN_SPMD, KNN_PSERVER.
  columns_of_test = size(parts{1}.found, 2);
  stacked_found = zeros(0, columns_of_test, 'int32');
  stacked_dist = zeros(0, columns_of_test);
  for s = 1:numel(parts)
    f = parts{s}.found;
    listed = f > 0;
    f(listed) = f(listed) + int32(parts{s}.first);
    stacked_found = [stacked_found; f];
    stacked_dist = [stacked_dist; parts{s}.dist];
  end
  % sort is stable: equal distances keep the stacked order.
  [dist, order] = sort(stacked_dist, 1);
  found = stacked_found(order + size(stacked_found, 1) * (0:columns_of_test - 1));
  found = found(1:k, :);
  dist = dist(1:k, :);
end
