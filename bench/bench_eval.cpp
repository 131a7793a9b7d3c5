// nearcodes_eval against the usual NumPy evaluator (bench/eval_numpy.py:
// +-1 inner products, a stable argsort and cumsum, one test code at a time,
// Debian's python3-numpy on one core), against the floor, against itself on
// one thread and under 'average' ties, and its memory beside its budget.
//
// The codes are shaped like the usual splits: each class has a uniform
// random centre, each code is its class's centre (for one code in ten
// another class's) with each bit flipped with chance 0.05.  The multi-label
// case gives each code 1 to 3 of L labels, its centre that of one of them.
//
// The floor: one pass that forms every pair's distance and adds one to its
// test code's histogram of distances, on the same threads, with the fastest
// of its kernels for the code length (chosen on the codes before the timed
// runs).  Any exact ranking figure needs at least these counts.
//
// Answers: every timed answer of the extension is compared with the peer's,
// field for field (within 1e-9: the two add the precisions in their own
// orders).  NumPy runs once a case, on the same codes: its run takes a
// minute or more.  'average' answers are compared with the peer's own
// tie-aware mode, which is not timed.  The first calls: the extension
// unloaded before each, inputs copied afresh; the warm figures: the best of
// several calls.
//
// Memory: a child process (this program again, "--eval-memory-child") makes
// the inputs, then takes VmHWM after clearing it, around a first call and a
// second; the growth beyond the resident set before the call, less S's
// bytes, is the call's own.  A child, so that no memory freed by earlier
// cases can be reused without showing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "threads.h"

