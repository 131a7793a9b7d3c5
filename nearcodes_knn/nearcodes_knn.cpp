// nearcodes_knn: for each test code, the k training codes nearest to it in
// Hamming distance (Hamming ranking), exact, for codes of any length.
//
//   [found, dist] = nearcodes_knn(test, train, k)
//   [found, dist] = nearcodes_knn(test, train, k, radius)
//
// Column q of found lists 1-based training columns by distance over all
// 8 * M bits, ascending, equal distances by ascending column; dist holds
// their distances.  Only codes within the radius (Inf unless given) are
// listed, at most k; the rows past the last listed code hold 0 in found
// and Inf in dist, so the result is k x Nq whatever the number of codes.
//
// Start at mexFunction, at the end.  Two ways of selecting serve every call:
//
// - A bound.  Each test code keeps a list of candidates and the largest
//   distance a new one may have (the radius at first).  Once the list holds
//   k codes past some spare room, it keeps the k nearest and the bound
//   drops below the k-th distance: the training codes are read in
//   ascending column order, so a later code at the k-th distance loses the
//   tie.  Distances are small whole numbers, so the bound falls fast and
//   nearly every code costs one comparison after its distance.
// - Counting.  Where k is a large share of the codes (the full ranking),
//   every distance is kept, counted by value, and the columns are placed
//   by a counting sort, stable, so ties stay in column order.
//
// Many test codes are handed out in tiles: a worker takes a few test codes
// and reads the training codes a cache-sized block at a time, each block
// for every test code of the tile.  A few test codes (one included) are
// answered by every worker over its own runs of training columns, and
// their lists merged at the end.
//
// The call keeps nothing between calls but the kernel each code length's
// trial chose.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "../distance/code_words.h"
#include "../distance/cpu_kinds.h"
#include "huge_pages.h"
#include "mex_host.h"
#include "threads.h"

// ---- constants ----------------------------------------------------------------

static const char msg_inputs[] = "Three or four input arguments required.";
static const char msg_outputs[] = "One or two output arguments required.";
static const char msg_test_class[] = "Test matrix must be uInt8";
static const char msg_train_class[] = "Training matrix must be uInt8";
static const char msg_rows[] = "Test and training matrices must have the same number of rows.";
static const char msg_code_rows[] = "Codes must have at most 268435455 rows.";
static const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
static const char msg_train_columns[] = "Training matrix must have at most 2147483647 columns.";
static const char msg_k_class[] = "K must be a real, full double scalar.";
static const char msg_k_value[] = "K must be a whole number from 0 to 2147483647.";
static const char msg_radius_class[] = "Radius must be a real, full double scalar.";
static const char msg_radius_value[] = "Radius must be a whole number of at least 0, or Inf.";
static const char msg_result_size[] = "The result must have at most 2147483647 elements.";

constexpr int least_inputs = 3;
constexpr int most_inputs = 4;
constexpr int most_outputs = 2;
// Columns are numbered in int32 entries, and the host's 32-bit array
// interface counts a result's elements in 32 bits.
constexpr uint64_t most_columns = INT32_MAX;
constexpr uint64_t most_result_elements = INT32_MAX;
// A distance, up to 8 * M, stays a positive int32.
constexpr uint64_t most_code_bytes = INT32_MAX / 8;
constexpr int32_t bits_per_byte = 8;

// A list is cut and sorted by counting its distances, those below this
// many; a list that may hold larger ones (codes of 512 bytes and more,
// before the bound has fallen) is cut by selection and sorted by
// comparison instead.
constexpr int32_t list_bins = 4096;

// The spare room of a candidate list past its k codes: a list is cut back
// to k when full, so at least this many arrivals pass between two cuts.
constexpr int64_t least_spare = 64;

// A tile: up to this many test codes, each read against a block of training
// codes of about train_block_bytes, which stays in the core's L1 and L2
// caches while every test code of the tile passes over it.
constexpr int64_t most_tile_queries = 16;
constexpr size_t train_block_bytes = 64 * 1024;
// Counting ranks each of fewer test codes than threads on every thread,
// over runs of training columns of at least this many codes, a few runs a
// thread; each run counts into a histogram of its own.
constexpr int64_t least_counting_run = 16384;
constexpr int64_t counting_runs_per_thread = 4;
// Fewer test codes than this times the threads are answered over runs of
// training columns instead: at four tiles a thread or more, the last tiles
// keep few threads waiting.
constexpr int64_t tiles_per_thread = 4;
// A run of training columns that a worker takes at a time, in bytes of codes.
constexpr size_t train_run_bytes = 256 * 1024;

// The candidate lists of all workers together may take this much, or as
// much as the result if more; more threads than fit are not started.
constexpr size_t most_list_bytes = size_t(64) << 20;

// Counting sorts every distance of a test code, where selecting with a
// bound would keep a list of at least k / (k + spare) of the codes anyway:
// from k >= N / 8 on.  It counts into 8 * M + 1 bins, so it is used only
// while they stay few beside the codes.
constexpr int64_t counting_share = 8;
constexpr int64_t least_counting_bins = 4096;

// The kernels are timed on about this many pairs of a call's own codes, at
// most trial_most_columns training codes of at most trial_bytes: 4096
// 32-byte codes take 128 KiB, in a core's L2 cache, so the trial compares
// counting rather than memory, in well under a millisecond, once per load.
constexpr int64_t trial_pairs = 4096;
constexpr int64_t trial_most_columns = 4096;
constexpr size_t trial_bytes = 32 * 4096;

// What one thread takes at least for a byte of result that goes to memory
// (bitgap's streaming floor, measured on fresh rows).
constexpr double result_ns_per_byte = 0.13;

// ---- the record -----------------------------------------------------------------

// A test code's candidates: keys (distance << 32 | 0-based column), which
// order as the answer does, by distance then column, kept in column order
// until the answer is written.
struct candidate_list {
    uint64_t *keys;
    uint32_t *bins;  // list_bins counters, the worker's own
    int64_t count;
    int64_t capacity;
    int64_t keep;    // k, or N when smaller
    int32_t bound;   // largest distance still taken; -1 once nothing can enter
};

// One pass of a kernel: a test code against a run of training codes.
struct scan_args {
    const uint8_t *query;
    const uint8_t *codes;   // the run's first training code
    int64_t first_column;   // its 0-based column
    int64_t columns;
    const code_layout *layout;
};

using scan_kernel = void (*)(const scan_args &args, candidate_list *list);
// The same codes against pass_queries test codes at once (args.query unused).
constexpr int pass_queries = 4;
using scan_four_kernel = void (*)(const scan_args &args, const uint8_t *const *queries,
                                  candidate_list *const *lists);
