// Calls of a millisecond or less on every thread count: whether the count a
// call chooses by default (T, every CPU, NEARCODES_THREADS unset) is near
// the fastest of 1, 2, 4, 8 and T threads, all timed in the same run (the
// _threads_vs_best ratios), for nearcodes_knn, bitgap and batches of
// nearcodes queries; and what a pool of workers measures on this machine:
// one level of waking against one thread's start.
//
// The counts other than T are set by the variable.  Each run times every
// count in turn, each as the median of three calls after one untimed call; a
// figure is the median over the runs of the per-run ratios.  The first call
// after a load (load, kernel trial, the pool's start and its wake trial) is
// shown beside the warm figures.
//
// Answers: every call's result must equal the one-thread result of the same
// inputs entry for entry, and the one-thread result a brute-force count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_common.h"
#include "threads.h"

namespace {

constexpr int pool_runs = 5;
constexpr int calls_per_figure = 3;
// A nearcodes build zero-fills an 8 GiB slot array.
constexpr size_t nearcodes_build_bytes = size_t(10) << 30;

int bits_between(const uint8_t *a, const uint8_t *b, size_t m)
{
    int bits = 0;
    for (size_t i = 0; i < m; ++i)
        bits += __builtin_popcount(unsigned(a[i] ^ b[i]));
    return bits;
}

// The thread counts a ratio compares: 1, 2, 4, 8 and T, each once.
std::vector<int> compared_counts()
{
    std::vector<int> counts = {1, 2, 4, 8};
    const int t = bench_threads();
    if (std::find(counts.begin(), counts.end(), t) == counts.end())
        counts.push_back(t);
    return counts;
}

// One call's result, kept for comparison: the bytes of each output.
using call_outputs = std::vector<std::vector<uint8_t>>;

call_outputs outputs_of(standin::call_result &r)
{
    call_outputs out;
    for (const standin::array_ptr &a : r.outputs) {
        const uint8_t *data = static_cast<const uint8_t *>(standin::array_data(a.get()));
        const size_t bytes =
            standin::array_rows(a.get()) * standin::array_cols(a.get()) *
            standin::array_element_size(a.get());
        out.emplace_back(data, data + (data ? bytes : 0));
    }
    return out;
}

// A case: a call on the inputs of call `i` (fresh inputs where the case has
// them), and the one-thread result checked against a reference.
struct pool_case {
    std::string stem;
    standin::extension *ext;
    int nlhs;
    std::function<std::vector<const mxArray *>(size_t call)> inputs;
    std::function<bool(size_t call, const call_outputs &)> matches_reference;
    // Whether the first-call figure follows a load; else (an index that a
    // clear would drop) it is the first call after the case was set up.
    bool reload_for_first_call = true;
};

// Times the case at every compared count and prints its ratios.
void time_case(const pool_case &c)
{
    const std::vector<int> counts = compared_counts();
    const int t = bench_threads();
    size_t call = 0;
    std::vector<call_outputs> single;  // by call index, from the one-thread calls
    auto run_call = [&](int threads, size_t index, bool check) {
        // T is what a user meets: the variable unset.
        if (threads == t)
            unsetenv(threads_variable);
        else
            use_threads(threads);
        const std::vector<const mxArray *> inputs = c.inputs(index);
        const double began = now_seconds();
        standin::call_result r = standin::call(c.ext, c.nlhs, inputs);
        const double took = now_seconds() - began;
        if (!r.ok) {
            wrong_answer(c.stem + ": refused: " + r.error);
            return took;
        }
        if (check) {
            const call_outputs got = outputs_of(r);
            if (single.size() <= index)
                single.resize(index + 1);
            if (single[index].empty()) {
                single[index] = got;
                if (!c.matches_reference(index, got))
                    wrong_answer(c.stem + ": the one-thread result differs from the reference");
            } else if (got != single[index]) {
                wrong_answer(c.stem + " on " + std::to_string(threads) +
                             " threads: not the one-thread result");
            }
        }
        return took;
    };

    // What a user meets: the first call after a load, on T threads (one
    // thread first gives its inputs' reference).
    if (c.reload_for_first_call)
        standin::clear_extension(c.ext);
    run_call(1, call, true);
    if (c.reload_for_first_call)
        standin::clear_extension(c.ext);
    const double first = run_call(t, call++, true);

    std::vector<std::vector<double>> by_count(counts.size());
    for (int run = 0; run < pool_runs; ++run) {
        for (size_t i = 0; i < counts.size(); ++i) {
            // The one-thread calls first, so each input has its reference.
            const size_t base = call;
            run_call(1, base, true);
            run_call(counts[i], base, true);
            std::vector<double> times;
            for (int k = 0; k < calls_per_figure; ++k) {
                const size_t index = base + 1 + size_t(k);
                run_call(1, index, true);
                times.push_back(run_call(counts[i], index, true));
            }
            call = base + 1 + calls_per_figure;
            by_count[i].push_back(median(times));
        }
    }
    use_threads(1);
    std::printf("%s: first call %s on %d threads %.3f ms; warm, ms a call:", c.stem.c_str(),
                c.reload_for_first_call ? "after a load" : "after the build", t, 1e3 * first);
    for (size_t i = 0; i < counts.size(); ++i)
        std::printf("  %d: %.3f", counts[i], 1e3 * median(by_count[i]));
    std::printf("\n");
    const size_t at_t = size_t(std::find(counts.begin(), counts.end(), t) - counts.begin());
    std::vector<double> vs_best, vs_t1;
    for (int run = 0; run < pool_runs; ++run) {
        double best = by_count[0][size_t(run)];
        for (size_t i = 1; i < counts.size(); ++i)
            best = std::min(best, by_count[i][size_t(run)]);
        vs_best.push_back(best / by_count[at_t][size_t(run)]);
        vs_t1.push_back(by_count[0][size_t(run)] / by_count[at_t][size_t(run)]);
    }
    print_ratio(c.stem + "_threads_vs_best", median(vs_best));
    print_ratio(c.stem + "_threads_vs_t1", median(vs_t1));
}

// ---- nearcodes_knn ------------------------------------------------------------

standin::extension *knn_ext()
{
    static standin::extension *ext =
        standin::load_extension(std::string(MEXA64_DIR) + "/nearcodes_knn.mexa64");
    return ext;
}

// The k nearest by a stable sort of every distance, within the radius
// (negative: none), padded with 0 and Inf: found then dist, as bytes.
call_outputs knn_reference(const std::vector<uint8_t> &test, const std::vector<uint8_t> &train,
                           size_t m, size_t k, int radius)
{
    const size_t nq = test.size() / m, n = train.size() / m;
    std::vector<int32_t> found(k * nq, 0);
    std::vector<double> dist(k * nq, 1.0 / 0.0);
    std::vector<int> d(n);
    std::vector<size_t> order(n);
    for (size_t q = 0; q < nq; ++q) {
        for (size_t j = 0; j < n; ++j) {
            d[j] = bits_between(&test[q * m], &train[j * m], m);
            order[j] = j;
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d[a] < d[b]; });
        for (size_t i = 0; i < k && i < n; ++i) {
            if (radius >= 0 && d[order[i]] > radius)
                break;
            found[q * k + i] = int32_t(order[i] + 1);
            dist[q * k + i] = d[order[i]];
        }
    }
    call_outputs out(2);
    out[0].assign(reinterpret_cast<uint8_t *>(found.data()),
                  reinterpret_cast<uint8_t *>(found.data() + found.size()));
    out[1].assign(reinterpret_cast<uint8_t *>(dist.data()),
                  reinterpret_cast<uint8_t *>(dist.data() + dist.size()));
    return out;
}

