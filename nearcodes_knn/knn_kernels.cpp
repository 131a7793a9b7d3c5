// nearcodes_knn's kernels (knn_kernels.h): the scalar ones, templated on
// a code's words, with plain arithmetic or the popcnt instruction; AVX2 for
// 8, 16 and 32 bytes; their tables by kind and word shape; and the trial
// that picks a kind for each shape.
#include "knn_kernels.h"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "../distance/kernel_choice.h"
#include "knn_call.h"

// ---- constants ----------------------------------------------------------------

// The kernels are timed on about this many pairs of a call's own codes,
// over at most trial_codes training codes (kernel_choice.h).
constexpr int64_t trial_pairs = 4096;

// ---- file-scope state -------------------------------------------------------

// The kernel kind each code shape selects with.  Which kind is fastest
// belongs to the CPU, so each shape times them on a call's own codes; that
// trial costs more than a small call, so it is done once, on the first call
// of the shape with the trial's pairs, and kept for the rest of the
// library's life.  Unloading the library forgets it.
static kernel_choices chosen = {};

// ---- kernels ---------------------------------------------------------------------

// The loop every scalar kernel runs: one distance and one comparison a
// code; the rare code within the bound is added, which may lower it.
template <int FULL, int SMALL, bool TAIL, typename Bits>
__attribute__((always_inline)) static inline void scan_codes(const scan_args &a, candidate_list *list)
{
    int32_t bound = list->bound;
    if (bound < 0)
        return;
    uint64_t words[most_shape_words + 1];
    load_code_words<FULL, SMALL, TAIL>(a.query, *a.layout, words);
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
    load_code_words<FULL, SMALL, TAIL>(a.query, *a.layout, words);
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
            load_code_words<FULL, SMALL, TAIL>(queries[i], c, words[i]);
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
            load_code_words<FULL, SMALL, TAIL>(code, c, code_words);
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
static const scan_kernel scan_kernels[kernel_kinds][word_shapes] = {
    EACH_WORD_SHAPE(scan_plain),
    EACH_WORD_SHAPE(scan_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     scan_avx2<1>, nullptr, scan_avx2<2>, nullptr, nullptr, nullptr, scan_avx2<4>, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Four test codes a pass, for each kind and shape; null where a kind has
// none (the plain kind, and AVX2 beside its three lengths).
static const scan_four_kernel scan_four_kernels[kernel_kinds][word_shapes] = {
    {},
    EACH_WORD_SHAPE(scan_four_popcnt),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     scan_four_avx2<1>, nullptr, scan_four_avx2<2>, nullptr, nullptr, nullptr, scan_four_avx2<4>,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

static const count_kernel count_kernels[2][word_shapes] = {
    EACH_WORD_SHAPE(count_plain),
    EACH_WORD_SHAPE(count_popcnt),
};

// ---- choosing a kernel --------------------------------------------------------------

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
    scan_args args = {nullptr, call.in.train, 0, trial->columns, &call.in.layout};
    int64_t q = 0;
    while (q < trial->queries) {
        const int at_once = four != nullptr && q + pass_queries <= trial->queries ? pass_queries : 1;
        for (int i = 0; i < at_once; ++i) {
            lists[i] = candidate_list{trial->keys[i], trial->bins, 0, 2 * least_spare, least_spare, 0};
            passed[i] = &lists[i];
            queries[i] = call.in.test + (q + i) * call.in.layout.bytes;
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
    bool has_kernel[kernel_kinds];
    kernels_present(scan_kernels, shape, has_kernel);
    if (!chosen.shapes[shape].timed && call.in.num_test * call.in.num_train >= trial_pairs) {
        kernel_trial trial;
        trial.call = &call;
        trial.shape = shape;
        trial.columns = std::min(call.in.num_train, int64_t(trial_codes(call.in.layout.bytes)));
        const int64_t for_pairs = (trial_pairs + trial.columns - 1) / trial.columns;
        trial.queries = std::min(call.in.num_test, std::max<int64_t>(pass_queries, for_pairs));
        time_shape(&chosen, shape, has_kernel, run_trial, &trial,
                   double(trial.columns * trial.queries));
    }
    return chosen_kind(chosen, shape, has_kernel);
}

void choose_kernels(knn_call &call)
{
    const int shape = word_shape_of(call.in.layout.bytes);
    const int kind = choose_kind(call, shape);
    call.plan.scan = scan_kernels[kind][shape];
    call.plan.scan_four = scan_four_kernels[kind][shape];
    call.plan.count = count_kernels[kind > kernel_popcnt ? kernel_popcnt : kind][shape];
}

double kernel_ns_per_pair(size_t bytes)
{
    return chosen_ns_per_unit(chosen, word_shape_of(bytes));
}

#if defined(REPORT_KERNELS)
// A bench build says what the trial of a code length's shape found, so that
// the benchmark can print it: the kind kept ("table", "popcnt", "avx2", or
// "untimed") and its nanoseconds a pair.  The extension itself exports only
// mexFunction and mexVersion.
extern "C" __attribute__((visibility("default"))) const char *
nearcodes_knn_kernel_timing(size_t bytes_per_code, double *ns_per_pair)
{
    const int shape = word_shape_of(bytes_per_code);
    double ns_per_unit[kernel_kinds];
    const char *kind = kernel_report(chosen, shape, ns_per_unit);
    *ns_per_pair = chosen_ns_per_unit(chosen, shape);
    return kind;
}
#endif