namespace {

// The extension's memory budget beyond its inputs and S.
constexpr double memory_budget_bytes = 64.0 * 1024 * 1024;
constexpr int warm_runs = 3;
constexpr int first_runs = 2;
// Each bit of a code flipped with this chance; one code in this many drawn
// at another class's centre.
constexpr double flip_chance = 0.05;
constexpr unsigned away_share = 10;
// The peer's fields agree with ours within this (absolute, or relative for
// counts above 1).
constexpr double field_tolerance = 1e-9;
// The floor's tiling: units of a group of test codes against a run of
// training codes (half the 512 KiB L2 cache), read a block at a time (half
// the 32 KiB L1 data cache).
constexpr size_t floor_block_bytes = 16 * 1024;
constexpr size_t floor_run_bytes = 256 * 1024;
constexpr size_t floor_group = 64;
// The thread counts the _vs_best figure tries beside T, and its rounds.
constexpr int best_counts[] = {1, 2, 4, 8};
constexpr int best_rounds = 7;
constexpr int best_calls = 5;

struct eval_case {
    size_t m, n, nq, classes;
    bool memberships;
    std::vector<double> top_r;
    double radius;
};

const eval_case imagenet = {8, 128503, 5000, 100, false, {1000}, 2};
const eval_case nus_wide = {16, 193734, 2100, 21, true, {5000}, 2};
const eval_case one_test = {8, 10000000, 1, 100, false, {1000}, 2};
const eval_case small_call = {8, 20000, 50, 10, false, {1000}, 2};

std::string case_stem(const eval_case &c)
{
    return "eval_m" + std::to_string(c.m) + "_n" + power_of_ten(c.n) + "_q" + std::to_string(c.nq) +
           (c.memberships ? "_l" : "_c") + std::to_string(c.classes);
}

standin::extension *eval_extension()
{
    static standin::extension *ext =
        standin::load_extension(std::string(MEXA64_DIR) + "/nearcodes_eval.mexa64");
    return ext;
}

// ---- the codes -----------------------------------------------------------------

struct split {
    std::vector<uint8_t> codes;    // m x count
    std::vector<double> labels;    // class labels, 1 x count
    std::vector<uint8_t> sets;     // memberships, classes x count, 0 or 1
};

// Flips each bit of the bytes with chance flip_chance: the gaps between
// flipped bits are geometric.
void flip_bits(std::mt19937_64 &rng, std::vector<uint8_t> &codes)
{
    std::geometric_distribution<uint64_t> gap(flip_chance);
    const uint64_t bits = uint64_t(codes.size()) * 8;
    for (uint64_t b = gap(rng); b < bits; b += 1 + gap(rng))
        codes[b / 8] ^= uint8_t(1u << (b % 8));
}

split draw_split(std::mt19937_64 &rng, const eval_case &c, const std::vector<uint8_t> &centres,
                 size_t count)
{
    split s;
    s.codes.resize(c.m * count);
    if (c.memberships)
        s.sets.assign(c.classes * count, 0);
    else
        s.labels.resize(count);
    std::vector<size_t> order(c.classes);
    for (size_t j = 0; j < count; ++j) {
        size_t own;
        if (c.memberships) {
            // 1 to 3 distinct labels: the first of a random order.
            for (size_t l = 0; l < c.classes; ++l)
                order[l] = l;
            const size_t held = 1 + rng() % 3;
            for (size_t l = 0; l < held; ++l) {
                std::swap(order[l], order[l + rng() % (c.classes - l)]);
                s.sets[j * c.classes + order[l]] = 1;
            }
            own = order[rng() % held];
        } else {
            own = rng() % c.classes;
            s.labels[j] = double(own + 1);
        }
        size_t centre = own;
        if (rng() % away_share == 0)
            centre = (own + 1 + rng() % (c.classes - 1)) % c.classes;
        std::memcpy(&s.codes[j * c.m], &centres[centre * c.m], c.m);
    }
    flip_bits(rng, s.codes);
    return s;
}

struct case_data {
    eval_case c;
    split train, test;
};

case_data make_case(const eval_case &c, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    case_data d;
    d.c = c;
    const std::vector<uint8_t> centres = random_codes(rng, c.m, c.classes);
    d.train = draw_split(rng, c, centres, c.n);
    d.test = draw_split(rng, c, centres, c.nq);
    return d;
}

// ---- the calls -----------------------------------------------------------------

standin::array_ptr make_text(const std::string &text)
{
    standin::array_ptr a = standin::make_array(standin::host_class_char, 1, text.size());
    uint16_t *units = static_cast<uint16_t *>(standin::array_data(a.get()));
    for (size_t i = 0; i < text.size(); ++i)
        units[i] = uint16_t(text[i]);
    return a;
}

standin::array_ptr make_labels(const eval_case &c, const split &s, size_t count)
{
    if (!c.memberships)
        return standin::make_doubles(1, count, s.labels);
    standin::array_ptr a = standin::make_array(standin::host_class_logical, c.classes, count);
    if (!s.sets.empty())
        std::memcpy(standin::array_data(a.get()), s.sets.data(), s.sets.size());
    return a;
}

// The inputs of one call, made afresh: the arrays a user's call gets.
struct call_inputs {
    std::vector<standin::array_ptr> arrays;
    std::vector<const mxArray *> list() const
    {
        std::vector<const mxArray *> l;
        for (const auto &a : arrays)
            l.push_back(a.get());
        return l;
    }
};

call_inputs make_inputs(const case_data &d, bool average)
{
    call_inputs in;
    in.arrays.push_back(standin::make_uint8(d.c.m, d.c.nq, d.test.codes));
    in.arrays.push_back(standin::make_uint8(d.c.m, d.c.n, d.train.codes));
    in.arrays.push_back(make_labels(d.c, d.test, d.c.nq));
    in.arrays.push_back(make_labels(d.c, d.train, d.c.n));
    in.arrays.push_back(make_text("TopR"));
    in.arrays.push_back(standin::make_doubles(1, d.c.top_r.size(), d.c.top_r));
    in.arrays.push_back(make_text("Radius"));
    in.arrays.push_back(standin::make_double(d.c.radius));
    if (average) {
        in.arrays.push_back(make_text("Ties"));
        in.arrays.push_back(make_text("average"));
    }
    return in;
}

// S's fields in order, with how many values each holds.
std::vector<std::pair<const char *, size_t>> field_sizes(const eval_case &c)
{
    const size_t k = c.top_r.size(), levels = 8 * c.m + 1;
    return {{"ap", c.nq},           {"map", 1},
            {"no_relevant", 1},     {"map_at_r", k},
            {"precision_at_r", k},  {"recall_at_r", k},
            {"none_in_top_r", k},   {"precision_within", 1},
            {"recall_within", 1},   {"retrieved_none", 1},
            {"curve_precision", levels}, {"curve_recall", levels}};
}

// The fields of S in the peer's order, as one row; empty if S lacks one.
std::vector<double> fields_of(const eval_case &c, const mxArray *S, const std::string &where)
{
    std::vector<double> out;
    for (const auto &[name, count] : field_sizes(c)) {
        const mxArray *f = S ? mxGetField_700(S, 0, name) : nullptr;
        if (!f || standin::array_class(f) != host_class_double ||
            standin::array_rows(f) * standin::array_cols(f) != count) {
            wrong_answer(where + ": S has no double field " + name + " of " +
                         std::to_string(count) + " values");
            return {};
        }
        const double *v = static_cast<const double *>(standin::array_data(f));
        out.insert(out.end(), v, v + count);
    }
    return out;
}

size_t result_bytes(const eval_case &c)
{
    size_t values = 0;
    for (const auto &field : field_sizes(c))
        values += field.second;
    return values * sizeof(double) + 4 * sizeof(double);   // the cutoffs and radii given back
}

bool same_value(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= field_tolerance * std::max(1.0, std::fabs(b));
}

void check_fields(const eval_case &c, const std::vector<double> &ours,
                  const std::vector<double> &peer, const std::string &where)
{
    if (ours.empty())
        return;
    if (ours.size() != peer.size()) {
        wrong_answer(where + ": " + std::to_string(ours.size()) + " values, the peer " +
                     std::to_string(peer.size()));
        return;
    }
    size_t at = 0;
    for (const auto &[name, count] : field_sizes(c)) {
        for (size_t i = 0; i < count; ++i, ++at) {
            if (!same_value(ours[at], peer[at])) {
                char text[200];
                std::snprintf(text, sizeof text, ": %s(%zu) is %.17g, the peer's %.17g", name,
                              i + 1, ours[at], peer[at]);
                wrong_answer(where + text);
                return;
            }
        }
    }
}

// One call, timed; its fields, or empty when it was refused.
double time_ours(const call_inputs &in, const eval_case &c, std::vector<double> *fields,
                 const std::string &where)
{
    const double start = now_seconds();
    standin::call_result r = standin::call(eval_extension(), 1, in.list());
    const double seconds = now_seconds() - start;
    if (!r.ok || r.outputs.empty() || !r.outputs[0]) {
        wrong_answer(where + ": call refused: " + r.error);
        fields->clear();
        return -1;
    }
    *fields = fields_of(c, r.outputs[0].get(), where);
    return seconds;
}

// ---- the peer ------------------------------------------------------------------

template <typename T>
void write_file(const std::string &path, const std::vector<T> &values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

struct peer_answer {
    double seconds = -1;
    std::vector<double> fields;
};

// The NumPy evaluator on the case's codes, in a folder of its own.
peer_answer run_numpy(const case_data &d, const std::string &ties)
{
    peer_answer p;
    char folder[] = "/tmp/nearcodes-eval-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        wrong_answer(case_stem(d.c) + ": no folder for the NumPy peer");
        return p;
    }
    const std::string dir = folder;
    {
        std::ofstream meta(dir + "/meta.txt");
        meta << d.c.m << ' ' << d.c.n << ' ' << d.c.nq << ' '
             << (d.c.memberships ? "memberships" : "classes") << ' ' << d.c.classes << ' ' << ties
             << '\n';
        for (double r : d.c.top_r)
            meta << size_t(r) << ' ';
        meta << '\n' << d.c.radius << '\n';
    }
    write_file(dir + "/test.u8", d.test.codes);
    write_file(dir + "/train.u8", d.train.codes);
    if (d.c.memberships) {
        write_file(dir + "/test_labels.bin", d.test.sets);
        write_file(dir + "/train_labels.bin", d.train.sets);
    } else {
        write_file(dir + "/test_labels.bin", d.test.labels);
        write_file(dir + "/train_labels.bin", d.train.labels);
    }
    const std::string command = "/usr/bin/python3 " + std::string(BENCH_SOURCE_DIR) +
                                "/eval_numpy.py " + dir;
    FILE *pipe = popen(command.c_str(), "r");
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe))
        std::sscanf(line, "seconds %lf", &p.seconds);
    const int status = pipe ? pclose(pipe) : -1;
    std::ifstream result(dir + "/result.f64", std::ios::binary | std::ios::ate);
    if (status != 0 || p.seconds < 0 || !result) {
        wrong_answer(case_stem(d.c) + ": the NumPy peer failed (" + command + ")");
        p.seconds = -1;
    } else {
        const size_t bytes = size_t(result.tellg());
        p.fields.resize(bytes / sizeof(double));
        result.seekg(0);
        result.read(reinterpret_cast<char *>(p.fields.data()), std::streamsize(bytes));
    }
    std::system(("rm -rf " + dir).c_str());
    return p;
}

