% The client of make cluster-check: connects to the two servers that
% cluster_check.sh started, builds one shard of the training codes on each
% (shards_pserver from examples/shards, one build at a time, each after
% enough memory is free), queries both and merges their parts; clears them,
% builds all the codes on both (replicas_pserver) and splits the test codes
% between them; then stops the servers, builds one index over all the codes
% here, and compares both answers with its own.  Between the two, with no
% index held, each server ranks its shard with nearcodes_knn (knn_pserver)
% and the client's merge must equal one nearcodes_knn call over all the
% codes, entry for entry.
% The environment names the servers (NEARCODES_CLUSTER_HOSTS), the command
% that stops them (NEARCODES_CLUSTER_STOP), the build folder and the checkout.
% Ends in error(...) on any failure, so octave-cli exits non-zero.
1;

function value = required_env(name)
  value = getenv(name);
  if isempty(value)
    error('cluster_client: %s is not set', name);
  end
end

function bytes = available_memory()
  text = fileread('/proc/meminfo');
  kib = sscanf(regexp(text, 'MemAvailable:\s*(\d+)', 'tokens', 'once'){1}, '%d');
  bytes = kib * 1024;
end

% Every build fills an 8 GiB slot array; others share this machine.
function wait_for_memory(what)
  need = 9 * 2^30;
  patience = 900;
  waited = 0;
  while available_memory() < need
    if waited == 0
      printf('%s: waiting for %.1f GiB free (%.1f now)\n', what, need / 2^30, available_memory() / 2^30);
    end
    if waited >= patience
      error('cluster_client: %s: %.1f GiB free after %d s, %.1f needed', what, ...
            available_memory() / 2^30, waited, need / 2^30);
    end
    pause(5);
    waited = waited + 5;
  end
end

build_dir = required_env('NEARCODES_BUILD_DIR');
source_dir = required_env('NEARCODES_SOURCE_DIR');
hosts = strsplit(required_env('NEARCODES_CLUSTER_HOSTS'), ' ');
stop_servers = required_env('NEARCODES_CLUSTER_STOP');
extension_dir = fullfile(build_dir, 'octave');
examples_dir = fullfile(source_dir, 'examples', 'shards');
addpath(extension_dir);
addpath(examples_dir);
pkg load parallel

% Clustered 8-byte codes: around 300 centres, 0 to 3 bits off, so that
% equal keys straddle the border between the shards and columns fill.
rand('seed', 1616);
m = 8;
n = 300000;
radius = 2;
num_centres = 300;
centres = uint8(randi([0 255], m, num_centres));
train = centres(:, randi(num_centres, 1, n));
for flip = 1:3
  picked = find(rand(1, n) < 0.5);
  bits = randi(8 * m, 1, numel(picked)) - 1;
  rows_hit = floor(bits / 8) + 1;
  at = sub2ind(size(train), rows_hit, picked);
  train(at) = bitxor(train(at), uint8(2 .^ mod(bits, 8)));
end
test = [centres, train(:, randi(n, 1, 600)), uint8(randi([0 255], m, 100))];
shards = {train(:, 1:170000), train(:, 170001:end)};

started = tic();
conns = pconnect(hosts, struct('use_tls', false));
reval(sprintf('addpath(''%s''); addpath(''%s'');', extension_dir, examples_dir), conns);
merge_start = tic();
merged = shards_pserver(conns, shards, radius, test, ...
                        @(k) wait_for_memory(sprintf('shard %d on %s', k, hosts{k})));
printf('two servers built and answered, merged in %.1f s\n', toc(merge_start));
again = shards_query(conns, numel(shards), radius, test);
if ~isequal(again, merged)
  error('cluster_client: the second query of the servers differs from the first');
end
reval('evalc(''clear nearcodes'');', conns);

% ---- the k nearest codes: each server ranks its shard, the client merges ----
% Equal codes straddle the shards' border, so ties cross it; k = 10, a
% radius search (k = 1000 within 2 bits) and, for a few test codes, the
% full ranking past N (k = n + 5, padding) are each compared with one call
% over all the codes.
knn_start = tic();
border = columns(shards{1});
ties_crossed = 0;
knn_cases = {test, 10, Inf; test, 1000, radius; test(:, 1:3), n + 5, Inf};
for c = 1:rows(knn_cases)
  [knn_test, k, knn_radius] = knn_cases{c, :};
  [found, dist] = knn_pserver(conns, shards, knn_test, k, knn_radius);
  [want_found, want_dist] = nearcodes_knn(knn_test, train, k, knn_radius);
  if ~isequal(size(found), size(want_found)) || ~isequal(size(dist), size(want_dist))
    error('cluster_client: nearcodes_knn k=%d: the merge is %dx%d, one call %dx%d', k, ...
          rows(found), columns(found), rows(want_found), columns(want_found));
  end
  differ = find(found ~= want_found | dist ~= want_dist, 1);
  if ~isempty(differ)
    [row, column] = ind2sub(size(want_found), differ);
    error('cluster_client: nearcodes_knn k=%d radius %g: the merge of the shards differs from one call at row %d of column %d', ...
          k, knn_radius, row, column);
  end
  crossing = want_dist(1:end-1, :) == want_dist(2:end, :) & want_dist(2:end, :) < Inf ...
             & want_found(1:end-1, :) <= border & want_found(2:end, :) > border;
  ties_crossed = ties_crossed + nnz(crossing);
  printf('nearcodes_knn k=%d radius %g: the merge of two servers'' shards equals one call (%d test columns, %d entries)\n', ...
         k, knn_radius, columns(knn_test), nnz(want_found));
end
if ties_crossed == 0
  error('cluster_client: nearcodes_knn: no tie crosses the shards'' border, so the merge of ties went unchecked');
end
printf('nearcodes_knn on the servers and the client in %.1f s, %d ties across the border\n', ...
       toc(knn_start), ties_crossed);
% ---- end of the k nearest codes ----

replica_start = tic();
replicated = replicas_pserver(conns, train, radius, test, ...
                              @(k) wait_for_memory(sprintf('replica %d on %s', k, hosts{k})));
printf('two replicas built and answered in %.1f s\n', toc(replica_start));
sclose(conns);
[status, output] = system(stop_servers);
if status ~= 0
  error('cluster_client: stopping the servers failed: %s', output);
end
printf('servers stopped\n');

wait_for_memory('the one index in the client');
evalc('ok = nearcodes(train, radius);');
want = nearcodes(test);
evalc('clear nearcodes');
answers = {merged, replicated};
names = {'the merge of the shards', 'the replicas'' answers'};
for a = 1:2
  differ = find(answers{a} ~= want, 1);
  if ~isequal(size(answers{a}), size(want)) || ~isempty(differ)
    [row, column] = ind2sub(size(want), differ);
    error('cluster_client: %s differ from one index at row %d of column %d', names{a}, row, column);
  end
end
if nnz(want(end, :)) == 0
  error('cluster_client: no column filled to 1000, so no cut was checked');
end
printf('the merge and the replicas equal one index over all %d codes: %d test columns, %d entries, %d columns full\n', ...
       n, columns(test), nnz(want), nnz(want(end, :)));
printf('cluster check took %.1f s in the client\n', toc(started));
