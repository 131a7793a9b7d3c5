#!/usr/bin/python3
"""The usual NumPy evaluator of binary codes, the peer of nearcodes_eval in
the benchmark: the codes as +-1 rows, each test code's distances from their
inner product with every training code, a stable argsort, cumsum down the
ranked relevance; one test code at a time.  Every field of nearcodes_eval's
S is computed (the look-up figures at every radius from the sorted
distances), so that the benchmark can compare them field for field.

    eval_numpy.py DIR

DIR holds what the benchmark wrote: meta.txt (m n nq form L ties, then the
cutoffs, then the radii, a line each), test.u8 and train.u8 (column-major
codes, m bytes each), test_labels.bin and train_labels.bin (class labels as
float64, or memberships as uint8, L bytes a code).  Writes result.f64, the
fields in S's order, and prints "seconds S" for the evaluation alone: the
codes are unpacked to +-1 and the labels read before the clock starts, as a
user's would already be.

With ties 'average', the ranking figures are He et al.'s tie-aware values
(their expectation over every order of each tie group) from the counts at
each distance; that mode checks the extension's answers and is not timed
against it.
"""
import math
import sys
import time

import numpy as np


def read_meta(path):
    with open(path) as f:
        head = f.readline().split()
        top_r = [int(v) for v in f.readline().split()]
        radius = [float(v) for v in f.readline().split()]
    m, n, nq = int(head[0]), int(head[1]), int(head[2])
    return m, n, nq, head[3], int(head[4]), head[5], top_r, radius


def signs(codes, m, count):
    """Packed codes (bit b of byte i is bit 8i + b) as float32 rows of +-1."""
    bits = np.unpackbits(codes.reshape(count, m), axis=1, bitorder="little")
    return (bits.astype(np.float32) * 2 - 1).reshape(count, 8 * m)


def group_sum(before, rel_before, n, r):
    """The expected sum of precisions at the relevant positions of a tie
    group of n codes, r relevant, in a random order, below `before` codes
    of which rel_before are relevant."""
    if r == 0:
        return 0.0
    t = np.arange(1, n + 1, dtype=np.float64)
    above = (t - 1) * (r - 1) / (n - 1) if n > 1 else 0.0
    return r / n * float(np.sum((rel_before + above + 1) / (before + t)))


def log_choose(n, k):
    return math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)


def average_ranking(counts, rel_counts, cuts):
    """ap, and per cutoff the expected AP@R, hits and chance of no hit."""
    ends = np.cumsum(counts)
    starts = ends - counts
    rel_ends = np.cumsum(rel_counts)
    rel_starts = rel_ends - rel_counts
    sums = np.array([group_sum(int(starts[l]), int(rel_starts[l]), int(counts[l]),
                               int(rel_counts[l])) for l in range(len(counts))])
    sums_before = np.cumsum(sums) - sums
    total = int(rel_ends[-1]) if len(rel_ends) else 0
    ap = float(np.sum(sums)) / total if total else math.nan
    out = []
    for c in cuts:
        if c == 0:
            out.append((0.0, 0.0, 1.0))
            continue
        l = int(np.nonzero((starts < c) & (c <= ends))[0][0])
        k, n, r = c - int(starts[l]), int(counts[l]), int(rel_counts[l])
        before, rel_before = int(starts[l]), int(rel_starts[l])
        value, none = 0.0, 0.0
        for h in range(max(0, k - (n - r)), min(k, r) + 1):
            chance = math.exp(log_choose(r, h) + log_choose(n - r, k - h) - log_choose(n, k))
            if rel_before + h > 0:
                value += chance * (sums_before[l] + group_sum(before, rel_before, k, h)) / (rel_before + h)
            elif h == 0:
                none = chance
        out.append((value, rel_before + k * r / n, none))
    return ap, out


