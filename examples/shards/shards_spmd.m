function found = shards_spmd(train, radius, test)
%SHARDS_SPMD  One nearcodes answer from indexes built on MATLAB's parallel workers.
%   FOUND = SHARDS_SPMD(TRAIN, RADIUS, TEST), in MATLAB with the Parallel
%   Computing Toolbox, cuts TRAIN's columns into one run per worker of the
%   current pool (gcp), builds each run's index on its worker (SHARD_BUILD),
%   queries every worker with TEST (SHARD_PART) and merges the parts:
%   FOUND is what NEARCODES(TEST) would give after one build over TRAIN.
%   Each worker is a process of its own, so its index stays built between
%   spmd blocks: query again with
%     spmd, part = shard_part(test2); end
%   and merge the parts as below. Each worker needs 8 GiB for its index.
%
%   Here TRAIN goes to every worker; with codes too many for one machine,
%   let each worker load its own run instead, and set first to the number
%   of columns before it.
%
%   This file has never run: there is no MATLAB where this project is built
%   and tested. SHARDS_PSERVER is the same recipe for Octave, and it runs.
%
%   See also SHARD_BUILD, SHARD_PART, NEARCODES_MERGE, REPLICAS_SPMD.
  workers = gcp().NumWorkers;
  edges = round(linspace(0, size(train, 2), workers + 1));
  spmd
    % The workers share this machine's cores, one each; on a cluster, give
    % each worker the cores it has.
    setenv('NEARCODES_THREADS', '1');
    first = edges(labindex);
    ok = shard_build(train(:, first + 1:edges(labindex + 1)), radius, first);
    part = shard_part(test);
  end
  parts = cell(1, workers);
  for k = 1:workers
    parts{k} = part{k};
  end
  found = nearcodes_merge(test, radius, parts);
end
