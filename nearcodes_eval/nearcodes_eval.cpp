// nearcodes_eval: retrieval figures of binary codes by Hamming ranking and
// Hamming look-up, exact, with no N x Nq matrix and no sort.
//
//   S = nearcodes_eval(test, train, test_labels, train_labels, Name, Value, ...)
//   S = nearcodes_eval(test, train, relevant, Name, Value, ...)
//
// Start at mexFunction, at the end.  For each test code one pass forms the
// distance to every training code and counts the codes and the relevant
// codes at each distance 0 .. 8 M (counting.cpp); under 'stable' each
// relevant code's rank comes from those counts and its place among the
// codes at its distance, noted by pass one or, past the room for places,
// found by a second pass in column order;
// the figures come from the counts (figures.cpp).  Relevance comes from
// class labels, memberships or a relevance matrix (relevance.cpp); the
// checks are in call_checks.cpp.
//
// Many test codes are handed out in tiles: a worker takes a few test codes
// and reads the training codes a block at a time, each block for every
// test code of the tile.  A few test codes (one included) are answered
// one after another by every worker over runs of training columns, each
// run counting into counts of its own, which are then added up.  Every sum
// is a fixed-point integer, so the figures are the same bits on any path
// and any number of threads.
//
// The call keeps nothing between calls but the kernel each code length's
// trial chose.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../distance/kernel_choice.h"
#include "call_checks.h"
#include "counting.h"
#include "eval_call.h"
#include "figures.h"
#include "memory_bound.h"
#include "mex_host.h"
#include "relevance.h"
#include "threads.h"

// ---- constants ----------------------------------------------------------------

// The fields of S, in order.
enum {
    field_ap, field_map, field_no_relevant, field_top_r, field_map_at_r, field_precision_at_r,
    field_recall_at_r, field_none_in_top_r, field_radius, field_precision_within,
    field_recall_within, field_retrieved_none, field_curve_precision, field_curve_recall,
    field_count
};
static const char *const field_names[field_count] = {
    "ap", "map", "no_relevant", "top_r", "map_at_r", "precision_at_r", "recall_at_r",
    "none_in_top_r", "radius", "precision_within", "recall_within", "retrieved_none",
    "curve_precision", "curve_recall"};

// A tile: up to this many test codes, each read against a block of training
// codes while the block stays in cache: one group of pass one's kernels.
// Eight were slower where many codes are relevant, their places passing
// what the caches hold (bench/RESULTS.md, nearcodes_eval).
constexpr int64_t most_tile_queries = most_group;
// Fewer test codes than this many a thread may be answered over runs of
// training columns instead: at four tiles a thread or more, the last tiles
// keep few threads waiting.
constexpr int64_t tiles_per_thread = 4;
// Runs of training columns: at least this many codes, a few runs a thread.
constexpr int64_t least_run_columns = 16384;
constexpr int64_t runs_per_thread = 4;

// The kernels are timed on about this many pairs of a call's own codes, at
// most trial_codes(bytes) training codes (kernel_choice.h): a call with
// fewer pairs is answered by the highest kind the CPU has, untimed.
constexpr int64_t trial_pairs = 4096;

// What a pair costs besides its distance (its relevance and its tally, and
// under 'stable' its rank), and a distance before any trial has timed one:
// estimates for the thread count only, of the order the kernels' trials
// report for short codes.
constexpr double untimed_ns_per_pair = 1.0;
constexpr double pass_ns_per_pair = 0.5;

// The training memberships are packed into bit sets this many codes a
// take, on the workers where the call has them; a membership's time to
// pack on one core (bench/RESULTS.md, nearcodes_eval).
constexpr int64_t pack_chunk_columns = 4096;
constexpr double pack_ns_per_label = 0.65;

// A call whose result and least scratch cannot fit what the process may use.
constexpr char msg_memory_asked[] =
    "A result of %lld test codes, %lld cutoffs, %lld radii and %lld curve points with its working memory";
static const char msg_memory_fewer[] = "Ask for fewer test codes, cutoffs or radii a call.";

#if defined(TEST_PLACES_ROOM)
constexpr char places_room_variable[] = "NEARCODES_TEST_PLACES_ROOM";
#endif

// ---- file-scope state -------------------------------------------------------

