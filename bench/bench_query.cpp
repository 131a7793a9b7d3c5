// nearcodes radius queries against FAISS's IndexBinaryHash and
// IndexBinaryMultiHash at their best settings from a small grid, against a
// linear scan with bitgap and a threshold, a plain popcount scan over packed
// keys, and against the plain walk of every mask-table entry.  Training sets
// are uniform random codes, or codes clustered around a thousand centres
// (ratio names end in _clustered).  Besides the warm figures, the _fresh
// ratios time what a user meets first: the first query after a build, on
// test columns no call has seen.  The threaded figures time three of the
// N = 10^6 sets in batches of never-seen columns, 10^5 (b1e5) and 10 (b10)
// a call, at one thread and at T (the default thread count), FAISS beside
// them at T, and beside the large batches the floor no threaded query can
// pass: creating the same fresh result and writing one entry of each column
// on T threads.
//
// A third set is duplicate-heavy (_c100): codes around a hundred centres,
// thousands of exact repeats each, with queries drawn around the same
// centres, so that most columns fill to 1000 rows; its table gives the
// entries a query lists and the columns that fill beside the times.
//
// Every answer is checked: the extension's matrix must equal the plain walk's
// entry for entry; as sets of distinct training columns (where a column holds
// fewer than 1000 entries) it must equal what FAISS and the scan find, and a
// full column may hold only codes within the radius.  A threaded answer must
// equal the single-thread answer on the same columns entry for entry.
//
// IndexBinaryHash probes with nflip = radius.  IndexBinaryMultiHash splits
// the code into nhash pieces; a code within the radius is within
// radius / nhash flips in at least one of them, so that is its nflip.
//
// Beside the extension's index lives one big thing at a time: in phase one
// the plain walk's own slot array (only if there is memory for it), in phase
// two the two FAISS indexes, which are small beside it, and in phase four,
// beside them, up to three answers of 10^5 columns, 400 MB each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <faiss/IndexBinaryHash.h>
#include <faiss/impl/AuxIndexStructures.h>

#include "bench_common.h"
#include "huge_pages.h"
#include "plain_walk.h"
#include "threads.h"