// ---- the floor -----------------------------------------------------------------

#define FLOOR_POPCNT __attribute__((target("popcnt")))

uint64_t word64(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// R test codes of W words held in registers against `count` training codes:
// one count added to each pair's distance in the test code's histogram
// (`levels` counters a test code, H copies of it, taken in turn so that
// equal distances in a row do not wait on one counter).
template <int W, int R, int H>
FLOOR_POPCNT void histogram_pass(const uint8_t *queries, const uint8_t *codes, size_t count,
                                 uint32_t *hist, size_t levels)
{
    constexpr size_t M = 8 * W;
    uint64_t q[R][W];
    for (int r = 0; r < R; ++r)
        for (int w = 0; w < W; ++w)
            q[r][w] = word64(queries + r * M + 8 * w);
    size_t j = 0;
    for (; j + H <= count; j += H) {
#pragma GCC unroll 4
        for (int h = 0; h < H; ++h) {
            const uint8_t *code = codes + (j + h) * M;
            uint64_t t[W];
            for (int w = 0; w < W; ++w)
                t[w] = word64(code + 8 * w);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                uint32_t d = 0;
                for (int w = 0; w < W; ++w)
                    d += uint32_t(__builtin_popcountll(t[w] ^ q[r][w]));
                ++hist[(size_t(r) * H + h) * levels + d];
            }
        }
    }
    for (; j < count; ++j) {
        const uint8_t *code = codes + j * M;
        for (int r = 0; r < R; ++r) {
            uint32_t d = 0;
            for (int w = 0; w < W; ++w)
                d += uint32_t(__builtin_popcountll(word64(code + 8 * w) ^ q[r][w]));
            ++hist[size_t(r) * H * levels + d];
        }
    }
}