// The kernel kind each code shape uses.  Which kind is fastest belongs to
// the CPU, so each shape times them on a call's own codes; that trial costs
// more than a small call, so it is done once, on the first call of the
// shape with the trial's pairs, and kept for the rest of the library's
// life.  Unloading the library forgets it.
static kernel_choices chosen_kernels = {};

// ---- the call's record -------------------------------------------------------------

struct eval_work {
    eval_plan plan;
    worker_scratch *workers;
    int32_t num_workers;
    int64_t tile_queries;
    // Over runs of training columns: the runs' counts, their sum, and the
    // test code being answered.
    query_counts *runs;
    int64_t num_runs;
    int64_t run_columns;
    query_counts totals;
    int64_t query;
    work_queue queue;
};

// ---- laying out scratch --------------------------------------------------------------

// Carves arrays out of two blocks, each 16-byte aligned: the places, which
// are written before they are read, out of one the host leaves as it is
// (zeroing a large block it has had before would cost a call milliseconds),
// everything else out of a zero-filled one.  With null bases it only
// measures.
struct carving {
    uint8_t *base;
    size_t used;
    uint8_t *places_base;
    size_t places_used;
};

template <typename T>
static T *take_from(uint8_t *base, size_t *used, int64_t count)
{
    const size_t at = (*used + 15) & ~size_t(15);
    *used = at + size_t(count) * sizeof(T);
    return base == nullptr ? nullptr : reinterpret_cast<T *>(base + at);
}

template <typename T>
static T *take(carving *c, int64_t count)
{
    return take_from<T>(c->base, &c->used, count);
}

static carving measuring()
{
    return carving{nullptr, 0, nullptr, 0};
}

// `count` blocks of what `each` measured, carved one after another.
static carving allocate_carving(int64_t count, const carving &each)
{
    carving c;
    c.base = static_cast<uint8_t *>(mxCalloc(size_t(count), each.used));
    c.used = 0;
    c.places_base = static_cast<uint8_t *>(mxMalloc(size_t(count) * each.places_used));
    c.places_used = 0;
    return c;
}

// The k-th of those blocks next.
static void carve_block(carving *c, int64_t k, const carving &each)
{
    c->used = size_t(k) * each.used;
    c->places_used = size_t(k) * each.places_used;
}

static void lay_out_counts(const eval_plan &plan, bool ranking, carving *c, query_counts *q)
{
    q->codes = take<uint32_t>(c, plan.bins);
    q->relevant = take<uint32_t>(c, plan.bins);
    q->tally = take<uint32_t>(c, tally_copies * 2 * plan.bins);
    q->pairs = take<uint64_t>(c, plan.bins);
    q->places = take_from<relevant_place>(c->places_base, &c->places_used, plan.places_room + 1);
    q->num_places = 0;
    q->next_rank = ranking ? take<int64_t>(c, plan.bins) : nullptr;
    q->next_relevant = ranking ? take<int64_t>(c, plan.bins) : nullptr;
    q->place_offsets = ranking && plan.places_room > 0 ? take<uint64_t>(c, plan.bins) : nullptr;
    q->cut_sum = ranking ? take<fixed_sum>(c, plan.num_cuts) : nullptr;
    q->cut_hits = ranking ? take<int64_t>(c, plan.num_cuts) : nullptr;
    q->ap = 0;
}

static void lay_out_worker(const eval_plan &plan, int64_t slots, carving *c, worker_scratch *w)
{
    const bool ranking = plan.in.ties == ties_stable;
    w->distances = take<uint32_t>(c, plan.block_columns);
    w->relevant = take<uint8_t>(c, most_group * plan.block_columns);
    const bool classes = plan.in.form == form_classes;
    const bool memberships = plan.in.form == form_memberships;
    w->labels.train_labels = take<double>(c, classes ? plan.block_columns : 0);
    w->labels.train_bits = take<uint64_t>(c, memberships ? plan.block_columns * plan.label_words : 0);
    w->labels.test_labels = take<double>(c, classes ? slots : 0);
    w->labels.test_bits = take<uint64_t>(c, memberships ? slots * plan.label_words : 0);
    w->queries = take<query_counts>(c, slots);
    for (int64_t s = 0; s < slots; ++s) {
        query_counts scratch_counts;
        query_counts *q = w->queries != nullptr ? &w->queries[s] : &scratch_counts;
        lay_out_counts(plan, ranking, c, q);
    }
    figure_sums &f = w->sums;
    f.ap = 0;
    f.with_relevant = 0;
    f.cut_ap = take<fixed_sum>(c, plan.num_cuts);
    f.cut_precision = take<fixed_sum>(c, plan.num_cuts);
    f.cut_recall = take<fixed_sum>(c, plan.num_cuts);
    f.cut_none = take<fixed_sum>(c, plan.num_cuts);
    f.curve_precision = take<fixed_sum>(c, plan.bins);
    f.curve_recall = take<fixed_sum>(c, plan.bins);
    f.curve_none = take<int64_t>(c, plan.bins);
}

