%NEARCODES  Hamming-radius search over an in-memory index of uint8 codes.
%   OK = NEARCODES(TRAIN, RADIUS) builds the index. TRAIN is a uint8 matrix
%   of one code per column, 0 to 8 bytes (rows) a code; RADIUS is a double,
%   of which the first element's real part is read and rounded to a whole
%   number, halves away from zero. The build prints a report of seven lines
%   and returns int32(1).
%
%   FOUND = NEARCODES(TEST) searches the index for each column of the uint8
%   matrix TEST (0 to 8 rows) and returns FOUND, a 1000 x size(TEST, 2)
%   int32 matrix of the training codes found within the radius.
%
%   The first call that succeeds builds; every later call searches, until
%   the extension is cleared. A second NEARCODES(TRAIN, RADIUS) is refused
%   as a search ("Hash table use - one argument required."); a refused
%   build leaves the next call a build. CLEAR NEARCODES (or CLEAR FUNCTIONS,
%   CLEAR ALL, and CLEAR MEX in MATLAB) releases the index and prints three
%   lines of release messages; the next call builds again. In Octave, while
%   a function handle to NEARCODES exists, CLEAR NEARCODES keeps the index
%   and prints nothing; it is released, with its messages, when the last
%   handle goes.
%
%   Result layout. Column q of FOUND lists 1-based column numbers of TRAIN
%   from the first row on, and holds 0 in the rows left over:
%     - in the order of the mask table: exact matches first, then the codes
%       one flipped bit away, bit 0 first, and so on; at radius 2 and 3 a
%       code two bits away can come before one that is one bit away;
%     - equal training codes newest first (highest column number first);
%     - repeats kept: at radius 2 a code two bits away is listed twice, at
%       radius 3 a code two or three bits away six times;
%     - at most 1000 entries; the rest of the matches are dropped, so a full
%       column holds no 0.
%   Radii 1, 2 and 3 search that far; any other whole radius (0, negative,
%   4 or more) finds exact matches only. A code with nothing within the
%   radius gives a column of zeros. Test codes are read from their own
%   bytes: a shorter test code matches as if padded with zero bytes, and a
%   longer one only when its extra bytes are zero.
%
%   Threads and memory: a search of many columns (from about 2,900) runs
%   on several threads, at most the environment variable NEARCODES_THREADS
%   (1 to 1024, read by every call; unset, every CPU of the process's
%   affinity mask), and FOUND is the same, entry for entry, for any count;
%   idle threads sleep between calls until clear nearcodes.
%   Every build holds a table of 8 GiB whatever the number of training
%   codes (Octave fills it with zeros: 8 GiB resident) and at most 72 bytes
%   a training code and 66 MiB more, until the index is released; a search
%   allocates only its result, 4000 bytes per column of TEST. A call that
%   cannot fit is refused (the memory errors below). Each part of the index,
%   the threads, and starting Octave on 2 MiB pages for faster builds: see
%   docs/threads-and-memory.md and docs/octave.md in the toolbox.
%
%   Errors of a build, in the order they are checked:
%     "Hash table creation - two arguments required."
%         not exactly two inputs
%     "Hash table creation - one output argument rqeuired."
%         not exactly one output asked for
%     "Train matrix must be uInt8"
%     "Train matrix must have at most 8 rows."
%     "Train matrix must have at most 805306457 columns."
%     "Radius must be a double with at least one element."
%     "Radius must not be sparse."
%     "Radius must be finite."
%     "Radius must give a distance and a capacity that fit a 32-bit integer."
%         round(RADIUS), or round((8*size(TRAIN, 1))^RADIUS), lies beyond
%         the 32-bit signed range
%     "A hash table of 1073741824 slots and N training codes needs X GB,
%      more than the B GB of memory that this process may use. ..."
%         the slot array and the node pool do not fit, refused before the
%         report is printed; the next call is again a build. It ends "Its
%         slots alone take 8.6 GB for any number of training codes." where
%         the slot array alone is past the bound, else "Build from fewer
%         training codes." The bound is what the process may use, not
%         what is free: physical memory plus swap, or its memory cgroup's
%         limit where lower.
%   Errors of a search:
%     "Hash table use - one argument required."
%         not exactly one input (a second build after a successful one)
%     "Hash table use- one output argument rqeuired."
%         not exactly one output asked for (a bare call at the prompt)
%     "Test matrix must be uInt8"
%     "Test matrix must have at most 8 rows."
%     "Test matrix must have at most 2147483647 columns."
%     "Cannot find hash table or linked list nodes"
%         the index is missing after a build; not expected to occur
%     "A 1000 x Nq result beside the index needs X GB, more than the B GB of
%      memory that this process may use. ..."
%         the result does not fit beside the index, under the bound above;
%         it ends "Ask for fewer test codes a call."
%   A refused call returns nothing and leaves the index as it was.
%
%   Example:
%     train = uint8([0 1 0 3]);           % four 1-byte codes
%     ok = nearcodes(train, 1);           % build at radius 1: int32(1)
%     found = nearcodes(uint8([0 2]));    % 1000 x 2 int32
%     found(1:3, :)                       % [3 4; 1 3; 2 1]
%     clear nearcodes                     % release the index
%
%   NEARCODES is a compiled extension (nearcodes.mexa64 in MATLAB,
%   nearcodes.mex in Octave); this file holds its help only.
%
%   See also BITGAP, NEARCODES_MERGE, NEARCODES_KNN, NEARCODES_EVAL.
