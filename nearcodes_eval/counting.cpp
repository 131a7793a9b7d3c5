// The distance kernels of nearcodes_eval and its two passes.
//
// Pass one reads each training code of a block once for a group of up to
// most_group test codes of a tile, held in registers, and tallies each
// pair as its distance is formed, with its relevance compared in the same
// loop (class labels, one-word bit sets) or read as a byte a pair (any
// other form): no pair's distance is written and read back.  On a CPU
// without popcnt the plain kernels write a block's distances, which the
// tally then reads.  Under 'stable' pass one also notes each relevant
// code's place among the codes at its distance, and where every relevant
// code of a tile or a run was placed, the ranks come from the places with
// no second pass.  Otherwise pass two forms the distances again from the
// codes, a block at a time, and ranks the relevant ones in column order.
#include "counting.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "../distance/kernel_choice.h"
#include "relevance.h"

// ---- kernels ---------------------------------------------------------------------

// A block's distances to one test code, written for the tally to read.
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline void
distances_of(const uint8_t *query, const uint8_t *codes, int64_t columns, const code_layout &c,
             uint32_t *distances)
{
    uint64_t words[most_shape_words + 1];
    load_code_words<FULL, SMALL, TAIL>(query, c, words);
    const uint8_t *code = codes;
    for (int64_t j = 0; j < columns; ++j, code += c.bytes)
        distances[j] = uint32_t(code_distance<FULL, SMALL, TAIL, Bits>(words, query, code, c));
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

// Each kind's kernels in shape order; AVX2 has kernels for 8, 16 and 32
// bytes only.
static const distance_kernel kernels[kernel_kinds][word_shapes] = {
    EACH_WORD_SHAPE(distances_plain),
    EACH_WORD_SHAPE(distances_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     distances_avx2<1>, nullptr, distances_avx2<2>, nullptr, nullptr, nullptr, distances_avx2<4>,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};


distance_kernel distance_kernel_for(int kind, int shape)
{
    return kind >= 0 && kind < kernel_kinds ? kernels[kind][shape] : nullptr;
}

void distance_kernels_present(int shape, bool has_kernel[kernel_kinds])
{
    kernels_present(kernels, shape, has_kernel);
}

// A tally counter's key at distance d, which its count starts from.
static inline uint64_t counter_key(int64_t d)
{
    return uint64_t(d) << place_distance_shift;
}

// The distance of a place within the room: the low half's top bits.
static inline uint32_t place_distance(relevant_place place)
{
    return uint32_t(place) >> place_distance_shift;
}

// A relevant code's place, where the room has one left; past it the count
// alone goes on, telling pass two that it is needed.
static inline void note_place(query_counts *counts, relevant_place place, int64_t room)
{
    const int64_t at = counts->num_places++;
    if (at < room)
        counts->places[at] = place;
}

// ---- tally kernels ---------------------------------------------------------------

// Where pair (j, r) reads its relevance: training code j of the block, the
// group's r-th test code.  Each takes what it reads out of the group once;
// mask(j) has bit r set for each relevant pair of code j, of(j, r) one.
struct class_relevance {
    const double *labels;
    double label[most_group];
    // The labels two to a register for the masks, NaN (equal to no label:
    // the checks refuse NaN labels) past the group's own.
    __m128d pairs[most_group / 2];
    explicit class_relevance(const tally_group &g) : labels(g.labels)
    {
        std::memcpy(label, g.label, sizeof label);
        for (int p = 0; p < most_group / 2; ++p)
            pairs[p] = _mm_set_pd(g.label[2 * p + 1], g.label[2 * p]);
    }
    uint32_t of(int64_t j, int r) const { return labels[j] == label[r]; }
    template <int R>
    uint32_t mask(int64_t j) const
    {
        static_assert(most_group == 4, "two pairs of labels");
        const __m128d mine = _mm_set1_pd(labels[j]);
        uint32_t m = uint32_t(_mm_movemask_pd(_mm_cmpeq_pd(mine, pairs[0])));
        if constexpr (R > 2)
            m |= uint32_t(_mm_movemask_pd(_mm_cmpeq_pd(mine, pairs[1]))) << 2;
        return m;
    }
};

struct bit_relevance {
    const uint64_t *bits;
    uint64_t mine[most_group];
    explicit bit_relevance(const tally_group &g) : bits(g.bits)
    {
        std::memcpy(mine, g.mine, sizeof mine);
    }
    uint32_t of(int64_t j, int r) const { return (bits[j] & mine[r]) != 0; }
    template <int R>
    uint32_t mask(int64_t j) const
    {
        uint32_t m = 0;
        const uint64_t b = bits[j];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            m |= uint32_t((b & mine[r]) != 0) << r;
        return m;
    }
};

struct byte_relevance {
    const uint8_t *relevant[most_group];
    explicit byte_relevance(const tally_group &g)
    {
        std::memcpy(relevant, g.relevant, sizeof relevant);
    }
    uint32_t of(int64_t j, int r) const { return relevant[r][j]; }
    template <int R>
    uint32_t mask(int64_t j) const
    {
        uint32_t m = 0;
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            m |= uint32_t(relevant[r][j]) << r;
        return m;
    }
};

enum { relevance_classes, relevance_bits, relevance_bytes, relevance_kinds };

// A pair's count in its test code's counter at its distance: one code in
// the high half, and one relevant code in the low half when it is one.
static inline uint64_t pair_count(uint32_t is)
{
    return (uint64_t(1) << 32) + is;
}

// R test codes against a block.  Each pair's count goes to its test code's
// counter at its distance (pair_count), which, just added to, is a
// relevant code's place (relevant_place).  Where few pairs are relevant
// (SPARSE), each training code's words are read once for the R test codes,
// which keep R counters apart; a code relevant to none of them is counted
// with no more branches, and a relevant pair's place is noted behind a
// branch.  Where many are, a branch on each pair would be mispredicted
// often, so every pair writes a place, which only a relevant one keeps, two
// test codes a sweep of the block (the caller makes sure that the block
// cannot fill the room, whose one place past it takes the last write).
template <int FULL, int SMALL, bool TAIL, int R, typename Relevance, bool SPARSE>
POPCNT_TARGET static void tally_codes(const tally_group &g, const uint8_t *codes, int64_t columns,
                                      const code_layout &c)
{
    constexpr int words = SMALL > 0 ? 1 : FULL + (TAIL ? 1 : 0);
    constexpr int held = words > 0 ? words : 1;
    // The step from code to code, known to the compiler where the shape
    // fixes it, else held apart from the counters the loop writes.
    const size_t stride = TAIL || words == 0 ? c.bytes : SMALL > 0 ? size_t(SMALL) : 8 * size_t(FULL);
    const Relevance relevance(g);
    uint64_t query[R][held];
    for (int r = 0; r < R; ++r)
        if constexpr (words > 0)
            load_code_words<FULL, SMALL, TAIL>(g.queries[r], c, query[r]);
    auto distance = [&](const uint64_t *train, const uint8_t *code, int r)
        __attribute__((always_inline)) {
        uint32_t d = 0;
        if constexpr (words > 0) {
            for (int w = 0; w < words; ++w)
                d += uint32_t(popcnt_bits::count(train[w] ^ query[r][w]));
        } else {
            d = uint32_t(code_distance<0, 0, false, popcnt_bits>(nullptr, g.queries[r], code, c));
        }
        return d;
    };
    if constexpr (!SPARSE) {
        for (int r = 0; r < R; ++r) {
            query_counts *counts = g.counts[r];
            uint64_t *pairs = counts->pairs;
            const uint8_t *code = codes;
            if (g.room == 0) {
                // No places ('average'): the relevant codes are counted.
                int64_t met = 0;
                for (int64_t j = 0; j < columns; ++j, code += stride) {
                    uint64_t train[held];
                    if constexpr (words > 0)
                        load_code_words<FULL, SMALL, TAIL>(code, c, train);
                    const uint32_t is = relevance.of(j, r);
                    pairs[distance(train, code, r)] += pair_count(is);
                    met += is;
                }
                counts->num_places += met;
                continue;
            }
            // Two test codes a sweep where the group has them, sharing the
            // training code's loads.
            if (R > 1 && r + 1 < R) {
                query_counts *other = g.counts[r + 1];
                uint64_t *other_pairs = other->pairs;
                relevant_place *const start = counts->places + counts->num_places;
                relevant_place *const other_start = other->places + other->num_places;
                relevant_place *next = start, *other_next = other_start;
                for (int64_t j = 0; j < columns; ++j, code += stride) {
                    uint64_t train[held];
                    if constexpr (words > 0)
                        load_code_words<FULL, SMALL, TAIL>(code, c, train);
                    const uint32_t d = distance(train, code, r);
                    const uint32_t e = distance(train, code, r + 1);
                    const uint32_t is = relevance.of(j, r);
                    const uint32_t other_is = relevance.of(j, r + 1);
                    const uint64_t now = pairs[d] += pair_count(is);
                    const uint64_t other_now = other_pairs[e] += pair_count(other_is);
                    *next = now;
                    *other_next = other_now;
                    next += is;
                    other_next += other_is;
                }
                counts->num_places += next - start;
                other->num_places += other_next - other_start;
                ++r;
                continue;
            }
            relevant_place *const start = counts->places + counts->num_places;
            relevant_place *next = start;
            for (int64_t j = 0; j < columns; ++j, code += stride) {
                uint64_t train[held];
                if constexpr (words > 0)
                    load_code_words<FULL, SMALL, TAIL>(code, c, train);
                const uint32_t d = distance(train, code, r);
                const uint32_t is = relevance.of(j, r);
                const uint64_t now = pairs[d] += pair_count(is);
                *next = now;
                next += is;
            }
            counts->num_places += next - start;
        }
        return;
    }
    uint64_t *pairs[R];
    for (int r = 0; r < R; ++r)
        pairs[r] = g.counts[r]->pairs;
    const int64_t room = g.room;
    const uint8_t *code = codes;
    for (int64_t j = 0; j < columns; ++j, code += stride) {
        uint64_t train[held];
        if constexpr (words > 0)
            load_code_words<FULL, SMALL, TAIL>(code, c, train);
        const uint32_t mask = relevance.template mask<R>(j);
        if (__builtin_expect(mask == 0, 1)) {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                pairs[r][distance(train, code, r)] += pair_count(0);
            continue;
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const uint32_t d = distance(train, code, r);
            const uint32_t is = (mask >> r) & 1;
            const uint64_t now = pairs[r][d] += pair_count(is);
            if (is) {
                query_counts *counts = g.counts[r];
                if (counts->num_places < room)
                    counts->places[counts->num_places] = now;
                ++counts->num_places;
            }
        }
    }
}

#define GROUPS(REL, FULL, SMALL, TAIL)                                                         \
    {                                                                                          \
        {tally_codes<FULL, SMALL, TAIL, 1, REL, true>, tally_codes<FULL, SMALL, TAIL, 4, REL, true>}, \
        {                                                                                      \
            tally_codes<FULL, SMALL, TAIL, 1, REL, false>,                                     \
                tally_codes<FULL, SMALL, TAIL, 4, REL, false>                                  \
        }                                                                                      \
    }
// The shapes in EACH_WORD_SHAPE's order (kernel_choice.h), each a table of
// groups.
#define EACH_SHAPE_GROUPS(REL)                                                                 \
    {                                                                                          \
        GROUPS(REL, 0, 0, false), GROUPS(REL, 0, 1, false), GROUPS(REL, 0, 2, false),          \
            GROUPS(REL, 0, 3, false), GROUPS(REL, 0, 4, false), GROUPS(REL, 0, 5, false),      \
            GROUPS(REL, 0, 6, false), GROUPS(REL, 0, 7, false), GROUPS(REL, 1, 0, false),      \
            GROUPS(REL, 1, 0, true), GROUPS(REL, 2, 0, false), GROUPS(REL, 2, 0, true),        \
            GROUPS(REL, 3, 0, false), GROUPS(REL, 3, 0, true), GROUPS(REL, 4, 0, false),       \
            GROUPS(REL, 4, 0, true), GROUPS(REL, 5, 0, false), GROUPS(REL, 5, 0, true),        \
            GROUPS(REL, 6, 0, false), GROUPS(REL, 6, 0, true), GROUPS(REL, 7, 0, false),       \
            GROUPS(REL, 7, 0, true), GROUPS(REL, 8, 0, false), GROUPS(REL, 8, 0, true)         \
    }

// By relevance, shape, density (sparse first) and group (one test code,
// most_group of them).
static const tally_kernel tally_kernels[relevance_kinds][word_shapes][2][2] = {
    EACH_SHAPE_GROUPS(class_relevance),
    EACH_SHAPE_GROUPS(bit_relevance),
    EACH_SHAPE_GROUPS(byte_relevance),
};

#undef EACH_SHAPE_GROUPS
#undef GROUPS

void choose_tally_kernels(eval_plan *plan, int kind, int shape)
{
    const int relevance = plan->in.form == form_classes ? relevance_classes
                          : plan->in.form == form_memberships && plan->label_words == 1
                              ? relevance_bits
                              : relevance_bytes;
    for (int dense = 0; dense < 2; ++dense)
        for (int group = 0; group < 2; ++group)
            plan->tally_kernels[dense][group] =
                kind != kernel_table ? tally_kernels[relevance][shape][dense][group] : nullptr;
}

// ---- the passes over a block -------------------------------------------------------------

void clear_counts(const eval_plan &plan, query_counts *counts)
{
    std::memset(counts->codes, 0, size_t(plan.bins) * sizeof *counts->codes);
    std::memset(counts->relevant, 0, size_t(plan.bins) * sizeof *counts->relevant);
    std::memset(counts->tally, 0, size_t(tally_copies * 2 * plan.bins) * sizeof *counts->tally);
    for (int64_t d = 0; d < plan.bins; ++d)
        counts->pairs[d] = counter_key(d);
    counts->num_places = 0;
}

// one(j, copy) for each column j of first .. last - 1, the copies taken in
// turn from the first, so that a run of equal distances does not wait on
// one counter.
template <typename One>
__attribute__((always_inline)) static inline void in_turn(int64_t first, int64_t last,
                                                          uint32_t *const copy[tally_copies],
                                                          One &&one)
{
    static_assert(tally_copies == 4, "the loop takes one column of each copy a step");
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

// Pair j goes to copy j % tally_copies, at 2 d + relevant_of(j).
template <bool PLACES, typename Relevance>
static inline void tally_block(const uint32_t *distances, Relevance relevant_of, int64_t columns,
                               int64_t bins, uint32_t *tally, query_counts *counts,
                               int64_t places_room)
{
    uint32_t *const copy[tally_copies] = {tally, tally + 2 * bins, tally + 4 * bins,
                                          tally + 6 * bins};
    auto one = [&](int64_t j, uint32_t *t) __attribute__((always_inline)) {
        const uint32_t d = distances[j], r = relevant_of(j);
        ++t[2 * d + r];
        if constexpr (PLACES) {
            if (r) {
                uint64_t codes = 0, relevant = 0;
                for (int c = 0; c < tally_copies; ++c) {
                    codes += copy[c][2 * d] + copy[c][2 * d + 1];
                    relevant += copy[c][2 * d + 1];
                }
                note_place(counts, (codes << 32) + counter_key(d) + relevant, places_room);
            }
        }
    };
    in_turn(0, columns, copy, one);
}

template <typename Relevance>
static void tally_placing(const eval_plan &plan, const uint32_t *distances, Relevance relevant_of,
                          int64_t columns, query_counts *counts)
{
    const int64_t room = plan.places_room;
    if (room > 0 && counts->num_places <= room)
        tally_block<true>(distances, relevant_of, columns, plan.bins, counts->tally, counts, room);
    else
        tally_block<false>(distances, relevant_of, columns, plan.bins, counts->tally, counts, 0);
}

// Class labels are compared as the pairs are tallied, sparing a byte a pair
// written and read back; every other form's relevance comes as bytes.
static void tally_any(const eval_plan &plan, worker_scratch *scratch, int64_t slot,
                      int64_t q, int64_t first, int64_t columns, query_counts *counts)
{
    if (plan.in.form == form_classes) {
        const double *labels = scratch->labels.block_labels;
        const double label = scratch->labels.test_labels[slot];
        tally_placing(plan, scratch->distances,
                      [labels, label](int64_t j) { return uint32_t(labels[j] == label); },
                      columns, counts);
        return;
    }
    relevance_of_block(plan, scratch->labels, slot, q, first, columns, scratch->relevant);
    const uint8_t *relevant = scratch->relevant;
    tally_placing(plan, scratch->distances,
                  [relevant](int64_t j) { return uint32_t(relevant[j]); }, columns, counts);
}

// The copies added into the counts at the end of pass one, or a tally
// kernel's counters split into them.
static void fold_tally(const eval_plan &plan, query_counts *counts)
{
    if (plan.tally_kernels[0][0] != nullptr) {
        for (int64_t d = 0; d < plan.bins; ++d) {
            const uint64_t count = counts->pairs[d] - counter_key(d);
            counts->codes[d] = uint32_t(count >> 32);
            counts->relevant[d] = uint32_t(count);
        }
        return;
    }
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

// A test code's sums of precisions while its relevant codes are ranked: the
// whole and the first cutoff's, held apart from the counts so that each
// rank's additions do not wait on the last rank's through memory (most
// ranks fall under one cutoff or none), then added to them.
struct rank_sums {
    // The first cutoff (0 with none) and whether more follow, read out of
    // the plan once, where the counts' writes could not change them.
    int64_t first_cut_rank;
    bool more_cuts;
    fixed_sum ap = 0;
    fixed_sum first_cut = 0;
    int64_t first_cut_hits = 0;
    explicit rank_sums(const eval_plan &plan)
        : first_cut_rank(plan.num_cuts > 0 ? plan.cuts[0] : 0), more_cuts(plan.num_cuts > 1)
    {
    }
};

// A relevant code's precision at a rank past the first cutoff goes to the
// cutoff it falls under, the first at or past its rank, if any.
static inline void add_later_cut(const eval_plan &plan, int64_t rank, uint64_t precision,
                                 query_counts *counts)
{
    const int64_t cut = std::lower_bound(plan.cuts + 1, plan.cuts + plan.num_cuts, rank) - plan.cuts;
    if (cut < plan.num_cuts) {
        counts->cut_sum[cut] += precision;
        ++counts->cut_hits[cut];
    }
}

// A relevant code at rank `rank` with `above` relevant codes up to it: the
// precision there goes to the test code's sum and to the cutoff it falls
// under.
static inline void add_relevant_rank(const eval_plan &plan, int64_t rank, int64_t above,
                                     rank_sums *sums, query_counts *counts)
{
    const uint64_t precision = fixed_of(double(above) / double(rank));
    sums->ap += precision;
    if (rank <= sums->first_cut_rank) {
        sums->first_cut += precision;
        ++sums->first_cut_hits;
        return;
    }
    if (sums->more_cuts)
        add_later_cut(plan, rank, precision, counts);
}

static void add_rank_sums(const eval_plan &plan, const rank_sums &sums, query_counts *counts)
{
    counts->ap += sums.ap;
    if (plan.num_cuts > 0) {
        counts->cut_sum[0] += sums.first_cut;
        counts->cut_hits[0] += sums.first_cut_hits;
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
    const int64_t bins = plan.bins;
    uint32_t *const ranked = counts->tally;
    uint32_t *const copy[tally_copies] = {ranked, ranked + bins, ranked + 2 * bins,
                                          ranked + 3 * bins};
    const int64_t *next_rank = counts->next_rank;
    int64_t *next_relevant = counts->next_relevant;
    rank_sums sums(plan);
    auto one = [&](int64_t j, uint32_t *c) __attribute__((always_inline)) {
        uint32_t d, r;
        pair(j, &d, &r);
        ++c[d];
        if (r) {
            const int64_t rank = next_rank[d] - 1 + int64_t(copy[0][d]) + int64_t(copy[1][d]) +
                                 int64_t(copy[2][d]) + int64_t(copy[3][d]);
            add_relevant_rank(plan, rank, next_relevant[d]++, &sums, counts);
        }
    };
    in_turn(first, last, copy, one);
    add_rank_sums(plan, sums, counts);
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

// most_group test codes of the tile, or one, slots first .. first + count
// - 1, over one block with a tally kernel: their codes, counts and what
// their relevance is read from.  seen: the columns the pass has tallied
// before the block, whose relevant share picks the kernel.
static void tally_group_of(const eval_plan &plan, worker_scratch *scratch, int64_t first_query,
                           int64_t first, int64_t count, int64_t begin, int64_t columns,
                           int64_t seen, query_counts *counts)
{
    tally_group g;
    for (double &label : g.label)
        label = NAN;
    g.room = plan.places_room;
    g.labels = scratch->labels.block_labels;
    g.bits = scratch->labels.block_bits;
    const bool one_word = plan.in.form == form_memberships && plan.label_words == 1;
    int64_t relevant_seen = 0;
    for (int64_t r = 0; r < count; ++r) {
        const int64_t slot = first + r, q = first_query + slot;
        g.queries[r] = plan.in.test + q * plan.in.bytes;
        g.counts[r] = &counts[slot];
        relevant_seen += counts[slot].num_places;
        if (plan.in.form == form_classes) {
            g.label[r] = scratch->labels.test_labels[slot];
        } else if (one_word) {
            g.mine[r] = scratch->labels.test_bits[slot];
        } else {
            uint8_t *relevant = scratch->relevant + r * plan.block_columns;
            relevance_of_block(plan, scratch->labels, slot, q, begin, columns, relevant);
            g.relevant[r] = relevant;
        }
    }
    bool dense = relevant_seen * dense_relevance_share > seen * count;
    for (int64_t r = 0; r < count && g.room > 0; ++r)
        dense = dense && g.counts[r]->num_places + columns <= g.room;
    plan.tally_kernels[dense][count == most_group](g, plan.in.train + begin * plan.in.bytes,
                                                   columns, plan.layout);
}

// One pass of the tile's test codes over training codes first .. last - 1,
// a block at a time: the block's labels once, then each test code's
// distances and relevance, tallied (pass one) or ranked (pass two).
static void pass_over(const eval_plan &plan, worker_scratch *scratch, int64_t first_query,
                      int64_t queries, int64_t first, int64_t last, query_counts *counts,
                      bool ranking)
{
    const int64_t m = plan.in.bytes;
    const bool grouped = !ranking && plan.tally_kernels[0][0] != nullptr;
    for (int64_t begin = first; begin < last; begin += plan.block_columns) {
        const int64_t columns = std::min(plan.block_columns, last - begin);
        prepare_train_block(plan, begin, columns, &scratch->labels);
        if (grouped) {
            for (int64_t slot = 0; slot < queries;) {
                const int64_t count = queries - slot >= most_group ? most_group : 1;
                tally_group_of(plan, scratch, first_query, slot, count, begin, columns,
                               begin - first, counts);
                slot += count;
            }
            continue;
        }
        for (int64_t slot = 0; slot < queries; ++slot) {
            const int64_t q = first_query + slot;
            plan.kernel(plan.in.test + q * m, plan.in.train + begin * m, columns, plan.layout,
                        scratch->distances);
            if (ranking) {
                rank_block(plan, scratch, slot, q, begin, columns, &counts[slot]);
            } else {
                tally_any(plan, scratch, slot, q, begin, columns, &counts[slot]);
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

// ---- ranks from the places -------------------------------------------------------

// Pass two of a test code whose every relevant code pass one placed.  A
// place at distance d plus place_offsets[d] is its rank, the first at d
// less one plus the codes at d up to it, in the high half, and the relevant
// codes ranked up to it in the low half: each place is ranked on its own.
static void open_place_offsets(const eval_plan &plan, query_counts *counts)
{
    for (int64_t d = 0; d < plan.bins; ++d)
        counts->place_offsets[d] = (uint64_t(counts->next_rank[d] - 1) << 32) +
                                   uint64_t(counts->next_relevant[d] - 1) - counter_key(d);
}

// Places first .. last - 1, one at a time.
static void rank_places_from(const eval_plan &plan, const relevant_place *places, int64_t first,
                             int64_t last, const uint64_t *offsets, rank_sums *sums,
                             query_counts *counts)
{
    for (int64_t i = first; i < last; ++i) {
        const uint64_t ranked = places[i] + offsets[place_distance(places[i])];
        add_relevant_rank(plan, int64_t(ranked >> 32), int64_t(uint32_t(ranked)), sums, counts);
    }
}

static void rank_places_scalar(const eval_plan &plan, query_counts *counts)
{
    rank_sums sums(plan);
    rank_places_from(plan, counts->places, 0, counts->num_places, counts->place_offsets, &sums,
                     counts);
    add_rank_sums(plan, sums, counts);
}

// Four places a step: their ranks and precisions in vector lanes, whose
// sums take at most lane_steps steps of 2^52 before they are added into the
// test code's; a precision past the first cutoff and within the last goes
// to its cutoff one lane at a time.
constexpr int64_t lane_steps = 1024;
static_assert(lane_steps < (int64_t(1) << (64 - fixed_bits)), "a lane's sum fits 64 bits");

AVX2_TARGET static inline __m256d lanes_as_doubles(__m256i below_2_52)
{
    const __m256i one_bits = _mm256_set1_epi64x(int64_t(double_bits(fixed_one)));
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(below_2_52, one_bits)),
                         _mm256_set1_pd(fixed_one));
}

AVX2_TARGET static inline void add_lanes(__m256i lanes, fixed_sum *sum)
{
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lane), lanes);
    *sum += fixed_sum(lane[0]) + lane[1] + lane[2] + lane[3];
}

AVX2_TARGET static void rank_places_avx2(const eval_plan &plan, query_counts *counts)
{
    const relevant_place *places = counts->places;
    const uint64_t *offsets = counts->place_offsets;
    const int64_t num_places = counts->num_places;
    rank_sums sums(plan);
    const __m256i low_half = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i one_bits = _mm256_set1_epi64x(int64_t(double_bits(fixed_one)));
    const __m256d one = _mm256_set1_pd(fixed_one);
    const __m256i past_first_cut = _mm256_set1_epi64x(sums.first_cut_rank + 1);
    const __m256i past_last_cut =
        _mm256_set1_epi64x(plan.num_cuts > 0 ? plan.cuts[plan.num_cuts - 1] + 1 : 0);
    int64_t i = 0;
    while (num_places - i >= 4) {
        const int64_t steps = std::min((num_places - i) / 4, lane_steps);
        __m256i ap = _mm256_setzero_si256(), first_cut = ap, first_cut_hits = ap;
        for (int64_t step = 0; step < steps; ++step, i += 4) {
            // Four loads, not a gather, which took four times as long
            // (bench/RESULTS.md, nearcodes_eval).
            const __m256i place = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(places + i));
            const __m256i offset = _mm256_setr_epi64x(
                int64_t(offsets[place_distance(places[i])]),
                int64_t(offsets[place_distance(places[i + 1])]),
                int64_t(offsets[place_distance(places[i + 2])]),
                int64_t(offsets[place_distance(places[i + 3])]));
            const __m256i ranked = _mm256_add_epi64(place, offset);
            const __m256i rank = _mm256_srli_epi64(ranked, 32);
            const __m256d precision = _mm256_div_pd(
                lanes_as_doubles(_mm256_and_si256(ranked, low_half)), lanes_as_doubles(rank));
            const __m256i fixed = _mm256_sub_epi64(
                _mm256_castpd_si256(_mm256_add_pd(_mm256_mul_pd(precision, one), one)), one_bits);
            ap = _mm256_add_epi64(ap, fixed);
            const __m256i in_first_cut = _mm256_cmpgt_epi64(past_first_cut, rank);
            first_cut = _mm256_add_epi64(first_cut, _mm256_and_si256(fixed, in_first_cut));
            first_cut_hits = _mm256_sub_epi64(first_cut_hits, in_first_cut);
            if (sums.more_cuts) {
                const __m256i later =
                    _mm256_andnot_si256(in_first_cut, _mm256_cmpgt_epi64(past_last_cut, rank));
                if (!_mm256_testz_si256(later, later)) {
                    alignas(32) int64_t lane_rank[4];
                    alignas(32) uint64_t lane_fixed[4], lane_later[4];
                    _mm256_store_si256(reinterpret_cast<__m256i *>(lane_rank), rank);
                    _mm256_store_si256(reinterpret_cast<__m256i *>(lane_fixed), fixed);
                    _mm256_store_si256(reinterpret_cast<__m256i *>(lane_later), later);
                    for (int k = 0; k < 4; ++k)
                        if (lane_later[k])
                            add_later_cut(plan, lane_rank[k], lane_fixed[k], counts);
                }
            }
        }
        add_lanes(ap, &sums.ap);
        add_lanes(first_cut, &sums.first_cut);
        alignas(32) int64_t hits[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(hits), first_cut_hits);
        sums.first_cut_hits += hits[0] + hits[1] + hits[2] + hits[3];
    }
    rank_places_from(plan, places, i, num_places, offsets, &sums, counts);
    add_rank_sums(plan, sums, counts);
}

// Vector lanes wherever the CPU has AVX2, whatever kernel counts the
// distances: the ranks are divisions, four of which took a lane divide's
// time here where one took a scalar's (bench/RESULTS.md, nearcodes_eval),
// and no AVX2 CPU divides four lanes slower than it divides one scalar
// four times.  A build forced to a lower kind ranks one at a time, so that
// both are tested.
void choose_place_ranks(eval_plan *plan)
{
    const bool lanes =
        cpu_kernel_level() >= kernel_avx2 && (forced_kind < 0 || forced_kind == kernel_avx2);
    plan->rank_places = lanes ? rank_places_avx2 : rank_places_scalar;
}

static void rank_from_places(const eval_plan &plan, query_counts *counts)
{
    open_place_offsets(plan, counts);
    plan.rank_places(plan, counts);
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