// Counting: each distance into distances[j], counted in histogram.
using count_kernel = void (*)(const scan_args &args, uint32_t *distances, uint32_t *histogram);

// How a code length is read: codes of 1 to 7 bytes as one assembled word;
// 8 to 71 bytes as 1 to 8 full words and maybe a tail word, each with a
// kernel of its own, whose loops the compiler unrolls; any longer length by
// one kernel that loops over the words.
enum {
    shape_any = 0,
    shape_small_first = 1,   // 1 to 7 bytes: shape = bytes
    shape_words_first = 8,   // full words w (1 to 8), tail t: 8 + 2 (w - 1) + t
    shape_count = 24
};
constexpr int most_shape_words = 8;

// What the trial found for one shape: whether it has been timed, the kind
// kept and its nanoseconds a pair of codes.
struct kind_choice {
    bool timed;
    int kind;
    double ns_per_pair;
};

// Everything the workers of one call read, and where each writes.
struct knn_call {
    const uint8_t *test;
    const uint8_t *train;
    code_layout layout;
    int64_t num_test;
    int64_t num_train;
    int64_t k;          // rows of the result
    int64_t keep;       // min(k, N): the most codes a column lists
    int32_t bound;      // min(radius, 8 M)
    int32_t *found;     // k x num_test
    double *dist;       // k x num_test, or null when not asked for
    scan_kernel scan;
    scan_four_kernel scan_four;  // null where the kind has none
    count_kernel count;
    // Bound selection: each worker's lists (lists_per_worker of them),
    // their keys, list_capacity each, and each worker's list_bins counters.
    candidate_list *lists;
    uint64_t *keys;
    uint32_t *list_counters;
    int64_t lists_per_worker;
    int64_t list_capacity;
    int64_t tile_queries;
    int32_t workers;    // how many sets of lists there are
    // Counting: each worker's distances (num_train) and histogram (bins).
    uint32_t *distances;
    uint32_t *histograms;
    int64_t bins;
    // Each worker's first row of each bin (bins + 1, cut at keep).
    int64_t *bin_rows;
    // Counting one test code over runs of training columns: the code and
    // the runs, each with its own next row of each bin (runs x bins, in
    // histograms); bin_rows is then the code's alone.
    int64_t query;
    int64_t run_columns;
    int64_t runs;
    work_queue queue;
};

// ---- file-scope state -------------------------------------------------------

// The kernel kind each code shape selects with.  Which kind is fastest
// belongs to the CPU, so each shape times them on a call's own codes; that
// trial costs more than a small call, so it is done once, on the first call
// of the shape with the trial's pairs, and kept for the rest of the
// library's life.  Unloading the library forgets it.
static kind_choice chosen[shape_count] = {};

// ---- kernels ---------------------------------------------------------------------

static int shape_of(size_t bytes)
{
    if (bytes < 8)
        return bytes == 0 ? shape_any : int(bytes);
    const size_t words = bytes / 8;
    if (words > size_t(most_shape_words))
        return shape_any;
    return shape_words_first + 2 * int(words - 1) + (bytes % 8 ? 1 : 0);
}

// The test code's words, read as the training codes are, so that the XOR
// of the two counts the differing bits.
template <int FULL, int SMALL, bool TAIL>
static inline void load_query(const uint8_t *query, const code_layout &c, uint64_t *words)
{
    if constexpr (SMALL > 0) {
        words[0] = load_small_code<SMALL>(query);
    } else if constexpr (FULL > 0) {
        for (int w = 0; w < FULL; ++w)
            words[w] = load_word64(query + 8 * w);
        if constexpr (TAIL)
            words[FULL] = load_tail_word(query, c);
    }
}

// The distance of one training code to the test code: FULL full words and
// a tail, or SMALL bytes, known to the compiler; FULL 0 and SMALL 0 for any
// length, whose words come from both codes' bytes.
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline int32_t
code_distance(const uint64_t *words, const uint8_t *query, const uint8_t *code, const code_layout &c)
{
    if constexpr (SMALL > 0) {
        return Bits::count(load_small_code<SMALL>(code) ^ words[0]);
    } else if constexpr (FULL > 0) {
        int32_t sum = 0;
        for (int w = 0; w < FULL; ++w)
            sum += Bits::count(load_word64(code + 8 * w) ^ words[w]);
        if constexpr (TAIL)
            sum += Bits::count(load_tail_word(code, c) ^ words[FULL]);
        return sum;
    } else {
        int32_t sum = 0;
        for (size_t w = 0; w < c.full_words; ++w)
            sum += Bits::count(load_word64(code + 8 * w) ^ load_word64(query + 8 * w));
        if (c.has_tail)
            sum += Bits::count(load_tail_word(code, c) ^ load_tail_word(query, c));
        return sum;
    }
}

static bool column_order(uint64_t a, uint64_t b)
{
    return uint32_t(a) < uint32_t(b);
}

// Cuts a list of more than keep codes, in column order, back to its keep
// nearest, in column order still; what is left bounds the codes still to
// come, which have higher columns and so lose ties.  A list holds no
// distance above bound + 1 (the distance at which the last cut ended).
__attribute__((noinline)) static void cut_list(candidate_list *list)
{
    uint64_t *keys = list->keys;
    const int64_t count = list->count;
    const int64_t keep = list->keep;
    int32_t last = 0;
    if (list->bound + 1 < list_bins) {
        uint32_t *bins = list->bins;
        std::memset(bins, 0, size_t(list->bound + 2) * sizeof *bins);
        for (int64_t i = 0; i < count; ++i)
            ++bins[keys[i] >> 32];
        int64_t below = 0;
        while (below + bins[last] < keep)
            below += bins[last++];
        int64_t at_last = keep - below;
        int64_t kept = 0;
        for (int64_t i = 0; i < count; ++i) {
            const int32_t d = int32_t(keys[i] >> 32);
            if (d < last || (d == last && at_last-- > 0))
                keys[kept++] = keys[i];
        }
    } else {
        std::nth_element(keys, keys + keep - 1, keys + count);
        last = int32_t(keys[keep - 1] >> 32);
        std::sort(keys, keys + keep, column_order);
    }
    list->count = keep;
    list->bound = last - 1;
}