namespace {

using faiss_id = faiss::IndexBinary::idx_t;

constexpr size_t queries_per_batch = 2000;
// FAISS settings are chosen on the first queries of the batch.
constexpr size_t grid_queries = 200;
// The scan is timed on a subset of the queries: about this many training
// columns are scanned per timing, over at least scan_min_queries queries.
constexpr size_t scan_columns_per_timing = 200000000;
constexpr size_t scan_min_queries = 20;
// Room kept free beside the plain walk's table for everything else.
constexpr size_t memory_margin = size_t(3) << 30;

const int hash_widths[] = {16, 20, 24, 32};
const int multihash_counts[] = {2, 3, 4};

// Clustered training sets: codes around this many centres, each with up to
// this many bits flipped.
constexpr size_t cluster_centres = 1000;
constexpr int cluster_flips = 4;
// The duplicate-heavy set: 10^6 codes around a hundred centres give each
// centre about 2000 exact copies (no flip drawn) and each of its one-bit
// neighbours about 30.
constexpr size_t duplicate_heavy_centres = 100;

// The threaded figures.  Every timed call gets columns no call has asked
// before, drawn like the other query sets, so that no contender finds the
// slots and chains of its batch in the caches.
constexpr size_t large_batch_columns = 100000;
constexpr size_t small_batch_columns = 10;
// Small batches are timed call by call, this many calls of each thread count
// a run, in pairs, so that the machine's noise falls on both alike.
constexpr size_t small_batches_per_run = 1000;
constexpr size_t threaded_n = 1000000;

// The uniform N = threaded_n sets timed in batches, the FAISS index timed
// beside them at T, and whether small batches are timed too.
struct threaded_case {
    int m;
    int r;
    bool vs_multihash;   // IndexBinaryMultiHash, else IndexBinaryHash
    bool small_batches;
};

const threaded_case threaded_cases[] = {
    {8, 2, true, true},
    {8, 1, true, false},
    {4, 2, false, false},
};

struct query_case {
    int m;
    size_t n;
    std::vector<int> radii;
    bool clustered;
    bool fresh;   // also time first queries after a build, on unseen columns
    // Clustered sets only: how many centres, and whether the queries are
    // drawn around them as the training codes are (rather than near
    // training codes, with some random ones).
    size_t centres = cluster_centres;
    bool queries_around_centres = false;
};

const query_case query_cases[] = {
    {4, 100000, {1, 2, 3}, false, false},
    {4, 1000000, {1, 2, 3}, false, true},
    {4, 10000000, {1, 2, 3}, false, false},
    {8, 100000, {1, 2}, false, false},
    {8, 1000000, {1, 2}, false, true},
    {4, 1000000, {1, 2, 3}, true, false},
    {8, 1000000, {1, 2}, true, false},
    {8, 1000000, {2, 3}, true, false, duplicate_heavy_centres, true},
};

// The distinct training columns (0-based, sorted) found for each query, and
// whether the query's column was full.
struct answer_sets {
    std::vector<std::vector<int32_t>> columns;
    std::vector<bool> full;
};

// One FAISS setting: hash width b, and the number of hash tables for the
// multi-hash index (0 for IndexBinaryHash).
struct faiss_setting {
    int b = 0;
    int nhash = 0;
    double seconds = 0;
};

struct case_data {
    int m = 0;
    size_t n = 0;
    bool clustered = false;
    bool fresh = false;
    size_t centres = 0;
    bool queries_around_centres = false;
    std::vector<uint8_t> centre_codes;
    std::vector<uint8_t> train;
    std::vector<uint64_t> packed;   // the code keys, for the popcount scan
    standin::array_ptr train_array;
};

// "", "_clustered" (a thousand centres) or "_c100" (a hundred).
std::string set_suffix(const case_data &c)
{
    if (!c.clustered)
        return "";
    return c.centres == cluster_centres ? "_clustered" : "_c" + std::to_string(c.centres);
}

std::string ratio_stem(const case_data &c, int r)
{
    return "nearcodes_m" + std::to_string(c.m) + "_n" + power_of_ten(c.n) + "_r" +
           std::to_string(r) + set_suffix(c);
}

// Every training code within r of the query: a popcount of each packed key
// XOR the query's, with the CPU's popcount instruction.
__attribute__((target("popcnt"))) void popcount_scan(const std::vector<uint64_t> &packed, uint64_t query, int r,
                   std::vector<int32_t> &found)
{
    found.clear();
    const uint64_t *keys = packed.data();
    const size_t n = packed.size();
    for (size_t j = 0; j < n; ++j)
        if (__builtin_popcountll(keys[j] ^ query) <= r)
            found.push_back(int32_t(j));
}

std::string label(const case_data &c, int r)
{
    return "m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " r=" + std::to_string(r) +
           (c.clustered ? " around " + std::to_string(c.centres) + " centres" : "");
}

answer_sets sets_from_matrix(const int32_t *matrix, size_t nq)
{
    answer_sets out;
    out.columns.resize(nq);
    out.full.resize(nq);
    for (size_t q = 0; q < nq; ++q) {
        const int32_t *column = matrix + q * walk_result_rows;
        std::vector<int32_t> &set = out.columns[q];
        for (int row = 0; row < walk_result_rows && column[row]; ++row)
            set.push_back(column[row] - 1);
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        out.full[q] = column[walk_result_rows - 1] != 0;
    }
    return out;
}

answer_sets sets_from_faiss(const faiss::RangeSearchResult &result, size_t nq)
{
    answer_sets out;
    out.columns.resize(nq);
    out.full.assign(nq, false);
    for (size_t q = 0; q < nq; ++q) {
        std::vector<int32_t> &set = out.columns[q];
        for (size_t k = result.lims[q]; k < result.lims[q + 1]; ++k)
            set.push_back(int32_t(result.labels[k]));
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    return out;
}

// The extension's sets against a peer's, for the first nq queries.
void compare_sets(const answer_sets &ours, const answer_sets &peer, size_t nq,
                  const std::string &who, const std::string &where)
{
    for (size_t q = 0; q < nq; ++q) {
        const std::vector<int32_t> &a = ours.columns[q];
        const std::vector<int32_t> &b = peer.columns[q];
        const bool same = ours.full[q] ? std::includes(b.begin(), b.end(), a.begin(), a.end()) : a == b;
        if (!same) {
            wrong_answer(who + " disagrees with nearcodes at " + where + ", query " +
                         std::to_string(q) + ": " + std::to_string(a.size()) + " against " +
                         std::to_string(b.size()) + " training columns");
            return;
        }
    }
}

size_t binomial_sum(int b, int k)
{
    size_t total = 0, term = 1;
    for (int i = 0; i <= k; ++i) {
        total += term;
        term = term * size_t(b - i) / size_t(i + 1);
    }
    return total;
}

// Hash look-ups per query that a FAISS setting makes at the radius.
size_t faiss_probes(const faiss_setting &s, int r)
{
    if (s.nhash == 0)
        return binomial_sum(s.b, r);
    return size_t(s.nhash) * binomial_sum(s.b, r / s.nhash);
}

std::string setting_text(const faiss_setting &s, int r)
{
    if (s.nhash == 0)
        return "b=" + std::to_string(s.b) + ",nflip=" + std::to_string(r);
    return "nhash=" + std::to_string(s.nhash) + ",b=" + std::to_string(s.b) +
           ",nflip=" + std::to_string(r / s.nhash);
}

std::unique_ptr<faiss::IndexBinary> faiss_build(const case_data &c, const faiss_setting &s, int r)
{
    std::unique_ptr<faiss::IndexBinary> index;
    if (s.nhash == 0) {
        auto hash = std::make_unique<faiss::IndexBinaryHash>(8 * c.m, s.b);
        hash->nflip = r;
        index = std::move(hash);
    } else {
        auto multi = std::make_unique<faiss::IndexBinaryMultiHash>(8 * c.m, s.nhash, s.b);
        multi->nflip = r / s.nhash;
        index = std::move(multi);
    }
    index->add(faiss_id(c.n), c.train.data());
    return index;
}

void set_nflip(faiss::IndexBinary &index, const faiss_setting &s, int r)
{
    if (s.nhash == 0)
        static_cast<faiss::IndexBinaryHash &>(index).nflip = r;
    else
        static_cast<faiss::IndexBinaryMultiHash &>(index).nflip = r / s.nhash;
}

// FAISS counts distances strictly below its radius.
double faiss_search(const faiss::IndexBinary &index, const uint8_t *queries, size_t nq, int r,
                    answer_sets *answers)
{
    const double start = now_seconds();
    faiss::RangeSearchResult result{faiss_id(nq)};
    index.range_search(faiss_id(nq), queries, r + 1, &result);
    const double seconds = now_seconds() - start;
    if (answers)
        *answers = sets_from_faiss(result, nq);
    return seconds;
}

// The best setting at each radius, timed on the first grid_queries queries.
void choose_settings(const case_data &c, const std::vector<int> &radii,
                     const std::vector<std::vector<uint8_t>> &queries,
                     std::vector<faiss_setting> &best_hash, std::vector<faiss_setting> &best_multi)
{
    std::vector<faiss_setting> grid;
    for (int b : hash_widths)
        if (b <= 8 * c.m)
            grid.push_back({b, 0, 0});
    for (int nhash : multihash_counts)
        grid.push_back({8 * c.m / nhash, nhash, 0});
    best_hash.assign(radii.size(), faiss_setting{});
    best_multi.assign(radii.size(), faiss_setting{});
    const size_t nq = std::min(grid_queries, queries_per_batch);
    for (faiss_setting s : grid) {
        std::unique_ptr<faiss::IndexBinary> index = faiss_build(c, s, radii[0]);
        for (size_t i = 0; i < radii.size(); ++i) {
            set_nflip(*index, s, radii[i]);
            faiss_search(*index, queries[i].data(), nq, radii[i], nullptr);
            s.seconds = std::min(faiss_search(*index, queries[i].data(), nq, radii[i], nullptr),
                                 faiss_search(*index, queries[i].data(), nq, radii[i], nullptr));
            faiss_setting &best = s.nhash == 0 ? best_hash[i] : best_multi[i];
            if (best.b == 0 || s.seconds < best.seconds)
                best = s;
        }
    }
}

standin::array_ptr nearcodes_query(const mxArray *queries, double *seconds)
{
    const double start = now_seconds();
    standin::array_ptr result = call_one(nearcodes_extension(), {queries});
    *seconds = now_seconds() - start;
    return result;
}

struct table_row {
    std::string who;
    double us_per_query;
    double lookups_per_query;
    std::string setting;
};

struct printed_row {
    int m;
    size_t n;
    int r;
    table_row x;
};

// Rows of the clustered sets and of the fresh queries, printed in tables of
// their own after the main one; the duplicate-heavy set's rows, with a line
// per case of what its queries list.
std::vector<printed_row> clustered_rows, fresh_rows, duplicate_heavy_rows;
std::vector<std::string> duplicate_heavy_notes;

// Entries a query lists, on average, and the columns that fill to 1000 rows.
std::string listing_note(const case_data &c, int r, const int32_t *matrix, size_t nq)
{
    size_t entries = 0, full = 0;
    for (size_t q = 0; q < nq; ++q) {
        const int32_t *column = matrix + q * walk_result_rows;
        size_t filled = 0;
        while (filled < size_t(walk_result_rows) && column[filled] != 0)
            ++filled;
        entries += filled;
        full += filled == size_t(walk_result_rows);
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "%3d %9zu %2d  %.1f entries per query, %zu of %zu columns full", c.m, c.n, r,
                  double(entries) / double(nq), full, nq);
    return text;
}

void print_row(const printed_row &row)
{
    const table_row &x = row.x;
    // The scan makes no look-ups: its cells stay "-".
    char per_lookup[32] = "-", lookups[32] = "-";
    if (x.lookups_per_query > 0) {
        std::snprintf(per_lookup, sizeof per_lookup, "%.1f", x.us_per_query * 1e3 / x.lookups_per_query);
        std::snprintf(lookups, sizeof lookups, "%.1f", x.lookups_per_query);
    }
    std::printf("%3d %9zu %2d  %-16s %11.3f %10s %11s  %s\n", row.m, row.n, row.r, x.who.c_str(),
                x.us_per_query, per_lookup, lookups, x.setting.c_str());
    std::fflush(stdout);
}

// ---- batches of unseen columns at one thread and at T -------------------------

// "b1e5", "b10": the batch size as ratio names spell it.
std::string batch_word(size_t columns)
{
    return "b" + (columns >= 1000 ? power_of_ten(columns) : std::to_string(columns));
}

// The threaded stems carry "threads", so that the word picks them alone.
std::string threaded_stem(const case_data &c, int r, size_t columns)
{
    return ratio_stem(c, r) + "_" + batch_word(columns) + "_threads";
}

const threaded_case *threaded_case_of(const case_data &c, int r)
{
    if (c.n != threaded_n || c.clustered)
        return nullptr;
    for (const threaded_case &t : threaded_cases)
        if (t.m == c.m && t.r == r)
            return &t;
    return nullptr;
}

bool large_batches_wanted(const case_data &c, int r)
{
    return threaded_case_of(c, r) && case_wanted(threaded_stem(c, r, large_batch_columns));
}

bool small_batches_wanted(const case_data &c, int r)
{
    const threaded_case *t = threaded_case_of(c, r);
    return t && t->small_batches && case_wanted(threaded_stem(c, r, small_batch_columns));
}

struct threaded_row {
    int m;
    size_t n;
    int r;
    size_t batch;
    std::string who;
    int threads;
    double us_per_query;
    std::string setting;
};

// Printed in a table of their own after the others.
std::vector<threaded_row> threaded_rows;

void print_threaded_row(const threaded_row &row)
{
    std::printf("%3d %9zu %2d %7zu  %-16s %7d %11.3f  %s\n", row.m, row.n, row.r, row.batch,
                row.who.c_str(), row.threads, row.us_per_query, row.setting.c_str());
}

// The batches' columns come from generators of their own, so that the
// other figures keep the columns they had, whichever cases run.
std::mt19937_64 batch_generator(const case_data &c, int r, size_t columns)
{
    constexpr uint64_t batch_seed = 20250114;
    return std::mt19937_64(batch_seed ^ (uint64_t(c.m) << 8) ^ uint64_t(r) ^ (uint64_t(columns) << 16));
}

standin::array_ptr query_at(int threads, const mxArray *queries, double *seconds)
{
    use_threads(threads);
    return nearcodes_query(queries, seconds);
}

// Our answer on the same columns at another thread count, untimed, must
// equal the timed one entry for entry.
bool same_at(int threads, const mxArray *queries, const standin::array_ptr &timed,
             int timed_threads, const std::string &where)
{
    double seconds = 0;
    standin::array_ptr again = query_at(threads, queries, &seconds);
    const size_t bytes = size_t(walk_result_rows) * standin::array_cols(queries) * sizeof(int32_t);
    const bool same_shape = again && standin::array_rows(again.get()) == standin::array_rows(timed.get()) &&
                            standin::array_cols(again.get()) == standin::array_cols(timed.get()) &&
                            standin::array_rows(timed.get()) * standin::array_cols(timed.get()) *
                                    sizeof(int32_t) == bytes;
    if (!same_shape || std::memcmp(standin::array_data(again.get()),
                                   standin::array_data(timed.get()), bytes) != 0) {
        wrong_answer("nearcodes on " + std::to_string(timed_threads) + " and on " +
                     std::to_string(threads) + " threads differ at " + where);
        return false;
    }
    return true;
}

// ---- the result floor of a threaded batch ---------------------------------
//
// What no threaded query of a batch can pass: the same fresh 1000 x Nq int32
// result, created by the stand-in host as the query creates it and advised
// onto 2 MiB pages as the query advises it, with one entry of every column
// written on the same number of threads: T, which is also what the query's
// own reckoning gives such a batch on this machine.  A column is 4000 bytes,
// so its first entry alone writes every 4 KiB page.  The threads take the
// result a 2 MiB page at a time, in order, as the query's workers touch it,
// so that each huge page is faulted in once, by one thread; the entries of
// the columns that begin on a page are written by the thread that took it.

struct result_floor_work {
    int32_t *out;
    int64_t columns;
    int64_t offset;     // byte offset of the result's first byte in its 2 MiB page
    work_queue pages;   // 2 MiB pages, counted from the one that holds the first byte
};

// The first column whose first entry lies in 2 MiB page p or after.
int64_t first_column_on_page(const result_floor_work *w, int64_t p)
{
    const int64_t column_bytes = int64_t(walk_result_rows) * int64_t(sizeof(int32_t));
    const int64_t before = p * int64_t(huge_page_bytes) - w->offset;
    return before <= 0 ? 0 : (before + column_bytes - 1) / column_bytes;
}

void write_result_floor(void *context, int32_t)
{
    result_floor_work *w = static_cast<result_floor_work *>(context);
    int64_t first, last;
    while (take_work(&w->pages, &first, &last)) {
        const int64_t begin = first_column_on_page(w, first);
        const int64_t end = std::min(w->columns, first_column_on_page(w, last));
        for (int64_t c = begin; c < end; ++c)
            w->out[c * walk_result_rows] = int32_t(c + 1);
    }
}

// One timing of the floor for nq columns on `threads` threads; negative, and
// a wrong answer, if a column's entry is not the one written.
double time_result_floor(size_t nq, int threads)
{
    const double start = now_seconds();
    standin::array_ptr result(
        mxCreateNumericMatrix_700(walk_result_rows, int(nq), host_class_int32, host_real));
    result_floor_work w;
    w.out = static_cast<int32_t *>(standin::array_data(result.get()));
    w.columns = int64_t(nq);
    const size_t bytes = size_t(walk_result_rows) * nq * sizeof(int32_t);
    advise_huge_pages(w.out, bytes);
    w.offset = int64_t(reinterpret_cast<uintptr_t>(w.out) % huge_page_bytes);
    work_queue_init(&w.pages, (w.offset + int64_t(bytes) + huge_page_bytes - 1) / huge_page_bytes,
                    1);
    run_workers(threads, write_result_floor, &w);
    const double seconds = now_seconds() - start;
    for (size_t c = 0; c < nq; ++c) {
        if (w.out[c * walk_result_rows] != int32_t(c + 1)) {
            wrong_answer("the result floor missed column " + std::to_string(c));
            return -1;
        }
    }
    return seconds;
}

// Each run draws two batches: ours at one thread on the first, ours and the
// FAISS index at T on the second, so that every timed call meets columns
// never asked before.  Then each of our answers is checked against the
// other thread count on its own columns, and the T answer's sets against
// FAISS's.  Two 400 MB answers and a third for the check are held at once.
void time_large_batches(const case_data &c, int r, const faiss::IndexBinary &peer,
                        const faiss_setting &peer_setting,
                        std::vector<std::pair<std::string, double>> &found)
{
    const int t = bench_threads();
    const size_t nq = large_batch_columns;
    std::mt19937_64 rng = batch_generator(c, r, nq);
    const std::string where = label(c, r) + ", " + std::to_string(nq) + " unseen columns";
    const std::string peer_word = peer_setting.nhash ? "multihash" : "hash";
    const std::string peer_name = peer_setting.nhash ? "IndexBinaryMultiHash" : "IndexBinaryHash";
    std::vector<double> ours_one, ours_many, peer_many, floor_many;
    for (int run = -1; run < runs_per_figure; ++run) {
        const std::vector<uint8_t> codes_one = near_queries(rng, c.train, size_t(c.m), nq, r + 1);
        const std::vector<uint8_t> codes_many = near_queries(rng, c.train, size_t(c.m), nq, r + 1);
        standin::array_ptr queries_one = standin::make_uint8(size_t(c.m), nq, codes_one);
        standin::array_ptr queries_many = standin::make_uint8(size_t(c.m), nq, codes_many);
        double one_seconds = 0, many_seconds = 0;
        standin::array_ptr answer_one = query_at(1, queries_one.get(), &one_seconds);
        standin::array_ptr answer_many = query_at(t, queries_many.get(), &many_seconds);
        const double floor_seconds = time_result_floor(nq, t);
        use_threads(t);
        answer_sets peer_sets;
        const double peer_seconds = faiss_search(peer, codes_many.data(), nq, r, &peer_sets);
        if (!answer_one || !answer_many)
            continue;
        const answer_sets many_sets = sets_from_matrix(
            static_cast<const int32_t *>(standin::array_data(answer_many.get())), nq);
        compare_sets(many_sets, peer_sets, nq, peer_name, where + ", " + std::to_string(t) + " threads");
        same_at(1, queries_many.get(), answer_many, t, where);
        answer_many.reset();
        same_at(t, queries_one.get(), answer_one, 1, where);
        if (run < 0)
            continue;
        ours_one.push_back(one_seconds);
        ours_many.push_back(many_seconds);
        peer_many.push_back(peer_seconds);
        floor_many.push_back(floor_seconds);
    }
    use_threads(1);

    threaded_rows.push_back({c.m, c.n, r, nq, "nearcodes", 1, median(ours_one) / nq * 1e6, ""});
    threaded_rows.push_back({c.m, c.n, r, nq, "nearcodes", t, median(ours_many) / nq * 1e6, ""});
    threaded_rows.push_back({c.m, c.n, r, nq, "faiss-" + peer_word, t, median(peer_many) / nq * 1e6,
                             setting_text(peer_setting, r)});
    threaded_rows.push_back({c.m, c.n, r, nq, "result-floor", t, median(floor_many) / nq * 1e6,
                             "fresh result, one entry a column"});
    const std::string stem = threaded_stem(c, r, nq);
    found.push_back({stem + "_vs_t1", median(ratios(ours_one, ours_many))});
    found.push_back({stem + "_vs_" + peer_word + "_threads", median(ratios(peer_many, ours_many))});
    found.push_back({stem + "_vs_result_floor", median(ratios(floor_many, ours_many))});
}

// Calls of a few columns, where a call should see that threads do not pay
// and run as it does on one thread.  Each pair of calls draws two batches,
// one a thread count, timed call by call; the checks run between the pairs.
void time_small_batches(const case_data &c, int r,
                        std::vector<std::pair<std::string, double>> &found)
{
    const int t = bench_threads();
    const size_t nq = small_batch_columns;
    std::mt19937_64 rng = batch_generator(c, r, nq);
    const std::string where = label(c, r) + ", batches of " + std::to_string(nq) + " unseen columns";
    std::vector<double> ours_one, ours_many;
    for (int run = -1; run < runs_per_figure; ++run) {
        double one_total = 0, many_total = 0;
        // After the first wrong answer of a run the rest go unchecked, to
        // keep the report to one line.
        bool right = true;
        for (size_t call = 0; call < small_batches_per_run; ++call) {
            standin::array_ptr queries_one = standin::make_uint8(
                size_t(c.m), nq, near_queries(rng, c.train, size_t(c.m), nq, r + 1));
            standin::array_ptr queries_many = standin::make_uint8(
                size_t(c.m), nq, near_queries(rng, c.train, size_t(c.m), nq, r + 1));
            double one_seconds = 0, many_seconds = 0;
            standin::array_ptr answer_one = query_at(1, queries_one.get(), &one_seconds);
            standin::array_ptr answer_many = query_at(t, queries_many.get(), &many_seconds);
            one_total += one_seconds;
            many_total += many_seconds;
            if (!answer_one || !answer_many)
                continue;
            right = right && same_at(1, queries_many.get(), answer_many, t, where) &&
                    same_at(t, queries_one.get(), answer_one, 1, where);
        }
        if (run < 0)
            continue;
        ours_one.push_back(one_total);
        ours_many.push_back(many_total);
    }
    use_threads(1);

    const double calls = double(small_batches_per_run * nq);
    threaded_rows.push_back({c.m, c.n, r, nq, "nearcodes", 1, median(ours_one) / calls * 1e6,
                             std::to_string(small_batches_per_run) + " calls a run"});
    threaded_rows.push_back({c.m, c.n, r, nq, "nearcodes", t, median(ours_many) / calls * 1e6,
                             std::to_string(small_batches_per_run) + " calls a run"});
    found.push_back({threaded_stem(c, r, nq) + "_vs_t1", median(ratios(ours_one, ours_many))});
}

bool radius_wanted(const case_data &c, int r)
{
    return case_wanted(ratio_stem(c, r)) || large_batches_wanted(c, r) || small_batches_wanted(c, r);
}

void run_radius(const case_data &c, int r, const std::vector<uint8_t> &queries,
                const faiss_setting &hash_setting, const faiss_setting &multi_setting,
                std::mt19937_64 &rng, std::vector<std::pair<std::string, double>> &found)
{
    const size_t nq = queries_per_batch;
    const std::string where = label(c, r);
    const std::string stem = ratio_stem(c, r);
    // A word that names only the threaded figures (b1e5, threads) skips the
    // others.
    const bool others_wanted = case_wanted(stem);
    standin::array_ptr query_array = standin::make_uint8(size_t(c.m), nq, queries);
    const size_t matrix_bytes = size_t(walk_result_rows) * nq * sizeof(int32_t);

    standin::array_ptr built = call_one(nearcodes_extension(), {c.train_array.get(),
                                                               standin::make_double(r).get()});
    if (!built)
        return;

    // The answer every later run of the extension must repeat.
    double seconds = 0;
    standin::array_ptr first = nearcodes_query(query_array.get(), &seconds);
    if (!first) {
        standin::clear_extension(nearcodes_extension());
        return;
    }
    const int32_t *reference = static_cast<const int32_t *>(standin::array_data(first.get()));
    const answer_sets ours_sets = sets_from_matrix(reference, nq);
    if (c.queries_around_centres)
        duplicate_heavy_notes.push_back(listing_note(c, r, reference, nq));
    auto check_ours = [&](const standin::array_ptr &result) {
        if (result && std::memcmp(standin::array_data(result.get()), reference, matrix_bytes) != 0)
            wrong_answer("nearcodes gave another answer on a repeated query at " + where);
    };
    // Per-query seconds of the extension over all its runs, and the peers' rows.
    std::vector<double> ours_all;
    std::vector<table_row> rows;
    // The mask table's entries, which the plain walk looks up one by one,
    // and the distinct masks among them, the look-ups that any walk giving
    // the same answers needs (a repeated mask finds the same chain).
    double lookups_per_query = double(walk_mask_count(c.m, r));
    const double distinct_per_query = double(walk_distinct_mask_count(c.m, r));

    // Phase one: the extension, the plain walk of every entry (with a slot
    // array of its own, if there is room for it) and the linear scan: bitgap
    // of each query against every training code, then the columns within
    // the radius, on a subset of the queries.
    if (others_wanted) {
        const size_t walk_bytes = touched_slot_bytes(c.n) + c.n * sizeof(walk_node);
        const bool with_walk = available_bytes() >= walk_bytes + memory_margin;
        if (!with_walk)
            std::printf("    plain walk skipped at %s: needs %.1f GiB beside the index, %.1f GiB available\n",
                        where.c_str(), walk_bytes / 1073741824.0, available_bytes() / 1073741824.0);
        plain_index walk;
        if (with_walk) {
            walk_build(walk, c.train.data(), c.m, c.n, r);
            if (!walk.complete)
                wrong_answer("plain walk could not place every key at " + where);
        }
        const size_t scan_nq = std::min(nq, std::max(scan_min_queries, scan_columns_per_timing / c.n));
        std::vector<standin::array_ptr> vectors;
        for (size_t q = 0; q < scan_nq; ++q)
            vectors.push_back(standin::make_uint8(size_t(c.m), 1,
                              std::vector<uint8_t>(queries.begin() + q * c.m,
                                                   queries.begin() + (q + 1) * c.m)));

        std::vector<double> ours, plain, loads, ours_per_query, scan, popcount;
        size_t lookups = 0;
        // Run -1 warms the caches and the page tables and is not counted.
        for (int run = -1; run < runs_per_figure; ++run) {
            standin::array_ptr result = nearcodes_query(query_array.get(), &seconds);
            check_ours(result);
            if (run >= 0) {
                ours.push_back(seconds);
                ours_per_query.push_back(seconds / nq);
            }

            if (with_walk) {
                const double start = now_seconds();
                int32_t *out = static_cast<int32_t *>(
                    std::calloc(size_t(walk_result_rows) * nq, sizeof(int32_t)));
                lookups = walk_query(walk, queries.data(), nq, out);
                const double walk_seconds = now_seconds() - start;
                if (std::memcmp(out, reference, matrix_bytes) != 0)
                    wrong_answer("nearcodes and the plain walk differ at " + where);
                std::free(out);
                if (run >= 0)
                    plain.push_back(walk_seconds);

                const double loads_start = now_seconds();
                walk_slot_loads(walk, queries.data(), nq);
                if (run >= 0)
                    loads.push_back(now_seconds() - loads_start);
            }

            if (run < 0)
                continue;
            answer_sets scan_sets;
            scan_sets.columns.resize(scan_nq);
            scan_sets.full.assign(scan_nq, false);
            double total = 0;
            for (size_t q = 0; q < scan_nq; ++q) {
                const double start = now_seconds();
                standin::array_ptr row = call_one(bitgap_extension(), {vectors[q].get(), c.train_array.get()});
                if (!row)
                    continue;
                const double *distances = static_cast<const double *>(standin::array_data(row.get()));
                std::vector<int32_t> &set = scan_sets.columns[q];
                for (size_t j = 0; j < c.n; ++j)
                    if (distances[j] <= r)
                        set.push_back(int32_t(j));
                total += now_seconds() - start;
            }
            scan.push_back(total / scan_nq);
            compare_sets(ours_sets, scan_sets, scan_nq, "the bitgap scan", where);

            answer_sets popcount_sets;
            popcount_sets.columns.resize(scan_nq);
            popcount_sets.full.assign(scan_nq, false);
            const double popcount_start = now_seconds();
            for (size_t q = 0; q < scan_nq; ++q)
                popcount_scan(c.packed, walk_code_key(&queries[q * c.m], c.m), r,
                              popcount_sets.columns[q]);
            popcount.push_back((now_seconds() - popcount_start) / scan_nq);
            compare_sets(ours_sets, popcount_sets, scan_nq, "the popcount scan", where);
        }
        ours_all.insert(ours_all.end(), ours_per_query.begin(), ours_per_query.end());
        if (with_walk) {
            walk_free(walk);
            lookups_per_query = double(lookups) / nq;
            rows.push_back({"plain-walk", median(plain) / nq * 1e6, lookups_per_query,
                            "no prefetch, every mask-table entry"});
            rows.push_back({"slot-loads", median(loads) / nq * 1e6, distinct_per_query,
                            "probe-0 loads of the distinct masks"});
            found.push_back({stem + "_vs_walk", median(ratios(plain, ours))});
            found.push_back({stem + "_vs_slot_loads", median(ratios(loads, ours))});
        }
        rows.push_back({"bitgap-scan", median(scan) * 1e6, 0, std::to_string(scan_nq) + " of the queries"});
        rows.push_back({"popcount-scan", median(popcount) * 1e6, 0,
                        std::to_string(scan_nq) + " of the queries, packed keys"});
        found.push_back({stem + "_vs_scan", median(ratios(scan, ours_per_query))});
        found.push_back({stem + "_vs_popcount_scan", median(ratios(popcount, ours_per_query))});
    }

    // Phase two: the extension and both FAISS indexes at their settings.
    {
        const faiss_setting settings[] = {hash_setting, multi_setting};
        std::unique_ptr<faiss::IndexBinary> indexes[2];
        for (int i = 0; i < 2; ++i)
            indexes[i] = faiss_build(c, settings[i], r);
        std::vector<double> ours, peer[2];
        for (int run = -1; others_wanted && run < runs_per_figure; ++run) {
            standin::array_ptr result = nearcodes_query(query_array.get(), &seconds);
            check_ours(result);
            if (run >= 0)
                ours.push_back(seconds);
            for (int i = 0; i < 2; ++i) {
                answer_sets peer_sets;
                const double peer_seconds = faiss_search(*indexes[i], queries.data(), nq, r, &peer_sets);
                if (run >= 0)
                    peer[i].push_back(peer_seconds);
                compare_sets(ours_sets, peer_sets, nq,
                             settings[i].nhash ? "IndexBinaryMultiHash" : "IndexBinaryHash", where);
            }
        }
        for (double t : ours)
            ours_all.push_back(t / nq);

        // Phase three: the first query after a build, on columns that no
        // call has seen, against both FAISS indexes on the same columns.
        if (c.fresh && others_wanted) {
            std::vector<double> fresh_ours, fresh_peer[2];
            for (int run = 0; run < runs_per_figure; ++run) {
                first.reset();
                standin::clear_extension(nearcodes_extension());
                built = call_one(nearcodes_extension(), {c.train_array.get(),
                                                         standin::make_double(r).get()});
                const std::vector<uint8_t> unseen =
                    near_queries(rng, c.train, size_t(c.m), nq, r + 1);
                standin::array_ptr unseen_array = standin::make_uint8(size_t(c.m), nq, unseen);
                standin::array_ptr result = nearcodes_query(unseen_array.get(), &seconds);
                if (!result)
                    continue;
                fresh_ours.push_back(seconds);
                const answer_sets fresh_sets = sets_from_matrix(
                    static_cast<const int32_t *>(standin::array_data(result.get())), nq);
                for (int i = 0; i < 2; ++i) {
                    answer_sets peer_sets;
                    fresh_peer[i].push_back(
                        faiss_search(*indexes[i], unseen.data(), nq, r, &peer_sets));
                    compare_sets(fresh_sets, peer_sets, nq,
                                 settings[i].nhash ? "IndexBinaryMultiHash" : "IndexBinaryHash",
                                 where + ", fresh columns");
                }
            }
            fresh_rows.push_back({c.m, c.n, r, {"nearcodes-fresh", median(fresh_ours) / nq * 1e6,
                                                distinct_per_query, "first query after a build, unseen columns"}});
            for (int i = 0; i < 2; ++i) {
                const faiss_setting &s = settings[i];
                fresh_rows.push_back({c.m, c.n, r, {s.nhash ? "multihash-fresh" : "hash-fresh",
                                                    median(fresh_peer[i]) / nq * 1e6,
                                                    double(faiss_probes(s, r)), setting_text(s, r)}});
                found.push_back({stem + (s.nhash ? "_fresh_vs_multihash" : "_fresh_vs_hash"),
                                 median(ratios(fresh_peer[i], fresh_ours))});
            }
        }
        // Phase four: batches of unseen columns at one thread and at T,
        // with the FAISS index that the case compares at T.
        if (large_batches_wanted(c, r)) {
            const int i = threaded_case_of(c, r)->vs_multihash ? 1 : 0;
            time_large_batches(c, r, *indexes[i], settings[i], found);
        }
        if (small_batches_wanted(c, r))
            time_small_batches(c, r, found);
        for (int i = 0; i < 2 && others_wanted; ++i) {
            indexes[i].reset();
            const faiss_setting &s = settings[i];
            rows.push_back({s.nhash ? "faiss-multihash" : "faiss-hash", median(peer[i]) / nq * 1e6,
                            double(faiss_probes(s, r)), setting_text(s, r)});
            found.push_back({stem + (s.nhash ? "_vs_multihash" : "_vs_hash"), median(ratios(peer[i], ours))});
        }
    }

    // The extension's own figure, over every run it took part in.
    if (others_wanted)
        rows.insert(rows.begin(), {"nearcodes", median(ours_all) * 1e6, distinct_per_query,
                                   "look-ups counted per distinct mask"});
    for (const table_row &x : rows) {
        if (c.queries_around_centres)
            duplicate_heavy_rows.push_back({c.m, c.n, r, x});
        else if (c.clustered)
            clustered_rows.push_back({c.m, c.n, r, x});
        else
            print_row({c.m, c.n, r, x});
    }
    first.reset();
    standin::clear_extension(nearcodes_extension());
}

}  // namespace

void bench_query()
{
    std::printf("\n== nearcodes(test): %zu queries a batch, median of %d runs ==\n",
                queries_per_batch, runs_per_figure);
    std::printf("%3s %9s %2s  %-16s %11s %10s %11s  %s\n", "M", "N", "r", "contender", "us/query",
                "ns/lookup", "lookups/q", "setting");
    std::fflush(stdout);
    std::vector<std::pair<std::string, double>> found;
    std::mt19937_64 rng(20240602);
    for (const query_case &qc : query_cases) {
        case_data c;
        c.m = qc.m;
        c.n = qc.n;
        c.clustered = qc.clustered;
        c.fresh = qc.fresh;
        c.centres = qc.centres;
        c.queries_around_centres = qc.queries_around_centres;
        bool wanted = false;
        for (int r : qc.radii)
            wanted = wanted || radius_wanted(c, r);
        if (!wanted)
            continue;
        const size_t m = size_t(c.m);
        if (qc.queries_around_centres) {
            c.centre_codes = random_codes(rng, m, c.centres);
            c.train = codes_around(rng, c.centre_codes, m, c.n, cluster_flips);
        } else {
            c.train = qc.clustered ? clustered_codes(rng, m, c.n, c.centres, cluster_flips)
                                   : random_codes(rng, m, c.n);
        }
        c.packed.resize(c.n);
        for (size_t j = 0; j < c.n; ++j)
            c.packed[j] = walk_code_key(&c.train[j * c.m], c.m);
        c.train_array = standin::make_uint8(size_t(c.m), c.n, c.train);
        std::vector<std::vector<uint8_t>> queries;
        for (int r : qc.radii)
            queries.push_back(
                c.queries_around_centres
                    ? codes_around(rng, c.centre_codes, m, queries_per_batch, cluster_flips)
                    : near_queries(rng, c.train, m, queries_per_batch, r + 1));
        std::vector<faiss_setting> best_hash, best_multi;
        choose_settings(c, qc.radii, queries, best_hash, best_multi);
        for (size_t i = 0; i < qc.radii.size(); ++i)
            if (radius_wanted(c, qc.radii[i]))
                run_radius(c, qc.radii[i], queries[i], best_hash[i], best_multi[i], rng, found);
    }
    const char *header = "%3s %9s %2s  %-16s %11s %10s %11s  %s\n";
    if (!clustered_rows.empty()) {
        std::printf("\n== nearcodes(test), training codes around %zu centres with 0 to %d bits "
                    "flipped, queries drawn from them ==\n", cluster_centres, cluster_flips);
        std::printf(header, "M", "N", "r", "contender", "us/query", "ns/lookup", "lookups/q", "setting");
        for (const printed_row &row : clustered_rows)
            print_row(row);
    }
    if (!duplicate_heavy_rows.empty()) {
        std::printf("\n== nearcodes(test), training codes around %zu centres with 0 to %d bits "
                    "flipped (duplicate-heavy), queries drawn around the same centres ==\n",
                    duplicate_heavy_centres, cluster_flips);
        std::printf(header, "M", "N", "r", "contender", "us/query", "ns/lookup", "lookups/q",
                    "setting");
        for (const printed_row &row : duplicate_heavy_rows)
            print_row(row);
        std::printf("what the queries list (%zu a batch):\n", queries_per_batch);
        for (const std::string &note : duplicate_heavy_notes)
            std::printf("%s\n", note.c_str());
    }
    if (!fresh_rows.empty()) {
        std::printf("\n== nearcodes(test), first query after a build on %zu unseen columns, "
                    "median of %d builds ==\n", queries_per_batch, runs_per_figure);
        std::printf(header, "M", "N", "r", "contender", "us/query", "ns/lookup", "lookups/q", "setting");
        for (const printed_row &row : fresh_rows)
            print_row(row);
    }
    std::printf("(nearcodes: median over all its runs, beside every peer; each ratio pairs the "
                "two timings of one run; ns/lookup: time over the look-ups a query makes: one per "
                "distinct mask for nearcodes and slot-loads, one per mask-table entry for the "
                "plain walk, one per hash probe for FAISS; "
                "FAISS settings are the fastest of the grid on the first %zu queries)\n", grid_queries);
    if (!threaded_rows.empty()) {
        std::printf("\n== nearcodes(test), batches of unseen columns at 1 and at %d threads, "
                    "median of %d runs ==\n", bench_threads(), runs_per_figure);
        std::printf("%3s %9s %2s %7s  %-16s %7s %11s  %s\n", "M", "N", "r", "batch", "contender",
                    "threads", "us/query", "setting");
        for (const threaded_row &row : threaded_rows)
            print_threaded_row(row);
        std::printf("(batch: test columns a call, never asked before; us/query: a run's time over "
                    "its columns; each ratio pairs the timings of one run; FAISS at the settings "
                    "of the warm figures; result-floor: the same fresh result created and advised "
                    "as the query does, one entry of each column written on T threads, a 2 MiB "
                    "page each at a time)\n");
    }
    clustered_rows.clear();
    fresh_rows.clear();
    duplicate_heavy_rows.clear();
    duplicate_heavy_notes.clear();
    threaded_rows.clear();
    for (auto &[name, value] : found)
        print_ratio(name, value);
}
