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
%   let each worker load its own run instead, and set first to the number
%   of columns before it.
%
%   This file has never run: there is no MATLAB where this project is built
%   and tested. KNN_PSERVER is the same recipe for Octave, and it runs.
%
%   See also KNN_MERGE, KNN_PSERVER, NEARCODES_KNN.
  if nargin < 4
    radius = Inf;
  end
  workers = gcp().NumWorkers;
  edges = round(linspace(0, size(train, 2), workers + 1));
  spmd
    % The workers share this machine's cores, one each; on a cluster, give
    % each worker the cores it has.
    setenv('NEARCODES_THREADS', '1');
    first = edges(labindex);
    [f, d] = nearcodes_knn(test, train(:, first + 1:edges(labindex + 1)), k, radius);
    part = struct('found', f, 'dist', d, 'first', first);
  end
  parts = cell(1, workers);
  for w = 1:workers
    parts{w} = part{w};
  end
  [found, dist] = knn_merge(parts, k);
end
