%NEARCODES_KNN  The k nearest uint8 codes to each test code by Hamming distance (Hamming ranking).
%   [FOUND, DIST] = NEARCODES_KNN(TEST, TRAIN, K) ranks, for each column of
%   TEST, the columns of TRAIN by Hamming distance over all 8*M bits and
%   returns the K nearest. TEST is an M x Nq and TRAIN an M x N uint8
%   matrix, one code of M bytes per column; M is the same for both and may
%   be any length, 0 included (every distance is then 0). K is a real, full
%   double scalar holding a whole number from 0 to 2147483647.
%
%   [FOUND, DIST] = NEARCODES_KNN(TEST, TRAIN, K, RADIUS) lists only the
%   codes within RADIUS, a real, full double scalar holding a whole number
%   of at least 0, or Inf (the default): at most K of them, nearest first.
%   With K = N it is an exact radius search for codes of any length.
%
%   FOUND is K x Nq int32: column q lists 1-based columns of TRAIN, nearest
%   to TEST(:, q) first. Ties: codes at equal distances are listed by
%   ascending column, so the order is that of a stable sort of the
%   distances. DIST is K x Nq double, the matching distances:
%   DIST(i, q) is the number of bits in which TEST(:, q) and
%   TRAIN(:, FOUND(i, q)) differ, as BITGAP(TEST(:, q), TRAIN) gives it.
%   Padding: when K > N, or fewer than K codes lie within RADIUS, the rows
%   past the last listed code hold 0 in FOUND and Inf in DIST. The result
%   is always K x Nq, so answers over shards of TRAIN stack. K = 0 gives
%   0 x Nq results, and an empty TEST or TRAIN well-formed ones: K x 0, or
%   padding only. One output or two may be asked for; with none, FOUND is
%   still given (as ans). NEARCODES_KNN builds no index and keeps nothing
%   between calls but its choice of distance kernel.
%
%   Threads and memory: a call of about 300,000 pairs of 8-byte codes or
%   more runs on several threads, at most the environment variable
%   NEARCODES_THREADS (1 to 1024, read by every call; unset, every CPU of
%   the process's affinity mask), and the result is the same for any
%   count; idle threads sleep between calls until clear nearcodes_knn.
%   Memory goes to the result, 12 * K * Nq bytes with both outputs,
%   and while the call runs to each thread's candidate lists or counting
%   sort; neither input is copied. A call that cannot fit is refused (the
%   memory error below). How it splits the work, selects and chooses a
%   kernel, and every block's size: see docs/threads-and-memory.md and
%   docs/design.md in the toolbox.
%
%   Errors, in the order they are checked:
%     "Three or four input arguments required."
%     "One or two output arguments required."
%         more than two outputs asked for
%     "Test matrix must be uInt8"
%     "Training matrix must be uInt8"
%     "Test and training matrices must have the same number of rows."
%     "Codes must have at most 268435455 rows."
%         8 * M must fit a 32-bit distance
%     "Test matrix must have at most 2147483647 columns."
%     "Training matrix must have at most 2147483647 columns."
%     "K must be a real, full double scalar."
%         K not a double, sparse, complex, or not one element
%     "K must be a whole number from 0 to 2147483647."
%         K negative, fractional, NaN, Inf or larger
%     "Radius must be a real, full double scalar."
%     "Radius must be a whole number of at least 0, or Inf."
%         RADIUS negative, fractional, NaN or -Inf
%     "The result must have at most 2147483647 elements."
%         K * Nq is more than the host can index
%     "A K x Nq result (found and dist) with its working memory needs N GB,
%      more than the B GB of memory that this process may use. ..."
%         the outputs ("found and dist", or "found" with one output) and
%         the call's own blocks do not fit. The bound is what the process
%         may use, not what is free: physical memory plus swap, or its
%         memory cgroup's limit where lower.
%         It ends "Ask for a smaller K (rows past the N training codes are
%         only padding) or fewer test codes a call." where K > N, else
%         "Ask for a smaller K or fewer test codes a call."
%   Every check comes before anything is created: a refused call returns
%   nothing.
%
%   Example:
%     train = uint8([0 1 3 7 255]);        % five 1-byte codes
%     test = uint8([2 255]);               % two test codes
%     [found, dist] = nearcodes_knn(test, train, 3)
%         % found = [1 5; 3 4; 2 3], dist = [1 0; 1 5; 2 6]: columns 1
%         % and 3 tie at distance 1 and go by column
%     [found, dist] = nearcodes_knn(test, train, 3, 1)
%         % found = [1 5; 3 0; 0 0], dist = [1 0; 1 Inf; Inf Inf]
%   Shards: each runs NEARCODES_KNN on its own columns; add each shard's
%   column offset to its nonzero entries of FOUND, stack the shards'
%   answers, stable-sort each column by DIST and keep K rows (the recipes
%   for spmd and Octave's parallel package: docs/shards-and-clusters.md).
%
%   NEARCODES_KNN is a compiled extension (nearcodes_knn.mexa64 in MATLAB,
%   nearcodes_knn.mex in Octave); this file holds its help only.
%
%   See also BITGAP, NEARCODES, NEARCODES_MERGE, NEARCODES_EVAL.
