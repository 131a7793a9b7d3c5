// nearcodes_knn against FAISS's IndexBinaryFlat::search (at T threads, and
// at one for the figures named t1), against IndexBinaryFlat::range_search
// for the radius case, and against the floor: one xor+popcount pass over the
// same pairs of codes that keeps nothing but the sum of the distances, on
// the same threads, through run_workers as the extension's work goes.
//
// Each case is timed twice over.  The first calls: the extension unloaded
// before each, so the call loads it and runs its kernel trial, on test codes
// that no call has seen; FAISS and the floor then answer the same codes.
// The warm figures: the best of several calls on one more set of fresh
// codes, each contender once a run; then FAISS on half the threads (the
// _half_threads ratios), which a machine that runs other work beside it
// can leave faster than FAISS on all of them.
//
// The floor reads the training codes a block at a time that stays in the L1
// cache while a group of test codes passes over it, a few test codes held in
// registers at a time, so every byte of training code comes from memory once
// a group.  Its kernels: scalar popcnt, and for 8, 16 and 32 bytes AVX2 with
// the nibble table, whose training nibbles are split once for all the test
// codes in registers.  Each pair's distance is formed (the quarter sums of a
// code added up) and added to the sum.  The fastest kernel and register tile
// on this CPU is found on the warm codes before the timed runs: the floor is
// what no selection can beat, so it gets the best there is.
//
// Answers: each timed answer of the extension must match FAISS's on the same
// codes distance row for row, and as sets of columns at every distance that
// both list completely (FAISS orders equal distances its own way); and it
// must equal, entry for entry, a brute-force reference (a byte-table count of
// every distance, then a counting sort by distance, stable) on a subsample of
// the test codes.  The range case compares the (column, distance) sets with
// FAISS's range_search, whose radius is strict (radius + 1 is passed).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <immintrin.h>

#include <faiss/IndexBinaryFlat.h>
#include <faiss/impl/AuxIndexStructures.h>

#include "bench_common.h"
#include "huge_pages.h"
#include "threads.h"

