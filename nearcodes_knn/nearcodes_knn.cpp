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
// for every test code of the tile.  Where the tiles are too few for the
// threads, each is cut into parts of the training codes, handed out alone,
// and a tile's parts merged by the worker that ends the last.  A few test
// codes (one included) are answered by every worker over its own runs of
// training columns, and their lists merged at the end.
//
// The call keeps nothing between calls but the kernel each code length's
// trial chose.
//
// The files: knn_call.h, the record every worker reads; knn_kernels.cpp,
// the kernels and the trial that chooses among them; candidate_lists.cpp,
// a test code's list, cut and sorted; bound_selection.cpp, selecting with
// a bound over tiles of test codes and over runs of training columns;
// counting.cpp, counting; and this file, the plan, the checks and the
// entry point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "../distance/code_words.h"
#include "../distance/kernel_choice.h"
#include "bound_selection.h"
#include "counting.h"
#include "huge_pages.h"
#include "knn_call.h"
#include "knn_kernels.h"
#include "memory_bound.h"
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
// What a call that cannot fit asked for, and how to ask for less (the
// formats the help gives with their figures in words).
constexpr char msg_memory_asked[] = "A %lld x %lld result (%s) with its working memory";
static const char msg_outputs_both[] = "found and dist";
static const char msg_outputs_found[] = "found";
constexpr char msg_memory_padding[] =
    "Ask for a smaller K (rows past the %lld training codes are only padding) or fewer test "
    "codes a call.";
static const char msg_memory_fewer[] = "Ask for a smaller K or fewer test codes a call.";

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

// A tile: up to this many test codes, each read against a block of
// training codes that stays in the core's caches while every test code of
// the tile passes over it (bound_selection.cpp).
constexpr int64_t most_tile_queries = 16;
// Counting ranks each of fewer test codes than threads on every thread,
// over runs of training columns of at least this many codes, a few runs a
// thread; each run counts into a histogram of its own.
constexpr int64_t least_counting_run = 16384;
constexpr int64_t counting_runs_per_thread = 4;
// A tile narrower than a pass of the kernels that take four test codes at
// once reads the training codes once a test code, at about half the speed
// a pair; it is cut only where more test codes than threads would leave
// threads without a tile (bench/RESULTS.md, "The pool of workers").
constexpr int64_t least_tile_queries = pass_queries;
// Fewer test codes than this times the threads are answered over runs of
// training columns instead: at four tiles a thread or more, the last tiles
// keep few threads waiting.
constexpr int64_t tiles_per_thread = 4;

// The candidate lists of all workers together may take this much, or as
// much as the result if more; more threads than fit are not started.
constexpr size_t most_list_bytes = size_t(64) << 20;

// Counting sorts every distance of a test code, where selecting with a
// bound would keep a list of at least k / (k + spare) of the codes anyway:
// from k >= N / 8 on.  It counts into 8 * M + 1 bins, so it is used only
// while they stay few beside the codes.
constexpr int64_t counting_share = 8;
constexpr int64_t least_counting_bins = 4096;

// ---- codes of no bytes, and no codes ------------------------------------------------------

// Every distance is 0: the first keep columns in order, within any radius.
static void answer_without_bytes(const knn_call &call)
{
    for (int64_t q = 0; q < call.in.num_test; ++q) {
        int32_t *found = call.in.found + q * call.in.k;
        for (int64_t i = 0; i < call.in.keep; ++i)
            found[i] = int32_t(i + 1);
        if (call.in.dist == nullptr)
            continue;
        double *dist = call.in.dist + q * call.in.k;
        for (int64_t i = 0; i < call.in.k; ++i)
            dist[i] = i < call.in.keep ? 0.0 : HUGE_VAL;
    }
}

// ---- the call's plan --------------------------------------------------------------------

static bool use_counting(const knn_call &call)
{
    const int64_t bins = int64_t(call.in.layout.bytes) * bits_per_byte + 1;
    return call.in.keep * counting_share >= call.in.num_train &&
           bins <= std::max(4 * call.in.num_train, least_counting_bins);
}

// The bytes of the outputs asked for.
static double result_bytes(const knn_call &call)
{
    const double element_bytes =
        double(sizeof(int32_t)) + (call.in.with_dist ? double(sizeof(double)) : 0.0);
    return double(call.in.k) * double(call.in.num_test) * element_bytes;
}

// ---- the memory a call needs ----
//
// Every block is the call's own and lives only while it runs: counting
// takes each worker's distances, histogram and bin rows; ranking few test
// codes on every thread one set of distances and bin rows and a histogram
// for each run; selecting with a bound each worker's candidate lists and
// counters.  A call needs its outputs and the blocks of one worker; more
// workers start only as far as their blocks fit beside the outputs.