def evaluate(test, train, test_labels, train_labels, form, m, top_r, radius, ties):
    nq, n = test.shape[0], train.shape[0]
    nbits = 8 * m
    levels = nbits + 1
    cuts = [min(r, n) for r in top_r]
    within = [int(min(r, nbits)) for r in radius]
    ap = np.full(nq, math.nan)
    rel_q = np.zeros(nq)
    ap_at = np.zeros((nq, len(cuts)))
    hits_at = np.zeros((nq, len(cuts)))
    none_at = np.zeros((nq, len(cuts)))
    found_at = np.zeros((nq, levels))
    relevant_at = np.zeros((nq, levels))
    for q in range(nq):
        dist = 0.5 * (nbits - train @ test[q])
        if form == "classes":
            rel = train_labels == test_labels[q]
        else:
            rel = (train_labels @ test_labels[q]) > 0
        order = np.argsort(dist, kind="stable")
        ranked = rel[order]
        hits = np.cumsum(ranked)
        rel_q[q] = hits[-1] if n else 0
        # Codes and relevant codes within each radius, from the sorted
        # distances: the last rank at each distance.
        ends = np.searchsorted(dist[order], np.arange(levels), side="right")
        found_at[q] = ends
        relevant_at[q] = np.where(ends > 0, hits[np.maximum(ends, 1) - 1] if n else 0, 0)
        if ties == "average":
            counts = np.diff(np.concatenate(([0], ends)))
            rel_counts = np.diff(np.concatenate(([0], relevant_at[q])))
            ap[q], figures = average_ranking(counts, rel_counts, cuts)
            for i, (value, h, none) in enumerate(figures):
                ap_at[q, i], hits_at[q, i], none_at[q, i] = value, h, none
            continue
        ranks = np.flatnonzero(ranked) + 1
        precision = hits[ranks - 1] / ranks
        summed = np.cumsum(precision)
        if len(ranks):
            ap[q] = summed[-1] / len(ranks)
        for i, c in enumerate(cuts):
            h = int(hits[c - 1]) if c > 0 else 0
            hits_at[q, i] = h
            none_at[q, i] = h == 0
            ap_at[q, i] = summed[h - 1] / h if h else 0.0

    def mean_rows(x):
        return np.mean(x, axis=0) if x.shape[0] else np.full(x.shape[1], math.nan)

    has = rel_q > 0
    precision_at = np.where(np.array(cuts) > 0, hits_at / np.maximum(np.array(cuts), 1), 0.0)
    curve_p = mean_rows(relevant_at / np.maximum(found_at, 1))
    curve_r = mean_rows(relevant_at[has] / rel_q[has, None])
    none_within = np.sum(found_at == 0, axis=0)
    fields = [ap, [np.mean(ap[has]) if has.any() else math.nan], [np.sum(~has)],
              mean_rows(ap_at), mean_rows(precision_at),
              mean_rows(hits_at[has] / rel_q[has, None]), np.sum(none_at, axis=0),
              curve_p[within], curve_r[within], none_within[within], curve_p, curve_r]
    return np.concatenate([np.asarray(f, dtype=np.float64).ravel() for f in fields])


def main():
    folder = sys.argv[1]
    m, n, nq, form, labels, ties, top_r, radius = read_meta(folder + "/meta.txt")
    test = signs(np.fromfile(folder + "/test.u8", dtype=np.uint8), m, nq)
    train = signs(np.fromfile(folder + "/train.u8", dtype=np.uint8), m, n)
    if form == "classes":
        test_labels = np.fromfile(folder + "/test_labels.bin", dtype=np.float64)
        train_labels = np.fromfile(folder + "/train_labels.bin", dtype=np.float64)
    else:
        test_labels = np.fromfile(folder + "/test_labels.bin", dtype=np.uint8).reshape(nq, labels)
        train_labels = np.fromfile(folder + "/train_labels.bin", dtype=np.uint8).reshape(n, labels)
        test_labels = test_labels.astype(np.float32)
        train_labels = train_labels.astype(np.float32)
    start = time.perf_counter()
    result = evaluate(test, train, test_labels, train_labels, form, m, top_r, radius, ties)
    seconds = time.perf_counter() - start
    result.tofile(folder + "/result.f64")
    print("seconds %.6f" % seconds)


if __name__ == "__main__":
    main()