namespace {

using faiss_id = faiss::IndexBinary::idx_t;

// Best of this many warm calls; first calls after loading, each on fresh
// test codes, this many (fewer for the single-thread figure, whose FAISS
// call takes some 40 s).
constexpr int warm_runs = 3;
constexpr int first_runs = 2;
constexpr int t1_warm_runs = 2;
constexpr int t1_first_runs = 1;
// Test codes checked against the brute-force reference in each answer.
constexpr size_t reference_queries = 16;
// The range case: test codes are training codes with up to this many bits
// flipped (one in ten a random code), so that the radius finds something.
constexpr int range_flips = 3;

// The floor's tiling: the workers take units of a group of test codes
// against a run of training codes (half the 512 KiB L2 cache), which they
// read a block at a time (half the 32 KiB L1 data cache of the cores here)
// for every test code of the group.  So the run comes from memory once a
// unit, 256 test codes' worth of work for each byte.
constexpr size_t floor_block_bytes = 16 * 1024;
constexpr size_t floor_run_bytes = 256 * 1024;
constexpr size_t floor_group = 256;
// The floor's kernels are compared on at most this many test codes.
constexpr size_t floor_trial_queries = 2000;

struct knn_case {
    size_t m, n, nq, k;
    int radius;   // -1: no radius (Inf)
    bool t1;      // also at one thread, against FAISS at one thread
};

const knn_case knn_cases[] = {
    {8, 1000000, 10000, 10, -1, true},
    {16, 1000000, 1000, 10, -1, false},
    {32, 1000000, 1000, 100, -1, false},
    {12, 1000000, 1000, 10, -1, false},
    {8, 10000000, 1, 10, -1, false},
    {8, 60000, 1000, 60000, -1, false},
    {16, 1000000, 1000, 1000, 2, false},
};

std::string case_stem(const knn_case &c)
{
    std::string stem = "knn_m" + std::to_string(c.m) + "_n" + power_of_ten(c.n) + "_q" +
                       power_of_ten(c.nq);
    if (c.radius >= 0)
        return stem + "_r" + std::to_string(c.radius);
    if (c.k == c.n)
        return stem + "_full";
    return stem + "_k" + std::to_string(c.k);
}

standin::extension *knn_extension()
{
    static standin::extension *ext =
        standin::load_extension(std::string(MEXA64_DIR) + "/nearcodes_knn.mexa64");
    return ext;
}

// ---- the floor -----------------------------------------------------------------

#define FLOOR_POPCNT __attribute__((target("popcnt")))
#define FLOOR_AVX2 __attribute__((target("avx2,popcnt")))

uint64_t word64(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

uint32_t word32(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// R test codes of M bytes (8, 12, 16 or 32) held in registers against
// `count` training codes: the sum of the R * count distances.
template <int M, int R>
FLOOR_POPCNT uint64_t scalar_pass(const uint8_t *queries, const uint8_t *codes, size_t count)
{
    constexpr int W = M / 8;
    constexpr bool half = M % 8 == 4;
    static_assert(M % 8 == 0 || half, "the floor reads whole words and one half word");
    uint64_t q[R][W];
    uint32_t qh[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
            q[r][w] = word64(queries + r * M + 8 * w);
        qh[r] = half ? word32(queries + r * M + 8 * W) : 0;
    }
    uint64_t sum[R] = {};
    for (size_t j = 0; j < count; ++j, codes += M) {
        uint64_t t[W];
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
            t[w] = word64(codes + 8 * w);
        const uint32_t th = half ? word32(codes + 8 * W) : 0;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            uint64_t d = half ? uint64_t(__builtin_popcount(th ^ qh[r])) : 0;
#pragma GCC unroll 8
            for (int w = 0; w < W; ++w)
                d += uint64_t(__builtin_popcountll(t[w] ^ q[r][w]));
            sum[r] += d;
        }
    }
    uint64_t total = 0;
    for (int r = 0; r < R; ++r)
        total += sum[r];
    return total;
}

// The bit count of each byte of lo ^ qlo and hi ^ qhi (nibbles of the same
// bytes), summed per 8-byte quarter.
FLOOR_AVX2 inline __m256i quarter_counts(__m256i lo, __m256i hi, __m256i qlo, __m256i qhi)
{
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_xor_si256(lo, qlo)),
                                          _mm256_shuffle_epi8(table, _mm256_xor_si256(hi, qhi)));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// R test codes of M bytes (8, 16 or 32) against `count` training codes,
// four a step (M / 8 vectors); the step's four distances are formed in the
// four lanes and added up.  Codes past the last whole step go to the scalar
// pass.
template <int M, int R>
FLOOR_AVX2 uint64_t avx2_pass(const uint8_t *queries, const uint8_t *codes, size_t count)
{
    constexpr int V = M / 8;   // vectors a step of four codes
    static_assert(V == 1 || V == 2 || V == 4, "AVX2 steps of 8, 16 or 32 bytes");
    const __m256i nibbles = _mm256_set1_epi8(0x0f);
    __m256i qlo[R], qhi[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        uint8_t block[32];
        for (int b = 0; b < 32; b += M)
            std::memcpy(block + b, queries + r * M, M);
        __m256i q;
        std::memcpy(&q, block, 32);
        qlo[r] = _mm256_and_si256(q, nibbles);
        qhi[r] = _mm256_and_si256(_mm256_srli_epi16(q, 4), nibbles);
    }
    __m256i acc = _mm256_setzero_si256();
    const size_t steps_end = count - count % 4;
    const uint8_t *step = codes;
    for (size_t j = 0; j < steps_end; j += 4, step += 32 * V) {
        __m256i lo[V], hi[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            __m256i t;
            std::memcpy(&t, step + 32 * v, 32);
            lo[v] = _mm256_and_si256(t, nibbles);
            hi[v] = _mm256_and_si256(_mm256_srli_epi16(t, 4), nibbles);
            // Hidden from the compiler, which would otherwise fold the
            // masks into each test code's XOR, two more steps for each.
            __asm__("" : "+x"(lo[v]), "+x"(hi[v]));
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            if constexpr (V == 1) {
                acc = _mm256_add_epi64(acc, quarter_counts(lo[0], hi[0], qlo[r], qhi[r]));
            } else if constexpr (V == 2) {
                const __m256i s01 = quarter_counts(lo[0], hi[0], qlo[r], qhi[r]);
                const __m256i s23 = quarter_counts(lo[1], hi[1], qlo[r], qhi[r]);
                acc = _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_unpacklo_epi64(s01, s23),
                                                             _mm256_unpackhi_epi64(s01, s23)));
            } else {
                const __m256i s0 = quarter_counts(lo[0], hi[0], qlo[r], qhi[r]);
                const __m256i s1 = quarter_counts(lo[1], hi[1], qlo[r], qhi[r]);
                const __m256i s2 = quarter_counts(lo[2], hi[2], qlo[r], qhi[r]);
                const __m256i s3 = quarter_counts(lo[3], hi[3], qlo[r], qhi[r]);
                const __m256i t01 =
                    _mm256_add_epi64(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
                const __m256i t23 =
                    _mm256_add_epi64(_mm256_unpacklo_epi64(s2, s3), _mm256_unpackhi_epi64(s2, s3));
                acc = _mm256_add_epi64(acc,
                                       _mm256_add_epi64(_mm256_permute2x128_si256(t01, t23, 0x20),
                                                        _mm256_permute2x128_si256(t01, t23, 0x31)));
            }
        }
    }
    uint64_t lanes[4];
    std::memcpy(lanes, &acc, sizeof lanes);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
           scalar_pass<M, R>(queries, step, count - steps_end);
}