// A list's codes by distance, then column: counted by distance into the
// room past them (a list has room for twice keep), or compared where
// distances may be large.
static void sort_list(candidate_list *list)
{
    if (list->count > list->keep)
        cut_list(list);
    uint64_t *keys = list->keys;
    const int64_t count = list->count;
    uint32_t top = 0;
    for (int64_t i = 0; i < count; ++i)
        top = std::max(top, uint32_t(keys[i] >> 32));
    if (top >= uint32_t(list_bins)) {
        std::sort(keys, keys + count);
        return;
    }
    uint32_t *bins = list->bins;
    std::memset(bins, 0, size_t(top + 1) * sizeof *bins);
    for (int64_t i = 0; i < count; ++i)
        ++bins[keys[i] >> 32];
    uint32_t start = 0;
    for (uint32_t d = 0; d <= top; ++d) {
        const uint32_t in_bin = bins[d];
        bins[d] = start;
        start += in_bin;
    }
    uint64_t *sorted = keys + count;
    for (int64_t i = 0; i < count; ++i)
        sorted[bins[keys[i] >> 32]++] = keys[i];
    std::memcpy(keys, sorted, size_t(count) * sizeof *keys);
}

static inline int32_t add_candidate(candidate_list *list, int32_t distance, int64_t column)
{
    list->keys[list->count++] = (uint64_t(uint32_t(distance)) << 32) | uint64_t(column);
    if (list->count == list->capacity)
        cut_list(list);
    return list->bound;
}

// The loop every scalar kernel runs: one distance and one comparison a
// code; the rare code within the bound is added, which may lower it.
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline void scan_codes(const scan_args &a, candidate_list *list)
{
    int32_t bound = list->bound;
    if (bound < 0)
        return;
    uint64_t words[most_shape_words + 1];
    load_query<FULL, SMALL, TAIL>(a.query, *a.layout, words);
    // Locals, which the list's stores cannot be taken to change.
    const code_layout c = *a.layout;
    const int64_t columns = a.columns;
    const int64_t first_column = a.first_column;
    const uint8_t *code = a.codes;
    for (int64_t j = 0; j < columns; ++j, code += c.bytes) {
        const int32_t d = code_distance<FULL, SMALL, TAIL, Bits>(words, a.query, code, c);
        if (d <= bound) {
            bound = add_candidate(list, d, first_column + j);
            if (bound < 0)
                return;
        }
    }
}

template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline void count_codes(const scan_args &a, uint32_t *distances,
                                                              uint32_t *histogram)
{
    uint64_t words[most_shape_words + 1];
    load_query<FULL, SMALL, TAIL>(a.query, *a.layout, words);
    const code_layout c = *a.layout;
    const uint8_t *code = a.codes;
    for (int64_t j = 0; j < a.columns; ++j, code += c.bytes) {
        const int32_t d = code_distance<FULL, SMALL, TAIL, Bits>(words, a.query, code, c);
        distances[j] = uint32_t(d);
        ++histogram[d];
    }
}

// Four test codes at once, with the instruction: each training code's
// words are loaded (and a tail word shifted) once for all four, and each
// test code's distance compared with its own bound.  Codes of any length
// from 72 bytes on are read once a test code, as alone.  Against one test
// code a pass, 10^6 training codes, 10^3 test codes, k = 10, 15 threads,
// best of 9 calls (AMD EPYC, family 17h): 5-byte codes 32.2 ms against
// 58.9, 12-byte 55.6 and 57.6 against 76.4 and 78.0, 24-byte 83.7 against
// 154.0; forced to this kind, 8-byte codes 30.3 against 53.7 and 32-byte
// (k = 100) 114.5 against 206.5.
template <int FULL, int SMALL, bool TAIL>
POPCNT_TARGET static void scan_four_popcnt(const scan_args &a, const uint8_t *const *queries,
                                           candidate_list *const *lists)
{
    constexpr int words_of_code = SMALL > 0 ? 1 : FULL + (TAIL ? 1 : 0);
    if constexpr (words_of_code == 0) {
        for (int i = 0; i < pass_queries; ++i) {
            scan_args one = a;
            one.query = queries[i];
            scan_codes<FULL, SMALL, TAIL, popcnt_bits>(one, lists[i]);
        }
    } else {
        const code_layout c = *a.layout;
        uint64_t words[pass_queries][words_of_code];
        int32_t bound[pass_queries];
        bool open = false;
        for (int i = 0; i < pass_queries; ++i) {
            load_query<FULL, SMALL, TAIL>(queries[i], c, words[i]);
            bound[i] = lists[i]->bound;
            open = open || bound[i] >= 0;
        }
        if (!open)
            return;
        const int64_t columns = a.columns;
        const int64_t first_column = a.first_column;
        const uint8_t *code = a.codes;
        for (int64_t j = 0; j < columns; ++j, code += c.bytes) {
            uint64_t code_words[words_of_code];
            load_query<FULL, SMALL, TAIL>(code, c, code_words);
#pragma GCC unroll 4
            for (int i = 0; i < pass_queries; ++i) {
                int32_t d = 0;
#pragma GCC unroll 9
                for (int w = 0; w < words_of_code; ++w)
                    d += popcnt_bits::count(code_words[w] ^ words[i][w]);
                if (d <= bound[i])
                    bound[i] = add_candidate(lists[i], d, first_column + j);
            }
        }
    }
}

template <int FULL, int SMALL, bool TAIL>
POPCNT_TARGET static void scan_popcnt(const scan_args &a, candidate_list *list)
{
    scan_codes<FULL, SMALL, TAIL, popcnt_bits>(a, list);
}

template <int FULL, int SMALL, bool TAIL>
static void scan_plain(const scan_args &a, candidate_list *list)
{
    scan_codes<FULL, SMALL, TAIL, plain_bits>(a, list);
}

template <int FULL, int SMALL, bool TAIL>
POPCNT_TARGET static void count_popcnt(const scan_args &a, uint32_t *distances, uint32_t *histogram)
{
    count_codes<FULL, SMALL, TAIL, popcnt_bits>(a, distances, histogram);
}

template <int FULL, int SMALL, bool TAIL>
static void count_plain(const scan_args &a, uint32_t *distances, uint32_t *histogram)
{
    count_codes<FULL, SMALL, TAIL, plain_bits>(a, distances, histogram);
}

// AVX2, for 8, 16 and 32 bytes: four distances a step, two steps a turn,
// compared with the bound at once; only a turn that holds a code within it
// leaves the vector registers, for the steps' lanes in column order.  The
// codes after the last whole turn go to the scalar kernel.  One test and
// branch a turn instead of a step: 8-byte codes, 10^6 of them against 10^3
// test codes, k = 10, on 15 threads, best of 9: 22.0 and 22.8 ms a call
// against 23.7 and 24.0 (AMD EPYC, family 17h); 16-byte codes 55.5 against
// 57.1.
AVX2_TARGET static bool take_lanes(__m256i distances, int64_t first_column, candidate_list *list,
                                   int32_t *bound)
{
    uint64_t lanes[4];
    std::memcpy(lanes, &distances, sizeof lanes);
    for (int lane = 0; lane < 4; ++lane) {
        if (int32_t(lanes[lane]) > *bound)
            continue;
        *bound = add_candidate(list, int32_t(lanes[lane]), first_column + lane);
        if (*bound < 0)
            return false;
    }
    return true;
}