// Any length: whole words, then the bytes past them through a byte table.
FLOOR_POPCNT void histogram_any(const uint8_t *query, const uint8_t *codes, size_t count, size_t m,
                                uint32_t *hist)
{
    for (size_t j = 0; j < count; ++j, codes += m) {
        uint32_t d = 0;
        size_t b = 0;
        for (; b + 8 <= m; b += 8)
            d += uint32_t(__builtin_popcountll(word64(codes + b) ^ word64(query + b)));
        for (; b < m; ++b)
            d += uint32_t(__builtin_popcount(unsigned(codes[b] ^ query[b])));
        ++hist[d];
    }
}

// A kernel: nq test codes against count training codes, into nq x
// (H x levels) counters; its H, for adding the copies up.
struct floor_variant {
    const char *name;
    void (*kernel)(const uint8_t *queries, size_t nq, const uint8_t *codes, size_t count,
                   uint32_t *hist, size_t levels);
    int copies;
};

template <int W, int R, int H>
void floor_tiles(const uint8_t *queries, size_t nq, const uint8_t *codes, size_t count,
                 uint32_t *hist, size_t levels)
{
    constexpr size_t M = 8 * W;
    size_t q = 0;
    for (; q + R <= nq; q += R)
        histogram_pass<W, R, H>(queries + q * M, codes, count, hist + q * H * levels, levels);
    for (; q < nq; ++q)
        histogram_pass<W, 1, H>(queries + q * M, codes, count, hist + q * H * levels, levels);
}

template <int W>
std::vector<floor_variant> variants_of()
{
    return {{"popcnt x1 h1", floor_tiles<W, 1, 1>, 1}, {"popcnt x2 h1", floor_tiles<W, 2, 1>, 1},
            {"popcnt x4 h1", floor_tiles<W, 4, 1>, 1}, {"popcnt x1 h2", floor_tiles<W, 1, 2>, 2},
            {"popcnt x2 h2", floor_tiles<W, 2, 2>, 2}, {"popcnt x4 h2", floor_tiles<W, 4, 2>, 2},
            {"popcnt x2 h4", floor_tiles<W, 2, 4>, 4}};
}