static uint64_t counting_worker_bytes(const knn_call &call)
{
    return uint64_t(call.in.num_train) * sizeof(uint32_t) +
           uint64_t(call.plan.bins) * sizeof(uint32_t) +
           (uint64_t(call.plan.bins) + 1) * sizeof(int64_t);
}

static uint64_t ranking_bytes(const knn_call &call)
{
    return uint64_t(call.in.num_train) * sizeof(uint32_t) +
           uint64_t(call.plan.runs) * uint64_t(call.plan.bins) * sizeof(uint32_t) +
           (uint64_t(call.plan.bins) + 1) * sizeof(int64_t);
}

// A list's room, and the counters a worker's lists are cut and sorted with:
// one a distance, which stays below 8 M + 1, or list_bins.
static void set_list_sizes(knn_call &call)
{
    call.plan.list_capacity = call.in.keep + std::max(call.in.keep, least_spare);
    call.plan.counter_bins =
        std::min<int64_t>(list_bins, int64_t(call.in.layout.bytes) * bits_per_byte + 2);
}

static uint64_t lists_worker_bytes(const knn_call &call, int64_t lists_per_worker)
{
    return uint64_t(lists_per_worker) *
               (sizeof(candidate_list) + uint64_t(call.plan.list_capacity) * sizeof(uint64_t)) +
           uint64_t(call.plan.counter_bins) * sizeof(uint32_t);
}

// Test codes a tile takes, for the call's test codes over `threads` threads.
static int64_t tile_queries_for(const knn_call &call, int32_t threads)
{
    int64_t per_tile = (call.in.num_test + tiles_per_thread * threads - 1) /
                       (tiles_per_thread * threads);
    if (per_tile < least_tile_queries && call.in.num_test > threads)
        per_tile = least_tile_queries;
    return std::max<int64_t>(1, std::min(most_tile_queries, per_tile));
}

// No more threads than their blocks fit in the room; one always.
static int32_t threads_in_room(int32_t threads, uint64_t worker_bytes, uint64_t room)
{
    const uint64_t fit = worker_bytes > 0 ? room / worker_bytes : uint64_t(threads);
    return fit < 1 ? 1 : fit < uint64_t(threads) ? int32_t(fit) : threads;
}

// The bytes of the outputs asked for and of one worker's blocks.
static uint64_t bytes_needed(knn_call &call)
{
    const uint64_t outputs = uint64_t(result_bytes(call));
    if (call.in.k == 0 || call.in.num_test == 0 || call.in.layout.bytes == 0 ||
        call.in.num_train == 0)
        return outputs;
    if (use_counting(call)) {
        call.plan.bins = int64_t(call.in.layout.bytes) * bits_per_byte + 1;
        return outputs + counting_worker_bytes(call);
    }
    set_list_sizes(call);
    return outputs + lists_worker_bytes(call, tile_queries_for(call, 1));
}

// Refuses a call whose outputs and blocks cannot fit what the process may
// use, before anything is created; otherwise leaves the blocks their room.
static void check_memory(knn_call &call)
{
    const memory_need need = check_memory_need(bytes_needed(call));
    if (need.fits) {
        call.plan.block_room = need.bound_bytes - uint64_t(result_bytes(call));
        return;
    }
    char asked[memory_part_bytes], ask_less[memory_part_bytes];
    snprintf(asked, sizeof asked, msg_memory_asked, (long long)call.in.k,
             (long long)call.in.num_test,
             call.in.with_dist ? msg_outputs_both : msg_outputs_found);
    if (call.in.k > call.in.num_train)
        snprintf(ask_less, sizeof ask_less, msg_memory_padding, (long long)call.in.num_train);
    else
        snprintf(ask_less, sizeof ask_less, "%s", msg_memory_fewer);
    char message[memory_message_bytes];
    format_memory_refusal(message, sizeof message, asked, &need, ask_less);
    mexErrMsgTxt(message);
}

// What the call takes one thread: the trial's time a pair, and writing the
// result.
static double estimated_ns(const knn_call &call)
{
    const double pairs = double(call.in.num_test) * double(call.in.num_train);
    return pairs * kernel_ns_per_pair(call.in.layout.bytes) +
           result_bytes(call) * streaming_ns_per_byte;
}

// `lists` candidate lists, their keys, and each of `threads` workers'
// counters.
static void allocate_list_space(knn_call &call, int32_t threads, size_t lists)
{
    call.plan.workers = threads;
    call.list_space.lists = static_cast<candidate_list *>(mxCalloc(lists, sizeof(candidate_list)));
    call.list_space.keys = static_cast<uint64_t *>(mxCalloc(lists * size_t(call.plan.list_capacity), sizeof(uint64_t)));
    call.list_space.counters =
        static_cast<uint32_t *>(
            mxCalloc(size_t(threads) * size_t(call.plan.counter_bins), sizeof(uint32_t)));
}