// What one worker's scratch, or one run's counts, measure: each block's
// bytes, 16 past the last array's end so that the next block starts
// aligned.
static carving worker_carving(const eval_plan &plan, int64_t slots)
{
    carving c = measuring();
    worker_scratch w;
    lay_out_worker(plan, slots, &c, &w);
    c.used += 16;
    c.places_used += 16;
    return c;
}

static carving run_carving(const eval_plan &plan)
{
    carving c = measuring();
    query_counts q;
    lay_out_counts(plan, plan.in.ties == ties_stable, &c, &q);
    c.used += 16;
    c.places_used += 16;
    return c;
}

static size_t worker_bytes(const eval_plan &plan, int64_t slots)
{
    const carving c = worker_carving(plan, slots);
    return c.used + c.places_used;
}

static size_t run_bytes(const eval_plan &plan)
{
    const carving c = run_carving(plan);
    return c.used + c.places_used + sizeof(query_counts);
}

// The workers' scratch, from the host's blocks.
static void allocate_workers(eval_work &work, int32_t workers, int64_t slots)
{
    const carving each = worker_carving(work.plan, slots);
    work.workers = static_cast<worker_scratch *>(mxCalloc(size_t(workers), sizeof(worker_scratch)));
    carving c = allocate_carving(workers, each);
    for (int32_t w = 0; w < workers; ++w) {
        carve_block(&c, w, each);
        lay_out_worker(work.plan, slots, &c, &work.workers[w]);
    }
    work.num_workers = workers;
}

// ---- choosing a kernel --------------------------------------------------------------

struct kernel_trial {
    const eval_plan *plan;
    int shape;
    int64_t columns;
    int64_t queries;
    uint32_t distances[trial_most_codes];
};

static void run_trial(void *context, int kind)
{
    kernel_trial *trial = static_cast<kernel_trial *>(context);
    const eval_plan &plan = *trial->plan;
    const distance_kernel kernel = distance_kernel_for(kind, trial->shape);
    for (int64_t q = 0; q < trial->queries; ++q)
        kernel(plan.in.test + q * plan.in.bytes, plan.in.train, trial->columns, plan.layout,
               trial->distances);
}

// The kernel for the call's code length, and its time a pair: the kind the
// shape's trial kept, the trial being run now if the call has its pairs.
static double choose_call_kernel(eval_plan &plan)
{
    const int shape = word_shape_of(size_t(plan.in.bytes));
    bool has_kernel[kernel_kinds];
    distance_kernels_present(shape, has_kernel);
    if (!chosen_kernels.shapes[shape].timed && plan.in.num_test * plan.in.num_train >= trial_pairs) {
        kernel_trial trial;
        trial.plan = &plan;
        trial.shape = shape;
        trial.columns = std::min(plan.in.num_train, int64_t(trial_codes(size_t(plan.in.bytes))));
        trial.queries = std::min(plan.in.num_test, std::max<int64_t>(1, trial_pairs / trial.columns));
        time_shape(&chosen_kernels, shape, has_kernel, run_trial, &trial,
                   double(trial.columns) * double(trial.queries));
    }
    const int kind = chosen_kind(chosen_kernels, shape, has_kernel);
    plan.kernel = distance_kernel_for(kind, shape);
    choose_tally_kernels(&plan, kind, shape);
    choose_place_ranks(&plan);
    const double ns = chosen_ns_per_unit(chosen_kernels, shape);
    return ns > 0 ? ns : untimed_ns_per_pair;
}

