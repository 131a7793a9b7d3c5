function [found, dist] = knn_pserver(conns, shards, test, k, radius)
%KNN_PSERVER  The k nearest codes from shards of the training codes on Octave parallel servers.
%   [FOUND, DIST] = KNN_PSERVER(CONNS, SHARDS, TEST, K) has server s of
%   CONNS (from pconnect, one server per shard) answer
%   NEARCODES_KNN(TEST, SHARDS{s}, K) over SHARDS{s}, the s-th run of the
%   training codes' columns, all servers at once, and merges the answers
%   (KNN_MERGE): FOUND and DIST are what NEARCODES_KNN(TEST, [SHARDS{:}], K)
%   gives, entry for entry. KNN_PSERVER(..., RADIUS) lists only codes
%   within RADIUS. The servers must reach nearcodes_knn on their path
%   (reval an addpath on them first); the client needs KNN_MERGE.
%
%   Here each call sends the shard to its server; where the codes live on
%   the servers, have each server call nearcodes_knn on its own codes and
%   return the same two outputs.
%
%   See also KNN_MERGE, KNN_SPMD, NEARCODES_KNN, SHARDS_PSERVER.
  if nargin < 5
    radius = Inf;
  end
  first = 0;
  firsts = zeros(1, numel(shards));
  for s = 1:numel(shards)
    % Without an output, rfeval returns at once; precv collects both.
    rfeval(@nearcodes_knn, test, shards{s}, k, radius, 2, [], conns(s + 1));
    firsts(s) = first;
    first = first + size(shards{s}, 2);
  end
  parts = cell(1, numel(shards));
  for s = 1:numel(shards)
    result = precv(conns(s + 1));
    parts{s} = struct('found', result{1}, 'dist', result{2}, 'first', firsts(s));
  end
  [found, dist] = knn_merge(parts, k);
end