// nq test codes against count training codes, R at a time and the rest one
// by one.
using floor_kernel = uint64_t (*)(const uint8_t *queries, size_t nq, const uint8_t *codes,
                                  size_t count);

template <int M, int R, bool AVX2>
uint64_t floor_tiles(const uint8_t *queries, size_t nq, const uint8_t *codes, size_t count)
{
    uint64_t sum = 0;
    size_t q = 0;
    for (; q + R <= nq; q += R) {
        if constexpr (AVX2)
            sum += avx2_pass<M, R>(queries + q * M, codes, count);
        else
            sum += scalar_pass<M, R>(queries + q * M, codes, count);
    }
    for (; q < nq; ++q) {
        if constexpr (AVX2)
            sum += avx2_pass<M, 1>(queries + q * M, codes, count);
        else
            sum += scalar_pass<M, 1>(queries + q * M, codes, count);
    }
    return sum;
}

struct floor_variant {
    const char *name;
    floor_kernel kernel;
};

template <int M>
std::vector<floor_variant> variants_of()
{
    std::vector<floor_variant> v = {{"popcnt x2", floor_tiles<M, 2, false>},
                                    {"popcnt x4", floor_tiles<M, 4, false>},
                                    {"popcnt x8", floor_tiles<M, 8, false>}};
    if constexpr (M == 8 || M == 16 || M == 32) {
        if (__builtin_cpu_supports("avx2")) {
            v.push_back({"avx2 x1", floor_tiles<M, 1, true>});
            v.push_back({"avx2 x2", floor_tiles<M, 2, true>});
            v.push_back({"avx2 x4", floor_tiles<M, 4, true>});
        }
    }
    return v;
}

std::vector<floor_variant> floor_variants(size_t m)
{
    switch (m) {
    case 8: return variants_of<8>();
    case 12: return variants_of<12>();
    case 16: return variants_of<16>();
    case 32: return variants_of<32>();
    default: return {};
    }
}

struct floor_call {
    const uint8_t *queries;
    const uint8_t *train;
    size_t m, nq, n;
    floor_kernel kernel;
    size_t group;    // test codes a unit
    size_t groups;   // units a run of training codes
    work_queue queue;
    std::atomic<uint64_t> sum;
};

// A unit: one group of test codes against one run of training codes, read
// a block at a time.  Consecutive units share the run, so the threads that
// take them find it in the L3 cache.
void floor_worker(void *context, int32_t)
{
    floor_call &f = *static_cast<floor_call *>(context);
    const size_t block = std::max<size_t>(1, floor_block_bytes / f.m);
    const size_t run = std::max<size_t>(1, floor_run_bytes / f.m);
    uint64_t sum = 0;
    int64_t begin = 0, end = 0;
    while (take_work(&f.queue, &begin, &end)) {
        for (int64_t unit = begin; unit < end; ++unit) {
            const size_t first_column = size_t(unit) / f.groups * run;
            const size_t last_column = std::min(f.n, first_column + run);
            const size_t q0 = size_t(unit) % f.groups * f.group;
            const size_t q1 = std::min(f.nq, q0 + f.group);
            for (size_t first = first_column; first < last_column; first += block)
                sum += f.kernel(f.queries + q0 * f.m, q1 - q0, f.train + first * f.m,
                                std::min(block, last_column - first));
        }
    }
    f.sum.fetch_add(sum, std::memory_order_relaxed);
}

