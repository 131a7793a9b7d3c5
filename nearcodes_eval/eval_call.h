// The records every part of nearcodes_eval works on: what the checks read
// from the call (eval_inputs), the call's plan with the tables worked out
// once (eval_plan), each test code's counts and ranks in progress
// (query_counts), the sums that become the figures (figure_sums), and the
// scratch one worker computes in (worker_scratch).
#ifndef EVAL_CALL_H
#define EVAL_CALL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../distance/code_words.h"
#include "threads.h"

// ---- constants ----------------------------------------------------------------

constexpr int32_t bits_per_byte = 8;

// Scratch beyond the inputs and the result: every worker's counts, blocks
// and sums together, and the tables of cutoffs.  Threads that would not fit
// are not started.
constexpr size_t most_scratch_bytes = size_t(64) << 20;

// Training codes are read a block at a time: the block's codes (at most
// block_code_bytes, in a core's L1 and L2 caches), their distances to a test
// code, their relevance to it, and their labels or membership bit sets, for
// every test code of a tile in turn.
constexpr int64_t most_block_columns = 4096;
constexpr size_t block_code_bytes = 64 * 1024;
constexpr size_t block_bit_set_bytes = 256 * 1024;

// Pass one from a block's distances tallies each pair into one of this many
// copies of a test code's counts in turn, so that a run of equal distances
// does not wait on one counter; pass two counts ranks the same way (a tally
// kernel's group of test codes keeps as many counters apart).  Four, as the
// floor's kernels keep one to four (bench/RESULTS.md, nearcodes_eval);
// other counts were not timed.
constexpr int64_t tally_copies = 4;

// A sum of many figures, each in [0, 1], as a fixed-point number of
// 2^-fixed_bits: integers add up to the same bits in any order, so a figure
// is the same whatever the threads and the split of the work.  52 bits, a
// double's own below 1, so that a figure becomes its integer with one
// addition (fixed_of), in vector lanes as in scalar code; 2^64 terms of at
// most 2^52 still fit a sum.
using fixed_sum = unsigned __int128;
constexpr int fixed_bits = 52;

// Under 'stable', pass one notes where each relevant code falls among the
// codes at its distance, up to this many a test code of a tile or a run
// (at most N); a tile or run with no more relevant codes than that needs no
// pass two over the training codes.  8 bytes each, 512 KiB a test code:
// the NUS-WIDE-shaped case (up to 53,000 relevant codes of 193,734 a test
// code) fits, and tiles of 4 on 15 threads take 30 MiB (bench/RESULTS.md,
// nearcodes_eval).
constexpr int64_t most_places = 65536;

// A tally kernel's counter at distance d holds the codes at d in its high
// half and the relevant codes in its low half, starting from the key
// d << place_distance_shift, so that the counter just written for a
// relevant pair is its place as it stands (relevant_place).  Where a test
// code's relevant codes fit the room, none of its counters holds more than
// most_places of them, which the 17 bits below the distance hold; past the
// room a count may carry into the distance and on into the codes, and the
// counts are read by taking the key away first.  Places are kept where the
// distances fit the 15 bits of the low half above: codes of up to 4095
// bytes.
constexpr int place_distance_shift = 17;
constexpr int64_t most_place_bins = int64_t(1) << (32 - place_distance_shift);
static_assert(most_places < (int64_t(1) << place_distance_shift),
              "a place's relevant count fits below its distance");

// Pass one reads each training code once for up to this many test codes of
// a tile, held in registers, and tallies each pair as its distance is
// formed: four, as the floor's fastest kernels hold (bench/RESULTS.md,
// nearcodes_eval).
constexpr int most_group = 4;

// A group of test codes whose pairs so far were relevant more often than
// one in this many is tallied without a branch on each pair's relevance
// (bench/RESULTS.md, nearcodes_eval).
constexpr int64_t dense_relevance_share = 16;

// ---- what the call gives -----------------------------------------------------------

enum tie_rule { ties_stable = 0, ties_average = 1 };

// Class labels (one number a code), label memberships (L rows, a column a
// code) or a relevance matrix (N x Nq).
enum relevance_form { form_classes = 0, form_memberships = 1, form_matrix = 2 };

// A numeric or logical host array as the computing reads it.
struct host_numbers {
    const void *data;
    int class_id;
    int64_t rows;
    int64_t cols;
    bool sparse;
    const size_t *row_index;     // sparse only
    const size_t *column_start;  // sparse only, cols + 1 entries
};

struct eval_inputs {
    const uint8_t *test;
    const uint8_t *train;
    int64_t bytes;
    int64_t num_test;
    int64_t num_train;
    relevance_form form;
    host_numbers test_labels;   // classes and memberships
    host_numbers train_labels;
    host_numbers relevant;      // the matrix form
    int64_t label_rows;         // L of the memberships
    const double *top_r;        // the cutoffs as given
    int64_t num_top_r;
    const double *radius;       // the radii as given; none given: the default
    int64_t num_radius;
    tie_rule ties;
};

// ---- the call's plan ---------------------------------------------------------------

// Test code and training codes of one kernel pass: each training code's
// distance into distances[j].
using distance_kernel = void (*)(const uint8_t *query, const uint8_t *codes, int64_t columns,
                                 const code_layout &layout, uint32_t *distances);

struct query_counts;

