function part = shard_part(test)
%SHARD_PART  The part of this worker's shard for NEARCODES_MERGE.
%   PART = SHARD_PART(TEST) queries the index that SHARD_BUILD built in this
%   worker and returns the struct NEARCODES_MERGE takes for it: found, its
%   answer to TEST; codes, the training code of each entry; and first.
%
%   See also SHARD_BUILD, NEARCODES_MERGE.
  global shard_codes shard_first
  found = nearcodes(test);
  codes = zeros(size(shard_codes, 1), numel(found), 'uint8');
  codes(:, found > 0) = shard_codes(:, found(found > 0));
  part = struct('found', found, 'codes', codes, 'first', shard_first);
end
