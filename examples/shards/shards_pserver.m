function found = shards_pserver(conns, shards, radius, test, before_build)
%SHARDS_PSERVER  One nearcodes answer from indexes built on Octave parallel servers.
%   FOUND = SHARDS_PSERVER(CONNS, SHARDS, RADIUS, TEST) builds the index of
%   SHARDS{k}, the k-th run of the training codes' columns, on server k of
%   CONNS (from pconnect, one server per shard), queries every server with
%   TEST, and merges their parts: FOUND is what NEARCODES(TEST) would give
%   after one build over [SHARDS{:}]. The servers must reach nearcodes,
%   SHARD_BUILD and SHARD_PART on their path (reval an addpath on them
%   first). Their indexes stay built for more queries (SHARDS_QUERY).
%
%   SHARDS_PSERVER(..., BEFORE_BUILD) calls BEFORE_BUILD(k) before the
%   build of shard k and lets that build finish before the next starts,
%   for instance to wait for memory; without it the servers build at once.
%
%   Security. A pserver runs whatever a connected client sends it, as the
%   user it runs as. Debian's octave-parallel 4.0.1 has no TLS ("TLS not
%   available"), so CONNS comes from pconnect(HOSTS, struct('use_tls',
%   false)), and then anyone who reaches a server's ports 12501 and 12502
%   runs code there. Before starting each server: run it as a user of its
%   own, never root; let only the client and the other servers reach the
%   two ports, with an nftables rule that resets every other connection to
%   them; on a network you do not trust, join the machines by an encrypted
%   tunnel (e.g. WireGuard) and admit only the tunnel's addresses; where
%   octave-parallel is built with TLS, use TLS with SRP credentials from
%   parallel_generate_srp_data instead. The README ("Beyond one machine")
%   gives the rule and each step; make cluster-check runs behind it.
%
%   See also SHARDS_QUERY, SHARD_BUILD, SHARD_PART, NEARCODES_MERGE,
%   REPLICAS_PSERVER, SHARDS_SPMD.
  one_at_a_time = nargin > 4;
  first = 0;
  for k = 1:numel(shards)
    if one_at_a_time
      before_build(k);
    end
    % Without an output, rfeval returns at once; precv collects the result.
    rfeval(@shard_build, shards{k}, radius, first, 1, [], conns(k + 1));
    if one_at_a_time
      precv(conns(k + 1));
    end
    first = first + size(shards{k}, 2);
  end
  if ~one_at_a_time
    for k = 1:numel(shards)
      precv(conns(k + 1));
    end
  end
  found = shards_query(conns, numel(shards), radius, test);
end