template <int WORDS>
AVX2_TARGET static void scan_avx2(const scan_args &a, candidate_list *list)
{
    int32_t bound = list->bound;
    if (bound < 0)
        return;
    const __m256i code = repeated_code<WORDS>(a.query);
    __m256i limit = _mm256_set1_epi64x(int64_t(bound) + 1);
    const int64_t turns_end = a.columns - a.columns % 8;
    const uint8_t *codes = a.codes;
    for (int64_t j = 0; j < turns_end; j += 8, codes += 64 * WORDS) {
        const __m256i d0 = four_distances<WORDS>(codes, &code);
        const __m256i d1 = four_distances<WORDS>(codes + 32 * WORDS, &code);
        const __m256i within =
            _mm256_or_si256(_mm256_cmpgt_epi64(limit, d0), _mm256_cmpgt_epi64(limit, d1));
        if (_mm256_testz_si256(within, within))
            continue;
        if (!take_lanes(d0, a.first_column + j, list, &bound) ||
            !take_lanes(d1, a.first_column + j + 4, list, &bound))
            return;
        limit = _mm256_set1_epi64x(int64_t(bound) + 1);
    }
    scan_args rest = a;
    rest.codes = a.codes + turns_end * 8 * WORDS;
    rest.first_column = a.first_column + turns_end;
    rest.columns = a.columns - turns_end;
    scan_popcnt<WORDS, 0, false>(rest, list);
}

// AVX2 over four test codes at once: each block of training codes is
// loaded and split into nibbles once for all four (split_nibbles), and one
// test of all four comparisons a step leaves the vector registers only for
// a step that holds a code within some bound.  Against one test code a
// pass, best of 9 calls on 15 threads over 10^6 training codes (AMD EPYC,
// family 17h, whose two shuffle units bound both): 8-byte codes, 10^4
// test codes, k = 10, 187.7 ms against 195.5; 16-byte, 10^3, k = 10, 47.4
// against 52.6; 32-byte, k = 100, 95.8 against 108.8.
template <int WORDS>
AVX2_TARGET static void scan_four_avx2(const scan_args &a, const uint8_t *const *queries,
                                       candidate_list *const *lists)
{
    int32_t bound[pass_queries];
    nibble_split code[pass_queries];
    __m256i limit[pass_queries];
    bool open = false;
#pragma GCC unroll 4
    for (int i = 0; i < pass_queries; ++i) {
        bound[i] = lists[i]->bound;
        open = open || bound[i] >= 0;
        code[i] = split_nibbles(repeated_code<WORDS>(queries[i]));
        limit[i] = _mm256_set1_epi64x(int64_t(bound[i]) + 1);
    }
    if (!open)
        return;
    const int64_t steps_end = a.columns - a.columns % 4;
    const uint8_t *codes = a.codes;
    for (int64_t j = 0; j < steps_end; j += 4, codes += 32 * WORDS) {
        nibble_split blocks[WORDS];
#pragma GCC unroll 4
        for (int w = 0; w < WORDS; ++w) {
            nibble_split block = split_nibbles(load_block(codes + 32 * w));
            // Hidden from the compiler, which would otherwise fold the
            // split back into each test code's XOR, two steps more each.
            __asm__("" : "+x"(block.low), "+x"(block.high));
            blocks[w] = block;
        }
        __m256i d[pass_queries];
        __m256i within = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int i = 0; i < pass_queries; ++i) {
            __m256i sums[WORDS];
#pragma GCC unroll 4
            for (int w = 0; w < WORDS; ++w)
                sums[w] = split_quarter_sums(blocks[w], code[i]);
            d[i] = code_lanes<WORDS>(sums);
            within = _mm256_or_si256(within, _mm256_cmpgt_epi64(limit[i], d[i]));
        }
        if (_mm256_testz_si256(within, within))
            continue;
        for (int i = 0; i < pass_queries; ++i) {
            take_lanes(d[i], a.first_column + j, lists[i], &bound[i]);
            limit[i] = _mm256_set1_epi64x(int64_t(bound[i]) + 1);
        }
    }
    for (int i = 0; i < pass_queries; ++i) {
        scan_args rest = a;
        rest.query = queries[i];
        rest.codes = a.codes + steps_end * 8 * WORDS;
        rest.first_column = a.first_column + steps_end;
        rest.columns = a.columns - steps_end;
        scan_popcnt<WORDS, 0, false>(rest, lists[i]);
    }
}

// The kernels of each kind for each shape, in shape order; null where a
// kind has none (AVX2 has kernels for 8, 16 and 32 bytes only).  Counting
// has no AVX2 kernels: its cost is in storing and counting each distance.
#define EACH_SHAPE(KERNEL)                                                                     \
    {                                                                                          \
        KERNEL<0, 0, false>, KERNEL<0, 1, false>, KERNEL<0, 2, false>, KERNEL<0, 3, false>,    \
            KERNEL<0, 4, false>, KERNEL<0, 5, false>, KERNEL<0, 6, false>,                     \
            KERNEL<0, 7, false>, KERNEL<1, 0, false>, KERNEL<1, 0, true>,                      \
            KERNEL<2, 0, false>, KERNEL<2, 0, true>, KERNEL<3, 0, false>, KERNEL<3, 0, true>,  \
            KERNEL<4, 0, false>, KERNEL<4, 0, true>, KERNEL<5, 0, false>, KERNEL<5, 0, true>,  \
            KERNEL<6, 0, false>, KERNEL<6, 0, true>, KERNEL<7, 0, false>, KERNEL<7, 0, true>,  \
            KERNEL<8, 0, false>, KERNEL<8, 0, true>                                            \
    }