// Up to most_group test codes of a tile over a block of training codes,
// for a kernel that tallies each pair as it forms its distance: the test
// codes, their counts, and what their relevance is read from (class labels,
// one-word bit sets or bytes a pair, by the kernel's kind).
struct tally_group {
    const uint8_t *queries[most_group];
    query_counts *counts[most_group];
    int64_t room;                        // places_room
    const double *labels;                // the block's class labels
    double label[most_group];
    const uint64_t *bits;                // the block's one-word bit sets
    uint64_t mine[most_group];
    const uint8_t *relevant[most_group]; // a byte a pair
};

using tally_kernel = void (*)(const tally_group &group, const uint8_t *codes, int64_t columns,
                              const code_layout &layout);

struct eval_plan {
    eval_inputs in;
    code_layout layout;
    int64_t bins;            // distances 0 .. 8 M
    distance_kernel kernel;
    // Pass one's kernels, for few relevant pairs and for many, each for
    // one test code and for most_group of them; null where the CPU counts
    // without popcnt, whose pass one goes through `kernel` and the
    // distances of a block.
    tally_kernel tally_kernels[2][2];
    // Pass two from a test code's places and their offsets.
    void (*rank_places)(const eval_plan &plan, query_counts *counts);
    // The distinct cutoffs min(R, N), ascending, and each given cutoff's place
    // among them.
    int64_t *cuts;
    int64_t num_cuts;
    int64_t *cut_of_given;
    int64_t label_words;     // 64-bit words of a membership bit set
    // Every training code's membership bit set, packed once a call where
    // it fits the scratch (label_words each); null: packed a block at a time.
    const uint64_t *train_bits;
    // Places a test code of a tile, or a run, may note (under 'stable'
    // most_places or N if fewer, else 0).
    int64_t places_room;
    int64_t block_columns;
    // What the workers' and the runs' scratch may take together: at most
    // most_scratch_bytes, and no more than fits beside the result under
    // the memory the process may use.
    uint64_t scratch_room;
    // Where the result's figures go.
    double *ap;              // 1 x Nq
};

// ---- one test code in progress -------------------------------------------------------

// A relevant code's place: the codes at its distance d up to and including
// it << 32, plus its distance d << place_distance_shift, plus the relevant
// codes at d up to and including it.  From these and the counts at smaller
// distances come its rank and the relevant codes ranked up to it.
using relevant_place = uint64_t;

struct query_counts {
    // Pass one: the training codes, and the relevant ones, at each distance.
    uint32_t *codes;
    uint32_t *relevant;
    // Pass one's tally_copies copies of (codes, relevant codes) at each
    // distance (a tally kernel's group fills the first only), added into
    // codes and relevant at the pass's end; pass two's copies of the codes
    // ranked at each distance.
    uint32_t *tally;
    // A tally kernel's counter at each distance, from its key: the codes
    // in the high half, the relevant codes in the low half.
    uint64_t *pairs;
    // Pass one's places of the relevant codes, places_room and one more
    // that takes a tally kernel's writes past the room; num_places: the
    // relevant codes met, past places_room when too many were.
    relevant_place *places;
    int64_t num_places;
    // Pass two ('stable'): the rank the next code at each distance takes,
    // and the number of relevant codes in ranks up to the next relevant
    // one's; the precision sum at the relevant ranks, and for each distinct
    // cutoff, the sum and the hits of the ranks above it and past the cutoff
    // before it.
    int64_t *next_rank;
    int64_t *next_relevant;
    // Ranking from the places: at each distance, what turns a place into
    // its rank (high half) and the relevant codes up to it (low half).
    uint64_t *place_offsets;
    fixed_sum ap;
    fixed_sum *cut_sum;
    int64_t *cut_hits;
};

// The sums over test codes that the figures are means of.
struct figure_sums {
    fixed_sum ap;
    int64_t with_relevant;
    fixed_sum *cut_ap;          // num_cuts each
    fixed_sum *cut_precision;
    fixed_sum *cut_recall;
    fixed_sum *cut_none;
    fixed_sum *curve_precision; // bins each
    fixed_sum *curve_recall;
    int64_t *curve_none;
};

// What relevance needs of a block and of the test codes of a tile.
struct relevance_scratch {
    double *train_labels;     // block_columns
    const double *block_labels;  // the block's labels: train_labels or the call's doubles
    uint64_t *train_bits;     // block_columns x label_words
    const uint64_t *block_bits;  // the block's bit sets: train_bits or the plan's
    double *test_labels;      // a tile's
    uint64_t *test_bits;      // a tile's, label_words each
};

struct worker_scratch {
    uint32_t *distances;      // block_columns
    uint8_t *relevant;        // most_group x block_columns
    relevance_scratch labels;
    query_counts *queries;    // a tile's
    figure_sums sums;
};

// A figure in [0, 1] to the nearest 2^-fixed_bits: value * 2^52 + 2^52 is
// a double in [2^52, 2^53], whose bits less those of 2^52 are that integer,
// even at 2^53, where the exponent's step carries the mantissa's count.
constexpr double fixed_one = 0x1p52;
static_assert(fixed_bits == 52, "fixed_of counts in the units of a double in [2^52, 2^53]");

static inline uint64_t double_bits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

static inline uint64_t fixed_of(double value)
{
    return double_bits(value * fixed_one + fixed_one) - double_bits(fixed_one);
}

static inline double value_of(fixed_sum sum)
{
    return double(sum) / fixed_one;
}

#endif  // EVAL_CALL_H