// The sum of all nq * n distances, on `threads` threads.
uint64_t floor_pass(floor_kernel kernel, const uint8_t *queries, size_t nq, const uint8_t *train,
                    size_t n, size_t m, int threads)
{
    floor_call f;
    f.queries = queries;
    f.train = train;
    f.m = m;
    f.nq = nq;
    f.n = n;
    f.kernel = kernel;
    f.group = std::min(nq, floor_group);
    f.groups = (nq + f.group - 1) / f.group;
    f.sum.store(0);
    const size_t run = std::max<size_t>(1, floor_run_bytes / m);
    work_queue_init(&f.queue, int64_t((n + run - 1) / run * f.groups), 1);
    run_workers(threads, floor_worker, &f);
    return f.sum.load();
}

// ---- the result's floor ------------------------------------------------------------

// Where the answer is large (the full ranking), writing it bounds the call
// before any distance does: this floor creates both outputs through the host,
// advises their pages as the extension does, and writes every element on the
// same threads, a chunk at a time.
constexpr size_t result_floor_bytes = size_t(64) << 20;
constexpr int64_t result_chunk = int64_t(1) << 18;

struct result_fill {
    int32_t *found;
    double *dist;
    work_queue queue;
};

void fill_worker(void *context, int32_t)
{
    result_fill &r = *static_cast<result_fill *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&r.queue, &begin, &end)) {
        for (int64_t i = begin; i < end; ++i) {
            r.found[i] = int32_t(i);
            r.dist[i] = double(i & 63);
        }
    }
}

double time_result_floor(const knn_case &c, int threads)
{
    const double start = now_seconds();
    standin::array_ptr found = standin::make_array(host_class_int32, c.k, c.nq);
    standin::array_ptr dist = standin::make_array(host_class_double, c.k, c.nq);
    result_fill r;
    r.found = static_cast<int32_t *>(standin::array_data(found.get()));
    r.dist = static_cast<double *>(standin::array_data(dist.get()));
    advise_huge_pages(r.found, c.k * c.nq * sizeof(int32_t));
    advise_huge_pages(r.dist, c.k * c.nq * sizeof(double));
    work_queue_init(&r.queue, int64_t(c.k * c.nq), result_chunk);
    run_workers(threads, fill_worker, &r);
    return now_seconds() - start;
}

bool has_result_floor(const knn_case &c)
{
    return c.k * c.nq * (sizeof(int32_t) + sizeof(double)) >= result_floor_bytes;
}

// ---- the reference -------------------------------------------------------------

std::vector<uint8_t> byte_bits()
{
    std::vector<uint8_t> bits(256);
    for (int v = 0; v < 256; ++v)
        for (int b = 0; b < 8; ++b)
            bits[v] += uint8_t(v >> b & 1);
    return bits;
}

struct column_answer {
    std::vector<int32_t> found;   // k rows, 1-based, 0 past the last listed
    std::vector<double> dist;     // k rows, Inf past the last listed
};

// Every distance by a byte table, then the columns placed by distance in
// column order, up to k of them within the radius.
column_answer reference_answer(const uint8_t *query, const std::vector<uint8_t> &train, size_t m,
                               size_t k, int radius)
{
    static const std::vector<uint8_t> bits = byte_bits();
    const size_t n = m > 0 ? train.size() / m : 0;
    std::vector<uint32_t> distance(n);
    std::vector<size_t> bin_start(8 * m + 2, 0);
    for (size_t j = 0; j < n; ++j) {
        uint32_t d = 0;
        for (size_t b = 0; b < m; ++b)
            d += bits[query[b] ^ train[j * m + b]];
        distance[j] = d;
        ++bin_start[d + 1];
    }
    for (size_t d = 1; d < bin_start.size(); ++d)
        bin_start[d] += bin_start[d - 1];
    std::vector<uint32_t> order(n);
    for (size_t j = 0; j < n; ++j)
        order[bin_start[distance[j]]++] = uint32_t(j);
    column_answer a{std::vector<int32_t>(k, 0), std::vector<double>(k, HUGE_VAL)};
    for (size_t i = 0; i < k && i < n; ++i) {
        const uint32_t j = order[i];
        if (radius >= 0 && distance[j] > uint32_t(radius))
            break;
        a.found[i] = int32_t(j + 1);
        a.dist[i] = distance[j];
    }
    return a;
}