// Each worker's lists_per_worker candidate lists, their keys and counters.
static void allocate_lists(knn_call &call, int32_t threads, int64_t lists_per_worker)
{
    call.plan.lists_per_worker = lists_per_worker;
    allocate_list_space(call, threads, size_t(threads) * size_t(lists_per_worker));
}

// Parts of the training codes each tile is cut into: one, unless the tiles
// are fewer than tiles_per_thread a thread; then as many as make that many
// units, each part a block of training codes at least.
static int64_t tile_parts_for(const knn_call &call, int32_t threads, int64_t tiles)
{
    const int64_t units = tiles_per_thread * threads;
    if (threads < 2 || tiles >= units)
        return 1;
    const int64_t most_parts = std::max<int64_t>(1, call.in.num_train / train_block_columns(call));
    return std::min<int64_t>({(units + tiles - 1) / tiles, most_parts, most_threads});
}

// The lists of every part of every tile, each worker's counters, each
// tile's count of parts done and each test code's shared bound.
static uint64_t part_lists_bytes(const knn_call &call, int32_t threads, int64_t tiles)
{
    const uint64_t lists = uint64_t(tiles * call.plan.tile_parts * call.plan.tile_queries);
    return lists * (sizeof(candidate_list) + uint64_t(call.plan.list_capacity) * sizeof(uint64_t)) +
           uint64_t(threads) * uint64_t(call.plan.counter_bins) * sizeof(uint32_t) +
           uint64_t(tiles) * sizeof(std::atomic<int64_t>) +
           uint64_t(call.in.num_test) * sizeof(std::atomic<int32_t>);
}

// Each part's lists and keys, each worker's counters, each tile's count of
// parts done and each test code's shared bound, at the radius.
static void allocate_part_lists(knn_call &call, int32_t threads, int64_t tiles)
{
    allocate_list_space(call, threads,
                        size_t(tiles * call.plan.tile_parts * call.plan.tile_queries));
    void *counts = mxCalloc(size_t(tiles), sizeof(std::atomic<int64_t>));
    call.list_space.parts_done = static_cast<std::atomic<int64_t> *>(counts);
    for (int64_t t = 0; t < tiles; ++t)
        new (&call.list_space.parts_done[t]) std::atomic<int64_t>(0);
    void *bounds = mxCalloc(size_t(call.in.num_test), sizeof(std::atomic<int32_t>));
    call.list_space.shared_bounds = static_cast<std::atomic<int32_t> *>(bounds);
    for (int64_t q = 0; q < call.in.num_test; ++q)
        new (&call.list_space.shared_bounds[q]) std::atomic<int32_t>(call.in.bound);
}

