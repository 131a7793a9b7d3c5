function found = replicas_spmd(train, radius, test)
%REPLICAS_SPMD  nearcodes answers for many test codes from replicas on MATLAB's workers.
%   FOUND = REPLICAS_SPMD(TRAIN, RADIUS, TEST), in MATLAB with the Parallel
%   Computing Toolbox, builds the index of all of TRAIN on every worker of
%   the current pool, gives each worker a run of TEST's columns, and puts
%   the answers side by side: FOUND is NEARCODES(TEST) after one build over
%   TRAIN. This is for throughput, not size: nothing is merged, and every
%   worker needs 8 GiB and all the codes.
%
%   This file has never run: there is no MATLAB where this project is built
%   and tested. REPLICAS_PSERVER is the same recipe for Octave, and it runs.
%
%   See also SHARDS_SPMD, NEARCODES.
  workers = gcp().NumWorkers;
  edges = round(linspace(0, size(test, 2), workers + 1));
  spmd
    setenv('NEARCODES_THREADS', '1');
    evalc('ok = nearcodes(train, radius);');
    mine = nearcodes(test(:, edges(labindex) + 1:edges(labindex + 1)));
  end
  answers = cell(1, workers);
  for k = 1:workers
    answers{k} = mine{k};
  end
  found = [answers{:}];
end
