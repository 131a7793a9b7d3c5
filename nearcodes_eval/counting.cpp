// The distance kernels of nearcodes_eval and its two passes.
//
// A kernel writes the distances of a block of training codes to one test
// code; the passes then read them with the block's relevance, so the
// kernels stay the plain loops that the kernel trial times, and relevance
// of any form costs one byte a code (class labels are compared in the
// tally's own loop).  Under 'stable' pass one also notes each relevant
// code's place among the codes at its distance, and where every relevant
// code of a tile or a run was placed, the ranks come from the places with
// no second pass.  Otherwise, over tiles, pass two forms the distances
// again from blocks still in cache: a byte a pair kept and read back would
// cost the memory's bandwidth more than the kernel costs.  Over runs (a test code
// at a time, its codes read from memory), pass one keeps each pair's
// distance and relevance as a mark of a byte or two where they fit the
// scratch, and pass two reads them instead of the codes and the labels.
#include "counting.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "../distance/kernel_choice.h"
#include "relevance.h"

// ---- kernels ---------------------------------------------------------------------

// The test code's words, read as the training codes are, so that the XOR
// of the two counts the differing bits.
template <int FULL, int SMALL, bool TAIL>
static inline void load_code(const uint8_t *code, const code_layout &c, uint64_t *words)
{
    if constexpr (SMALL > 0) {
        words[0] = load_small_code<SMALL>(code);
    } else if constexpr (FULL > 0) {
        for (int w = 0; w < FULL; ++w)
            words[w] = load_word64(code + 8 * w);
        if constexpr (TAIL)
            words[FULL] = load_tail_word(code, c);
    }
}

// FULL full words and a tail, or SMALL bytes, known to the compiler; FULL 0
// and SMALL 0 for any length, whose words come from both codes' bytes.
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline uint32_t
code_distance(const uint64_t *words, const uint8_t *query, const uint8_t *code, const code_layout &c)
{
    if constexpr (SMALL > 0) {
        return uint32_t(Bits::count(load_small_code<SMALL>(code) ^ words[0]));
    } else if constexpr (FULL > 0) {
        uint32_t sum = 0;
        for (int w = 0; w < FULL; ++w)
            sum += uint32_t(Bits::count(load_word64(code + 8 * w) ^ words[w]));
        if constexpr (TAIL)
            sum += uint32_t(Bits::count(load_tail_word(code, c) ^ words[FULL]));
        return sum;
    } else {
        uint32_t sum = 0;
        for (size_t w = 0; w < c.full_words; ++w)
            sum += uint32_t(Bits::count(load_word64(code + 8 * w) ^ load_word64(query + 8 * w)));
        if (c.has_tail)
            sum += uint32_t(Bits::count(load_tail_word(code, c) ^ load_tail_word(query, c)));
        if (c.bytes < 8)
            for (size_t b = 0; b < c.bytes; ++b)
                sum += uint32_t(Bits::count(uint64_t(code[b] ^ query[b])));
        return sum;
    }
}

template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline void
distances_of(const uint8_t *query, const uint8_t *codes, int64_t columns, const code_layout &c,
             uint32_t *distances)
{
    uint64_t words[most_shape_words + 1];
    load_code<FULL, SMALL, TAIL>(query, c, words);
    const uint8_t *code = codes;
    for (int64_t j = 0; j < columns; ++j, code += c.bytes)
        distances[j] = code_distance<FULL, SMALL, TAIL, Bits>(words, query, code, c);
}

template <int FULL, int SMALL, bool TAIL>
POPCNT_TARGET static void distances_popcnt(const uint8_t *query, const uint8_t *codes,
                                           int64_t columns, const code_layout &c,
                                           uint32_t *distances)
{
    distances_of<FULL, SMALL, TAIL, popcnt_bits>(query, codes, columns, c, distances);
}

template <int FULL, int SMALL, bool TAIL>
static void distances_plain(const uint8_t *query, const uint8_t *codes, int64_t columns,
                            const code_layout &c, uint32_t *distances)
{
    distances_of<FULL, SMALL, TAIL, plain_bits>(query, codes, columns, c, distances);
}