// What either allocation made (mxFree takes the null of a block not made).
static void free_list_space(knn_call &call)
{
    mxFree(call.list_space.shared_bounds);
    mxFree(call.list_space.parts_done);
    mxFree(call.list_space.counters);
    mxFree(call.list_space.keys);
    mxFree(call.list_space.lists);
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
    choose_kernels(call);
    int32_t threads = threads_for(estimated_ns(call));

    if (use_counting(call)) {
        call.plan.bins = int64_t(call.in.layout.bytes) * bits_per_byte + 1;
        if (threads > 1 && call.in.num_test < threads) {
            // Few test codes: each ranked on every thread, if the runs'
            // bins stay few beside the codes.
            call.plan.run_columns = std::max(least_counting_run,
                                        call.in.num_train / (counting_runs_per_thread * threads) + 1);
            call.plan.runs = (call.in.num_train + call.plan.run_columns - 1) / call.plan.run_columns;
            if (call.plan.runs > 1 && call.plan.runs * call.plan.bins <= call.in.num_train &&
                ranking_bytes(call) <= call.plan.block_room) {
                call.count_space.distances =
                    static_cast<uint32_t *>(mxCalloc(size_t(call.in.num_train), sizeof(uint32_t)));
                call.count_space.histograms = static_cast<uint32_t *>(
                    mxCalloc(size_t(call.plan.runs) * size_t(call.plan.bins), sizeof(uint32_t)));
                call.count_space.bin_rows =
                    static_cast<int64_t *>(mxCalloc(size_t(call.plan.bins) + 1, sizeof(int64_t)));
                rank_on_every_thread(call, int32_t(std::min<int64_t>(threads, call.plan.runs)));
                mxFree(call.count_space.bin_rows);
                mxFree(call.count_space.histograms);
                mxFree(call.count_space.distances);
                return;
            }
        }
        threads = int32_t(std::min<int64_t>(threads, call.in.num_test));
        threads = threads_in_room(threads, counting_worker_bytes(call), call.plan.block_room);
        call.count_space.distances = static_cast<uint32_t *>(
            mxCalloc(size_t(threads) * size_t(call.in.num_train), sizeof(uint32_t)));
        call.count_space.histograms =
            static_cast<uint32_t *>(mxCalloc(size_t(threads) * size_t(call.plan.bins), sizeof(uint32_t)));
        call.count_space.bin_rows = static_cast<int64_t *>(
            mxCalloc(size_t(threads) * (size_t(call.plan.bins) + 1), sizeof(int64_t)));
        count_each_query(call, threads);
        mxFree(call.count_space.bin_rows);
        mxFree(call.count_space.histograms);
        mxFree(call.count_space.distances);
        return;
    }

    set_list_sizes(call);
    // Few test codes: every worker over its runs of training columns, where
    // the runs keep at least as many threads busy as the test codes would
    // (a short training set has fewer runs than test codes).
    const bool over_runs = threads > 1 && call.in.num_test < tiles_per_thread * threads &&
                           train_runs(call) >= std::min<int64_t>(threads, call.in.num_test);
    if (over_runs) {
        threads = int32_t(std::min<int64_t>(threads, train_runs(call)));
        threads = threads_for_lists(threads, call.in.num_test, call.plan.list_capacity, result_bytes(call));
        threads = threads_in_room(threads, lists_worker_bytes(call, call.in.num_test),
                                  call.plan.block_room);
    }
    if (over_runs && threads > 1) {
        allocate_lists(call, threads, call.in.num_test);
        select_over_runs(call, threads);
    } else {
        // Tiles of test codes, a few per thread so that the threads end
        // together.
        call.plan.tile_queries = tile_queries_for(call, threads);
        const int64_t tiles =
            (call.in.num_test + call.plan.tile_queries - 1) / call.plan.tile_queries;
        // Too few tiles for the threads: each cut into parts of the
        // training codes, which keep the tiles wide, where their lists fit.
        call.plan.tile_parts = tile_parts_for(call, threads, tiles);
        if (call.plan.tile_parts > 1) {
            call.plan.part_columns =
                (call.in.num_train + call.plan.tile_parts - 1) / call.plan.tile_parts;
            const int32_t part_threads =
                int32_t(std::min<int64_t>(threads, tiles * call.plan.tile_parts));
            const uint64_t bytes = part_lists_bytes(call, part_threads, tiles);
            if (double(bytes) <= std::max(double(most_list_bytes), result_bytes(call)) &&
                bytes <= call.plan.block_room) {
                allocate_part_lists(call, part_threads, tiles);
                select_over_tile_parts(call, part_threads);
                free_list_space(call);
                return;
            }
        }
        // No more threads than tiles: one without a tile would only be woken.
        threads = int32_t(std::min<int64_t>(threads, std::max<int64_t>(1, tiles)));
        threads =
            threads_for_lists(threads, call.plan.tile_queries, call.plan.list_capacity, result_bytes(call));
        threads = threads_in_room(threads, lists_worker_bytes(call, call.plan.tile_queries),
                                  call.plan.block_room);
        allocate_lists(call, threads, call.plan.tile_queries);
        select_over_tiles(call, threads);
    }
    free_list_space(call);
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

    knn_call call = {};
    call.in.layout = layout_of(bytes);
    call.in.num_test = int64_t(num_test);
    call.in.num_train = int64_t(num_train);
    call.in.k = int64_t(k);
    call.in.keep = std::min<int64_t>(call.in.k, call.in.num_train);
    call.in.with_dist = nlhs == most_outputs;
    check_memory(call);

    // Both outputs are made before any is filled; with no output asked for,
    // the first is still given.
    plhs[0] = mxCreateNumericMatrix_700(int(k), int(num_test), host_class_int32, host_real);
    call.in.found = reinterpret_cast<int32_t *>(mxGetPr(plhs[0]));
    call.in.dist = nullptr;
    if (call.in.with_dist) {
        plhs[1] = mxCreateNumericMatrix_700(int(k), int(num_test), host_class_double, host_real);
        call.in.dist = mxGetPr(plhs[1]);
    }
    if (k == 0 || num_test == 0)
        return;

    call.in.test = reinterpret_cast<const uint8_t *>(mxGetPr(test));
    call.in.train = reinterpret_cast<const uint8_t *>(mxGetPr(train));
    const double most_distance = double(bytes) * bits_per_byte;
    call.in.bound = int32_t(radius < most_distance ? radius : most_distance);

    // Large results come to fresh pages: 2 MiB ones fault far less often.
    advise_huge_pages(call.in.found, size_t(k) * num_test * sizeof(int32_t));
    if (call.in.dist != nullptr)
        advise_huge_pages(call.in.dist, size_t(k) * num_test * sizeof(double));

    if (bytes == 0 || num_train == 0)
        answer_without_bytes(call);
    else
        answer(call);
}