#if defined(REPORT_KERNELS)
// A bench build says what the trial of a code length's shape found: the
// kind kept ("table", "popcnt", "avx2", or "untimed") and its nanoseconds a
// pair.  The extension itself exports only mexFunction and mexVersion.
extern "C" __attribute__((visibility("default"))) const char *
nearcodes_eval_kernel_timing(size_t bytes_per_code, double *ns_per_pair)
{
    const int shape = word_shape_of(bytes_per_code);
    double ns_per_unit[kernel_kinds];
    const char *kind = kernel_report(chosen_kernels, shape, ns_per_unit);
    *ns_per_pair = chosen_ns_per_unit(chosen_kernels, shape);
    return kind;
}
#endif

// ---- memberships packed once a call ----------------------------------------------------

struct packing {
    const eval_plan *plan;
    uint64_t *bits;
    work_queue queue;
};

static void pack_chunks(void *context, int32_t)
{
    packing &p = *static_cast<packing *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&p.queue, &begin, &end))
        pack_train_bits(*p.plan, begin, end - begin, p.bits);
}

// Every training code's bit set, where there is more than one tile of test
// codes to read them and they fit the scratch beside one worker; their room
// is then taken from the scratch's.  Packing them is one pass over the
// memberships, L values a code, which on the NUS-WIDE shape took 2.7 ms on
// the calling thread alone, a sixteenth of the call on 15 threads; so a
// pass that long takes a round of the workers of its own.
static void pack_memberships(eval_plan &plan)
{
    if (plan.in.form != form_memberships || plan.in.num_test <= most_tile_queries)
        return;
    const uint64_t bytes = uint64_t(plan.in.num_train) * uint64_t(plan.label_words) * 8;
    if (bytes + worker_bytes(plan, 1) > plan.scratch_room)
        return;
    uint64_t *bits = static_cast<uint64_t *>(mxCalloc(size_t(bytes), 1));
    const int32_t threads =
        threads_for(double(plan.in.num_train) * double(plan.in.label_rows) * pack_ns_per_label);
    if (threads < 2) {
        pack_train_bits(plan, 0, plan.in.num_train, bits);
    } else {
        packing p;
        p.plan = &plan;
        p.bits = bits;
        work_queue_init(&p.queue, plan.in.num_train, pack_chunk_columns);
        run_workers(threads, pack_chunks, &p);
    }
    plan.train_bits = bits;
    plan.scratch_room -= bytes;
}

// ---- tiles of test codes -------------------------------------------------------------

static void answer_tiles(void *context, int32_t worker)
{
    eval_work &work = *static_cast<eval_work *>(context);
    const eval_plan &plan = work.plan;
    worker_scratch *scratch = &work.workers[worker];
    int64_t begin = 0, end = 0;
    while (take_work(&work.queue, &begin, &end)) {
        const int64_t count = end - begin;
        count_tile(plan, scratch, begin, count);
        if (plan.in.ties == ties_stable) {
            for (int64_t slot = 0; slot < count; ++slot)
                open_ranks(plan, &scratch->queries[slot], 1, nullptr);
            rank_tile(plan, scratch, begin, count);
        }
        for (int64_t slot = 0; slot < count; ++slot)
            add_query_figures(plan, scratch->queries[slot], begin + slot, &scratch->sums);
    }
}

// ---- one test code on every thread ----------------------------------------------------

static void count_runs(void *context, int32_t worker)
{
    eval_work &work = *static_cast<eval_work *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&work.queue, &begin, &end))
        for (int64_t r = begin; r < end; ++r)
            count_run(work.plan, &work.workers[worker], work.query, r * work.run_columns,
                      std::min(work.plan.in.num_train, (r + 1) * work.run_columns), &work.runs[r]);
}

static void rank_runs(void *context, int32_t worker)
{
    eval_work &work = *static_cast<eval_work *>(context);
    int64_t begin = 0, end = 0;
    while (take_work(&work.queue, &begin, &end))
        for (int64_t r = begin; r < end; ++r)
            rank_run(work.plan, &work.workers[worker], work.query, r * work.run_columns,
                     std::min(work.plan.in.num_train, (r + 1) * work.run_columns), &work.runs[r]);
}