// The test codes the reference checks: the first few and some spread over
// the rest.
std::vector<size_t> reference_columns(size_t nq)
{
    std::vector<size_t> columns;
    for (size_t i = 0; i < reference_queries && i < nq; ++i)
        columns.push_back(i < reference_queries / 2 ? i : (nq - 1) * i / (reference_queries - 1));
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

// ---- the answers -----------------------------------------------------------------

struct our_answer {
    standin::array_ptr found, dist;
};

struct faiss_answer {
    std::vector<int32_t> dist;
    std::vector<faiss_id> labels;
};

// The codes of one timing set: test codes, their arrays, and the
// reference's answers for a subsample.
struct query_set {
    std::vector<uint8_t> codes;
    standin::array_ptr array;
    std::vector<size_t> checked;
    std::vector<column_answer> expected;
};

query_set make_queries(std::mt19937_64 &rng, const knn_case &c, const std::vector<uint8_t> &train)
{
    query_set s;
    s.codes = c.radius >= 0 ? near_queries(rng, train, c.m, c.nq, range_flips)
                            : random_codes(rng, c.m, c.nq);
    s.array = standin::make_uint8(c.m, c.nq, s.codes);
    s.checked = reference_columns(c.nq);
    for (size_t q : s.checked)
        s.expected.push_back(reference_answer(&s.codes[q * c.m], train, c.m, c.k, c.radius));
    return s;
}

void check_reference(const knn_case &c, const query_set &s, const our_answer &ours,
                     const std::string &where)
{
    const int32_t *found = static_cast<const int32_t *>(standin::array_data(ours.found.get()));
    const double *dist = static_cast<const double *>(standin::array_data(ours.dist.get()));
    for (size_t i = 0; i < s.checked.size(); ++i) {
        const size_t q = s.checked[i];
        for (size_t row = 0; row < c.k; ++row) {
            const size_t at = q * c.k + row;
            if (found[at] != s.expected[i].found[row] || dist[at] != s.expected[i].dist[row]) {
                wrong_answer(where + ": test code " + std::to_string(q) + " row " +
                             std::to_string(row) + ": " + std::to_string(found[at]) + " at " +
                             std::to_string(dist[at]) + " instead of " +
                             std::to_string(s.expected[i].found[row]) + " at " +
                             std::to_string(s.expected[i].dist[row]));
                return;
            }
        }
    }
}

// Distances row for row; columns as sets at every distance that both list
// completely: every distance below the last row's, and the last one too
// when all the codes are listed.
void check_against_faiss(const knn_case &c, const our_answer &ours, const faiss_answer &peer,
                         const std::string &where)
{
    const int32_t *found = static_cast<const int32_t *>(standin::array_data(ours.found.get()));
    const double *dist = static_cast<const double *>(standin::array_data(ours.dist.get()));
    // stamp[j]: the last (test code, distance) at which column j was listed.
    std::vector<int64_t> stamp(c.n, -1);
    const int64_t levels = int64_t(8 * c.m + 1);
    for (size_t q = 0; q < c.nq; ++q) {
        const size_t base = q * c.k;
        for (size_t row = 0; row < c.k; ++row) {
            if (dist[base + row] != double(peer.dist[base + row])) {
                wrong_answer(where + ": test code " + std::to_string(q) + " row " +
                             std::to_string(row) + ": distance " + std::to_string(dist[base + row]) +
                             ", FAISS " + std::to_string(peer.dist[base + row]));
                return;
            }
        }
        const double last = dist[base + c.k - 1];
        const bool all_listed = c.k >= c.n;
        for (size_t row = 0; row < c.k; ++row)
            if (found[base + row] > 0 && (dist[base + row] < last || all_listed))
                stamp[size_t(found[base + row] - 1)] = int64_t(q) * levels + int64_t(dist[base + row]);
        for (size_t row = 0; row < c.k; ++row) {
            const double d = dist[base + row];
            if (!(d < last || all_listed))
                continue;
            const faiss_id label = peer.labels[base + row];
            if (label < 0 || size_t(label) >= c.n ||
                stamp[size_t(label)] != int64_t(q) * levels + int64_t(d)) {
                wrong_answer(where + ": test code " + std::to_string(q) + " row " +
                             std::to_string(row) + ": FAISS lists column " +
                             std::to_string(label + 1) + " at distance " + std::to_string(d) +
                             ", which the extension does not");
                return;
            }
        }
    }
}

// The radius case: our (column, distance) pairs against range_search's.
void check_against_range(const knn_case &c, const our_answer &ours,
                         const faiss::RangeSearchResult &peer, const std::string &where)
{
    const int32_t *found = static_cast<const int32_t *>(standin::array_data(ours.found.get()));
    const double *dist = static_cast<const double *>(standin::array_data(ours.dist.get()));
    for (size_t q = 0; q < c.nq; ++q) {
        std::vector<std::pair<int64_t, int64_t>> a, b;
        for (size_t row = 0; row < c.k && found[q * c.k + row] > 0; ++row)
            a.push_back({int64_t(dist[q * c.k + row]), found[q * c.k + row] - 1});
        for (size_t e = peer.lims[q]; e < peer.lims[q + 1]; ++e)
            b.push_back({peer.distances[e], peer.labels[e]});
        std::sort(b.begin(), b.end());
        const bool complete = a.size() < c.k;
        const bool same = complete ? a == b
                                   : std::includes(b.begin(), b.end(), a.begin(), a.end());
        if (!same) {
            wrong_answer(where + ": test code " + std::to_string(q) + ": " +
                         std::to_string(a.size()) + " codes within radius " +
                         std::to_string(c.radius) + ", range_search " + std::to_string(b.size()));
            return;
        }
    }
}

// ---- the contenders --------------------------------------------------------------

struct case_data {
    knn_case c;
    std::vector<uint8_t> train;
    standin::array_ptr train_array, k_array, radius_array;
    std::unique_ptr<faiss::IndexBinaryFlat> index;
    floor_kernel floor = nullptr;
    const char *floor_name = "";
    uint64_t floor_sum = 0;   // of the warm set, the same from every kernel
};

double time_ours(const case_data &d, const query_set &s, our_answer *out)
{
    std::vector<const mxArray *> inputs = {s.array.get(), d.train_array.get(), d.k_array.get()};
    if (d.radius_array)
        inputs.push_back(d.radius_array.get());
    const double start = now_seconds();
    standin::call_result r = standin::call(knn_extension(), 2, inputs);
    const double seconds = now_seconds() - start;
    if (!r.ok || r.outputs.size() < 2 || !r.outputs[0] || !r.outputs[1]) {
        wrong_answer(case_stem(d.c) + ": call refused: " + r.error);
        return -1;
    }
    out->found = std::move(r.outputs[0]);
    out->dist = std::move(r.outputs[1]);
    return seconds;
}

// FAISS writes its answer into memory fresh for the call, as a caller's.
double time_faiss_search(const case_data &d, const query_set &s, faiss_answer *out)
{
    const size_t entries = d.c.nq * d.c.k;
    const double start = now_seconds();
    int32_t *dist = static_cast<int32_t *>(std::malloc(entries * sizeof(int32_t)));
    faiss_id *labels = static_cast<faiss_id *>(std::malloc(entries * sizeof(faiss_id)));
    d.index->search(faiss_id(d.c.nq), s.codes.data(), faiss_id(d.c.k), dist, labels);
    const double seconds = now_seconds() - start;
    out->dist.assign(dist, dist + entries);
    out->labels.assign(labels, labels + entries);
    std::free(dist);
    std::free(labels);
    return seconds;
}

double time_faiss_range(const case_data &d, const query_set &s,
                        std::unique_ptr<faiss::RangeSearchResult> *out)
{
    const double start = now_seconds();
    auto result = std::make_unique<faiss::RangeSearchResult>(faiss_id(d.c.nq));
    d.index->range_search(faiss_id(d.c.nq), s.codes.data(), d.c.radius + 1, result.get());
    const double seconds = now_seconds() - start;
    *out = std::move(result);
    return seconds;
}

double time_floor(const case_data &d, floor_kernel kernel, const query_set &s, int threads,
                  uint64_t *sum)
{
    const double start = now_seconds();
    *sum = floor_pass(kernel, s.codes.data(), d.c.nq, d.train.data(), d.c.n, d.c.m, threads);
    return now_seconds() - start;
}

// The fastest floor kernel for the case on the first floor_trial_queries of
// the warm codes (each timed twice, its best kept); every kernel must give
// the same sum.
void choose_floor(case_data &d, const query_set &warm, int threads)
{
    double best = 0;
    const size_t nq = std::min(d.c.nq, floor_trial_queries);
    std::printf("floor kernels, %s, %d thread(s), %zu test codes, ms:", case_stem(d.c).c_str(),
                threads, nq);
    for (const floor_variant &v : floor_variants(d.c.m)) {
        uint64_t sum = 0;
        double seconds = 0;
        for (int round = 0; round < 2; ++round) {
            const double start = now_seconds();
            sum = floor_pass(v.kernel, warm.codes.data(), nq, d.train.data(), d.c.n, d.c.m,
                             threads);
            const double took = now_seconds() - start;
            seconds = round == 0 ? took : std::min(seconds, took);
        }
        std::printf(" [%s] %.3f", v.name, seconds * 1e3);
        if (d.floor == nullptr) {
            d.floor_sum = sum;
        } else if (sum != d.floor_sum) {
            wrong_answer(case_stem(d.c) + ": the floor's " + v.name + " kernel sums to " +
                         std::to_string(sum) + ", the first to " + std::to_string(d.floor_sum));
        }
        if (d.floor == nullptr || seconds < best) {
            best = seconds;
            d.floor = v.kernel;
            d.floor_name = v.name;
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// One contender's times: first calls and warm calls.
struct times {
    std::vector<double> first, warm;
    double first_median() const { return median(first); }
    double warm_best() const { return *std::min_element(warm.begin(), warm.end()); }
};

struct figures {
    times ours, peer, floor, result;
};

// FAISS's call on the codes, timed, its answer checked against ours.
double time_peer(const case_data &d, const query_set &s, const our_answer &ours,
                 const std::string &where)
{
    double seconds = 0;
    if (d.c.radius >= 0) {
        std::unique_ptr<faiss::RangeSearchResult> peer;
        seconds = time_faiss_range(d, s, &peer);
        check_against_range(d.c, ours, *peer, where + ", range_search");
    } else {
        faiss_answer peer;
        seconds = time_faiss_search(d, s, &peer);
        check_against_faiss(d.c, ours, peer, where + ", FAISS");
    }
    return seconds;
}

// FAISS on half the threads, best of `runs` on the warm codes: FAISS's
// OpenMP workers meet at a barrier after every batch of 32 test codes, so
// one worker whose core the machine gives to something else holds up all
// of them; on a machine that runs other work this figure shows how much of
// the gap at T that costs FAISS.
double time_peer_at_half(const case_data &d, const query_set &s, int threads, int runs,
                         const std::string &where)
{
    our_answer ours;
    if (time_ours(d, s, &ours) < 0)
        return -1;
    use_threads((threads + 1) / 2);
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const double seconds = time_peer(d, s, ours, where + ", FAISS on half the threads");
        best = run == 0 ? seconds : std::min(best, seconds);
    }
    use_threads(threads);
    return best;
}

// One run of the three contenders on a set of codes: ours (unloaded first
// when `first`), the peer, the floor; every answer checked.
void run_once(case_data &d, const query_set &s, int threads, bool first, figures &f,
              const std::string &where)
{
    if (first)
        standin::clear_extension(knn_extension());
    our_answer ours;
    const double our_seconds = time_ours(d, s, &ours);
    if (our_seconds < 0)
        return;
    (first ? f.ours.first : f.ours.warm).push_back(our_seconds);
    check_reference(d.c, s, ours, where + ", reference");
    (first ? f.peer.first : f.peer.warm).push_back(time_peer(d, s, ours, where));
    ours = our_answer{};
    uint64_t sum = 0;
    (first ? f.floor.first : f.floor.warm).push_back(time_floor(d, d.floor, s, threads, &sum));
    if (sum == 0)
        wrong_answer(where + ": the floor counted no bit");
    if (has_result_floor(d.c))
        (first ? f.result.first : f.result.warm).push_back(time_result_floor(d.c, threads));
}

void print_row(const case_data &d, const std::string &label, const figures &f)
{
    std::printf("%-34s %7s %11.3f %11.3f %11.3f %11.3f %11.3f %11.3f\n", case_stem(d.c).c_str(),
                label.c_str(), f.ours.warm_best() * 1e3, f.peer.warm_best() * 1e3,
                f.floor.warm_best() * 1e3, f.ours.first_median() * 1e3,
                f.peer.first_median() * 1e3, f.floor.first_median() * 1e3);
    std::fflush(stdout);
}

// The figures of one case at one thread count: first calls, warm calls,
// rows and ratios.
void time_at(case_data &d, std::mt19937_64 &rng, int threads, int firsts, int warms,
             const std::string &suffix, const std::string &peer_suffix,
             std::vector<std::pair<std::string, double>> &found)
{
    use_threads(threads);
    const std::string stem = case_stem(d.c);
    const std::string where = stem + suffix;
    figures f;
    const query_set warm = make_queries(rng, d.c, d.train);
    d.floor = nullptr;
    choose_floor(d, warm, threads);
    for (int run = 0; run < firsts; ++run) {
        const query_set fresh = make_queries(rng, d.c, d.train);
        run_once(d, fresh, threads, true, f, where + ", first call " + std::to_string(run));
    }
    for (int run = 0; run < warms; ++run)
        run_once(d, warm, threads, false, f, where + ", warm call " + std::to_string(run));
    const double half = threads > 1 ? time_peer_at_half(d, warm, threads, warms, where) : -1;
    use_threads(1);
    if (f.ours.warm.size() < size_t(warms) || f.ours.first.size() < size_t(firsts))
        return;
    print_row(d, threads == 1 ? "1" : std::to_string(threads), f);
    std::printf("  floor kernel: %s; ns a pair: ours %.4f, floor %.4f (warm)\n", d.floor_name,
                f.ours.warm_best() * 1e9 / (double(d.c.nq) * double(d.c.n)),
                f.floor.warm_best() * 1e9 / (double(d.c.nq) * double(d.c.n)));
    if (half > 0)
        std::printf("  FAISS on %d threads (warm): %.3f ms\n", (threads + 1) / 2, half * 1e3);
    found.push_back({stem + suffix + "_vs_" + peer_suffix, f.peer.warm_best() / f.ours.warm_best()});
    if (half > 0)
        found.push_back({stem + suffix + "_vs_" + peer_suffix.substr(0, peer_suffix.size() - 8) +
                             "_half_threads",
                         half / f.ours.warm_best()});
    found.push_back({stem + suffix + "_first_vs_" + peer_suffix,
                     f.peer.first_median() / f.ours.first_median()});
    found.push_back({stem + suffix + "_vs_floor", f.floor.warm_best() / f.ours.warm_best()});
    found.push_back({stem + suffix + "_first_vs_floor",
                     f.floor.first_median() / f.ours.first_median()});
    if (has_result_floor(d.c)) {
        std::printf("  result floor (both outputs created and written, %.0f MB): warm %.3f ms, "
                    "first %.3f ms\n",
                    double(d.c.k * d.c.nq * (sizeof(int32_t) + sizeof(double))) / 1e6,
                    f.result.warm_best() * 1e3, f.result.first_median() * 1e3);
        found.push_back({stem + suffix + "_vs_result_floor",
                         f.result.warm_best() / f.ours.warm_best()});
    }
}

void run_case(const knn_case &c, std::mt19937_64 &rng)
{
    const std::string stem = case_stem(c);
    const bool threaded = case_wanted(stem + "_threads");
    const bool single = c.t1 && case_wanted(stem + "_t1");
    if (!threaded && !single)
        return;
    case_data d;
    d.c = c;
    d.train = random_codes(rng, c.m, c.n);
    d.train_array = standin::make_uint8(c.m, c.n, d.train);
    d.k_array = standin::make_double(double(c.k));
    if (c.radius >= 0)
        d.radius_array = standin::make_double(c.radius);
    d.index = std::make_unique<faiss::IndexBinaryFlat>(faiss_id(8 * c.m));
    d.index->add(faiss_id(c.n), d.train.data());
    const std::string peer = c.radius >= 0 ? "faiss_flat_range" : "faiss";
    std::vector<std::pair<std::string, double>> found;
    const int t = bench_threads();
    if (threaded)
        time_at(d, rng, t, first_runs, warm_runs, "_threads", peer + "_threads", found);
    if (single)
        time_at(d, rng, 1, t1_first_runs, t1_warm_runs, "_t1", peer + "_t1", found);
    for (auto &[name, value] : found)
        print_ratio(name, value);
}

}  // namespace

void bench_knn()
{
    std::printf("\n== nearcodes_knn(test, train, k[, radius]) against FAISS IndexBinaryFlat "
                "(search; range_search for _r2) and the floor: ms per call; warm = best of %d "
                "(t1: %d), first = median of %d (t1: %d) first calls after loading, each on fresh "
                "test codes ==\n",
                warm_runs, t1_warm_runs, first_runs, t1_first_runs);
    std::printf("%-34s %7s %11s %11s %11s %11s %11s %11s\n", "case", "threads", "ours", "faiss",
                "floor", "ours-first", "faiss-first", "floor-first");
    std::fflush(stdout);
    std::mt19937_64 rng(20261226);
    for (const knn_case &c : knn_cases)
        run_case(c, rng);
    std::printf("(both outputs asked for; FAISS and the floor at the same thread count as ours; "
                "floor: xor+popcount of every pair, their sum kept, with the fastest of its "
                "kernels for the length, chosen on the warm codes)\n");
}
