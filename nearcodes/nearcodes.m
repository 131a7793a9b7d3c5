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
%   Memory. Every build allocates a table of 2^30 chain heads, 8 GiB,
%   whatever the number of training codes, plus 24 bytes per training code
%   and 8 bytes per mask (at most 1 + 64^3 masks, 2 MiB, for 8-byte codes
%   at radius 3; a single mask at any radius above 3). At radius 1 to 3 a
%   build usually adds a substring index that speeds up the search: at
%   most 40 bytes per training code plus 64 MiB. Every build of two codes
%   or more adds the column lists, 8 bytes per training code, which copy
%   the columns of a code that many training columns share in one read;
%   they are written only when some code repeats. That is also the build's
%   peak. The host must provide the 8 GiB block: Octave fills it with
%   zeros on one thread, 8 GiB resident per build. The index holds it all
%   until it is released. A search allocates only its result, 4000 bytes
%   per column of TEST.
%
%   Octave on 2 MiB pages. Start Octave with glibc's hugetlb tunable:
%       GLIBC_TUNABLES=glibc.malloc.hugetlb=1 octave
%   (appended with a colon to any GLIBC_TUNABLES already set). glibc then
%   advises the kernel to back its large blocks with 2 MiB pages, so the
%   zero-fill of the slot array takes one page fault per 2 MiB instead of
%   one per 4 KiB: a build of 10^5 codes right after another took about
%   0.9 s instead of 2.6 s (make bench-octave). In a VM that hands free
%   memory back to its host, a build after a pause of some seconds can be
%   slower on 2 MiB pages instead (7.6 to 7.8 s against 2.6 to 4.9 s
%   after 20 s here).
%   The index, its answers and its 8 GiB stay the same. It needs glibc
%   2.35 or later (an older one ignores the variable) and transparent huge
%   pages set to madvise or always, as on Debian and Ubuntu. make demo,
%   make test and the other targets start Octave so.
%
%   Threads. A search of many columns runs on several threads, with the
%   same result, entry for entry, whatever their number. The environment
%   variable NEARCODES_THREADS, a whole number from 1 to 1024, sets the most
%   threads a call uses; any other value (empty, 0, a sign, spaces, letters,
%   more than 1024) is ignored. Without it a call may use every CPU the
%   process may run on (its affinity mask). Each call reads it anew, so
%   setenv('NEARCODES_THREADS', '2') applies from the next call on. A call
%   uses only as many threads as its work pays for: below about 2,900
%   columns of TEST a search runs on the calling thread alone. A thread that
%   cannot be started leaves its share to the others. Idle workers sleep
%   between calls and stay until CLEAR. Workers of PARFOR and
%   SPMD are processes of their own: set NEARCODES_THREADS in each to the
%   cores it should use, e.g. '1' with as many workers as cores. A thread
%   adds only its stack: 1 MiB reserved, of which a search uses about
%   93 KiB.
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
%         training codes."
%         The bound is what the process may
%         use, not what is free: physical memory plus swap, or the lowest
%         memory limit on the path of its cgroup (memory.max, or
%         memory.limit_in_bytes in cgroup v1) where that is lower. A call
%         near the bound may still fail in the host's allocator, which then
%         reports its own error.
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
%   See also BITGAP, NEARCODES_MERGE, NEARCODES_KNN.