static const scan_kernel scan_kernels[kernel_kinds][shape_count] = {
    EACH_SHAPE(scan_plain),
    EACH_SHAPE(scan_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     scan_avx2<1>, nullptr, scan_avx2<2>, nullptr, nullptr, nullptr, scan_avx2<4>, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Four test codes a pass, for each kind and shape; null where a kind has
// none (the plain kind, and AVX2 beside its three lengths).
static const scan_four_kernel scan_four_kernels[kernel_kinds][shape_count] = {
    {},
    EACH_SHAPE(scan_four_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     scan_four_avx2<1>, nullptr, scan_four_avx2<2>, nullptr, nullptr, nullptr, scan_four_avx2<4>,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

static const count_kernel count_kernels[2][shape_count] = {
    EACH_SHAPE(count_plain),
    EACH_SHAPE(count_popcnt),
};

#undef EACH_SHAPE

// ---- choosing a kernel --------------------------------------------------------------

// A test build that selects with one kind only, where the CPU and the code
// length allow it (KNN_FORCE_KERNEL=kernel_avx2, say), so that each kind is
// checked against the reference.
#if defined(KNN_FORCE_KERNEL)
constexpr int forced_kind = KNN_FORCE_KERNEL;
#else
constexpr int forced_kind = -1;
#endif

// The kinds this build may select a shape with on this CPU.
static void usable_for(int shape, bool usable[kernel_kinds])
{
    bool has_kernel[kernel_kinds];
    for (int kind = 0; kind < kernel_kinds; ++kind)
        has_kernel[kind] = scan_kernels[kind][shape] != nullptr;
    usable_kinds(has_kernel, forced_kind, usable);
}

// The trial: test codes from the first on against the first training codes,
// as many of each as make trial_pairs, and at least four where the call has
// them, so that each kind is timed four test codes a pass where it has a
// kernel for that, as calls of many test codes run.  Its lists take exact
// matches only, so every kind does the work of a call whose bound has
// fallen to the nearest codes; lists of codes that match often are cut,
// alike for every kind.
struct kernel_trial {
    const knn_call *call;
    int shape;
    int64_t columns;
    int64_t queries;
    uint64_t keys[pass_queries][2 * least_spare];
    uint32_t bins[list_bins];
};

static void run_trial(void *context, int kind)
{
    kernel_trial *trial = static_cast<kernel_trial *>(context);
    const knn_call &call = *trial->call;
    const scan_four_kernel four = scan_four_kernels[kind][trial->shape];
    candidate_list lists[pass_queries];
    candidate_list *passed[pass_queries];
    const uint8_t *queries[pass_queries];
    scan_args args = {nullptr, call.train, 0, trial->columns, &call.layout};
    int64_t q = 0;
    while (q < trial->queries) {
        const int at_once = four != nullptr && q + pass_queries <= trial->queries ? pass_queries : 1;
        for (int i = 0; i < at_once; ++i) {
            lists[i] = candidate_list{trial->keys[i], trial->bins, 0, 2 * least_spare, least_spare, 0};
            passed[i] = &lists[i];
            queries[i] = call.test + (q + i) * call.layout.bytes;
        }
        if (at_once == pass_queries) {
            four(args, queries, passed);
        } else {
            args.query = queries[0];
            scan_kernels[kind][trial->shape](args, &lists[0]);
        }
        q += at_once;
    }
}

// The kind for the call's shape, chosen once per call: the one the shape's
// trial kept, the trial being run now if the call has its pairs.
static int choose_kind(const knn_call &call, int shape)
{
    if (!chosen[shape].timed && call.num_test * call.num_train >= trial_pairs) {
        kernel_trial trial;
        trial.call = &call;
        trial.shape = shape;
        const int64_t fit = int64_t(trial_bytes / call.layout.bytes);
        trial.columns = std::min({call.num_train, trial_most_columns, std::max<int64_t>(fit, 1)});
        const int64_t for_pairs = (trial_pairs + trial.columns - 1) / trial.columns;
        trial.queries = std::min(call.num_test, std::max<int64_t>(pass_queries, for_pairs));
        bool usable[kernel_kinds];
        usable_for(shape, usable);
        double best_ns[kernel_kinds];
        const int kind = time_kinds(usable, run_trial, &trial, best_ns);
        chosen[shape] =
            kind_choice{true, kind, best_ns[kind] / double(trial.columns * trial.queries)};
    }
    if (chosen[shape].timed)
        return chosen[shape].kind;
    bool usable[kernel_kinds];
    usable_for(shape, usable);
    return highest_kind(usable);
}

#if defined(KNN_REPORT_KERNELS)
// A bench build says what the trial of a code length's shape found, so that
// the benchmark can print it: the kind kept ("table", "popcnt", "avx2", or
// "untimed") and its nanoseconds a pair.  The extension itself exports only
// mexFunction and mexVersion.
extern "C" __attribute__((visibility("default"))) const char *
nearcodes_knn_kernel_timing(size_t bytes_per_code, double *ns_per_pair)
{
    static const char *const kind_names[kernel_kinds] = {"table", "popcnt", "avx2"};
    const kind_choice &c = chosen[shape_of(bytes_per_code)];
    *ns_per_pair = c.ns_per_pair;
    return c.timed ? kind_names[c.kind] : "untimed";
}
#endif

// ---- writing an answer -----------------------------------------------------------------

// Column q of the result from a list in column order: its nearest keep
// codes, sorted, then the padding of dist.
static void write_list(const knn_call &call, int64_t q, candidate_list *list)
{
    sort_list(list);
    int32_t *found = call.found + q * call.k;
    for (int64_t i = 0; i < list->count; ++i)
        found[i] = int32_t(list->keys[i] & 0xffffffffu) + 1;
    if (call.dist == nullptr)
        return;
    double *dist = call.dist + q * call.k;
    for (int64_t i = 0; i < list->count; ++i)
        dist[i] = double(list->keys[i] >> 32);
    for (int64_t i = list->count; i < call.k; ++i)
        dist[i] = HUGE_VAL;
}

static void reset_list(candidate_list *list, uint64_t *keys, uint32_t *bins, const knn_call &call)
{
    *list = candidate_list{keys, bins, 0, call.list_capacity, call.keep, call.bound};
}

// ---- bound selection over tiles of test codes -------------------------------------------

// Test codes [first_query, end_query), with lists[0] on, against a block
// of training codes: four at a time where a kernel takes four.
static void scan_block(const knn_call &call, int64_t first_query, int64_t end_query,
                       candidate_list *lists, int64_t first, int64_t columns)
{
    const size_t m = call.layout.bytes;
    scan_args args = {nullptr, call.train + first * m, first, columns, &call.layout};
    int64_t q = first_query;
    if (call.scan_four != nullptr) {
        for (; q + pass_queries <= end_query; q += pass_queries) {
            const uint8_t *queries[pass_queries];
            candidate_list *four[pass_queries];
            for (int i = 0; i < pass_queries; ++i) {
                queries[i] = call.test + (q + i) * m;
                four[i] = &lists[q + i - first_query];
            }
            call.scan_four(args, queries, four);
        }
    }
    for (; q < end_query; ++q) {
        args.query = call.test + q * m;
        call.scan(args, &lists[q - first_query]);
    }
}

static void answer_tiles(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    candidate_list *lists = call.lists + worker * call.lists_per_worker;
    uint64_t *keys = call.keys + worker * call.lists_per_worker * call.list_capacity;
    const size_t m = call.layout.bytes;
    const int64_t block = std::max<int64_t>(1, int64_t(train_block_bytes / m));
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t q = begin; q < end; ++q)
            reset_list(&lists[q - begin], keys + (q - begin) * call.list_capacity,
                       call.list_counters + worker * list_bins, call);
        for (int64_t first = 0; first < call.num_train; first += block) {
            scan_block(call, begin, end, lists, first, std::min(block, call.num_train - first));
            bool open = false;
            for (int64_t q = begin; q < end; ++q)
                open = open || lists[q - begin].bound >= 0;
            if (!open)
                break;
        }
        for (int64_t q = begin; q < end; ++q)
            write_list(call, q, &lists[q - begin]);
    }
}

// ---- bound selection over runs of training columns ----------------------------------------

// Training columns in one run of train_run_bytes of codes, and the runs.
static int64_t train_run_columns(const knn_call &call)
{
    return std::max<int64_t>(1, int64_t(train_run_bytes / call.layout.bytes));
}

static int64_t train_runs(const knn_call &call)
{
    return (call.num_train + train_run_columns(call) - 1) / train_run_columns(call);
}

// Each worker answers every test code over the runs it takes, with lists of
// its own.  The shared counter hands runs out in increasing order, so the
// runs one worker takes ascend, and its bound may still let ties go.
static void answer_runs(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    candidate_list *lists = call.lists + worker * call.lists_per_worker;
    const int64_t run = train_run_columns(call);
    const int64_t block = std::max<int64_t>(1, int64_t(train_block_bytes / call.layout.bytes));
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        const int64_t run_end = std::min(call.num_train, end * run);
        for (int64_t first = begin * run; first < run_end; first += block)
            scan_block(call, 0, call.num_test, lists, first, std::min(block, run_end - first));
    }
    for (int64_t q = 0; q < call.num_test; ++q)
        sort_list(&lists[q]);
}

// Test code q's answer from every worker's sorted list: the keep smallest
// keys of all of them, taken in order.
static void merge_lists(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    int64_t next[most_threads];
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t q = begin; q < end; ++q) {
            for (int32_t w = 0; w < call.workers; ++w)
                next[w] = 0;
            int32_t *found = call.found + q * call.k;
            double *dist = call.dist == nullptr ? nullptr : call.dist + q * call.k;
            int64_t listed = 0;
            for (; listed < call.keep; ++listed) {
                int32_t best = -1;
                uint64_t best_key = 0;
                for (int32_t w = 0; w < call.workers; ++w) {
                    const candidate_list &list = call.lists[w * call.lists_per_worker + q];
                    if (next[w] < list.count && (best < 0 || list.keys[next[w]] < best_key)) {
                        best = w;
                        best_key = list.keys[next[w]];
                    }
                }
                if (best < 0)
                    break;
                ++next[best];
                found[listed] = int32_t(best_key & 0xffffffffu) + 1;
                if (dist != nullptr)
                    dist[listed] = double(best_key >> 32);
            }
            if (dist != nullptr)
                for (int64_t i = listed; i < call.k; ++i)
                    dist[i] = HUGE_VAL;
        }
    }
}