// AVX2, for 8, 16 and 32 bytes: four distances a step, their 64-bit lanes
// packed to 32 bits; the codes after the last whole step go to the
// popcount kernel.
template <int WORDS>
AVX2_TARGET static void distances_avx2(const uint8_t *query, const uint8_t *codes, int64_t columns,
                                       const code_layout &c, uint32_t *distances)
{
    const __m256i code = repeated_code<WORDS>(query);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
    const int64_t steps_end = columns - columns % 4;
    for (int64_t j = 0; j < steps_end; j += 4) {
        const __m256i d = four_distances<WORDS>(codes + j * 8 * WORDS, &code);
        const __m128i packed = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(d, low_halves));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(distances + j), packed);
    }
    distances_popcnt<WORDS, 0, false>(query, codes + steps_end * 8 * WORDS, columns - steps_end, c,
                                      distances + steps_end);
}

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

// Each kind's kernels in shape order; AVX2 has kernels for 8, 16 and 32
// bytes only.
static const distance_kernel kernels[kernel_kinds][word_shapes] = {
    EACH_SHAPE(distances_plain),
    EACH_SHAPE(distances_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     distances_avx2<1>, nullptr, distances_avx2<2>, nullptr, nullptr, nullptr, distances_avx2<4>,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef EACH_SHAPE

distance_kernel distance_kernel_for(int kind, int shape)
{
    return kind >= 0 && kind < kernel_kinds ? kernels[kind][shape] : nullptr;
}

void distance_kernels_present(int shape, bool has_kernel[kernel_kinds])
{
    kernels_present(kernels, shape, has_kernel);
}

// ---- the passes over a block -------------------------------------------------------------

template <int MARK_BYTES>
using mark_of = std::conditional_t<MARK_BYTES == 2, uint16_t, uint8_t>;

template <int MARK_BYTES>
constexpr int mark_shift = 8 * MARK_BYTES - 1;

void clear_counts(const eval_plan &plan, query_counts *counts)
{
    std::memset(counts->codes, 0, size_t(plan.bins) * sizeof *counts->codes);
    std::memset(counts->relevant, 0, size_t(plan.bins) * sizeof *counts->relevant);
    std::memset(counts->tally, 0, size_t(tally_copies * 2 * plan.bins) * sizeof *counts->tally);
    counts->num_places = 0;
}

// Pair j goes to copy j % tally_copies, at 2 d + relevant_of(j); with
// MARK_BYTES, its mark goes to marks[j].
template <int MARK_BYTES, bool PLACES, typename Relevance>
static inline void tally_block(const uint32_t *distances, Relevance relevant_of, int64_t columns,
                               int64_t bins, uint32_t *tally, void *marks_at,
                               query_counts *counts, int64_t places_room)
{
    static_assert(tally_copies == 4, "the loop takes one pair of each copy a step");
    mark_of<MARK_BYTES> *marks = static_cast<mark_of<MARK_BYTES> *>(marks_at);
    uint32_t *const copy[tally_copies] = {tally, tally + 2 * bins, tally + 4 * bins,
                                          tally + 6 * bins};
    auto one = [&](int64_t j, uint32_t *t) __attribute__((always_inline)) {
        const uint32_t d = distances[j], r = relevant_of(j);
        ++t[2 * d + r];
        if constexpr (MARK_BYTES > 0)
            marks[j] = mark_of<MARK_BYTES>(d | r << mark_shift<MARK_BYTES>);
        if constexpr (PLACES) {
            if (r && counts->num_places++ < places_room) {
                uint32_t codes = 0, relevant = 0;
                for (int c = 0; c < tally_copies; ++c) {
                    codes += copy[c][2 * d];
                    relevant += copy[c][2 * d + 1];
                }
                counts->places[counts->num_places - 1] = {d, codes + relevant, relevant};
            }
        }
    };
    int64_t j = 0;
    for (; j + tally_copies <= columns; j += tally_copies) {
        one(j, copy[0]);
        one(j + 1, copy[1]);
        one(j + 2, copy[2]);
        one(j + 3, copy[3]);
    }
    for (; j < columns; ++j)
        one(j, copy[0]);
}

template <typename Relevance>
static void tally_marked(const eval_plan &plan, const uint32_t *distances, Relevance relevant_of,
                         int64_t columns, query_counts *counts, int64_t first)
{
    uint32_t *tally = counts->tally;
    const int64_t room = plan.places_room;
    const bool placing = counts->places != nullptr && room > 0 && counts->num_places <= room;
    if (plan.mark_bytes == 1 && placing)
        tally_block<1, true>(distances, relevant_of, columns, plan.bins, tally,
                             static_cast<uint8_t *>(counts->marks) + first, counts, room);
    else if (plan.mark_bytes == 1)
        tally_block<1, false>(distances, relevant_of, columns, plan.bins, tally,
                              static_cast<uint8_t *>(counts->marks) + first, counts, 0);
    else if (plan.mark_bytes == 2 && placing)
        tally_block<2, true>(distances, relevant_of, columns, plan.bins, tally,
                             static_cast<uint16_t *>(counts->marks) + first, counts, room);
    else if (plan.mark_bytes == 2)
        tally_block<2, false>(distances, relevant_of, columns, plan.bins, tally,
                              static_cast<uint16_t *>(counts->marks) + first, counts, 0);
    else if (placing)
        tally_block<0, true>(distances, relevant_of, columns, plan.bins, tally, nullptr, counts,
                             room);
    else
        tally_block<0, false>(distances, relevant_of, columns, plan.bins, tally, nullptr, counts, 0);
}

// Class labels are compared as the pairs are tallied, sparing a byte a pair
// written and read back; every other form's relevance comes as bytes.
static void tally_any(const eval_plan &plan, worker_scratch *scratch, int64_t slot,
                      int64_t q, int64_t columns, query_counts *counts, int64_t first)
{
    if (plan.in.form == form_classes) {
        const double *labels = scratch->labels.block_labels;
        const double label = scratch->labels.test_labels[slot];
        tally_marked(plan, scratch->distances,
                     [labels, label](int64_t j) { return uint32_t(labels[j] == label); },
                     columns, counts, first);
        return;
    }
    relevance_of_block(plan, scratch->labels, slot, q, first, columns, scratch->relevant);
    const uint8_t *relevant = scratch->relevant;
    tally_marked(plan, scratch->distances, [relevant](int64_t j) { return uint32_t(relevant[j]); },
                 columns, counts, first);
}

// The copies added into the counts at the end of pass one.
static void fold_tally(const eval_plan &plan, query_counts *counts)
{
    for (int64_t d = 0; d < plan.bins; ++d) {
        uint32_t codes = 0, relevant = 0;
        for (int64_t c = 0; c < tally_copies; ++c) {
            const uint32_t *t = counts->tally + c * 2 * plan.bins;
            codes += t[2 * d] + t[2 * d + 1];
            relevant += t[2 * d + 1];
        }
        counts->codes[d] = codes;
        counts->relevant[d] = relevant;
    }
}

// A relevant code at rank `rank` with `above` relevant codes up to it: the
// precision there goes to the test code's sum and to the cutoff it falls
// under (the first cutoff at or past its rank).
static inline void add_relevant_rank(const eval_plan &plan, int64_t rank, int64_t above,
                                     query_counts *counts)
{
    const uint64_t precision = fixed_of(double(above) / double(rank));
    counts->ap += precision;
    const int64_t cut = std::lower_bound(plan.cuts, plan.cuts + plan.num_cuts, rank) - plan.cuts;
    if (cut < plan.num_cuts) {
        counts->cut_sum[cut] += precision;
        ++counts->cut_hits[cut];
    }
}

// Pass two over columns first .. last - 1, code j's distance and relevance
// from pair(j): code j counts in copy j % tally_copies, and a relevant
// one's rank is the first rank at its distance and the codes the copies
// have counted there, itself included.
template <typename Pair>
static inline void rank_pairs(const eval_plan &plan, Pair pair, int64_t first, int64_t last,
                              query_counts *counts)
{
    static_assert(tally_copies == 4, "the loop takes one code of each copy a step");
    const int64_t bins = plan.bins;
    uint32_t *const ranked = counts->tally;
    uint32_t *const copy[tally_copies] = {ranked, ranked + bins, ranked + 2 * bins,
                                          ranked + 3 * bins};
    const int64_t *next_rank = counts->next_rank;
    int64_t *next_relevant = counts->next_relevant;
    auto one = [&](int64_t j, uint32_t *c) __attribute__((always_inline)) {
        uint32_t d, r;
        pair(j, &d, &r);
        ++c[d];
        if (r) {
            const int64_t rank = next_rank[d] - 1 + int64_t(copy[0][d]) + int64_t(copy[1][d]) +
                                 int64_t(copy[2][d]) + int64_t(copy[3][d]);
            add_relevant_rank(plan, rank, next_relevant[d]++, counts);
        }
    };
    int64_t j = first;
    for (; j + tally_copies <= last; j += tally_copies) {
        one(j, copy[0]);
        one(j + 1, copy[1]);
        one(j + 2, copy[2]);
        one(j + 3, copy[3]);
    }
    for (; j < last; ++j)
        one(j, copy[0]);
}

// The copies of codes ranked at each distance, emptied before pass two.
static void clear_ranked(const eval_plan &plan, query_counts *counts)
{
    std::memset(counts->tally, 0, size_t(tally_copies * plan.bins) * sizeof *counts->tally);
}

// Pass two of a block whose distances the kernel has just formed; class
// labels compared in the loop, any other form's relevance as bytes.  The
// ranks go on from the block before: the copies are emptied once a pass.
static void rank_block(const eval_plan &plan, worker_scratch *scratch, int64_t slot, int64_t q,
                       int64_t first, int64_t columns, query_counts *counts)
{
    const uint32_t *distances = scratch->distances;
    if (plan.in.form == form_classes) {
        const double *labels = scratch->labels.block_labels;
        const double label = scratch->labels.test_labels[slot];
        rank_pairs(plan,
                   [=](int64_t j, uint32_t *d, uint32_t *r) {
                       *d = distances[j];
                       *r = labels[j] == label;
                   },
                   0, columns, counts);
        return;
    }
    relevance_of_block(plan, scratch->labels, slot, q, first, columns, scratch->relevant);
    const uint8_t *relevant = scratch->relevant;
    rank_pairs(plan,
               [=](int64_t j, uint32_t *d, uint32_t *r) {
                   *d = distances[j];
                   *r = relevant[j];
               },
               0, columns, counts);
}

// Pass two from the marks of columns first .. last - 1.
template <int MARK_BYTES>
static void rank_marks(const eval_plan &plan, int64_t first, int64_t last, query_counts *counts)
{
    using mark_t = mark_of<MARK_BYTES>;
    constexpr int shift = mark_shift<MARK_BYTES>;
    constexpr uint32_t distance_mask = (uint32_t(1) << shift) - 1;
    const mark_t *marks = static_cast<const mark_t *>(counts->marks);
    clear_ranked(plan, counts);
    rank_pairs(plan,
               [=](int64_t j, uint32_t *d, uint32_t *r) {
                   const uint32_t m = marks[j];
                   *d = m & distance_mask;
                   *r = m >> shift;
               },
               first, last, counts);
}

static void rank_from_marks(const eval_plan &plan, int64_t first, int64_t last,
                            query_counts *counts)
{
    if (plan.mark_bytes == 1)
        rank_marks<1>(plan, first, last, counts);
    else
        rank_marks<2>(plan, first, last, counts);
}

// One pass of the tile's test codes over training codes first .. last - 1,
// a block at a time: the block's labels once, then each test code's
// distances and relevance, tallied (pass one) or ranked (pass two).
static void pass_over(const eval_plan &plan, worker_scratch *scratch, int64_t first_query,
                      int64_t queries, int64_t first, int64_t last, query_counts *counts,
                      bool ranking)
{
    const int64_t m = plan.in.bytes;
    for (int64_t begin = first; begin < last; begin += plan.block_columns) {
        const int64_t columns = std::min(plan.block_columns, last - begin);
        prepare_train_block(plan, begin, columns, &scratch->labels);
        for (int64_t slot = 0; slot < queries; ++slot) {
            const int64_t q = first_query + slot;
            plan.kernel(plan.in.test + q * m, plan.in.train + begin * m, columns, plan.layout,
                        scratch->distances);
            if (ranking) {
                rank_block(plan, scratch, slot, q, begin, columns, &counts[slot]);
            } else {
                tally_any(plan, scratch, slot, q, columns, &counts[slot], begin);
            }
        }
    }
}

void count_tile(const eval_plan &plan, worker_scratch *scratch, int64_t first, int64_t count)
{
    prepare_test_codes(plan, first, count, &scratch->labels);
    for (int64_t slot = 0; slot < count; ++slot)
        clear_counts(plan, &scratch->queries[slot]);
    pass_over(plan, scratch, first, count, 0, plan.in.num_train, scratch->queries, false);
    for (int64_t slot = 0; slot < count; ++slot)
        fold_tally(plan, &scratch->queries[slot]);
}

// Pass two of a test code whose every relevant code pass one placed: its
// rank and relevant rank from the first ones at its distance.
static void rank_from_places(const eval_plan &plan, query_counts *counts)
{
    for (int64_t i = 0; i < counts->num_places; ++i) {
        const relevant_place &p = counts->places[i];
        add_relevant_rank(plan, counts->next_rank[p.distance] - 1 + p.codes,
                          counts->next_relevant[p.distance] - 1 + p.relevant, counts);
    }
}

void rank_tile(const eval_plan &plan, worker_scratch *scratch, int64_t first, int64_t count)
{
    bool placed = plan.places_room > 0;
    for (int64_t slot = 0; slot < count; ++slot)
        placed = placed && scratch->queries[slot].num_places <= plan.places_room;
    if (placed) {
        for (int64_t slot = 0; slot < count; ++slot)
            rank_from_places(plan, &scratch->queries[slot]);
        return;
    }
    for (int64_t slot = 0; slot < count; ++slot)
        clear_ranked(plan, &scratch->queries[slot]);
    pass_over(plan, scratch, first, count, 0, plan.in.num_train, scratch->queries, true);
}

void count_run(const eval_plan &plan, worker_scratch *scratch, int64_t q, int64_t first,
               int64_t last, query_counts *run)
{
    clear_counts(plan, run);
    pass_over(plan, scratch, q, 1, first, last, run, false);
    fold_tally(plan, run);
}

void rank_run(const eval_plan &plan, worker_scratch *scratch, int64_t q, int64_t first,
              int64_t last, query_counts *run)
{
    if (plan.places_room > 0 && run->num_places <= plan.places_room) {
        rank_from_places(plan, run);
        return;
    }
    if (plan.mark_bytes > 0) {
        rank_from_marks(plan, first, last, run);
        return;
    }
    clear_ranked(plan, run);
    pass_over(plan, scratch, q, 1, first, last, run, true);
}

void open_ranks(const eval_plan &plan, query_counts *runs, int64_t num_runs, query_counts *totals)
{
    int64_t rank = 1, relevant_rank = 1;
    for (int64_t d = 0; d < plan.bins; ++d) {
        uint32_t codes = 0, relevant = 0;
        for (int64_t r = 0; r < num_runs; ++r) {
            query_counts &run = runs[r];
            if (run.next_rank != nullptr) {
                run.next_rank[d] = rank + codes;
                run.next_relevant[d] = relevant_rank + relevant;
            }
            codes += run.codes[d];
            relevant += run.relevant[d];
        }
        if (totals != nullptr) {
            totals->codes[d] = codes;
            totals->relevant[d] = relevant;
        }
        rank += codes;
        relevant_rank += relevant;
    }
    for (int64_t r = 0; r < num_runs; ++r) {
        runs[r].ap = 0;
        if (runs[r].cut_sum != nullptr) {
            std::memset(static_cast<void *>(runs[r].cut_sum), 0,
                        size_t(plan.num_cuts) * sizeof(fixed_sum));
            std::memset(runs[r].cut_hits, 0, size_t(plan.num_cuts) * sizeof(int64_t));
        }
    }
}
