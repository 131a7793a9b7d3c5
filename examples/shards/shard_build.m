function ok = shard_build(codes, radius, first)
%SHARD_BUILD  Build one shard's nearcodes index on a worker, for SHARD_PART.
%   OK = SHARD_BUILD(CODES, RADIUS, FIRST) builds the index of the training
%   codes CODES (the shard's columns) at RADIUS, in the worker process that
%   runs it, and keeps CODES and FIRST (the number of training columns
%   before the shard's first) for SHARD_PART. The index stays built until
%   the worker clears nearcodes or exits. Its build report is not printed.
%
%   See also SHARD_PART, NEARCODES, NEARCODES_MERGE.
  global shard_codes shard_first
  shard_codes = codes;
  shard_first = first;
  evalc('ok = nearcodes(codes, radius);');
end