// ---- counting ------------------------------------------------------------------------------

// A test code's distances counted by value, runs of them bins apart (one
// run, or one for each run of training columns), turned into the row each
// bin's next column goes to: the rows of bin d of run r follow those of
// bin d of every earlier run, which follow every earlier bin; the bins
// past the radius, and those from row keep on, are shut (their next row is
// keep).  bin_rows gets each bin's first row over all runs, cut at keep,
// and past the last bin the rows listed.
static void open_bins(const knn_call &call, uint32_t *counts, int64_t runs, int64_t *bin_rows)
{
    int64_t row = 0;
    for (int64_t d = 0; d < call.bins; ++d) {
        bin_rows[d] = std::min(row, call.keep);
        for (int64_t r = 0; r < runs; ++r) {
            uint32_t *bin = counts + r * call.bins + d;
            const int64_t in_bin = *bin;
            *bin = uint32_t(d <= call.bound && row < call.keep ? row : call.keep);
            if (d <= call.bound)
                row += in_bin;
        }
    }
    bin_rows[call.bins] = std::min(row, call.keep);
}

// Training columns first to last - 1 of test code q, whose distances start
// at `distances`, into their rows of found, in column order; a bin takes
// columns until it is shut or full.
static void place_columns(const knn_call &call, int64_t q, const uint32_t *distances,
                          int64_t first, int64_t last, uint32_t *next_row)
{
    int32_t *found = call.found + q * call.k;
    const int64_t keep = call.keep;
    for (int64_t j = first; j < last; ++j) {
        const uint32_t d = distances[j - first];
        const uint32_t row = next_row[d];
        if (row < keep) {
            found[row] = int32_t(j + 1);
            next_row[d] = row + 1;
        }
    }
}

// Rows first to last - 1 of test code q's dist: each the distance of the
// bin it lies in, a bin at a time, and Inf from the last listed row on.
static void fill_distances(const knn_call &call, int64_t q, const int64_t *bin_rows,
                           int64_t first, int64_t last)
{
    double *dist = call.dist + q * call.k;
    const int64_t listed_end = std::min(last, bin_rows[call.bins]);
    int64_t row = first;
    int64_t d = std::upper_bound(bin_rows, bin_rows + call.bins + 1, row) - bin_rows - 1;
    for (; row < listed_end; ++d) {
        const int64_t bin_end = std::min(bin_rows[d + 1], listed_end);
        const double distance = double(d);
        for (; row < bin_end; ++row)
            dist[row] = distance;
    }
    for (; row < last; ++row)
        dist[row] = HUGE_VAL;
}

// Each test code a worker takes: every distance counted by value, then the
// bins opened, the columns placed and dist filled, on the worker alone.
static void answer_by_counting(void *context, int32_t worker)
{
    knn_call &call = *static_cast<knn_call *>(context);
    uint32_t *distances = call.distances + worker * call.num_train;
    uint32_t *counts = call.histograms + worker * call.bins;
    int64_t *bin_rows = call.bin_rows + worker * (call.bins + 1);
    const size_t m = call.layout.bytes;
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t q = begin; q < end; ++q) {
            std::memset(counts, 0, size_t(call.bins) * sizeof *counts);
            const scan_args args = {call.test + q * m, call.train, 0, call.num_train, &call.layout};
            call.count(args, distances, counts);
            open_bins(call, counts, 1, bin_rows);
            place_columns(call, q, distances, 0, call.num_train, counts);
            if (call.dist != nullptr)
                fill_distances(call, q, bin_rows, 0, call.k);
        }
    }
}