static void answer_over_runs(eval_work &work, int32_t threads)
{
    const eval_plan &plan = work.plan;
    const bool ranking = plan.in.ties == ties_stable;
    for (int64_t q = 0; q < plan.in.num_test; ++q) {
        work.query = q;
        for (int32_t w = 0; w < work.num_workers; ++w)
            prepare_test_codes(plan, q, 1, &work.workers[w].labels);
        work_queue_init(&work.queue, work.num_runs, 1);
        run_workers(threads, count_runs, &work);
        open_ranks(plan, work.runs, work.num_runs, &work.totals);
        if (ranking) {
            work_queue_init(&work.queue, work.num_runs, 1);
            run_workers(threads, rank_runs, &work);
            query_counts &t = work.totals;
            t.ap = 0;
            for (int64_t i = 0; i < plan.num_cuts; ++i) {
                t.cut_sum[i] = 0;
                t.cut_hits[i] = 0;
            }
            for (int64_t r = 0; r < work.num_runs; ++r) {
                t.ap += work.runs[r].ap;
                for (int64_t i = 0; i < plan.num_cuts; ++i) {
                    t.cut_sum[i] += work.runs[r].cut_sum[i];
                    t.cut_hits[i] += work.runs[r].cut_hits[i];
                }
            }
        }
        add_query_figures(plan, work.totals, q, &work.workers[0].sums);
    }
}

// ---- the call's plan --------------------------------------------------------------------

// Runs over the few test codes' training columns that fit beside the
// workers; 0 when fewer than two would.
static int64_t plan_runs(eval_work &work, int32_t threads)
{
    const eval_plan &plan = work.plan;
    const int64_t n = plan.in.num_train;
    work.run_columns = std::max(least_run_columns, (n + runs_per_thread * threads - 1) /
                                                       (runs_per_thread * threads));
    int64_t runs = (n + work.run_columns - 1) / work.run_columns;
    const double room = double(plan.scratch_room) -
                        double(threads) * double(worker_bytes(plan, 1)) - double(run_bytes(plan));
    const double fit = std::floor(room / double(run_bytes(plan)));
    if (fit < double(runs)) {
        runs = fit < 2 ? 0 : int64_t(fit);
        if (runs > 0)
            work.run_columns = (n + runs - 1) / runs;
        runs = runs > 0 ? (n + work.run_columns - 1) / work.run_columns : 0;
    }
    return runs >= 2 ? runs : 0;
}

// Whether the test codes are answered one at a time over runs, every
// thread on each, rather than in tiles of one test code a thread: a test
// code over runs costs a round of waking the threads for each pass, and
// tiles cost whole test codes, ceil(Nq / T) of them one after another.
static bool runs_pay(const eval_plan &plan, int32_t threads, double query_ns)
{
    const int64_t nq = plan.in.num_test;
    if (threads < 2 || nq >= tiles_per_thread * threads)
        return false;
    const double rounds = plan.in.ties == ties_stable ? 2 : 1;
    const double tiles_ns = double((nq + threads - 1) / threads) * query_ns;
    const double runs_ns =
        double(nq) * (query_ns / threads + rounds * wake_levels(threads) * level_cost_ns());
    return runs_ns < tiles_ns;
}

static void answer(eval_work &work)
{
    eval_plan &plan = work.plan;
    const double ns_per_pair = choose_call_kernel(plan);
    const double passes = plan.in.ties == ties_stable ? 2 : 1;
    const double query_ns = double(plan.in.num_train) * passes * (ns_per_pair + pass_ns_per_pair);
    int32_t threads = threads_for(double(plan.in.num_test) * query_ns);
    pack_memberships(plan);

    if (runs_pay(plan, threads, query_ns)) {
        const int64_t runs = plan_runs(work, threads);
        if (runs > 0) {
            threads = int32_t(std::min<int64_t>(threads, runs));
            allocate_workers(work, threads, 1);
            work.num_runs = runs;
            work.runs = static_cast<query_counts *>(mxCalloc(size_t(runs) + 1, sizeof(query_counts)));
            const carving each = run_carving(plan);
            carving c = allocate_carving(runs + 1, each);
            for (int64_t r = 0; r <= runs; ++r) {
                carve_block(&c, r, each);
                lay_out_counts(plan, plan.in.ties == ties_stable, &c,
                               r < runs ? &work.runs[r] : &work.totals);
            }
            answer_over_runs(work, threads);
            return;
        }
    }
    const int64_t per_tile = (plan.in.num_test + tiles_per_thread * threads - 1) /
                             (tiles_per_thread * threads);
    work.tile_queries = std::max<int64_t>(1, std::min(most_tile_queries, per_tile));
    // A tile of one test code always fits (check_memory); a longer one only
    // where the counts of a tile for every thread do, since a thread counts
    // for more than a wider tile.
    while (work.tile_queries > 1 &&
           double(threads) * double(worker_bytes(plan, work.tile_queries)) > double(plan.scratch_room))
        --work.tile_queries;
    const int64_t tiles = (plan.in.num_test + work.tile_queries - 1) / work.tile_queries;
    const double fit = std::floor(double(plan.scratch_room) /
                                  double(worker_bytes(plan, work.tile_queries)));
    threads = int32_t(std::max<double>(1, std::min({double(threads), double(tiles), fit})));
    allocate_workers(work, threads, work.tile_queries);
    work_queue_init(&work.queue, plan.in.num_test, work.tile_queries);
    run_workers(threads, answer_tiles, &work);
}

