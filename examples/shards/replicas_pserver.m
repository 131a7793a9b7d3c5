function found = replicas_pserver(conns, train, radius, test, before_build)
%REPLICAS_PSERVER  nearcodes answers for many test codes from replicas on Octave parallel servers.
%   FOUND = REPLICAS_PSERVER(CONNS, TRAIN, RADIUS, TEST) builds the index of
%   all of TRAIN on every server of CONNS (from pconnect), gives each server
%   a run of TEST's columns through netcellfun, and puts the answers side by
%   side: FOUND is NEARCODES(TEST) after one build over TRAIN. This is for
%   throughput, not size: nothing is merged, and every server needs 8 GiB
%   and all the codes. The servers must reach nearcodes and SHARD_BUILD on
%   their path.
%
%   REPLICAS_PSERVER(..., BEFORE_BUILD) calls BEFORE_BUILD(k) before the
%   build on server k and lets that build finish before the next starts.
%
%   Security: CONNS without TLS (use_tls = false, as Debian's
%   octave-parallel needs) lets anyone who reaches a server's ports 12501
%   and 12502 run code as its user; SHARDS_PSERVER's help and the README
%   give the safe way: a firewall rule that admits only the cluster's own
%   machines, a tunnel on untrusted networks, or TLS with SRP.
%
%   See also SHARDS_PSERVER, NEARCODES.
  servers = numel(conns) - 1;
  one_at_a_time = nargin > 4;
  for k = 1:servers
    if one_at_a_time
      before_build(k);
    end
    rfeval(@shard_build, train, radius, 0, 1, [], conns(k + 1));
    if one_at_a_time
      precv(conns(k + 1));
    end
  end
  if ~one_at_a_time
    for k = 1:servers
      precv(conns(k + 1));
    end
  end
  % Each server answers in its own process, where its index is; which
  % server takes which run does not matter, and the answers come back in
  % the order of the runs.
  network_set(conns, 'nlocaljobs', 1);
  edges = round(linspace(0, columns(test), servers + 1));
  runs = arrayfun(@(k) test(:, edges(k) + 1:edges(k + 1)), 1:servers, 'UniformOutput', false);
  answers = netcellfun(conns, @nearcodes, runs, 'UniformOutput', false);
  found = [answers{:}];
end
