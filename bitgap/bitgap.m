%BITGAP  Hamming distance of one uint8 code to every column of a uint8 matrix.
%   D = BITGAP(VECTOR, MATRIX) compares one code with N codes. MATRIX is an
%   M x N uint8 matrix holding one code of M bytes (8*M bits) per column;
%   VECTOR is a uint8 array with M rows, of which only the first column is
%   read. D is a 1 x N double row: D(i) is the number of bit positions in
%   which that first column differs from column i of MATRIX, from 0 to 8*M.
%
%   With M = 1 any one-row uint8 array is a vector: its first element is
%   the code. Later columns of VECTOR never change the result. Of a complex
%   input only the real part is read. An M x 0 MATRIX gives a 1 x 0 row; a
%   0 x N MATRIX (codes of no bytes) gives zeros(1, N).
%
%   Memory: the result, 8 bytes per column of MATRIX, and the stacks of
%   the call's threads while it runs (see Threads). Neither input is
%   copied; of one call, only the choice of kernel is kept for the next.
%
%   Threads: a large call is counted on several threads, each taking whole
%   2 MiB pages of the result in turn, when the counting pays for them: on
%   a result the host hands over unwritten, from a few hundred thousand
%   columns; on one it has already filled (Octave's are), from 24 MiB of
%   MATRIX and result together, below which both sit in the calling core's
%   cache. Smaller calls run on the calling thread alone. The environment
%   variable NEARCODES_THREADS,
%   a whole number from 1 to 1024, sets the most threads a call uses; any
%   other value (empty, 0, negative, not a number, larger) is ignored.
%   Without it, a call may use as many threads as the CPUs the process may
%   run on (its affinity mask). It is read by every call, so
%   setenv('NEARCODES_THREADS', '2') takes effect at the next one. The
%   result is the same for every thread count, and a thread that cannot be
%   started only makes the call slower. Idle workers sleep between calls
%   and stay until clear bitgap. parfor and spmd workers are each a
%   process of their own: set it in each worker to its share of the cores,
%   e.g. setenv('NEARCODES_THREADS', '1').
%
%   Kernels: the first call with 4096 columns or more for each code length
%   (4, 8, 16 and 32 bytes, and the other lengths from 5 bytes up) times
%   each counting kernel the CPU can run (byte table, popcount, AVX2) on
%   its own first 4096 columns and keeps the fastest until BITGAP is
%   cleared. Every kernel gives the same distances; only speed differs.
%
%   Errors, in the order they are checked:
%     "Two input arguments required."
%         not exactly two inputs
%     "One output argument rqeuired."
%         two inputs, but not exactly one output asked for (a bare call at
%         the prompt asks for none)
%     "Matrix must be uInt8"
%         MATRIX is not of class uint8
%     "Vector must be uInt8"
%         VECTOR is not of class uint8
%     "Dimension mismatch btw. matrix and vector"
%         VECTOR does not have as many rows as MATRIX (a 1 x M row with
%         M > 1 is refused too)
%     "Matrix must have at most 2147483647 rows."
%     "Matrix must have at most 2147483647 columns."
%         MATRIX is larger than 32-bit counts can describe
%     "At least one vector column required."
%         an M x 0 VECTOR, M > 0, with a MATRIX that has columns
%     "A 1 x N row of distances needs X GB, more than the B GB of memory that
%      this process may use. ..."
%         the row does not fit; it ends "Ask for fewer matrix columns a
%         call." The bound is what the process may
%         use, not what is free: physical memory plus swap, or the lowest
%         memory limit on the path of its cgroup (memory.max, or
%         memory.limit_in_bytes in cgroup v1) where that is lower. A call
%         near the bound may still fail in the host's allocator, which then
%         reports its own error.
%   A refused call returns nothing.
%
%   Example:
%     v = uint8([15; 0]);                  % one code of 2 bytes
%     m = uint8([15 240 255; 0 0 255]);    % three codes, one per column
%     d = bitgap(v, m)                     % d = [0 8 12]
%
%   BITGAP is a compiled extension (bitgap.mexa64 in MATLAB, bitgap.mex in
%   Octave); this file holds its help only.
%
%   See also NEARCODES, NEARCODES_MERGE, NEARCODES_KNN.