// The distinct cutoffs min(R, N), ascending, and where each given one is.
static void plan_cuts(eval_plan &plan)
{
    const int64_t given = plan.in.num_top_r;
    plan.cuts = static_cast<int64_t *>(mxCalloc(size_t(given) + 1, sizeof(int64_t)));
    plan.cut_of_given = static_cast<int64_t *>(mxCalloc(size_t(given) + 1, sizeof(int64_t)));
    for (int64_t i = 0; i < given; ++i)
        plan.cuts[i] = int64_t(std::min(plan.in.top_r[i], double(plan.in.num_train)));
    std::sort(plan.cuts, plan.cuts + given);
    plan.num_cuts = std::unique(plan.cuts, plan.cuts + given) - plan.cuts;
    for (int64_t i = 0; i < given; ++i) {
        const int64_t c = int64_t(std::min(plan.in.top_r[i], double(plan.in.num_train)));
        plan.cut_of_given[i] = std::lower_bound(plan.cuts, plan.cuts + plan.num_cuts, c) - plan.cuts;
    }
}

// ---- the result ------------------------------------------------------------------------

static double mean_of(fixed_sum sum, int64_t count)
{
    return count > 0 ? value_of(sum) / double(count) : NAN;
}

// Every field but ap from the sums of all workers.
static void write_fields(const eval_plan &plan, const figure_sums &s, double *const fields[])
{
    const int64_t nq = plan.in.num_test;
    fields[field_map][0] = mean_of(s.ap, s.with_relevant);
    fields[field_no_relevant][0] = double(nq - s.with_relevant);
    for (int64_t i = 0; i < plan.in.num_top_r; ++i) {
        const int64_t c = plan.cut_of_given[i];
        fields[field_top_r][i] = plan.in.top_r[i];
        fields[field_map_at_r][i] = mean_of(s.cut_ap[c], nq);
        fields[field_precision_at_r][i] = mean_of(s.cut_precision[c], nq);
        fields[field_recall_at_r][i] = mean_of(s.cut_recall[c], s.with_relevant);
        fields[field_none_in_top_r][i] = value_of(s.cut_none[c]);
    }
    const int64_t top = plan.bins - 1;
    for (int64_t i = 0; i < plan.in.num_radius; ++i) {
        const double given = plan.in.radius[i];
        const int64_t r = given >= double(top) ? top : int64_t(given);
        fields[field_radius][i] = given;
        fields[field_precision_within][i] = mean_of(s.curve_precision[r], nq);
        fields[field_recall_within][i] = mean_of(s.curve_recall[r], s.with_relevant);
        fields[field_retrieved_none][i] = double(s.curve_none[r]);
    }
    for (int64_t r = 0; r <= top; ++r) {
        fields[field_curve_precision][r] = mean_of(s.curve_precision[r], nq);
        fields[field_curve_recall][r] = mean_of(s.curve_recall[r], s.with_relevant);
    }
}

// ---- memory -------------------------------------------------------------------------

// The bytes of S's fields, whose lengths are those of field_lengths.
static uint64_t result_bytes(const int64_t lengths[field_count])
{
    uint64_t elements = 0;
    for (int f = 0; f < field_count; ++f)
        elements += uint64_t(lengths[f]);
    return elements * sizeof(double);
}