void knn_case(std::mt19937_64 &rng, size_t m, size_t n, size_t nq, size_t k, int radius)
{
    // Batches of test codes are named by their count, as a user would.
    std::string stem = "knn_m" + std::to_string(m) + "_n" + power_of_ten(n) + "_q" +
                       std::to_string(nq) + "_k" + std::to_string(k);
    if (radius >= 0)
        stem += "_r" + std::to_string(radius);
    const std::vector<uint8_t> train = random_codes(rng, m, n);
    const standin::array_ptr train_array = standin::make_uint8(m, n, train);
    const standin::array_ptr k_array = standin::make_double(double(k));
    const standin::array_ptr radius_array = standin::make_double(double(radius));
    // Fresh test codes for every call, most near a training code, so that a
    // radius finds some.
    const size_t calls = 2 + compared_counts().size() * pool_runs * (1 + calls_per_figure);
    std::vector<std::vector<uint8_t>> tests;
    std::vector<standin::array_ptr> test_arrays;
    for (size_t i = 0; i < calls; ++i) {
        tests.push_back(near_queries(rng, train, m, nq, radius >= 0 ? radius / 2 : 8));
        test_arrays.push_back(standin::make_uint8(m, nq, tests.back()));
    }
    pool_case c;
    c.stem = stem;
    c.ext = knn_ext();
    c.nlhs = 2;
    c.inputs = [&](size_t i) {
        std::vector<const mxArray *> in = {test_arrays.at(i).get(), train_array.get(),
                                           k_array.get()};
        if (radius >= 0)
            in.push_back(radius_array.get());
        return in;
    };
    c.matches_reference = [&](size_t i, const call_outputs &got) {
        return got == knn_reference(tests.at(i), train, m, k, radius);
    };
    time_case(c);
}

// ---- bitgap -------------------------------------------------------------------