std::vector<floor_variant> floor_variants(size_t m)
{
    switch (m) {
    case 8: return variants_of<1>();
    case 16: return variants_of<2>();
    case 32: return variants_of<4>();
    default: return {};
    }
}

struct floor_call {
    const uint8_t *queries;
    const uint8_t *train;
    size_t m, nq, n, levels;
    floor_variant variant;
    size_t group, groups, run;
    work_queue queue;
    std::atomic<uint64_t> *counts;   // nq x levels
};

// A unit: one group of test codes against one run of training codes, into
// histograms of the unit's own, then added to the call's.
void floor_worker(void *context, int32_t)
{
    floor_call &f = *static_cast<floor_call *>(context);
    const size_t block = std::max<size_t>(1, floor_block_bytes / f.m);
    const size_t copies = size_t(f.variant.copies);
    std::vector<uint32_t> hist(f.group * copies * f.levels);
    int64_t begin = 0, end = 0;
    while (take_work(&f.queue, &begin, &end)) {
        for (int64_t unit = begin; unit < end; ++unit) {
            const size_t first_column = size_t(unit) / f.groups * f.run;
            const size_t last_column = std::min(f.n, first_column + f.run);
            const size_t q0 = size_t(unit) % f.groups * f.group;
            const size_t q1 = std::min(f.nq, q0 + f.group);
            std::fill(hist.begin(), hist.end(), 0);
            for (size_t first = first_column; first < last_column; first += block) {
                const size_t count = std::min(block, last_column - first);
                if (f.variant.kernel) {
                    f.variant.kernel(f.queries + q0 * f.m, q1 - q0, f.train + first * f.m, count,
                                     hist.data(), f.levels);
                } else {
                    for (size_t q = q0; q < q1; ++q)
                        histogram_any(f.queries + q * f.m, f.train + first * f.m, count, f.m,
                                      hist.data() + (q - q0) * f.levels);
                }
            }
            for (size_t q = q0; q < q1; ++q)
                for (size_t c = 0; c < copies; ++c)
                    for (size_t l = 0; l < f.levels; ++l)
                        if (uint32_t v = hist[((q - q0) * copies + c) * f.levels + l])
                            f.counts[q * f.levels + l].fetch_add(v, std::memory_order_relaxed);
        }
    }
}

// Every test code's histogram of distances, on `threads` threads; returns
// the seconds, the counts in *counts.
double floor_pass(const floor_variant &v, const case_data &d, int threads,
                  std::vector<uint64_t> *counts)
{
    const size_t levels = 8 * d.c.m + 1;
    const double start = now_seconds();
    std::unique_ptr<std::atomic<uint64_t>[]> hist(new std::atomic<uint64_t>[d.c.nq * levels]);
    for (size_t i = 0; i < d.c.nq * levels; ++i)
        hist[i].store(0, std::memory_order_relaxed);
    floor_call f;
    f.queries = d.test.codes.data();
    f.train = d.train.codes.data();
    f.m = d.c.m;
    f.nq = d.c.nq;
    f.n = d.c.n;
    f.levels = levels;
    f.variant = v;
    f.group = std::min(d.c.nq, floor_group);
    f.groups = (d.c.nq + f.group - 1) / f.group;
    f.run = std::max<size_t>(1, floor_run_bytes / d.c.m);
    f.counts = hist.get();
    work_queue_init(&f.queue, int64_t((d.c.n + f.run - 1) / f.run * f.groups), 1);
    run_workers(threads, floor_worker, &f);
    const double seconds = now_seconds() - start;
    counts->resize(d.c.nq * levels);
    for (size_t i = 0; i < counts->size(); ++i)
        (*counts)[i] = hist[i].load(std::memory_order_relaxed);
    return seconds;
}

