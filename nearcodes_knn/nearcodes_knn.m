%NEARCODES_KNN  The k nearest uint8 codes by Hamming distance (Hamming ranking).
%   [FOUND, DIST] = NEARCODES_KNN(TEST, TRAIN, K) ranks, for each column of
%   TEST, the columns of TRAIN by Hamming distance over all 8*M bits and
%   returns the K nearest. TEST is M x Nq and TRAIN M x N, both uint8, one
%   code of M bytes per column; M may be any length, 0 included. K is a
%   real, full double scalar holding a whole number from 0 to 2147483647.
%
%   FOUND is K x Nq int32: column q lists 1-based columns of TRAIN, nearest
%   first, equal distances by ascending column. DIST is K x Nq double, the
%   matching distances: DIST(i,q) equals bitgap(TEST(:,q), TRAIN)(FOUND(i,q)).
%   When K > N, the rows past the last listed code hold 0 in FOUND and Inf
%   in DIST, so the result is always K x Nq.
%
%   NEARCODES_KNN(TEST, TRAIN, K, RADIUS) lists only codes within RADIUS
%   (a whole number >= 0, or Inf, the default), at most K of them, padded
%   as above. With K = N it is an exact radius search for any code length.
%
%   See also BITGAP, NEARCODES, NEARCODES_MERGE.