void bitgap_case(std::mt19937_64 &rng, size_t m, size_t n)
{
    const std::string stem = "bitgap_m" + std::to_string(m) + "_n" + power_of_ten(n);
    const std::vector<uint8_t> matrix = random_codes(rng, m, n);
    const standin::array_ptr matrix_array = standin::make_uint8(m, n, matrix);
    const size_t calls = 2 + compared_counts().size() * pool_runs * (1 + calls_per_figure);
    std::vector<std::vector<uint8_t>> vectors;
    std::vector<standin::array_ptr> vector_arrays;
    for (size_t i = 0; i < calls; ++i) {
        vectors.push_back(random_codes(rng, m, 1));
        vector_arrays.push_back(standin::make_uint8(m, 1, vectors.back()));
    }
    pool_case c;
    c.stem = stem;
    c.ext = bitgap_extension();
    c.nlhs = 1;
    c.inputs = [&](size_t i) {
        return std::vector<const mxArray *>{vector_arrays.at(i).get(), matrix_array.get()};
    };
    c.matches_reference = [&](size_t i, const call_outputs &got) {
        std::vector<double> row(n);
        for (size_t j = 0; j < n; ++j)
            row[j] = bits_between(vectors.at(i).data(), &matrix[j * m], m);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(row.data());
        return got.size() == 1 && got[0] == std::vector<uint8_t>(bytes, bytes + n * sizeof(double));
    };
    time_case(c);
}

// ---- nearcodes ----------------------------------------------------------------

// Batches of `batch` unseen test columns against one index, built once; the
// first-call figure is that of the first query after the build.
void nearcodes_batches(std::mt19937_64 &rng, size_t m, size_t n, int radius, size_t batch)
{
    const std::string stem = "nearcodes_m" + std::to_string(m) + "_n" + power_of_ten(n) + "_r" +
                             std::to_string(radius) + "_b" + std::to_string(batch);
    if (available_bytes() < nearcodes_build_bytes) {
        std::printf("%s: skipped, %.1f GiB available of the %zu GiB a build needs\n",
                    stem.c_str(), double(available_bytes()) / (1 << 30),
                    nearcodes_build_bytes >> 30);
        return;
    }
    const std::vector<uint8_t> train = random_codes(rng, m, n);
    const standin::array_ptr train_array = standin::make_uint8(m, n, train);
    const standin::array_ptr radius_array = standin::make_double(double(radius));
    standin::extension *ext = nearcodes_extension();
    standin::clear_extension(ext);
    std::string printed;
    call_one(ext, {train_array.get(), radius_array.get()}, &printed);
    const size_t calls = 2 + compared_counts().size() * pool_runs * (1 + calls_per_figure);
    std::vector<std::vector<uint8_t>> tests;
    std::vector<standin::array_ptr> test_arrays;
    for (size_t i = 0; i < calls; ++i) {
        tests.push_back(near_queries(rng, train, m, batch, radius));
        test_arrays.push_back(standin::make_uint8(m, batch, tests.back()));
    }
    pool_case c;
    c.stem = stem;
    c.ext = ext;
    c.nlhs = 1;
    c.inputs = [&](size_t i) { return std::vector<const mxArray *>{test_arrays.at(i).get()}; };
    // The columns found, each once, against those within the radius (no
    // column reaches the 1000 rows at this size).
    c.matches_reference = [&](size_t i, const call_outputs &got) {
        if (got.size() != 1 || got[0].size() != batch * 1000 * sizeof(int32_t))
            return false;
        const int32_t *found = reinterpret_cast<const int32_t *>(got[0].data());
        for (size_t q = 0; q < batch; q += 10) {
            std::set<int32_t> listed, within;
            for (size_t r = 0; r < 1000 && found[q * 1000 + r] != 0; ++r)
                listed.insert(found[q * 1000 + r]);
            for (size_t j = 0; j < n; ++j)
                if (bits_between(&tests.at(i)[q * m], &train[j * m], m) <= radius)
                    within.insert(int32_t(j + 1));
            if (listed != within)
                return false;
        }
        return true;
    };
    c.reload_for_first_call = false;
    time_case(c);
    standin::clear_extension(ext);
}

}  // namespace

void bench_pool()
{
    std::printf("\n== the pool of workers: small calls on every thread count ==\n");
    // The bench's own pool, the same code as every extension's: its
    // measured wake and start on this machine.
    run_workers(bench_threads(), no_work, nullptr);
    std::printf("pool (%d workers): one level of waking %.1f us (each thread wakes %d, %d "
                "threads take %d levels), one thread's start %.1f us\n",
                thread_pool.workers, 1e-3 * thread_pool.level_ns, int(wake_fanout),
                thread_pool.workers + 1, wake_levels(thread_pool.workers + 1),
                1e-3 * thread_pool.start_ns);
    std::mt19937_64 rng(2024);
    knn_case(rng, 20, 20000, 50, 10, -1);
    knn_case(rng, 16, 20000, 50, 100, 40);
    knn_case(rng, 8, 100000, 10, 10, -1);
    bitgap_case(rng, 8, 200000);
    nearcodes_batches(rng, 8, 1000000, 2, 100);
}
