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
%   between calls but the kernel choice below.
%
%   Threads: a call large enough to pay for them (about 100 microseconds of
%   counting and more, some 300,000 pairs of 8-byte codes) runs on several
%   threads. Many test codes are split among them in tiles of up to 16
%   test codes, each read against the training codes 64 KiB at a time; a
%   few test codes, one included, are answered by every thread over its own
%   runs of 256 KiB of training codes, and the threads' lists merged, so
%   that a single query uses every core once TRAIN holds a few runs; ranked
%   by counting (below), fewer test codes than threads are each counted on
%   every thread over runs of the training codes, placed in turn. The
%   environment variable NEARCODES_THREADS, a whole number from 1 to 1024,
%   sets the most threads a call uses; any other value (empty, 0, negative,
%   not a number, larger) is ignored. Without it, a call may use as many
%   threads as the CPUs the process may run on (its affinity mask). It is
%   read by every call, so setenv('NEARCODES_THREADS', '2') takes effect at
%   the next one. The result is the same for every thread count, and a
%   thread that cannot be started only makes the call slower. Idle workers
%   sleep between calls and stay until clear nearcodes_knn. parfor and
%   spmd workers are each a process of their own: set it in each worker to
%   its share of the cores, e.g. setenv('NEARCODES_THREADS', '1').
%
%   Selection: each test code keeps a list of candidates and a bound, the
%   distance a code must not pass to enter; the list holds K codes (N when
%   fewer) and as many again, at least 64, of spare room, and when full is
%   cut back to the K nearest, which lowers the bound; lists are cut and
%   sorted by counting their distances too. Where K is at least
%   an eighth of N (the full ranking, K = N, among them), the distances are
%   counted by value instead and the columns placed by a counting sort,
%   without a comparison sort.
%
%   Memory: the result, 4 bytes per element of FOUND and 8 per element of
%   DIST when it is asked for (12 * K * Nq bytes for both), and while the
%   call runs, besides its threads' stacks (1 MiB reserved each, a few
%   pages of it used):
%     candidate lists  8 * (K + max(K, 64)) bytes per list (K taken as N
%                      when larger), one list per test code of a tile (up to
%                      16) per thread, or one per test code per thread when
%                      the threads share out the training codes, and 16 KiB
%                      of counts per thread to cut and sort them; no more
%                      threads are started than have their lists fit in
%                      64 MiB, or in the result's size when that is larger
%                      (one thread at least)
%     counting         4 bytes per training code, 4 * (8 * M + 1) bytes
%                      of counts and 8 * (8 * M + 2) bytes of row starts,
%                      per thread (at most one thread per test code);
%                      with fewer test codes than threads, each ranked on
%                      every thread: 4 bytes per training code
%                      once, 4 * (8 * M + 1) bytes of counts per run of
%                      training codes (at least 16384 codes a run, about
%                      four runs a thread) and 8 * (8 * M + 2) bytes of
%                      row starts
%   Neither input is copied.
%
%   Kernels: the distance kernel is chosen by code length once per call
%   (1 to 7 bytes, whole 8-byte words with or without a tail, and any
%   length from 72 bytes up) and by the CPU once per load: the first call
%   of a code length with 4096 pairs or more times each kernel the CPU can
%   run (plain, popcount, AVX2 for 8, 16 and 32 bytes) on its own codes and
%   keeps the fastest until NEARCODES_KNN is cleared. No kernel reads past
%   a matrix's last byte; every kernel gives the same answer.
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
%         the call's own blocks do not fit. The bound is what the process may
%         use, not what is free: physical memory plus swap, or the lowest
%         memory limit on the path of its cgroup (memory.max, or
%         memory.limit_in_bytes in cgroup v1) where that is lower. A call
%         near the bound may still fail in the host's allocator, which then
%         reports its own error.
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
%   answers, stable-sort each column by DIST and keep K rows (the README
%   has the recipe for spmd and for Octave's parallel package).
%
%   NEARCODES_KNN is a compiled extension (nearcodes_knn.mexa64 in MATLAB,
%   nearcodes_knn.mex in Octave); this file holds its help only.
%
%   See also BITGAP, NEARCODES, NEARCODES_MERGE.