// The fastest floor kernel for the case (each timed twice, its best kept);
// every kernel's counts must agree, and each test code's must add up to N.
floor_variant choose_floor(const case_data &d, int threads)
{
    std::vector<floor_variant> variants = floor_variants(d.c.m);
    if (variants.empty())
        variants.push_back({"any length", nullptr, 1});
    floor_variant best_variant = variants[0];
    double best = 0;
    std::vector<uint64_t> first_counts;
    std::printf("floor kernels, %s, %d thread(s), ms:", case_stem(d.c).c_str(), threads);
    for (const floor_variant &v : variants) {
        std::vector<uint64_t> counts;
        const double seconds = std::min(floor_pass(v, d, threads, &counts),
                                        floor_pass(v, d, threads, &counts));
        std::printf(" [%s] %.3f", v.name, seconds * 1e3);
        if (first_counts.empty()) {
            first_counts = counts;
            const size_t levels = 8 * d.c.m + 1;
            for (size_t q = 0; q < d.c.nq; ++q) {
                uint64_t sum = 0;
                for (size_t l = 0; l < levels; ++l)
                    sum += counts[q * levels + l];
                if (sum != d.c.n)
                    wrong_answer(case_stem(d.c) + ": the floor counted " + std::to_string(sum) +
                                 " codes for test code " + std::to_string(q + 1));
            }
        } else if (counts != first_counts) {
            wrong_answer(case_stem(d.c) + ": the floor's " + v.name +
                         " kernel counts differ from the first kernel's");
        }
        if (&v == &variants[0] || seconds < best) {
            best = seconds;
            best_variant = v;
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return best_variant;
}

// ---- the figures ---------------------------------------------------------------

struct times {
    std::vector<double> first, warm;
    double first_median() const { return median(first); }
    double warm_best() const
    {
        return warm.empty() ? -1 : *std::min_element(warm.begin(), warm.end());
    }
};

// First calls (each after unloading, on inputs made afresh) and warm calls,
// at `threads` threads; every answer against the peer's.
times time_calls(const case_data &d, int threads, int firsts, int warms, bool average,
                 const std::vector<double> &peer, const std::string &where)
{
    use_threads(threads);
    times t;
    std::vector<double> fields;
    for (int run = 0; run < firsts; ++run) {
        standin::clear_extension(eval_extension());
        const call_inputs in = make_inputs(d, average);
        const double s = time_ours(in, d.c, &fields, where + ", first call " + std::to_string(run));
        check_fields(d.c, fields, peer, where + ", first call " + std::to_string(run));
        if (s > 0)
            t.first.push_back(s);
    }
    const call_inputs in = make_inputs(d, average);
    for (int run = 0; run < warms; ++run) {
        const double s = time_ours(in, d.c, &fields, where + ", warm call " + std::to_string(run));
        check_fields(d.c, fields, peer, where + ", warm call " + std::to_string(run));
        if (s > 0)
            t.warm.push_back(s);
    }
    use_threads(1);
    return t;
}

void print_times(const std::string &stem, const std::string &label, const times &t)
{
    std::printf("%-40s %-10s warm %10.3f ms   first %10.3f ms\n", stem.c_str(), label.c_str(),
                t.warm_best() * 1e3, t.first_median() * 1e3);
    std::fflush(stdout);
}

double floor_seconds(const case_data &d, int threads)
{
    const floor_variant v = choose_floor(d, threads);
    std::vector<uint64_t> counts;
    double best = 0;
    for (int run = 0; run < warm_runs; ++run) {
        const double s = floor_pass(v, d, threads, &counts);
        best = run == 0 ? s : std::min(best, s);
    }
    std::printf("%-40s %-10s warm %10.3f ms   (kernel %s)\n", case_stem(d.c).c_str(), "floor",
                best * 1e3, v.name);
    return best;
}

// The ImageNet-shaped case: threads and one thread against NumPy, the floor,
// 'average' against 'stable', memory against the budget.
void run_imagenet()
{
    const std::string stem = case_stem(imagenet);
    if (!case_wanted(stem))
        return;
    const int t = bench_threads();
    const case_data d = make_case(imagenet, 26001);
    const peer_answer peer = run_numpy(d, "stable");
    const peer_answer peer_average = run_numpy(d, "average");
    if (peer.seconds < 0 || peer_average.seconds < 0)
        return;
    std::printf("%-40s %-10s %10.3f ms (once)\n", stem.c_str(), "numpy", peer.seconds * 1e3);
    const times threads = time_calls(d, t, first_runs, warm_runs, false, peer.fields, stem + " threads");
    print_times(stem, std::to_string(t) + " thr", threads);
    const times t1 = time_calls(d, 1, 1, 2, false, peer.fields, stem + " t1");
    print_times(stem, "1 thr", t1);
    const double floor = floor_seconds(d, t);
    // 'average' and 'stable' taken in turn, a warm call each a run.
    std::vector<double> stable_s, average_s;
    for (int run = 0; run < warm_runs; ++run) {
        const times s = time_calls(d, t, 0, 1, false, peer.fields, stem + " stable");
        const times a = time_calls(d, t, 0, 1, true, peer_average.fields, stem + " average");
        if (!s.warm.empty() && !a.warm.empty()) {
            stable_s.push_back(s.warm[0]);
            average_s.push_back(a.warm[0]);
        }
    }
    std::printf("%-40s %-10s warm %10.3f ms   (stable in the same runs %.3f ms)\n", stem.c_str(),
                "average", median(average_s) * 1e3, median(stable_s) * 1e3);
    if (threads.warm.empty() || t1.warm.empty() || stable_s.empty())
        return;
    print_ratio(stem + "_threads_vs_numpy", peer.seconds / threads.warm_best());
    print_ratio(stem + "_threads_first_vs_numpy", peer.seconds / threads.first_median());
    print_ratio(stem + "_t1_vs_numpy", peer.seconds / t1.warm_best());
    print_ratio(stem + "_t1_first_vs_numpy", peer.seconds / t1.first_median());
    print_ratio(stem + "_threads_vs_floor", floor / threads.warm_best());
    print_ratio(stem + "_average_vs_stable", median(ratios(stable_s, average_s)));

    // The memory child: this program again, on the same case.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        wrong_answer(stem + ": no path to this program for the memory child");
        return;
    }
    const std::string command = std::string(self) + " --eval-memory-child";
    FILE *pipe = popen(command.c_str(), "r");
    double first_growth = -1, warm_growth = -1, inputs = 0;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe))
        std::sscanf(line, "eval memory: inputs %lf, first call %lf, second call %lf", &inputs,
                    &first_growth, &warm_growth);
    if (!pipe || pclose(pipe) != 0 || first_growth < 0) {
        wrong_answer(stem + ": the memory child failed");
        return;
    }
    std::printf("%-40s %-10s inputs %.1f MiB; peak resident growth beyond them and S: first call "
                "%.2f MiB, second call %.2f MiB (budget 64 MiB)\n",
                stem.c_str(), "memory", inputs / 1048576, first_growth / 1048576,
                warm_growth / 1048576);
    print_ratio(stem + "_memory_budget_vs_peak",
                memory_budget_bytes / std::max(1.0, std::max(first_growth, warm_growth)));
}

