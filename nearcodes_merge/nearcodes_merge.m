%NEARCODES_MERGE  Merge the Hamming-radius answers of sharded nearcodes indexes into one.
%   FOUND = NEARCODES_MERGE(TEST, RADIUS, PARTS) returns the 1000 x
%   size(TEST, 2) int32 matrix that NEARCODES(TEST) would return after
%   one build NEARCODES(TRAIN, RADIUS) over all the training codes, from
%   the answers of shards that each built an index over one run of TRAIN's
%   columns. FOUND is that answer entry for entry: the order of the mask
%   table, repeats, equal codes newest first across shards (a later shard's
%   before an earlier one's), and the cut at 1000 entries.
%
%   TEST and RADIUS are the query's test matrix and the radius every shard
%   was built with. PARTS is a cell array with one element per shard, in the
%   order of the shards' columns in TRAIN. Each element is a 1 x 1 struct:
%     found  the shard's answer, NEARCODES(TEST) on its index: 1000 x
%            size(TEST, 2) int32
%     codes  the training code of each entry of found: a uint8 matrix of
%            as many rows as TRAIN and 1000*size(TEST, 2) columns, column k
%            the shard's code found(k) (any bytes where found(k) is 0)
%     first  the number of TRAIN's columns before the shard's first one,
%            a double: 0 for the first shard, then the sum of the sizes of
%            the shards before it
%   Every shard may have any number of codes, none included. A shard
%   worker makes its part with, for its codes SHARD:
%     found = nearcodes(test);
%     codes = zeros(size(shard, 1), numel(found), 'uint8');
%     codes(:, found > 0) = shard(:, found(found > 0));
%     part = struct('found', found, 'codes', codes, 'first', first);
%
%   The rules of a query hold as in one index: codes of 0 to 8 bytes; test
%   codes shorter or longer than the training codes; RADIUS rounded halves
%   away from zero, 1 to 3 searching that far and any other whole radius
%   exact matches only; and a RADIUS that a build would refuse is refused
%   with the build's message. Why the merge is exact: docs/design.md in
%   the toolbox.
%
%   Threads and memory: the merge runs on up to NEARCODES_THREADS threads
%   (1 to 1024, read by every call; unset, every CPU of the process's
%   affinity mask), and FOUND is the same for any count. Memory goes to
%   the result, 4000 bytes per column of TEST, and while the call runs to
%   2 bytes per part and column of TEST; nothing is kept between calls but
%   idle threads, which sleep until the next call or clear. A
%   call that cannot fit is refused (the memory error below). See
%   docs/threads-and-memory.md in the toolbox.
%
%   Whole scripts for shards on MATLAB's spmd and Octave's parallel
%   package, and replicas for throughput, are in docs/shards-and-clusters.md
%   in the toolbox. Set NEARCODES_THREADS in each worker to its share of
%   the cores (1 when the workers share one machine's cores one each).
%
%   Errors, in the order they are checked:
%     "Three input arguments required."
%     "One output argument required."
%     "Test matrix must be uInt8"
%     "Test matrix must have at most 8 rows."
%     "Test matrix must have at most 2147483647 columns."
%     "Parts must be a cell array of 1 to 2147483647 parts."
%   then for each part, in cell order:
%     "Each part must be a 1 x 1 struct."
%     "Each part must have the fields found, codes and first."
%     "Part found must be Int32"
%     "Part found must have 1000 rows and one column per test code."
%     "Part codes must be uInt8"
%     "Part codes must have at most 8 rows."
%     "Part codes must have one column for each entry of found."
%     "Part codes must have as many rows as the first part's."
%     "Part first must be a full double scalar."
%     "Part first must be a whole number from 0 to 805306457."
%     "Part first must not be less than the previous part's."
%   then the radius, as a build checks it over the parts' code length:
%     "Radius must be a double with at least one element."
%     "Radius must not be sparse."
%     "Radius must be finite."
%     "Radius must give a distance and a capacity that fit a 32-bit integer."
%   then the memory:
%     "A 1000 x Nq result merged from P parts with its working memory needs
%      N GB, more than the B GB of memory that this process may use. ..."
%         the result and the call's own blocks do not fit; it ends "Ask
%         for fewer test codes a call." The bound is what the process may
%         use, not what is free: physical memory plus swap, or its memory
%         cgroup's limit where lower.
%   then the entries, test column by test column, part by part, row by row:
%     "Part found holds an entry that is negative or beyond column 805306457."
%         first + the entry passes the most codes one index holds
%     "Part first must come after every column of the previous part."
%         an entry of a part reaches the next part's first column
%     "Part found has a 0 before a nonzero entry of its column."
%     "Part codes must be within the radius of their test code."
%         the code's XOR with the test code is no mask of the table: codes
%         of another shard, or parts answered for another test matrix
%     "Part found must list its entries in the order of a query's answer."
%   A refused call returns nothing.
%
%   Example: NEARCODES's example in two shards of two codes, each answer
%   written out as its shard's own index gives it:
%     test = uint8([0 2]);
%     shards = {uint8([0 1]), uint8([0 3])};
%     a = zeros(1000, 2, 'int32'); a(1:2, 1) = [1; 2]; a(1, 2) = 1;
%     b = zeros(1000, 2, 'int32'); b(1, 1) = 1; b(1:2, 2) = [2; 1];
%     answers = {a, b};
%     parts = cell(1, 2);
%     for k = 1:2
%       f = answers{k};
%       codes = zeros(1, numel(f), 'uint8');
%       codes(f > 0) = shards{k}(f(f > 0));
%       parts{k} = struct('found', f, 'codes', codes, 'first', 2 * (k - 1));
%     end
%     found = nearcodes_merge(test, 1, parts);
%     found(1:3, :)                       % [3 4; 1 3; 2 1], as NEARCODES
%
%   NEARCODES_MERGE is a compiled extension (nearcodes_merge.mexa64 in
%   MATLAB, nearcodes_merge.mex in Octave); this file holds its help only.
%
%   See also NEARCODES, BITGAP, NEARCODES_KNN, NEARCODES_EVAL.
