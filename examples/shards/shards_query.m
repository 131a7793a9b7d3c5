function found = shards_query(conns, servers, radius, test)
%SHARDS_QUERY  Query the shards that SHARDS_PSERVER built, and merge.
%   FOUND = SHARDS_QUERY(CONNS, SERVERS, RADIUS, TEST) asks the first
%   SERVERS servers of CONNS, all at once, for their part of the answer to
%   TEST (SHARD_PART) and merges the parts in shard order with
%   NEARCODES_MERGE.
%
%   Security: CONNS without TLS lets anyone who reaches a server's ports
%   run code as its user; see SHARDS_PSERVER and the README for the
%   firewall rule, the tunnel and TLS with SRP.
%
%   See also SHARDS_PSERVER, SHARD_PART, NEARCODES_MERGE.
  for k = 1:servers
    rfeval(@shard_part, test, 1, [], conns(k + 1));
  end
  parts = cell(1, servers);
  for k = 1:servers
    result = precv(conns(k + 1));
    parts{k} = result{1};
  end
  found = nearcodes_merge(test, radius, parts);
end