void run_nus_wide()
{
    const std::string stem = case_stem(nus_wide);
    if (!case_wanted(stem))
        return;
    const int t = bench_threads();
    const case_data d = make_case(nus_wide, 26002);
    const peer_answer peer = run_numpy(d, "stable");
    if (peer.seconds < 0)
        return;
    std::printf("%-40s %-10s %10.3f ms (once)\n", stem.c_str(), "numpy", peer.seconds * 1e3);
    const times threads = time_calls(d, t, first_runs, warm_runs, false, peer.fields, stem + " threads");
    print_times(stem, std::to_string(t) + " thr", threads);
    const double floor = floor_seconds(d, t);
    if (threads.warm.empty())
        return;
    print_ratio(stem + "_threads_vs_numpy", peer.seconds / threads.warm_best());
    print_ratio(stem + "_threads_first_vs_numpy", peer.seconds / threads.first_median());
    print_ratio(stem + "_threads_vs_floor", floor / threads.warm_best());
}

void run_one_test_code()
{
    const std::string stem = case_stem(one_test);
    if (!case_wanted(stem))
        return;
    const int t = bench_threads();
    const case_data d = make_case(one_test, 26003);
    const peer_answer peer = run_numpy(d, "stable");
    if (peer.seconds < 0)
        return;
    std::printf("%-40s %-10s %10.3f ms (once)\n", stem.c_str(), "numpy", peer.seconds * 1e3);
    const times threads = time_calls(d, t, first_runs, warm_runs, false, peer.fields, stem + " threads");
    print_times(stem, std::to_string(t) + " thr", threads);
    const times t1 = time_calls(d, 1, first_runs, warm_runs, false, peer.fields, stem + " t1");
    print_times(stem, "1 thr", t1);
    const double floor = floor_seconds(d, t);
    if (threads.warm.empty() || t1.warm.empty())
        return;
    print_ratio(stem + "_threads_vs_t1", t1.warm_best() / threads.warm_best());
    print_ratio(stem + "_threads_first_vs_t1", t1.first_median() / threads.first_median());
    print_ratio(stem + "_threads_vs_numpy", peer.seconds / threads.warm_best());
    print_ratio(stem + "_threads_vs_floor", floor / threads.warm_best());
}

