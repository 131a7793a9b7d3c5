// nearcodes(train, radius) builds: seconds and peak resident growth, against
// the build's page-touch floor and against FAISS IndexBinaryHash::add.
//
// The floor writes one pointer into each slot the build writes, in the same
// order, into a fresh lazily zero-filled array of 2^30 pointers: the page
// faults and cache misses that no build into that slot array can avoid.  The
// slots come from the plain walk, which places keys exactly as the index does.
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <faiss/IndexBinaryHash.h>

#include "bench_common.h"
#include "plain_walk.h"

namespace {

using faiss_id = faiss::IndexBinary::idx_t;

constexpr size_t build_sizes[] = {10000, 100000, 1000000};
constexpr int build_bytes_per_code = 8;
constexpr int build_radius = 2;
// FAISS's hash on the first 32 bits of each code.
constexpr int faiss_hash_bits = 32;
constexpr size_t slot_count = size_t(1) << 30;
constexpr int int32_class = 12;
constexpr double mib = 1048576.0;

struct build_figures {
    std::vector<double> seconds;
    std::vector<double> peak_bytes;
    std::vector<double> faults;
};

// The growth of the resident set over what it was when the measure began.
struct resident_measure {
    size_t before = 0;
    bool peak_reset = false;
};

resident_measure start_resident()
{
    resident_measure m;
    m.peak_reset = reset_peak_resident();
    m.before = status_bytes("VmRSS");
    return m;
}

double resident_growth(const resident_measure &m)
{
    const size_t now = status_bytes(m.peak_reset ? "VmHWM" : "VmRSS");
    return now > m.before ? double(now - m.before) : 0;
}

// FAISS allocates from the C heap, which reuses pages that earlier runs
// freed, so its resident growth says little after the first run; the bytes
// it holds in the heap say what it needs.  It writes all that it allocates.
size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void check_build(const standin::array_ptr &result, const std::string &printed, size_t n,
                 size_t distinct)
{
    if (!result || standin::array_class(result.get()) != int32_class ||
        standin::int32_values(result.get()) != std::vector<int32_t>{1}) {
        wrong_answer("nearcodes build of " + std::to_string(n) + " codes did not return int32 1");
        return;
    }
    const char *summary = "Hash table successfully built, ";
    const size_t at = printed.find(summary);
    long occupied = -1, examples = -1;
    if (at != std::string::npos)
        std::sscanf(printed.c_str() + at + std::strlen(summary),
                    "%ld occupied bins using %ld training examples", &occupied, &examples);
    if (occupied != long(distinct) || examples != long(n))
        wrong_answer("nearcodes build of " + std::to_string(n) + " codes reported " +
                     std::to_string(occupied) + " occupied bins, " + std::to_string(distinct) +
                     " distinct keys expected");
}

// Keys 5 + i * 805306457 share all 29 probes: past them each walks on by
// its own step, so such a build should cost about what a random one does.
// With one shared step it was quadratic: 80,000 of them took 6.5 s.
constexpr size_t crafted_count = 80000;

void bench_crafted_build()
{
    std::printf("\n== nearcodes(train, 0), %zu 8-byte keys sharing all probes against %zu random "
                "ones: median of %d runs ==\n",
                crafted_count, crafted_count, runs_per_figure);
    std::vector<uint8_t> crafted(crafted_count * 8);
    for (size_t i = 0; i < crafted_count; ++i) {
        const uint64_t key = 5 + uint64_t(i) * 805306457u;
        std::memcpy(&crafted[i * 8], &key, 8);
    }
    std::mt19937_64 rng(20261222);
    const std::vector<uint8_t> random_set = random_codes(rng, 8, crafted_count);
    std::vector<double> crafted_seconds, random_seconds;
    standin::array_ptr radius = standin::make_double(0);
    for (int run = 0; run < runs_per_figure; ++run) {
        const std::vector<uint8_t> *const sets[] = {&crafted, &random_set};
        for (const std::vector<uint8_t> *codes : sets) {
            standin::array_ptr train = standin::make_uint8(8, crafted_count, *codes);
            std::string printed;
            const double start = now_seconds();
            standin::array_ptr result =
                call_one(nearcodes_extension(), {train.get(), radius.get()}, &printed);
            (codes == &crafted ? crafted_seconds : random_seconds)
                .push_back(now_seconds() - start);
            // Random 64-bit codes are distinct too, at this count all but surely.
            check_build(result, printed, crafted_count, crafted_count);
            result.reset();
            standin::clear_extension(nearcodes_extension());
        }
    }
    std::printf("%11s %11s\n%11.4f %11.4f\n", "crafted s", "random s", median(crafted_seconds),
                median(random_seconds));
    print_ratio("build_crafted_n8e4_vs_random", median(ratios(random_seconds, crafted_seconds)));
}


// ---- the build at scale, on T threads and on one ---------------------------------

// Sizes of the threaded figures; the largest runs only when a word names it
// (bench_all build n1e8): it holds about 12 GB.
constexpr size_t scale_sizes[] = {1000000, 10000000};
constexpr size_t largest_size = 100000000;
constexpr size_t largest_needs_bytes = size_t(16) << 30;
// A build of 10^8 codes takes about 17 s on one thread (50 s before the build
// used every core), and holds 12 GB.
constexpr int runs_at_scale = 3;
constexpr int runs_at_largest = 1;
// Test columns queried after every build: each build's answers must be the
// first build's, whatever the thread count.
constexpr size_t checked_queries = 200;

// The build of nearcodes that times its steps (build_steps.h), loaded beside
// the real one; it differs from it by a clock read at each step.
const char step_times_path[] = STEP_TIMES_DIR "/nearcodes.mexa64";

standin::extension *step_times_extension()
{
    static standin::extension *ext = standin::load_extension(step_times_path);
    return ext;
}

// Each step's name and figure.
using build_steps = std::vector<std::pair<std::string, double>>;

using step_table_reader = int (*)(const char *const **names, const double **values);

// The step names and seconds of the step-timing build's last build, then
// the timings behind its substring plan, in ns.
build_steps last_build_steps()
{
    build_steps steps;
    void *handle = dlopen(step_times_path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        wrong_answer("the step-timing build of nearcodes is not loaded");
        return steps;
    }
    auto reader = reinterpret_cast<step_table_reader>(dlsym(handle, "nearcodes_build_steps"));
    if (reader == nullptr) {
        wrong_answer("the step-timing build of nearcodes has no step table");
    } else {
        const char *const *names;
        const double *seconds;
        const int count = reader(&names, &seconds);
        for (int i = 0; i < count; ++i)
            steps.push_back({names[i], seconds[i]});
    }
    auto timings = reinterpret_cast<step_table_reader>(dlsym(handle, "nearcodes_plan_timings"));
    if (timings != nullptr) {
        const char *const *names;
        const double *ns;
        const int count = timings(&names, &ns);
        for (int i = 0; i < count; ++i)
            steps.push_back({names[i], ns[i]});
    }
    dlclose(handle);
    return steps;
}

// The keys of 8-byte codes, sorted.
std::vector<uint64_t> sorted_keys(const std::vector<uint8_t> &codes, size_t n)
{
    std::vector<uint64_t> keys(n);
    std::memcpy(keys.data(), codes.data(), n * sizeof(uint64_t));
    std::sort(keys.begin(), keys.end());
    return keys;
}

size_t distinct_keys(const std::vector<uint64_t> &sorted)
{
    size_t distinct = 0;
    for (size_t i = 0; i < sorted.size(); ++i)
        distinct += i == 0 || sorted[i] != sorted[i - 1];
    return distinct;
}

struct scale_case {
    size_t n = 0;
    std::vector<uint8_t> train;
    standin::array_ptr train_array;
    std::vector<uint64_t> sorted;
    size_t distinct = 0;
    standin::array_ptr queries;
    std::vector<int32_t> first_answers;  // of the first build, every later one must match
};

// The first build's answers, without a search of all the codes: every entry
// lies within the radius of its test code, and a test code that is a
// training code is found unless its column is full.
void check_answers(const scale_case &c, const std::vector<int32_t> &values)
{
    const uint64_t *train = reinterpret_cast<const uint64_t *>(c.train.data());
    const uint64_t *queries =
        reinterpret_cast<const uint64_t *>(standin::array_data(c.queries.get()));
    for (size_t q = 0; q < checked_queries; ++q) {
        const int32_t *column = &values[q * walk_result_rows];
        bool full = column[walk_result_rows - 1] != 0;
        bool found_equal = false;
        for (int row = 0; row < walk_result_rows && column[row] != 0; ++row) {
            const uint64_t key = train[column[row] - 1];
            if (__builtin_popcountll(key ^ queries[q]) > build_radius) {
                wrong_answer("a build of " + std::to_string(c.n) + " codes listed a code " +
                             "beyond the radius");
                return;
            }
            found_equal = found_equal || key == queries[q];
        }
        if (!full && !found_equal &&
            std::binary_search(c.sorted.begin(), c.sorted.end(), queries[q])) {
            wrong_answer("a build of " + std::to_string(c.n) + " codes missed a training code");
            return;
        }
    }
}

// One build of the case's codes by ext, checked: its report, and the answers
// to the check queries against the first build's.  Seconds of the call; the
// steps of a step-timing build into *steps, read before it is cleared.
double timed_build(scale_case &c, standin::extension *ext, const char *what,
                   build_steps *steps = nullptr)
{
    standin::array_ptr radius = standin::make_double(build_radius);
    std::string printed;
    const double start = now_seconds();
    standin::array_ptr result = call_one(ext, {c.train_array.get(), radius.get()}, &printed);
    const double seconds = now_seconds() - start;
    check_build(result, printed, c.n, c.distinct);
    result.reset();
    standin::array_ptr answers = call_one(ext, {c.queries.get()});
    if (answers) {
        std::vector<int32_t> values = standin::int32_values(answers.get());
        if (c.first_answers.empty()) {
            check_answers(c, values);
            c.first_answers = values;
        } else if (values != c.first_answers)
            wrong_answer(std::string(what) + " of " + std::to_string(c.n) +
                         " codes answered its check queries otherwise than the first build");
    }
    answers.reset();
    if (steps != nullptr)
        *steps = last_build_steps();
    standin::clear_extension(ext);
    return seconds;
}

// Seconds per step at one thread count, from the step-timing build.
struct step_row {
    size_t n;
    int threads;
    double build_seconds;   // the real extension's, median
    std::vector<std::pair<std::string, double>> steps;
    double faiss_seconds;   // negative when not timed
};

void print_step_rows(const std::vector<step_row> &rows)
{
    if (rows.empty())
        return;
    std::printf("%10s %7s %9s", "N", "threads", "build s");
    for (const auto &step : rows[0].steps)
        std::printf(" %14s", step.first.c_str());
    std::printf(" %9s\n", "faiss s");
    for (const step_row &row : rows) {
        std::printf("%10zu %7d %9.3f", row.n, row.threads, row.build_seconds);
        for (const auto &step : row.steps)
            std::printf(" %14.3f", step.second);
        if (row.faiss_seconds >= 0)
            std::printf(" %9.3f\n", row.faiss_seconds);
        else
            std::printf(" %9s\n", "-");
    }
    std::fflush(stdout);
}

// Median seconds on T threads at each size run so far, for the scaling figure.
std::map<size_t, double> threads_seconds;

void run_scale_case(size_t n, int runs, std::mt19937_64 &rng, std::vector<step_row> &rows,
                    std::vector<std::pair<std::string, double>> &found)
{
    const int t = bench_threads();
    scale_case c;
    c.n = n;
    c.train = random_codes(rng, build_bytes_per_code, n);
    c.train_array = standin::make_uint8(build_bytes_per_code, n, c.train);
    c.sorted = sorted_keys(c.train, n);
    c.distinct = distinct_keys(c.sorted);
    const std::vector<uint8_t> queries =
        near_queries(rng, c.train, build_bytes_per_code, checked_queries, build_radius + 1);
    c.queries = standin::make_uint8(build_bytes_per_code, checked_queries, queries);
    const bool with_faiss = n == 1000000;

    std::vector<double> on_t, on_1, faiss_add;
    for (int run = 0; run < runs; ++run) {
        use_threads(t);
        on_t.push_back(timed_build(c, nearcodes_extension(), "a build on T threads"));
        use_threads(1);
        on_1.push_back(timed_build(c, nearcodes_extension(), "a build on one thread"));
        if (with_faiss) {
            const double start = now_seconds();
            faiss::IndexBinaryHash index(8 * build_bytes_per_code, faiss_hash_bits);
            index.add(faiss_id(n), c.train.data());
            faiss_add.push_back(now_seconds() - start);
            if (index.ntotal != faiss_id(n))
                wrong_answer("IndexBinaryHash::add lost codes");
        }
    }
    for (int threads : {t, 1}) {
        use_threads(threads);
        build_steps steps;
        timed_build(c, step_times_extension(), "the step-timing build", &steps);
        rows.push_back(step_row{n, threads, median(threads == t ? on_t : on_1), steps,
                                with_faiss ? median(faiss_add) : -1});
    }
    use_threads(1);
    threads_seconds[n] = median(on_t);
    const std::string stem = "build_n" + power_of_ten(n);
    found.push_back({stem + "_threads_vs_t1", median(ratios(on_1, on_t))});
    if (with_faiss)
        found.push_back({stem + "_threads_vs_faiss", median(ratios(faiss_add, on_t))});
}

void bench_build_at_scale()
{
    std::vector<std::pair<std::string, double>> found;
    std::vector<step_row> rows;
    std::mt19937_64 rng(20250114);
    for (size_t n : scale_sizes)
        if (case_wanted("build_n" + power_of_ten(n) + "_threads"))
            run_scale_case(n, runs_at_scale, rng, rows, found);
    if (case_named("build_n" + power_of_ten(largest_size))) {
        if (available_bytes() < largest_needs_bytes) {
            std::printf("(the build of %zu codes skipped: it needs %zu GiB free, %zu GiB are)\n",
                        largest_size, largest_needs_bytes >> 30, available_bytes() >> 30);
        } else {
            const size_t smaller = largest_size / 10;
            if (threads_seconds.count(smaller) == 0)
                run_scale_case(smaller, runs_at_scale, rng, rows, found);
            run_scale_case(largest_size, runs_at_largest, rng, rows, found);
            // Time per code at 10^7 over that at 10^8.
            found.push_back({"build_n1e8_scaling", (threads_seconds[smaller] / double(smaller)) /
                                                       (threads_seconds[largest_size] /
                                                        double(largest_size))});
        }
    }
    if (rows.empty())
        return;
    std::printf("\n== nearcodes(train, %d), %d-byte codes on T = %d threads and on one: the "
                "build's seconds, median of %d runs (%d at %zu), and its steps from the "
                "step-timing build ==\n",
                build_radius, build_bytes_per_code, bench_threads(), runs_at_scale,
                runs_at_largest, largest_size);
    print_step_rows(rows);
    std::printf("(steps: seconds of one build by the step-timing build of the same source; "
                "faiss s: IndexBinaryHash b=%d add, one thread, median)\n", faiss_hash_bits);
    for (auto &[name, value] : found)
        print_ratio(name, value);
}

// One thread: the build against its page-touch floor and FAISS's add.
void bench_build_one_thread()
{
    std::vector<size_t> sizes;
    for (size_t n : build_sizes)
        if (case_wanted("build_n" + power_of_ten(n)))
            sizes.push_back(n);
    if (sizes.empty())
        return;
    std::printf("\n== nearcodes(train, %d), %d-byte codes: median of %d runs ==\n", build_radius,
                build_bytes_per_code, runs_per_figure);
    std::printf("%9s %11s %11s %11s %13s %13s %13s %15s\n", "N", "build s", "floor s", "faiss s",
                "build MiB", "floor MiB", "faiss MiB", "kfaults b/f");
    std::fflush(stdout);
    std::vector<std::pair<std::string, double>> found;
    std::mt19937_64 rng(20240603);
    static char pool_base[1];
    for (size_t n : sizes) {
        const std::vector<uint8_t> train = random_codes(rng, build_bytes_per_code, n);
        standin::array_ptr train_array = standin::make_uint8(build_bytes_per_code, n, train);
        standin::array_ptr radius = standin::make_double(build_radius);

        std::vector<uint32_t> touched;
        plain_index walk;
        walk_build(walk, train.data(), build_bytes_per_code, n, build_radius, &touched);
        const size_t distinct = walk.occupied;
        if (!walk.complete)
            wrong_answer("plain walk could not place every key of the build case");
        walk_free(walk);

        build_figures ours, floor, faiss_add;
        for (int run = 0; run < runs_per_figure; ++run) {
            resident_measure m = start_resident();
            std::string printed;
            long faults = minor_faults();
            double start = now_seconds();
            standin::array_ptr result = call_one(nearcodes_extension(),
                                                 {train_array.get(), radius.get()}, &printed);
            ours.seconds.push_back(now_seconds() - start);
            ours.peak_bytes.push_back(resident_growth(m));
            ours.faults.push_back(double(minor_faults() - faults));
            check_build(result, printed, n, distinct);
            result.reset();
            standin::clear_extension(nearcodes_extension());

            m = start_resident();
            faults = minor_faults();
            start = now_seconds();
            void **slots = static_cast<void **>(std::calloc(slot_count, sizeof(void *)));
            const uintptr_t base = reinterpret_cast<uintptr_t>(pool_base);
            for (size_t c = 0; c < n; ++c)
                slots[touched[c]] = reinterpret_cast<void *>(base + c * sizeof(walk_node));
            floor.seconds.push_back(now_seconds() - start);
            floor.peak_bytes.push_back(resident_growth(m));
            floor.faults.push_back(double(minor_faults() - faults));
            // Read back, which also keeps the stores from being optimised away.
            for (size_t c = 0; c < n; ++c) {
                if (slots[touched[c]] == nullptr) {
                    wrong_answer("the build floor lost a slot");
                    break;
                }
            }
            std::free(slots);

            const size_t heap_before = heap_in_use();
            start = now_seconds();
            {
                faiss::IndexBinaryHash index(8 * build_bytes_per_code, faiss_hash_bits);
                index.add(faiss_id(n), train.data());
                faiss_add.seconds.push_back(now_seconds() - start);
                faiss_add.peak_bytes.push_back(double(heap_in_use() - heap_before));
                size_t listed = 0;
                for (const auto &entry : index.invlists)
                    listed += entry.second.ids.size();
                if (index.ntotal != faiss_id(n) || listed != n)
                    wrong_answer("IndexBinaryHash::add lost codes");
            }
        }
        char faults_cell[48];
        std::snprintf(faults_cell, sizeof faults_cell, "%.0f/%.0f", median(ours.faults) / 1e3,
                      median(floor.faults) / 1e3);
        std::printf("%9zu %11.4f %11.4f %11.4f %13.1f %13.1f %13.1f %15s\n", n, median(ours.seconds),
                    median(floor.seconds), median(faiss_add.seconds), median(ours.peak_bytes) / mib,
                    median(floor.peak_bytes) / mib, median(faiss_add.peak_bytes) / mib, faults_cell);
        std::fflush(stdout);
        const std::string stem = "build_n" + power_of_ten(n);
        found.push_back({stem + "_vs_floor", median(ratios(floor.seconds, ours.seconds))});
        found.push_back({stem + "_vs_faiss", median(ratios(faiss_add.seconds, ours.seconds))});
    }
    std::printf("(MiB: peak resident growth during the build, for FAISS the heap it holds "
                "afterwards; kfaults b/f: thousands of minor page faults, build/floor; the floor "
                "writes only the slots; FAISS IndexBinaryHash b=%d)\n",
                faiss_hash_bits);
    for (auto &[name, value] : found)
        print_ratio(name, value);
}

}  // namespace

void bench_build()
{
    bench_build_one_thread();
    if (case_wanted("build_crafted_n8e4"))
        bench_crafted_build();
    bench_build_at_scale();
}