// ---- counting one test code on every thread --------------------------------------------

// Phase one: each run's distances, counted by value in the run's own bins.
static void count_runs(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    const size_t m = call.layout.bytes;
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t r = begin; r < end; ++r) {
            const int64_t first = r * call.run_columns;
            const int64_t columns = std::min(call.run_columns, call.num_train - first);
            const scan_args args = {call.test + call.query * m, call.train + first * m, first,
                                    columns, &call.layout};
            uint32_t *bins = call.histograms + r * call.bins;
            std::memset(bins, 0, size_t(call.bins) * sizeof *bins);
            call.count(args, call.distances + first, bins);
        }
    }
}

// Phase two: each run's columns into their rows, in column order.
static void place_run_columns(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end)) {
        for (int64_t r = begin; r < end; ++r) {
            const int64_t first = r * call.run_columns;
            const int64_t last = std::min(first + call.run_columns, call.num_train);
            place_columns(call, call.query, call.distances + first, first, last,
                          call.histograms + r * call.bins);
        }
    }
}

// Phase three: dist, a run of rows at a time.
static void fill_run_distances(void *context, int32_t)
{
    knn_call &call = *static_cast<knn_call *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&call.queue, &begin, &end))
        fill_distances(call, call.query, call.bin_rows, begin * call.run_columns,
                       std::min(call.k, end * call.run_columns));
}

static void rank_on_every_thread(knn_call &call, int32_t threads)
{
    for (int64_t q = 0; q < call.num_test; ++q) {
        call.query = q;
        work_queue_init(&call.queue, call.runs, 1);
        run_workers(threads, count_runs, &call);
        open_bins(call, call.histograms, call.runs, call.bin_rows);
        work_queue_init(&call.queue, call.runs, 1);
        run_workers(threads, place_run_columns, &call);
        if (call.dist != nullptr) {
            work_queue_init(&call.queue, (call.k + call.run_columns - 1) / call.run_columns, 1);
            run_workers(threads, fill_run_distances, &call);
        }
    }
}

// ---- codes of no bytes, and no codes ------------------------------------------------------

// Every distance is 0: the first keep columns in order, within any radius.
static void answer_without_bytes(const knn_call &call)
{
    for (int64_t q = 0; q < call.num_test; ++q) {
        int32_t *found = call.found + q * call.k;
        for (int64_t i = 0; i < call.keep; ++i)
            found[i] = int32_t(i + 1);
        if (call.dist == nullptr)
            continue;
        double *dist = call.dist + q * call.k;
        for (int64_t i = 0; i < call.k; ++i)
            dist[i] = i < call.keep ? 0.0 : HUGE_VAL;
    }
}

// ---- the call's plan --------------------------------------------------------------------

static bool use_counting(const knn_call &call)
{
    const int64_t bins = int64_t(call.layout.bytes) * bits_per_byte + 1;
    return call.keep * counting_share >= call.num_train &&
           bins <= std::max(4 * call.num_train, least_counting_bins);
}

// The bytes of the outputs asked for.
static double result_bytes(const knn_call &call)
{
    const double element_bytes =
        double(sizeof(int32_t)) + (call.dist != nullptr ? double(sizeof(double)) : 0.0);
    return double(call.k) * double(call.num_test) * element_bytes;
}

// What the call takes one thread: the trial's time a pair, and writing the
// result.
static double estimated_ns(const knn_call &call, int shape)
{
    const double pairs = double(call.num_test) * double(call.num_train);
    return pairs * chosen[shape].ns_per_pair + result_bytes(call) * result_ns_per_byte;
}

// Each worker's lists_per_worker candidate lists, their keys and counters.
static void allocate_lists(knn_call &call, int32_t threads, int64_t lists_per_worker)
{
    const size_t lists = size_t(threads) * size_t(lists_per_worker);
    call.workers = threads;
    call.lists_per_worker = lists_per_worker;
    call.lists = static_cast<candidate_list *>(mxCalloc(lists, sizeof(candidate_list)));
    call.keys = static_cast<uint64_t *>(mxCalloc(lists * size_t(call.list_capacity), sizeof(uint64_t)));
    call.list_counters =
        static_cast<uint32_t *>(mxCalloc(size_t(threads) * list_bins, sizeof(uint32_t)));
}

// Threads whose lists fit beside the result.
static int32_t threads_for_lists(int32_t threads, int64_t lists_per_worker, int64_t capacity,
                                 double result_bytes)
{
    const double budget = std::max(double(most_list_bytes), result_bytes);
    const double per_worker = double(lists_per_worker) * double(capacity) * sizeof(uint64_t);
    const double fit = std::floor(budget / per_worker);
    return fit < 1 ? 1 : fit < double(threads) ? int32_t(fit) : threads;
}