// T threads against the fastest of 1, 2, 4, 8 and T, all in the same
// rounds: each round times every count (NEARCODES_THREADS set for each) on
// best_calls calls and keeps its best; each count's figure is its median
// over the rounds.
void run_small_call()
{
    const std::string stem = case_stem(small_call);
    if (!case_wanted(stem))
        return;
    const int t = bench_threads();
    const case_data d = make_case(small_call, 26004);
    const peer_answer peer = run_numpy(d, "stable");
    if (peer.seconds < 0)
        return;
    std::vector<int> counts(std::begin(best_counts), std::end(best_counts));
    if (std::find(counts.begin(), counts.end(), t) == counts.end())
        counts.push_back(t);
    std::vector<std::vector<double>> rounds(counts.size());
    const call_inputs in = make_inputs(d, false);
    std::vector<double> fields;
    time_ours(in, d.c, &fields, stem + ", the call that loads");
    for (int round = 0; round < best_rounds; ++round) {
        for (size_t i = 0; i < counts.size(); ++i) {
            use_threads(counts[i]);
            double best = 0;
            for (int call = 0; call < best_calls; ++call) {
                const double s = time_ours(in, d.c, &fields, stem);
                check_fields(d.c, fields, peer.fields, stem + ", " + std::to_string(counts[i]) +
                                                           " threads");
                best = call == 0 ? s : std::min(best, s);
            }
            rounds[i].push_back(best);
        }
    }
    use_threads(1);
    std::printf("%-40s ms a call by NEARCODES_THREADS:", stem.c_str());
    double best = 0, at_t = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const double m = median(rounds[i]);
        std::printf(" %d: %.3f", counts[i], m * 1e3);
        best = i == 0 ? m : std::min(best, m);
        if (counts[i] == t)
            at_t = m;
    }
    std::printf("   (numpy %.3f ms)\n", peer.seconds * 1e3);
    print_ratio(stem + "_threads_vs_best", best / at_t);
}

}  // namespace

// The child of the memory figure: the ImageNet-shaped inputs, then each of
// two calls between a cleared VmHWM and its reading.  Prints one line.
int eval_memory_child()
{
    use_threads(bench_threads());
    const case_data d = make_case(imagenet, 26001);
    const call_inputs in = make_inputs(d, false);
    double growth[2] = {0, 0};
    for (int call = 0; call < 2; ++call) {
        malloc_trim(0);
        if (!reset_peak_resident()) {
            std::fprintf(stderr, "eval memory: VmHWM cannot be cleared\n");
            return 1;
        }
        const double before = double(status_bytes("VmRSS"));
        standin::call_result r = standin::call(eval_extension(), 1, in.list());
        const double peak = double(status_bytes("VmHWM"));
        if (!r.ok) {
            std::fprintf(stderr, "eval memory: call refused: %s\n", r.error.c_str());
            return 1;
        }
        growth[call] = std::max(0.0, peak - before - double(result_bytes(d.c)));
    }
    double inputs = 0;
    for (const auto &a : in.arrays)
        inputs += double(standin::array_rows(a.get()) * standin::array_cols(a.get()) *
                         standin::array_element_size(a.get()));
    std::printf("eval memory: inputs %.0f, first call %.0f, second call %.0f\n", inputs, growth[0],
                growth[1]);
    return 0;
}

void bench_eval()
{
    std::printf("\n== nearcodes_eval(test, train, test_labels, train_labels, 'TopR', R, 'Radius', 2) "
                "against the usual NumPy evaluator (one core, once a case) and the floor (a "
                "histogram of every pair's distance): warm = best of %d, first = median of %d first "
                "calls after loading, inputs made afresh ==\n",
                warm_runs, first_runs);
    std::fflush(stdout);
    run_small_call();
    run_one_test_code();
    run_imagenet();
    run_nus_wide();
}
