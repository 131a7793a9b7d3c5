function [found, dist] = knn_spmd(train, test, k, radius)
%KNN_SPMD  The k nearest codes from shards of the training codes on MATLAB's parallel workers.
%   [FOUND, DIST] = KNN_SPMD(TRAIN, TEST, K), in MATLAB with the Parallel
%   Computing Toolbox, cuts TRAIN's columns into one run per worker of the
%   current pool (gcp), has each worker answer NEARCODES_KNN(TEST, RUN, K)
%   over its own run, and merges the answers (KNN_MERGE): FOUND and DIST
%   are what NEARCODES_KNN(TEST, TRAIN, K) gives, entry for entry.
%   KNN_SPMD(TRAIN, TEST, K, RADIUS) lists only codes within RADIUS, as
%   NEARCODES_KNN does. Nothing stays on the workers between calls.
%
%   Here TRAIN goes to every worker; with codes too many for one machine,
%   let each worker load its own run instead (columns FIRST + 1 to LAST).
%
%   This file has never run: there is no MATLAB where this project is built
%   and tested. KNN_PSERVER is the same recipe for Octave, and it runs.
%
%   See also KNN_MERGE, KNN_PSERVER, NEARCODES_KNN.
  if nargin < 4
    radius = Inf;
  end
  n = size(train, 2);
  spmd
    % Each worker works out its own run from its index, as it would to load
    % its run itself; the workers share this machine's cores, one each (on
    % a cluster, give each worker the cores it has).
    setenv('NEARCODES_THREADS', '1');
    first = round((labindex - 1) * n / numlabs);
    last = round(labindex * n / numlabs);
    [f, d] = nearcodes_knn(test, train(:, first + 1:last), k, radius);
    part = struct('found', f, 'dist', d, 'first', first);
  end
  parts = cell(1, gcp().NumWorkers);
  for w = 1:numel(parts)
    parts{w} = part{w};
  end
  [found, dist] = knn_merge(parts, k);
end