static void answer(knn_call &call)
{
    const int shape = shape_of(call.layout.bytes);
    const int kind = choose_kind(call, shape);
    call.scan = scan_kernels[kind][shape];
    call.scan_four = scan_four_kernels[kind][shape];
    call.count = count_kernels[kind > kernel_popcnt ? kernel_popcnt : kind][shape];
    int32_t threads = threads_for(estimated_ns(call, shape));

    if (use_counting(call)) {
        call.bins = int64_t(call.layout.bytes) * bits_per_byte + 1;
        if (threads > 1 && call.num_test < threads) {
            // Few test codes: each ranked on every thread, if the runs'
            // bins stay few beside the codes.
            call.run_columns = std::max(least_counting_run,
                                        call.num_train / (counting_runs_per_thread * threads) + 1);
            call.runs = (call.num_train + call.run_columns - 1) / call.run_columns;
            if (call.runs > 1 && call.runs * call.bins <= call.num_train) {
                call.distances =
                    static_cast<uint32_t *>(mxCalloc(size_t(call.num_train), sizeof(uint32_t)));
                call.histograms = static_cast<uint32_t *>(
                    mxCalloc(size_t(call.runs) * size_t(call.bins), sizeof(uint32_t)));
                call.bin_rows =
                    static_cast<int64_t *>(mxCalloc(size_t(call.bins) + 1, sizeof(int64_t)));
                rank_on_every_thread(call, int32_t(std::min<int64_t>(threads, call.runs)));
                mxFree(call.bin_rows);
                mxFree(call.histograms);
                mxFree(call.distances);
                return;
            }
        }
        threads = int32_t(std::min<int64_t>(threads, call.num_test));
        call.distances = static_cast<uint32_t *>(
            mxCalloc(size_t(threads) * size_t(call.num_train), sizeof(uint32_t)));
        call.histograms =
            static_cast<uint32_t *>(mxCalloc(size_t(threads) * size_t(call.bins), sizeof(uint32_t)));
        call.bin_rows = static_cast<int64_t *>(
            mxCalloc(size_t(threads) * (size_t(call.bins) + 1), sizeof(int64_t)));
        work_queue_init(&call.queue, call.num_test, 1);
        run_workers(threads, answer_by_counting, &call);
        mxFree(call.bin_rows);
        mxFree(call.histograms);
        mxFree(call.distances);
        return;
    }

    call.list_capacity = call.keep + std::max(call.keep, least_spare);
    // Few test codes: every worker over its runs of training columns, where
    // the runs keep at least as many threads busy as the test codes would
    // (a short training set has fewer runs than test codes).
    const bool over_runs = threads > 1 && call.num_test < tiles_per_thread * threads &&
                           train_runs(call) >= std::min<int64_t>(threads, call.num_test);
    if (over_runs) {
        threads = int32_t(std::min<int64_t>(threads, train_runs(call)));
        threads = threads_for_lists(threads, call.num_test, call.list_capacity, result_bytes(call));
    }
    if (over_runs && threads > 1) {
        allocate_lists(call, threads, call.num_test);
        for (int64_t l = 0; l < int64_t(threads) * call.num_test; ++l)
            reset_list(&call.lists[l], call.keys + l * call.list_capacity,
                       call.list_counters + (l / call.num_test) * list_bins, call);
        work_queue_init(&call.queue, train_runs(call), 1);
        run_workers(threads, answer_runs, &call);
        work_queue_init(&call.queue, call.num_test, 1);
        run_workers(int32_t(std::min<int64_t>(threads, call.num_test)), merge_lists, &call);
    } else {
        // Tiles of test codes, a few per thread so that the threads end
        // together.
        const int64_t per_tile = (call.num_test + tiles_per_thread * threads - 1) /
                                 (tiles_per_thread * threads);
        call.tile_queries = std::max<int64_t>(1, std::min(most_tile_queries, per_tile));
        // No more threads than tiles: one without a tile would only be woken.
        const int64_t tiles = (call.num_test + call.tile_queries - 1) / call.tile_queries;
        threads = int32_t(std::min<int64_t>(threads, std::max<int64_t>(1, tiles)));
        threads =
            threads_for_lists(threads, call.tile_queries, call.list_capacity, result_bytes(call));
        allocate_lists(call, threads, call.tile_queries);
        work_queue_init(&call.queue, call.num_test, call.tile_queries);
        run_workers(threads, answer_tiles, &call);
    }
    mxFree(call.list_counters);
    mxFree(call.keys);
    mxFree(call.lists);
}

// ---- the checks -------------------------------------------------------------------------

// A real, full double scalar, or the call ends with msg_class.
static double scalar_value(const mxArray *array, const char *msg_class)
{
    if (!mxIsDouble(array) || mxIsSparse(array) || mxIsComplex(array) ||
        mxGetNumberOfElements(array) != 1)
        mexErrMsgTxt(msg_class);
    return mxGetPr(array)[0];
}

static bool is_whole(double value)
{
    return std::isfinite(value) && value == std::floor(value);
}

// ---- entry point ----------------------------------------------------------------------------

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs < least_inputs || nrhs > most_inputs)
        mexErrMsgTxt(msg_inputs);
    if (nlhs > most_outputs)
        mexErrMsgTxt(msg_outputs);

    const mxArray *test = prhs[0];
    const mxArray *train = prhs[1];
    if (!mxIsUint8(test))
        mexErrMsgTxt(msg_test_class);
    if (!mxIsUint8(train))
        mexErrMsgTxt(msg_train_class);
    const size_t bytes = mxGetM(train);
    if (mxGetM(test) != bytes)
        mexErrMsgTxt(msg_rows);
    if (bytes > most_code_bytes)
        mexErrMsgTxt(msg_code_rows);
    const size_t num_test = mxGetN(test);
    const size_t num_train = mxGetN(train);
    if (num_test > most_columns)
        mexErrMsgTxt(msg_test_columns);
    if (num_train > most_columns)
        mexErrMsgTxt(msg_train_columns);

    const double k_value = scalar_value(prhs[2], msg_k_class);
    if (!is_whole(k_value) || k_value < 0 || k_value > double(most_columns))
        mexErrMsgTxt(msg_k_value);
    double radius = HUGE_VAL;
    if (nrhs == most_inputs) {
        radius = scalar_value(prhs[3], msg_radius_class);
        if (!(radius == HUGE_VAL || (is_whole(radius) && radius >= 0)))
            mexErrMsgTxt(msg_radius_value);
    }
    const uint64_t k = uint64_t(k_value);
    if (k != 0 && num_test > most_result_elements / k)
        mexErrMsgTxt(msg_result_size);

    // Both outputs are made before any is filled; with no output asked for,
    // the first is still given.
    plhs[0] = mxCreateNumericMatrix_700(int(k), int(num_test), host_class_int32, host_real);
    knn_call call = {};
    call.found = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    call.dist = nullptr;
    if (nlhs == most_outputs) {
        plhs[1] = mxCreateNumericMatrix_700(int(k), int(num_test), host_class_double, host_real);
        call.dist = mxGetPr(plhs[1]);
    }
    if (k == 0 || num_test == 0)
        return;

    call.test = reinterpret_cast<const uint8_t *>(mxGetPr(test));
    call.train = reinterpret_cast<const uint8_t *>(mxGetPr(train));
    call.layout = layout_of(bytes);
    call.num_test = int64_t(num_test);
    call.num_train = int64_t(num_train);
    call.k = int64_t(k);
    call.keep = std::min<int64_t>(call.k, call.num_train);
    const double most_distance = double(bytes) * bits_per_byte;
    call.bound = int32_t(radius < most_distance ? radius : most_distance);

    // Large results come to fresh pages: 2 MiB ones fault far less often.
    advise_huge_pages(call.found, size_t(k) * num_test * sizeof(int32_t));
    if (call.dist != nullptr)
        advise_huge_pages(call.dist, size_t(k) * num_test * sizeof(double));

    if (bytes == 0 || num_train == 0)
        answer_without_bytes(call);
    else
        answer(call);
}
