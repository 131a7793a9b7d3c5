%NEARCODES_EVAL  Retrieval figures of uint8 codes: mean average precision (mAP), mAP@R, precision-recall curves by Hamming distance.
%   S = NEARCODES_EVAL(TEST, TRAIN, TEST_LABELS, TRAIN_LABELS, Name, Value, ...)
%   S = NEARCODES_EVAL(TEST, TRAIN, RELEVANT, Name, Value, ...)
%   rank, for each column of TEST, the columns of TRAIN by Hamming distance
%   over all 8*M bits, and give the figures of both protocols: Hamming
%   ranking (average precision, mAP, mAP@R, precision and recall at each
%   cutoff R) and the hash look-up (precision and recall within each radius,
%   and the precision-recall curve over every radius 0 .. 8*M). It builds no
%   N x Nq matrix and sorts nothing.
%
%   TEST is M x Nq and TRAIN M x N uint8, one code a column, with the same
%   M; M may be anything, 0 included (every distance is then 0), and Nq = 0
%   and N = 0 are well-formed. Relevance is given in one of three forms:
%     class labels  TEST_LABELS and TRAIN_LABELS each a numeric, non-logical
%                   vector with one element per code, of any real numeric
%                   class (the two may differ); codes are relevant to each
%                   other when their labels are equal (compared as doubles).
%     memberships   any logical array, and any numeric array that is not a
%                   class-label vector: L x Nq and L x N, with the same L;
%                   a nonzero entry means the code has that label; codes are
%                   relevant when they share at least one label.
%     RELEVANT      N x Nq, logical or numeric, full or sparse: entry (j, q)
%                   nonzero when TRAIN(:, j) is relevant to TEST(:, q).
%   The RELEVANT form is the one whose fourth input is absent or text.
%
%   Options, name-value pairs in any order; names and values are
%   case-insensitive, and a later pair overrides an earlier one:
%     'TopR'    cutoffs R, a double vector of whole numbers of at least 1;
%               larger than N is allowed (taken as N); [] means none (the
%               default).
%     'Radius'  radii, a double vector of whole numbers of at least 0, or
%               Inf; a radius above 8*M counts as 8*M. Default 2.
%     'Ties'    'stable' (the default): codes at equal distance ranked by
%               ascending column, the order of a stable sort and of
%               NEARCODES_KNN; or 'average': each ranking figure is its
%               expected value over every order of each tie group, He et
%               al.'s tie-aware expectation (CVPR 2018), extended exactly to
%               the cutoffs. The radius figures do not depend on ties.
%
%   S is a 1x1 struct of double row vectors and scalars; a mean over no
%   test codes is NaN.
%     ap               1 x Nq, AP of each test code: the mean over its
%                      relevant ranks k of (relevant codes in ranks 1..k)/k;
%                      NaN for a test code with no relevant training code.
%     map              mean of ap over the test codes with a relevant code.
%     no_relevant      the number of test codes with none.
%     top_r            the cutoffs, as given.
%     map_at_r         for each R, with c = min(R, N) and hits = relevant
%                      codes in ranks 1..c: the mean over all test codes of
%                      AP@R = (sum over relevant ranks k <= c of
%                      (relevant in 1..k)/k) / hits, 0 when hits = 0.
%     precision_at_r   mean over all test codes of hits / c.
%     recall_at_r      mean of hits / (relevant codes) over the test codes
%                      with a relevant code.
%     none_in_top_r    the number of test codes with hits = 0 (under
%                      'average', its expectation). The convention that
%                      leaves them out of mAP@R is
%                      map_at_r * Nq / (Nq - none_in_top_r).
%     radius           the radii, as given.
%     precision_within mean over all test codes of (relevant codes within
%                      the radius) / (codes within it), 0 when none is.
%     recall_within    mean of (relevant within) / (relevant codes) over the
%                      test codes with a relevant code.
%     retrieved_none   the number of test codes with no code within it.
%     curve_precision, curve_recall   1 x (8*M + 1): precision_within and
%                      recall_within at every radius 0, 1, ..., 8*M.
%
%   Errors, in the order of the checks, each before anything is created:
%     "Three or more input arguments required."
%     "One output argument required."
%     "Test matrix must be uInt8", "Training matrix must be uInt8"
%     "Test and training matrices must have the same number of rows."
%     "Codes must have at most 268435455 rows."
%     "Test matrix must have at most 2147483647 columns."
%     "Training matrix must have at most 2147483647 columns."
%   the label form:
%     "Test labels must be a real, full numeric or logical matrix."
%     "Training labels must be a real, full numeric or logical matrix."
%         cell, struct, char, sparse, complex or N-d labels
%     "Test labels must have one element or one column for each test code."
%     "Training labels must have one element or one column for each training code."
%     "Test and training labels must both be class labels or both be memberships."
%     "Test and training memberships must have the same number of rows."
%     "Test labels must not be NaN.", "Training labels must not be NaN."
%     "Test class labels of class int64 or uint64 must lie within -2^53 to 2^53."
%     "Training class labels of class int64 or uint64 must lie within -2^53 to 2^53."
%         labels are compared as doubles, exact for whole numbers up to 2^53
%   the RELEVANT form:
%     "Relevance must be a real numeric or logical matrix."
%     "Relevance must have one row for each training code and one column for each test code."
%     "Relevance must not be NaN."
%   then each option from left to right:
%     "Option names must be text: 'TopR', 'Radius' or 'Ties'."
%     "Unknown option: the options are 'TopR', 'Radius' and 'Ties'."
%     "Every option name needs a value."
%     "TopR must be a real, full double vector."
%     "Radius must be a real, full double vector."
%     "Each field of the result must have at most 2147483647 elements."
%     "TopR must hold whole numbers of at least 1."
%     "Radius must hold whole numbers of at least 0, or Inf."
%     "Ties must be 'stable' or 'average'."
%   then the memory:
%     "A result of Nq test codes, T cutoffs, R radii and 8*M+1 curve points
%      with its working memory needs N GB, more than the B GB of memory that
%      this process may use. ..."
%         S and the least scratch a call takes (one thread's counts and
%         sums) do not fit; it ends "Ask for fewer test codes, cutoffs or
%         radii a call." The bound is what the process may use, not what
%         is free: physical memory plus swap, or the lowest memory limit on
%         the path of its cgroup (memory.max, or memory.limit_in_bytes in
%         cgroup v1) where that is lower. A call near the bound may still
%         fail in the host's allocator, which then reports its own error.
%
%   Threads: a large call runs on several threads, many test codes split in
%   tiles of up to 4, a few (one included) answered by every thread over
%   runs of TRAIN's columns. NEARCODES_THREADS (a whole number from 1 to
%   1024) caps them; without it, the CPUs the process may run on. The
%   figures are the same for every thread count; idle threads sleep
%   between calls until clear nearcodes_eval. Memory beyond the inputs
%   and S: at most 64 MiB, whatever N and Nq; the counts a test code takes
%   grow with 8*M and the number of cutoffs, so that only codes of over
%   some 70 KB or a million cutoffs take more, on one thread.
%
%   Example:
%     train = uint8(randi([0 255], 8, 5000)); test = train(:, 1:100);
%     labels = randi(10, 1, 5000);
%     S = nearcodes_eval(test, train, labels(1:100), labels, 'TopR', [100 1000]);
%     S.map, S.map_at_r, S.precision_within
%     plot(S.curve_recall, S.curve_precision)   % precision-recall curve
%
%   See also NEARCODES_KNN, BITGAP, NEARCODES, NEARCODES_MERGE.