// Refuses a call whose result and least scratch (the cutoffs' tables and
// one worker's counts, blocks and sums, which every call takes) cannot fit
// what the process may use, before anything is created; otherwise gives the
// scratch its room.  The counts keep one entry a distinct cutoff min(R, N),
// of which there are at most N (1 when N = 0): exact but for cutoffs
// repeated below N, which take less, never more.
static void check_memory(eval_plan &plan, const int64_t lengths[field_count])
{
    plan.places_room = plan.in.ties == ties_stable && plan.bins <= most_place_bins
                           ? std::min(most_places, plan.in.num_train)
                           : 0;
#if defined(TEST_PLACES_ROOM)
    // A test build narrows the room, so that small calls take pass two.
    if (const char *room = std::getenv(places_room_variable))
        plan.places_room = std::min<int64_t>(plan.places_room, std::atoll(room));
#endif
    plan.num_cuts = std::min(plan.in.num_top_r, std::max<int64_t>(plan.in.num_train, 1));
    const uint64_t result = result_bytes(lengths);
    const uint64_t least = 2 * (uint64_t(plan.in.num_top_r) + 1) * sizeof(int64_t) +
                           sizeof(worker_scratch) + uint64_t(worker_bytes(plan, 1));
    // Where the result, the least scratch and every thread's widest tile fit
    // in what the process has already held, the limits are left unread and
    // the bound is that peak (check_memory_need_with), which then still
    // leaves the tiles their width.
    const memory_need need = check_memory_need_with(
        result + least, uint64_t(worker_bytes(plan, most_tile_queries)));
    if (need.fits) {
        const uint64_t room = need.bound_bytes - result;
        plan.scratch_room = room < uint64_t(most_scratch_bytes) ? room : uint64_t(most_scratch_bytes);
        return;
    }
    char asked[memory_part_bytes], message[memory_message_bytes];
    snprintf(asked, sizeof asked, msg_memory_asked, (long long)plan.in.num_test,
             (long long)plan.in.num_top_r, (long long)plan.in.num_radius, (long long)plan.bins);
    format_memory_refusal(message, sizeof message, asked, &need, msg_memory_fewer);
    mexErrMsgTxt(message);
}

// ---- entry point ----------------------------------------------------------------------------

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    eval_work work = {};
    eval_plan &plan = work.plan;
    check_call(nlhs, nrhs, prhs, &plan.in);
    plan.layout = layout_of(size_t(plan.in.bytes));
    plan.bins = plan.in.bytes * bits_per_byte + 1;
    plan.label_words = plan.in.form == form_memberships ? label_words_of(plan.in.label_rows) : 0;
    const int64_t m = std::max<int64_t>(plan.in.bytes, 1);
    plan.block_columns = std::max<int64_t>(
        1, std::min<int64_t>(most_block_columns, int64_t(block_code_bytes) / m));
    if (plan.label_words > 0)
        plan.block_columns = std::max<int64_t>(
            1, std::min<int64_t>(plan.block_columns,
                                 int64_t(block_bit_set_bytes / sizeof(uint64_t)) / plan.label_words));
    const int64_t lengths[field_count] = {
        plan.in.num_test, 1, 1, plan.in.num_top_r, plan.in.num_top_r, plan.in.num_top_r,
        plan.in.num_top_r, plan.in.num_top_r, plan.in.num_radius, plan.in.num_radius,
        plan.in.num_radius, plan.in.num_radius, plan.bins, plan.bins};
    check_memory(plan, lengths);

    // S and every field are made before any is filled; with no output asked
    // for, S is still given.
    plhs[0] = mxCreateStructMatrix_700(1, 1, field_count, const_cast<const char **>(field_names));
    double *fields[field_count];
    for (int f = 0; f < field_count; ++f) {
        mxArray *field = mxCreateNumericMatrix_700(1, int(lengths[f]), host_class_double, host_real);
        mxSetField_700(plhs[0], 0, field_names[f], field);
        fields[f] = static_cast<double *>(mxGetData(field));
    }
    plan.ap = fields[field_ap];
    plan_cuts(plan);

    if (plan.in.num_test > 0 && plan.in.num_train > 0) {
        answer(work);
    } else {
        // No pairs: each test code's figures from counts of nothing.
        allocate_workers(work, 1, 1);
        for (int64_t q = 0; q < plan.in.num_test; ++q) {
            clear_counts(plan, &work.workers[0].queries[0]);
            add_query_figures(plan, work.workers[0].queries[0], q, &work.workers[0].sums);
        }
    }
    for (int32_t w = 1; w < work.num_workers; ++w)
        add_sums(plan, work.workers[w].sums, &work.workers[0].sums);
    write_fields(plan, work.workers[0].sums, fields);
}
