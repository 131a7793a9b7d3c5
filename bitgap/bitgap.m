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
%   Threads and memory: a large call counts on several threads, at most
%   the environment variable NEARCODES_THREADS (1 to 1024, read by every
%   call; unset, every CPU of the process's affinity mask), and D is the
%   same for any count. A call takes the result, 8 bytes per column of
%   MATRIX, and its threads' stacks; neither input is copied, and only the
%   choice of counting kernel is kept between calls, besides idle threads
%   that sleep until the next call or clear bitgap. A call that cannot
%   fit is refused (the last error below). When a call goes to several
%   threads, how the kernel is chosen, and the memory bound: see
%   docs/threads-and-memory.md and docs/design.md in the toolbox.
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
%         call." The bound is what the process may use, not what is free:
%         physical memory plus swap, or its memory cgroup's limit where
%         lower.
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
%   See also NEARCODES, NEARCODES_MERGE, NEARCODES_KNN, NEARCODES_EVAL.
