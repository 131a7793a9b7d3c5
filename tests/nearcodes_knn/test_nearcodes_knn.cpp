// nearcodes_knn through the stand-in host: every answer against a reference
// written here (distances counted bit by bit, a stable sort by distance, cut
// at k, the radius applied, padding 0 and Inf), over every code length and
// kernel shape, every k and radius that sits on an edge, each way the call
// selects and splits its work, every build of the kernels, each thread
// count and failed thread starts; dist against bitgap.mexa64's distances;
// zero, one and two outputs; and every refusal in the order the checks run,
// with nothing created by one.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "memory_refusal.h"
#include "standin_host.h"
#include "test_support.h"

// What each round of workers asked for and ran on, and the threads running.
#include "threads_started.h"

namespace {

const std::string knn_path = MEXA64_DIR "/nearcodes_knn.mexa64";
const std::string bitgap_path = MEXA64_DIR "/bitgap.mexa64";
const std::string variants_dir = VARIANTS_DIR;

std::string variant_path(const std::string &variant)
{
    return variants_dir + "/" + variant + "/nearcodes_knn.mexa64";
}

const char threads_variable[] = "NEARCODES_THREADS";
const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const size_t two_31 = size_t(1) << 31;

const char msg_inputs[] = "Three or four input arguments required.";
const char msg_outputs[] = "One or two output arguments required.";
const char msg_test_class[] = "Test matrix must be uInt8";
const char msg_train_class[] = "Training matrix must be uInt8";
const char msg_rows[] = "Test and training matrices must have the same number of rows.";
const char msg_code_rows[] = "Codes must have at most 268435455 rows.";
const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
const char msg_train_columns[] = "Training matrix must have at most 2147483647 columns.";
const char msg_k_class[] = "K must be a real, full double scalar.";
const char msg_k_value[] = "K must be a whole number from 0 to 2147483647.";
const char msg_radius_class[] = "Radius must be a real, full double scalar.";
const char msg_radius_value[] = "Radius must be a whole number of at least 0, or Inf.";
const char msg_result_size[] = "The result must have at most 2147483647 elements.";

// ---- codes ----------------------------------------------------------------------

std::vector<uint8_t> random_code(std::mt19937_64 &gen, size_t m)
{
    std::vector<uint8_t> code(m);
    for (uint8_t &b : code)
        b = uint8_t(gen());
    return code;
}

// The code with its first `bits` bits flipped: exactly that far from it.
std::vector<uint8_t> flipped_first(std::vector<uint8_t> code, size_t bits)
{
    for (size_t b = 0; b < bits; ++b)
        code[b / 8] ^= uint8_t(1u << (b % 8));
    return code;
}

// The code with up to `flips` random bits flipped.
std::vector<uint8_t> flipped_random(std::mt19937_64 &gen, std::vector<uint8_t> code, int flips)
{
    for (int f = 0; f < flips && !code.empty(); ++f) {
        const size_t bit = size_t(gen() % (8 * code.size()));
        code[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
    return code;
}

code_set random_codes(std::mt19937_64 &gen, size_t m, size_t n)
{
    code_set codes{m, 0, {}};
    for (size_t j = 0; j < n; ++j)
        append(codes, random_code(gen, m));
    return codes;
}

// What the training codes are made of.
enum data_kind {
    near_tests,   // mostly test codes with 0 to 4 bits flipped, in runs of equal codes
    all_equal,    // one code everywhere, test codes included: every distance 0
    equal_at_2,   // one training code, the test codes 2 bits from it: every distance 2
    descending,   // distances to test code 1 falling from 8 M to 0 by column
    random_data,  // every byte random
};

const char *kind_name(data_kind kind)
{
    switch (kind) {
    case near_tests: return "near";
    case all_equal: return "all equal";
    case equal_at_2: return "equal, 2 bits away";
    case descending: return "descending";
    default: return "random";
    }
}

// Test codes and training codes of a kind.
std::pair<code_set, code_set> make_codes(std::mt19937_64 &gen, data_kind kind, size_t m,
                                         size_t n, size_t nq)
{
    code_set test = random_codes(gen, m, nq);
    code_set train{m, 0, {}};
    if (kind == all_equal || kind == equal_at_2) {
        const std::vector<uint8_t> code = random_code(gen, m);
        test = code_set{m, 0, {}};
        for (size_t q = 0; q < nq; ++q)
            append(test,
                   kind == all_equal ? code : flipped_first(code, std::min<size_t>(2, 8 * m)));
        for (size_t j = 0; j < n; ++j)
            append(train, code);
    } else if (kind == descending) {
        const std::vector<uint8_t> first =
            nq > 0 ? std::vector<uint8_t>(test.column(0), test.column(0) + m) : random_code(gen, m);
        for (size_t j = 0; j < n; ++j)
            append(train, flipped_first(first, n > 1 ? (n - 1 - j) * 8 * m / (n - 1) : 0));
    } else if (kind == random_data) {
        train = random_codes(gen, m, n);
    } else {
        while (train.cols < n) {
            std::vector<uint8_t> code = random_code(gen, m);
            if (nq > 0 && gen() % 8 != 0) {
                const size_t q = size_t(gen() % nq);
                code = flipped_random(gen, std::vector<uint8_t>(test.column(q), test.column(q) + m),
                                      int(gen() % 5));
            }
            for (int repeat = int(gen() % 3); repeat >= 0 && train.cols < n; --repeat)
                append(train, code);
        }
    }
    return {test, train};
}

// ---- the reference ----------------------------------------------------------------

// The bits set in each byte value, counted one bit at a time.
const std::vector<int> &bits_in_byte()
{
    static const std::vector<int> table = [] {
        std::vector<int> t(256, 0);
        for (unsigned v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit)
                t[v] += int((v >> bit) & 1u);
        return t;
    }();
    return table;
}

// Every distance, test code q's to training code j at q * n + j.
std::vector<int32_t> all_distances(const code_set &test, const code_set &train)
{
    const int *bits = bits_in_byte().data();
    std::vector<int32_t> d(test.cols * train.cols, 0);
    for (size_t q = 0; q < test.cols; ++q) {
        const uint8_t *a = test.column(q);
        for (size_t j = 0; j < train.cols; ++j) {
            const uint8_t *b = train.column(j);
            int32_t sum = 0;
            for (size_t i = 0; i < test.rows; ++i)
                sum += bits[a[i] ^ b[i]];
            d[q * train.cols + j] = sum;
        }
    }
    return d;
}

// A case's codes, as arrays for the call, and every distance.
struct case_codes {
    code_set test, train;
    standin::array_ptr test_array, train_array;
    std::vector<int32_t> distances;
};

case_codes codes_for(std::mt19937_64 &gen, data_kind kind, size_t m, size_t n, size_t nq)
{
    case_codes codes;
    std::tie(codes.test, codes.train) = make_codes(gen, kind, m, n, nq);
    codes.test_array = to_array(codes.test);
    codes.train_array = to_array(codes.train);
    codes.distances = all_distances(codes.test, codes.train);
    return codes;
}

// found and dist, k x nq, column-major.
struct knn_answer {
    std::vector<int32_t> found;
    std::vector<double> dist;
};

// The codes within the radius by a stable sort of distances in column
// order, the first k of them, then padding.
knn_answer reference_answer(const std::vector<int32_t> &distances, size_t nq, size_t n, size_t k,
                            double radius)
{
    knn_answer want{std::vector<int32_t>(k * nq, 0), std::vector<double>(k * nq, inf)};
    std::vector<std::pair<int32_t, int32_t>> listed;
    for (size_t q = 0; q < nq; ++q) {
        listed.clear();
        for (size_t j = 0; j < n; ++j)
            if (distances[q * n + j] <= radius)
                listed.push_back({distances[q * n + j], int32_t(j + 1)});
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < k && i < listed.size(); ++i) {
            want.found[q * k + i] = listed[i].second;
            want.dist[q * k + i] = double(listed[i].first);
        }
    }
    return want;
}

// "" when equal, else the first entry that differs, 1-based.
std::string first_difference(const knn_answer &got, const knn_answer &want, size_t k,
                             bool with_dist)
{
    if (got.found.size() != want.found.size())
        return "found has " + std::to_string(got.found.size()) + " elements, not " +
               std::to_string(want.found.size());
    if (with_dist && got.dist.size() != want.dist.size())
        return "dist has " + std::to_string(got.dist.size()) + " elements, not " +
               std::to_string(want.dist.size());
    for (size_t e = 0; e < want.found.size(); ++e) {
        const bool found_differs = got.found[e] != want.found[e];
        if (!found_differs && !(with_dist && got.dist[e] != want.dist[e]))
            continue;
        std::ostringstream out;
        out << "row " << e % k + 1 << " column " << e / k + 1 << ": found " << got.found[e];
        if (with_dist)
            out << " at " << got.dist[e];
        out << ", want " << want.found[e] << " at " << want.dist[e];
        return out.str();
    }
    return "";
}

// ---- calling the extension ----------------------------------------------------------

// A call's result: its answer and its rounds of workers (test builds of the
// extension only).
struct knn_outcome {
    bool ok = false;
    knn_answer answer;
    std::vector<workers_round> rounds;
};

// A call that must succeed, with k x nq results of the right classes, no
// print and nothing the host noticed.
knn_outcome call_knn(standin::extension *ext, int nlhs, const mxArray *test, const mxArray *train,
                     double k, std::optional<double> radius, size_t nq, const std::string &context)
{
    standin::array_ptr k_array = standin::make_double(k);
    standin::array_ptr radius_array = radius ? standin::make_double(*radius) : nullptr;
    std::vector<const mxArray *> inputs = {test, train, k_array.get()};
    if (radius_array)
        inputs.push_back(radius_array.get());
    knn_outcome out;
    const size_t rounds_before = worker_rounds.size();
    standin::call_result r = standin::call(ext, nlhs, inputs);
    out.rounds = rounds_since(rounds_before);
    EXPECT_TRUE(r.ok) << context << ": " << r.error;
    EXPECT_EQ(r.printed, "") << context;
    for (const std::string &e : standin::take_host_errors())
        ADD_FAILURE() << context << ": the host noticed: " << e;
    if (!r.ok)
        return out;
    const size_t rows = size_t(k);
    EXPECT_EQ(r.outputs.size(), size_t(std::max(nlhs, 1))) << context;
    const mxArray *found = r.outputs.at(0).get();
    EXPECT_EQ(standin::array_class(found), host_class_int32) << context;
    EXPECT_FALSE(standin::array_is_complex(found)) << context;
    EXPECT_EQ(standin::array_rows(found), rows) << context;
    EXPECT_EQ(standin::array_cols(found), nq) << context;
    out.answer.found = standin::int32_values(found);
    if (nlhs == 2 && r.outputs.size() == 2) {
        const mxArray *dist = r.outputs[1].get();
        EXPECT_EQ(standin::array_class(dist), host_class_double) << context;
        EXPECT_FALSE(standin::array_is_complex(dist)) << context;
        EXPECT_EQ(standin::array_rows(dist), rows) << context;
        EXPECT_EQ(standin::array_cols(dist), nq) << context;
        out.answer.dist = standin::double_values(dist);
    }
    out.ok = true;
    return out;
}

std::string radius_text(std::optional<double> radius)
{
    if (!radius)
        return "none";
    std::ostringstream out;
    out << *radius;
    return out.str();
}

std::string shown(const char *value)
{
    return value ? "\"" + std::string(value) + "\"" : std::string("unset");
}

// One case of a table: the call and what the reference says of it.
struct knn_case {
    std::string name;
    size_t m, n, nq;
    size_t k;
    std::optional<double> radius;
    int nlhs;
};

std::string describe(const knn_case &c, const std::string &build, const char *threads)
{
    std::ostringstream out;
    out << build << " " << c.name << ": M=" << c.m << " N=" << c.n << " Nq=" << c.nq
        << " k=" << c.k << " radius " << radius_text(c.radius) << " nlhs " << c.nlhs << ", "
        << threads_variable << " " << shown(threads);
    return out.str();
}

// Calls the case and compares it with want; true when they agreed.
bool check_answer(standin::extension *ext, const knn_case &c, const mxArray *test,
                  const mxArray *train, const knn_answer &want, const std::string &context,
                  std::vector<workers_round> *rounds = nullptr)
{
    const knn_outcome got =
        call_knn(ext, c.nlhs, test, train, double(c.k), c.radius, c.nq, context);
    if (rounds)
        *rounds = got.rounds;
    if (!got.ok)
        return false;
    const std::string difference = first_difference(got.answer, want, c.k, c.nlhs == 2);
    EXPECT_EQ(difference, "") << context;
    return difference.empty();
}

knn_answer reference_for(const knn_case &c, const std::vector<int32_t> &distances)
{
    return reference_answer(distances, c.nq, c.n, c.k, c.radius ? *c.radius : inf);
}

// The same against the reference's answer.
bool check_case(standin::extension *ext, const knn_case &c, const mxArray *test,
                const mxArray *train, const std::vector<int32_t> &distances,
                const std::string &context)
{
    return check_answer(ext, c, test, train, reference_for(c, distances), context);
}

// A table stops after this many failing cases: the first few say it all.
const int most_failures = 10;

// Every test starts with the variables unset and ends leaving them so.
class knn_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv(threads_variable);
        unsetenv(allowed_starts_variable);
        unset_memory_bound();
        standin::take_host_errors();
    }
    void TearDown() override
    {
        unsetenv(threads_variable);
        unsetenv(allowed_starts_variable);
        unset_memory_bound();
        for (const std::string &e : standin::take_host_errors())
            ADD_FAILURE() << "host noticed: " << e;
    }
};

// ---- every build, every length ----------------------------------------------------

// The builds of the kernels: as the machine chooses, as on a CPU without
// popcnt or AVX2, and forced to one kind (AVX2 has kernels for 8, 16 and 32
// bytes only; elsewhere the forced builds choose as usual).
const std::vector<std::string> every_build = {"as_built",    "without_popcnt", "without_avx2",
                                              "force_table", "force_popcnt",   "force_avx2"};

std::string path_of_build(const std::string &build)
{
    return build == "as_built" ? knn_path : variant_path(build);
}

class knn_builds : public knn_test, public ::testing::WithParamInterface<std::string> {
protected:
    standin::extension *ext() { return standin::load_extension(path_of_build(GetParam())); }
};

// Every length from 0 to 17 bytes and those where the kernels change shape
// (whole words, words and a tail, up to 8 words and 71 bytes, then any
// length), no and few training and test codes, and a call past the 4096
// pairs from which a length times its kernels, with calls after it; k = 0,
// 1, N-1, N and N+5; radius none, Inf, 0, 1, 2 and 8 M.  Codes near the
// test codes in runs of equal ones tie often, also at exactly the radius;
// where every code is equal, or every distance 2, all are tied.
TEST_P(knn_builds, every_length_k_and_radius_match_the_reference)
{
    standin::extension *knn = ext();
    std::vector<size_t> lengths;
    for (size_t m = 0; m <= 17; ++m)
        lengths.push_back(m);
    for (size_t m : {23, 24, 25, 31, 32, 33, 40, 48, 56, 57, 63, 64, 65, 71, 72, 100, 601})
        lengths.push_back(m);
    struct size_case {
        size_t n, nq;
        data_kind kind;
    };
    const size_case sizes[] = {
        {0, 3, near_tests},  {1, 2, near_tests}, {7, 0, near_tests},  {7, 3, near_tests},
        {40, 5, near_tests}, {40, 4, all_equal}, {40, 4, equal_at_2}, {700, 7, near_tests},
        {300, 6, near_tests}, {200, 2, descending},
    };
    std::mt19937_64 gen(20260101);
    int failures = 0;
    for (size_t m : lengths) {
        for (const size_case &s : sizes) {
            const case_codes codes = codes_for(gen, s.kind, m, s.n, s.nq);
            std::vector<size_t> ks = {0, 1, s.n, s.n + 5};
            if (s.n >= 1)
                ks.push_back(s.n - 1);
            std::sort(ks.begin(), ks.end());
            ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
            std::vector<std::optional<double>> radii = {std::nullopt, inf, 0.0, 1.0, 2.0,
                                                        double(8 * m)};
            for (size_t ki = 0; ki < ks.size(); ++ki) {
                for (size_t ri = 0; ri < radii.size(); ++ri) {
                    const int nlhs = int((ki + ri) % 3);
                    const knn_case c{kind_name(s.kind), m, s.n, s.nq, ks[ki], radii[ri], nlhs};
                    if (!check_case(knn, c, codes.test_array.get(), codes.train_array.get(),
                                    codes.distances, describe(c, GetParam(), nullptr)) &&
                        ++failures >= most_failures)
                        FAIL() << "stopped after " << failures << " failing cases";
                }
            }
        }
    }
}

// ---- every path, every thread count ----------------------------------------------

// Sizes that reach each way the call works, as its constants set them: runs
// of 256 KiB of training codes for few test codes (N * M past 256 KiB), tiles
// of test codes for many, tiles cut into parts of 64 KiB of training codes
// or more where the tiles are fewer than four a thread, a counting sort from k >= N / 8 (while 8 M + 1 bins
// stay few beside the codes), a bound below that, and candidate lists cut
// back to k every max(k, 64) arrivals, many times where distances fall by
// column.
struct path_case {
    const char *name;
    size_t m, n, nq, k;
    std::optional<double> radius;
    data_kind kind;
};

const path_case path_cases[] = {
    {"one query over runs", 8, 300000, 1, 10, std::nullopt, random_data},
    {"one query over runs, cut in every run", 100, 40000, 1, 10, std::nullopt, descending},
    {"one query over runs, 71-byte codes, k = N/8 - 1", 71, 20000, 1, 2499, std::nullopt,
     descending},
    {"two queries over runs, k = N/8 - 1, 5-byte codes", 5, 160000, 2, 19999, std::nullopt,
     descending},
    {"five queries over runs within radius 3", 8, 300000, 5, 100, 3.0, near_tests},
    {"one query over runs within radius 2, fewer than k", 8, 100000, 1, 10000, 2.0, descending},
    {"one query over runs, all codes equal", 8, 300000, 1, 5, std::nullopt, all_equal},
    {"one query over runs within radius 0, k = N: counting", 8, 300000, 1, 300000, 0.0,
     near_tests},
    {"three queries, the full ranking by counting", 16, 100000, 3, 100000, std::nullopt,
     near_tests},
    {"three queries, counting within radius 2", 8, 50000, 3, 50000, 2.0, near_tests},
    {"one query ranked on every thread, k = N + 5", 8, 100000, 1, 100005, std::nullopt,
     near_tests},
    {"three queries, counting with 4809 bins", 601, 2000, 3, 2000, std::nullopt, near_tests},
    {"tiles of queries", 8, 10000, 120, 10, std::nullopt, near_tests},
    {"tiles within radius 2", 32, 4000, 80, 50, 2.0, near_tests},
    {"tiles, all codes equal: every list closes", 32, 5000, 64, 1, std::nullopt, all_equal},
    {"tiles, k = N/8: counting", 13, 4000, 64, 500, std::nullopt, near_tests},
    {"tiles, k = N/8 - 1: bound, cut often", 13, 4000, 64, 499, std::nullopt, descending},
    {"tiles, more bins than counting takes: bound for k = N", 520, 300, 64, 300, std::nullopt,
     near_tests},
    {"tiles cut into parts of the training codes", 20, 20000, 50, 10, std::nullopt, near_tests},
    {"tiles cut into parts within radius 40, k = 100", 16, 20000, 50, 100, 40.0, near_tests},
    {"tiles cut into parts, cut in every part", 16, 30000, 20, 100, std::nullopt, descending},
    {"tiles cut into parts, all codes equal: the first part's codes", 20, 20000, 40, 5,
     std::nullopt, all_equal},
    {"tiles cut into parts, each part's bound lowered by later parts", 8, 60000, 30, 3,
     std::nullopt, descending},
};

// A case's codes and distances, made once for every build and setting.
struct path_data {
    case_codes codes;
    knn_answer want;
};

const std::vector<path_data> &every_path_data()
{
    static const std::vector<path_data> data = [] {
        std::vector<path_data> all;
        std::mt19937_64 gen(20260202);
        for (const path_case &p : path_cases) {
            path_data d{codes_for(gen, p.kind, p.m, p.n, p.nq), {}};
            d.want = reference_for(knn_case{p.name, p.m, p.n, p.nq, p.k, p.radius, 2},
                                   d.codes.distances);
            all.push_back(std::move(d));
        }
        return all;
    }();
    return data;
}

const char *const thread_settings[] = {"1", "2", nullptr};

TEST_P(knn_builds, every_path_and_thread_count_match_the_reference)
{
    standin::extension *knn = ext();
    const std::vector<path_data> &data = every_path_data();
    int failures = 0;
    for (size_t i = 0; i < std::size(path_cases); ++i) {
        const path_case &p = path_cases[i];
        for (const char *threads : thread_settings) {
            if (threads)
                setenv(threads_variable, threads, 1);
            else
                unsetenv(threads_variable);
            // Without dist only once: its path differs in the writing alone.
            for (int nlhs : {2, 1}) {
                if (nlhs == 1 && threads)
                    continue;
                const knn_case c{p.name, p.m, p.n, p.nq, p.k, p.radius, nlhs};
                const case_codes &codes = data[i].codes;
                if (!check_answer(knn, c, codes.test_array.get(), codes.train_array.get(),
                                  data[i].want, describe(c, GetParam(), threads)) &&
                    ++failures >= most_failures)
                    FAIL() << "stopped after " << failures << " failing cases";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(knn, knn_builds, ::testing::ValuesIn(every_build),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// ---- threads ----------------------------------------------------------------------

// The CPUs this process may run on: the thread count when the variable is
// unset.
long affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Calls far too small for a second thread (microseconds, against the
// hundred from which two pay, even under a sanitizer) ask for none,
// whatever the variable allows; one query over two million codes, or 200
// over 20000, never ask for more than the variable says (or, with it
// unset, than the CPUs allow), and every thread asked for takes part.  How
// many a large call asks for rests on the kernel trial's timing and the
// pool's measured wake, so only its cap is asserted.
TEST_F(knn_test, small_calls_stay_on_one_thread_and_large_ones_take_what_the_variable_allows)
{
    standin::extension *knn = standin::load_extension(variant_path("force_table"));
    standin::clear_extension(knn);
    std::mt19937_64 gen(20260303);
    struct thread_case {
        const char *name;
        size_t m, n, nq, k;
        bool small;
    };
    // The large ones first: the first call of a length times its kernels,
    // and the small ones then meet the time it found.
    const thread_case cases[] = {
        {"one query over two million codes", 8, 2000000, 1, 10, false},
        {"200 queries over 20000 codes", 8, 20000, 200, 10, false},
        {"one query over 1000 codes", 8, 1000, 1, 10, true},
        {"30 queries over 30 codes, k = N", 8, 30, 30, 30, true},
        {"codes of no bytes", 0, 1000, 50, 20, true},
        {"no training codes", 8, 0, 50, 20, true},
        {"no test codes", 8, 1000, 0, 20, true},
    };
    const long cpus = affinity_cpus();
    for (const thread_case &t : cases) {
        const case_codes codes = codes_for(gen, near_tests, t.m, t.n, t.nq);
        const knn_case c{t.name, t.m, t.n, t.nq, t.k, std::nullopt, 2};
        const knn_answer want = reference_for(c, codes.distances);
        // The first call of the length times its kernel, on the calling thread.
        check_answer(knn, c, codes.test_array.get(), codes.train_array.get(), want, "first call");
        for (const char *threads : {"1", "2", "7", static_cast<const char *>(nullptr)}) {
            if (threads)
                setenv(threads_variable, threads, 1);
            else
                unsetenv(threads_variable);
            const std::string context = describe(c, "force_table", threads);
            std::vector<workers_round> rounds;
            check_answer(knn, c, codes.test_array.get(), codes.train_array.get(), want, context,
                         &rounds);
            EXPECT_EQ(rounds_difference(rounds, -1), "") << context;
            const int32_t asked = most_asked(rounds);
            const long limit = threads ? std::atol(threads) : cpus;
            if (t.small) {
                EXPECT_LE(asked, 1) << context;
            } else {
                EXPECT_LE(asked, limit) << context << ", " << cpus << " CPUs";
            }
        }
    }
}

// Threads that cannot be started cost speed, never an answer: with seven
// asked for and a pool allowed only 0, 1 or 2 workers, each path gives the
// answer on the threads it has, lists of workers that never ran included;
// every round runs on what was asked for up to what is allowed.  Runs of
// training columns run two
// rounds, for the runs and for merging their lists; a test code ranked by
// counting on every thread three, to count, to place and to write dist.
TEST_F(knn_test, failed_thread_starts_give_the_same_answers)
{
    standin::extension *knn = standin::load_extension(variant_path("start_failures"));
    std::mt19937_64 gen(20260404);
    const path_case cases[] = {
        {"one query over runs", 8, 2000000, 1, 10, std::nullopt, near_tests},
        {"three queries over runs, cut often", 16, 200000, 3, 20, std::nullopt, descending},
        {"tiles of queries", 8, 20000, 200, 10, 3.0, near_tests},
        {"counting", 8, 20000, 20, 20000, std::nullopt, near_tests},
        {"two queries ranked on every thread", 8, 200000, 2, 200000, std::nullopt, near_tests},
    };
    for (const path_case &p : cases) {
        const case_codes codes = codes_for(gen, p.kind, p.m, p.n, p.nq);
        const knn_case c{p.name, p.m, p.n, p.nq, p.k, p.radius, 2};
        const knn_answer want = reference_for(c, codes.distances);
        // A fresh load, whose first call times the kernel with no worker
        // to start.
        standin::clear_extension(knn);
        setenv(allowed_starts_variable, "0", 1);
        check_answer(knn, c, codes.test_array.get(), codes.train_array.get(), want, "first call");
        setenv(threads_variable, "7", 1);
        for (const char *allowed : {"0", "1", "2", static_cast<const char *>(nullptr)}) {
            if (allowed)
                setenv(allowed_starts_variable, allowed, 1);
            else
                unsetenv(allowed_starts_variable);
            const std::string context = describe(c, "start_failures", "7") + ", " +
                                        allowed_starts_variable + " " + shown(allowed);
            std::vector<workers_round> rounds;
            check_answer(knn, c, codes.test_array.get(), codes.train_array.get(), want, context,
                         &rounds);
            EXPECT_LE(most_asked(rounds), 7) << context;
            const long limit = allowed ? std::atol(allowed) : -1;
            EXPECT_EQ(rounds_difference(rounds, limit), "") << context;
        }
    }
    unsetenv(allowed_starts_variable);
}

// The pool's workers serve call after call and go with the library: on each
// of three loads, every call gives the answer on all the threads it asked
// for, and the clear joins every worker of the load (the threads running
// are again those before it).  Among the cases, a short training set of fewer runs of columns
// than test codes, answered in tiles on every thread.
TEST_F(knn_test, a_clear_with_idle_workers_joins_them_and_the_next_load_starts_anew)
{
    standin::extension *knn = standin::load_extension(variant_path("force_table"));
    std::mt19937_64 gen(20260606);
    const path_case cases[] = {
        {"200 queries over 20000 codes", 8, 20000, 200, 10, std::nullopt, near_tests},
        {"50 queries over fewer runs", 20, 20000, 50, 10, std::nullopt, near_tests},
        {"one query over runs", 8, 2000000, 1, 10, std::nullopt, near_tests},
    };
    setenv(threads_variable, "7", 1);
    for (const path_case &p : cases) {
        const case_codes codes = codes_for(gen, p.kind, p.m, p.n, p.nq);
        const knn_case c{p.name, p.m, p.n, p.nq, p.k, p.radius, 2};
        const knn_answer want = reference_for(c, codes.distances);
        for (int load = 1; load <= 3; ++load) {
            standin::clear_extension(knn);
            // This variant holds no workers now; others may hold their own.
            const long running_before = threads_running.load();
            for (int call = 1; call <= 4; ++call) {
                const std::string context = describe(c, "force_table", "7") + ", load " +
                                            std::to_string(load) + ", call " +
                                            std::to_string(call);
                std::vector<workers_round> rounds;
                check_answer(knn, c, codes.test_array.get(), codes.train_array.get(), want,
                             context, &rounds);
                EXPECT_EQ(rounds_difference(rounds, -1), "") << context;
            }
            const std::string context = describe(c, "force_table", "7") + ", load " +
                                        std::to_string(load);
            const standin::clear_result cleared = standin::clear_extension(knn);
            EXPECT_TRUE(cleared.unloaded) << context;
            EXPECT_EQ(threads_running.load(), running_before)
                << context << ": " << threads_running.load() - running_before
                << " of the load's workers outlived the clear";
        }
    }
    unsetenv(threads_variable);
}

// ---- outputs ----------------------------------------------------------------------

// With no output asked for, the first is still given; with one, only found.
// Through each way of answering: bound selection, counting, codes of no
// bytes, no training codes.
TEST_F(knn_test, zero_one_and_two_outputs)
{
    standin::extension *knn = standin::load_extension(knn_path);
    std::mt19937_64 gen(20260505);
    const knn_case shapes[] = {
        {"bound", 3, 50, 4, 10, 2.0, 0},
        {"counting", 3, 50, 4, 50, std::nullopt, 0},
        {"codes of no bytes", 0, 50, 4, 60, std::nullopt, 0},
        {"no training codes", 3, 0, 4, 6, std::nullopt, 0},
    };
    for (const knn_case &shape : shapes) {
        const case_codes codes = codes_for(gen, near_tests, shape.m, shape.n, shape.nq);
        for (int nlhs : {0, 1, 2}) {
            knn_case c = shape;
            c.nlhs = nlhs;
            check_case(knn, c, codes.test_array.get(), codes.train_array.get(), codes.distances,
                       describe(c, "as_built", nullptr));
        }
    }
}

// ---- dist is bitgap's distance ----------------------------------------------------

// dist(i, q) equals bitgap(test(:, q), train)(found(i, q)), by the real
// bitgap.mexa64; every row past the listed ones is 0 and Inf.
TEST_F(knn_test, dist_is_the_bitgap_distance_of_found)
{
    standin::extension *knn = standin::load_extension(knn_path);
    standin::extension *bitgap = standin::load_extension(bitgap_path);
    std::mt19937_64 gen(20260606);
    const knn_case cases[] = {
        {"bound", 1, 500, 3, 20, std::nullopt, 2},  {"bound", 5, 1000, 3, 20, 3.0, 2},
        {"bound", 8, 5000, 3, 100, std::nullopt, 2}, {"counting", 13, 1000, 3, 1005, 4.0, 2},
        {"counting", 32, 1000, 3, 1000, std::nullopt, 2},
        {"bound", 64, 1000, 3, 30, std::nullopt, 2}, {"bound", 100, 2000, 3, 7, std::nullopt, 2},
    };
    for (const knn_case &c : cases) {
        const std::string context = describe(c, "as_built", nullptr);
        const case_codes codes = codes_for(gen, near_tests, c.m, c.n, c.nq);
        const code_set &test = codes.test;
        const knn_outcome got = call_knn(knn, 2, codes.test_array.get(), codes.train_array.get(),
                                         double(c.k), c.radius, c.nq, context);
        ASSERT_TRUE(got.ok) << context;
        ASSERT_EQ(got.answer.dist.size(), c.k * c.nq) << context;
        for (size_t q = 0; q < c.nq; ++q) {
            const standin::array_ptr code = standin::make_uint8(
                c.m, 1, std::vector<uint8_t>(test.column(q), test.column(q) + c.m));
            standin::call_result row =
                standin::call(bitgap, 1, {code.get(), codes.train_array.get()});
            ASSERT_TRUE(row.ok) << context << ": bitgap: " << row.error;
            const std::vector<double> gaps = standin::double_values(row.outputs.at(0).get());
            ASSERT_EQ(gaps.size(), c.n) << context;
            bool padding = false;
            for (size_t i = 0; i < c.k; ++i) {
                const int32_t f = got.answer.found[q * c.k + i];
                const double d = got.answer.dist[q * c.k + i];
                const std::string where =
                    context + ", row " + std::to_string(i + 1) + " column " + std::to_string(q + 1);
                if (f == 0) {
                    padding = true;
                    EXPECT_EQ(d, inf) << where;
                    continue;
                }
                ASSERT_FALSE(padding) << where << ": an entry after the padding";
                ASSERT_GE(f, 1) << where;
                ASSERT_LE(size_t(f), c.n) << where;
                EXPECT_EQ(d, gaps[size_t(f - 1)]) << where << ": found " << f;
            }
        }
    }
}

// ---- inputs as the host hands them over -----------------------------------------

// Values on the edge of what the checks take, and arrays whose shape or
// imaginary part the call does not read: each gives the reference's answer
// for the codes and values it stands for.
TEST_F(knn_test, inputs_on_the_edge_of_the_checks_are_taken)
{
    standin::extension *knn = standin::load_extension(knn_path);
    std::mt19937_64 gen(20260707);
    const case_codes codes = codes_for(gen, near_tests, 3, 40, 4);
    struct edge_case {
        const char *name;
        double k;
        std::optional<double> radius;
        size_t means_k;
        double means_radius;
    };
    const edge_case cases[] = {
        {"k -0", -0.0, std::nullopt, 0, inf},
        {"radius -0", 5, -0.0, 5, 0},
        {"radius 1e300", 7, 1e300, 7, inf},
        {"radius 2^31", 7, double(two_31), 7, inf},
        {"radius 25, past every distance", 41, 25.0, 41, inf},
        {"radius 23, one short of 8 M", 41, 23.0, 41, 23},
    };
    for (const edge_case &e : cases) {
        const knn_case c{e.name, 3, 40, 4, e.means_k, e.means_radius, 2};
        const std::string context = describe(c, "as_built", nullptr) + " (as passed: k " +
                                    std::to_string(e.k) + ", radius " + radius_text(e.radius) + ")";
        const knn_outcome got =
            call_knn(knn, 2, codes.test_array.get(), codes.train_array.get(), e.k, e.radius, 4,
                     context);
        if (!got.ok)
            continue;
        const knn_answer want = reference_answer(codes.distances, 4, 40, e.means_k, e.means_radius);
        EXPECT_EQ(first_difference(got.answer, want, e.means_k, true),
                  "")
            << context;
    }

    // Complex uint8 codes count by their real parts; a 3 x 5 x 8 training
    // array holds 40 columns.
    standin::array_ptr complex_test = standin::make_array(host_class_uint8, 3, 4, true);
    standin::array_ptr nd_train = standin::make_array_nd(host_class_uint8, {3, 5, 8});
    std::copy(codes.test.bytes.begin(), codes.test.bytes.end(),
              static_cast<uint8_t *>(standin::array_data(complex_test.get())));
    for (size_t i = 0; i < codes.test.bytes.size(); ++i)
        static_cast<uint8_t *>(standin::array_imag_data(complex_test.get()))[i] = uint8_t(gen());
    std::copy(codes.train.bytes.begin(), codes.train.bytes.end(),
              static_cast<uint8_t *>(standin::array_data(nd_train.get())));
    const knn_case c{"complex test, 3 x 5 x 8 train", 3, 40, 4, 12, 2.0, 2};
    check_case(knn, c, complex_test.get(), nd_train.get(), codes.distances,
               describe(c, "as_built", nullptr));
}

// Results of 2147483647 elements and shapes of many columns without data
// are taken: k x 0 for no test codes, and one test code's 2147483647 rows
// (8 GiB of int32 that the host hands out untouched, and the call writes
// only its first rows).
TEST_F(knn_test, the_largest_results_are_taken)
{
    standin::extension *knn = standin::load_extension(knn_path);
    struct large_case {
        const char *name;
        size_t m, n, nq;
        double k;
        int nlhs;
    };
    const large_case cases[] = {
        {"268435455-byte codes, none of them", 268435455, 0, 0, 3, 2},
        {"k 2147483647 over no test codes", 0, 5, 0, 2147483647.0, 2},
        {"2147483647 test codes of no bytes, k 0", 0, 5, two_31 - 1, 0, 2},
        {"k 2147483647 over one test code, no training codes", 0, 0, 1, 2147483647.0, 1},
        {"k 2147483647 over one test code, three codes of no bytes", 0, 3, 1, 2147483647.0, 1},
    };
    for (const large_case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::array_ptr test = standin::make_uint8(c.m, c.nq);
        standin::array_ptr train = standin::make_uint8(c.m, c.n);
        standin::array_ptr k = standin::make_double(c.k);
        standin::call_result r = standin::call(knn, c.nlhs, {test.get(), train.get(), k.get()});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), size_t(c.nlhs));
        for (const standin::array_ptr &out : r.outputs) {
            EXPECT_EQ(standin::array_rows(out.get()), size_t(c.k));
            EXPECT_EQ(standin::array_cols(out.get()), c.nq);
        }
        if (c.nq == 1) {
            const int32_t *found =
                static_cast<const int32_t *>(standin::array_data(r.outputs[0].get()));
            for (size_t i = 0; i < 5; ++i)
                EXPECT_EQ(found[i], i < c.n ? int32_t(i + 1) : 0) << "row " << i + 1;
            EXPECT_EQ(found[size_t(c.k) - 1], 0) << "the last row";
        }
    }
}

// ---- refusals ---------------------------------------------------------------------

struct refusal_case {
    std::string name;
    int nlhs;
    std::vector<standin::array_ptr> inputs;
    const char *message;
};

// In the order of the checks, each case the smallest input that reaches its
// check, most of them wrong in later checks too, so that the earliest must
// win.  Counts past 2^31 come from arrays with a dimension of 0, which hold
// no data.
std::vector<refusal_case> refusal_cases()
{
    using standin::make_array;
    using standin::make_double;
    using standin::make_uint8;
    std::vector<refusal_case> cases;
    auto add = [&](std::string name, int nlhs, const char *message, auto... inputs) {
        refusal_case c{std::move(name), nlhs, {}, message};
        (c.inputs.push_back(std::move(inputs)), ...);
        cases.push_back(std::move(c));
    };
    auto codes = [] { return make_uint8(1, 2, {1, 2}); };
    auto of_class = [](int class_id) { return make_array(class_id, 1, 1); };
    auto complex_double = [](double value) {
        standin::array_ptr a = make_array(host_class_double, 1, 1, true);
        *static_cast<double *>(standin::array_data(a.get())) = value;
        return a;
    };
    // Values that no check past theirs may take.
    auto bad_k = [] { return make_double(nan); };
    auto bad_radius = [] { return make_double(-1); };

    add("no inputs", 1, msg_inputs);
    add("one input", 1, msg_inputs, codes());
    add("two inputs, three outputs", 3, msg_inputs, codes(), codes());
    add("five inputs", 1, msg_inputs, codes(), codes(), make_double(1), make_double(1),
        make_double(1));
    add("two double inputs, no output", 0, msg_inputs, make_double(1), make_double(1));

    add("three outputs", 3, msg_outputs, codes(), codes(), make_double(1));
    add("four outputs, double codes", 4, msg_outputs, make_double(1), make_double(1), bad_k());

    add("double test", 1, msg_test_class, make_double(1), codes(), make_double(1));
    add("int8 test", 1, msg_test_class, of_class(host_class_int8), codes(), make_double(1));
    add("int32 test", 1, msg_test_class, of_class(host_class_int32), codes(), make_double(1));
    add("uint16 test", 1, msg_test_class, of_class(11), codes(), make_double(1));
    add("logical test", 1, msg_test_class, of_class(standin::host_class_logical), codes(),
        make_double(1));
    add("char test", 1, msg_test_class, of_class(standin::host_class_char), codes(),
        make_double(1));
    add("cell test", 1, msg_test_class, standin::make_cell(1, 1), codes(), make_double(1));
    add("complex single test, int8 train of other rows, k NaN", 1, msg_test_class,
        make_array(host_class_single, 2, 1, true), make_array(host_class_int8, 3, 1), bad_k(),
        bad_radius());

    add("double train", 1, msg_train_class, codes(), make_double(1), make_double(1));
    add("int8 train", 1, msg_train_class, codes(), of_class(host_class_int8), make_double(1));
    add("single train", 1, msg_train_class, codes(), of_class(host_class_single), make_double(1));
    add("struct train", 1, msg_train_class, codes(), standin::make_struct(1, 1, {"a"}),
        make_double(1));
    add("int8 train of other rows, k NaN", 1, msg_train_class, codes(),
        make_array(host_class_int8, 3, 1), bad_k());

    add("2 rows against 3", 1, msg_rows, make_uint8(2, 1), make_uint8(3, 4), make_double(1));
    add("no rows against 1", 1, msg_rows, make_uint8(0, 1), make_uint8(1, 1), make_double(1));
    add("1 row against none", 1, msg_rows, make_uint8(1, 1), make_uint8(0, 3), make_double(1));
    add("2^32 + 1 rows against 1", 1, msg_rows, make_uint8((size_t(1) << 32) + 1, 0),
        make_uint8(1, 0), bad_k());
    add("rows differ, k NaN, radius -1", 1, msg_rows, make_uint8(2, 1), make_uint8(3, 1), bad_k(),
        bad_radius());

    add("268435456 rows", 1, msg_code_rows, make_uint8(268435456, 0), make_uint8(268435456, 0),
        make_double(1));
    add("2^32 + 2 rows, k NaN", 1, msg_code_rows, make_uint8((size_t(1) << 32) + 2, 0),
        make_uint8((size_t(1) << 32) + 2, 0), bad_k());

    add("test of 2^31 columns", 1, msg_test_columns, make_uint8(0, two_31), make_uint8(0, 0),
        make_double(1));
    add("test of 2^32 + 1 columns, train too, k NaN", 1, msg_test_columns,
        make_uint8(0, (size_t(1) << 32) + 1), make_uint8(0, two_31), bad_k());
    add("train of 2^31 columns", 1, msg_train_columns, make_uint8(0, 1), make_uint8(0, two_31),
        make_double(1));
    add("train of 2^32 columns, k NaN", 1, msg_train_columns, make_uint8(0, 0),
        make_uint8(0, size_t(1) << 32), bad_k());

    add("uint8 k", 1, msg_k_class, codes(), codes(), make_uint8(1, 1, {1}));
    add("int32 k", 1, msg_k_class, codes(), codes(), of_class(host_class_int32));
    add("single k", 1, msg_k_class, codes(), codes(), of_class(host_class_single));
    add("logical k", 1, msg_k_class, codes(), codes(), of_class(standin::host_class_logical));
    add("char k", 1, msg_k_class, codes(), codes(), of_class(standin::host_class_char));
    add("cell k", 1, msg_k_class, codes(), codes(), standin::make_cell(1, 1));
    add("sparse k", 1, msg_k_class, codes(), codes(), standin::make_sparse_doubles(1, 1, {2}));
    add("complex k", 1, msg_k_class, codes(), codes(), complex_double(2));
    add("empty k", 1, msg_k_class, codes(), codes(), make_array(host_class_double, 1, 0));
    add("1 x 2 k", 1, msg_k_class, codes(), codes(), standin::make_doubles(1, 2, {1, 1}));
    add("uint8 k, radius -1", 1, msg_k_class, codes(), codes(), make_uint8(1, 1, {1}),
        bad_radius());

    for (double k : {nan, inf, -inf, 1.5, -1.0, -0.5, 1e-300, 2147483647.5, 2147483648.0, 1e300}) {
        std::ostringstream name;
        name << "k " << k << ", radius -1";
        add(name.str(), 1, msg_k_value, codes(), codes(), make_double(k), bad_radius());
    }
    add("k NaN, uint8 radius", 1, msg_k_value, codes(), codes(), bad_k(), make_uint8(1, 1, {1}));

    add("uint8 radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        make_uint8(1, 1, {1}));
    add("int32 radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        of_class(host_class_int32));
    add("sparse radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        standin::make_sparse_doubles(1, 1, {2}));
    add("complex radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        complex_double(2));
    add("empty radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        make_array(host_class_double, 0, 0));
    add("2 x 1 radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        standin::make_doubles(2, 1, {1, 1}));
    add("struct radius", 1, msg_radius_class, codes(), codes(), make_double(1),
        standin::make_struct(1, 1, {}));
    add("uint8 radius, a result too large", 1, msg_radius_class, make_uint8(0, 65536),
        make_uint8(0, 0), make_double(65536), make_uint8(1, 1, {1}));

    for (double r : {nan, -inf, -1.0, -0.5, 0.5, 2.5, 1e-300, 2147483647.5}) {
        std::ostringstream name;
        name << "radius " << r;
        add(name.str(), 1, msg_radius_value, codes(), codes(), make_double(1), make_double(r));
    }
    add("radius -1, a result too large", 1, msg_radius_value, make_uint8(0, 65536),
        make_uint8(0, 0), make_double(65536), bad_radius());

    add("k 65536 over 32768 test codes: 2^31 elements", 1, msg_result_size, make_uint8(0, 32768),
        make_uint8(0, 0), make_double(65536));
    add("k 46341 over 46341 test codes", 1, msg_result_size, make_uint8(0, 46341),
        make_uint8(0, 0), make_double(46341));
    add("k 2147483647 over 2 test codes, radius 1", 2, msg_result_size, make_uint8(0, 2),
        make_uint8(0, 0), make_double(2147483647.0), make_double(1));
    add("k 2 over 2147483647 test codes, no output", 0, msg_result_size,
        make_uint8(0, two_31 - 1), make_uint8(0, 7), make_double(2));
    add("k 2147483647 over 2147483647 test codes", 1, msg_result_size, make_uint8(0, two_31 - 1),
        make_uint8(0, 0), make_double(2147483647.0));
    return cases;
}

// Each refusal comes before anything is created: with the host's next
// allocation set to fail, a call that created a result (or asked for any
// memory) first would end with "Out of memory." instead; and no array
// outlives it, none was asked for, nothing is printed.
TEST_F(knn_test, every_refusal_in_check_order_creates_nothing)
{
    standin::extension *knn = standin::load_extension(knn_path);
    for (const refusal_case &c : refusal_cases()) {
        std::vector<const mxArray *> inputs;
        for (const standin::array_ptr &a : c.inputs)
            inputs.push_back(a.get());
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result r = standin::call(knn, c.nlhs, inputs);
        standin::fail_allocation(0);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.message) << c.name;
        EXPECT_TRUE(r.outputs.empty()) << c.name;
        EXPECT_EQ(r.printed, "") << c.name;
        EXPECT_EQ(standin::live_arrays(), arrays) << c.name << ": an array outlived the call";
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u) << c.name << ": memory was asked for";
        EXPECT_EQ(standin::persistent_blocks(), 0u) << c.name;
        for (const std::string &e : standin::take_host_errors())
            ADD_FAILURE() << c.name << ": the host noticed: " << e;
    }
    // Nothing was kept: a call after them answers as the reference does.
    std::mt19937_64 gen(20260808);
    const case_codes codes = codes_for(gen, near_tests, 9, 300, 5);
    const knn_case c{"after the refusals", 9, 300, 5, 12, 3.0, 2};
    check_case(knn, c, codes.test_array.get(), codes.train_array.get(), codes.distances,
               describe(c, "as_built", nullptr));
}

// A call whose result or working memory the host cannot give ends with the
// host's message and leaves nothing behind, at each of its allocations.
TEST_F(knn_test, a_failed_allocation_leaves_nothing)
{
    standin::extension *knn = standin::load_extension(knn_path);
    std::mt19937_64 gen(20260909);
    const case_codes codes = codes_for(gen, near_tests, 8, 2000, 6);
    for (size_t k : {size_t(10), size_t(2000)}) {
        for (long fail_at = 1; fail_at <= 4; ++fail_at) {
            const knn_case c{"allocation " + std::to_string(fail_at) + " fails", 8, 2000, 6, k,
                             std::nullopt, 2};
            const std::string context = describe(c, "as_built", nullptr);
            standin::array_ptr k_array = standin::make_double(double(k));
            const size_t arrays = standin::live_arrays();
            standin::fail_allocation(fail_at);
            const standin::call_result r =
                standin::call(knn, 2,
                              {codes.test_array.get(), codes.train_array.get(), k_array.get()});
            standin::fail_allocation(0);
            EXPECT_EQ(standin::live_arrays(), arrays + r.outputs.size()) << context;
            for (const std::string &e : standin::take_host_errors())
                ADD_FAILURE() << context << ": the host noticed: " << e;
            if (!r.ok) {
                EXPECT_EQ(r.error, "Out of memory.") << context;
                continue;
            }
            // Fewer allocations than fail_at: the call is whole.
            const knn_answer got{standin::int32_values(r.outputs.at(0).get()),
                                 standin::double_values(r.outputs.at(1).get())};
            const knn_answer want = reference_answer(codes.distances, 6, 2000, k, inf);
            EXPECT_EQ(first_difference(got, want, k, true), "") << context;
        }
    }
}

// ---- what the process may use ------------------------------------------------------

// A call needs its outputs and the blocks of one worker: what it asks of the
// host on one thread, measured here by the host.  Just under that need it is
// refused, before anything is created, with what it asked for and how to ask
// for less; at the need it goes ahead on any number of threads, answers as
// the reference does, and its workers' blocks stay beside the outputs under
// the bound.  Lists and counting, few and many test codes, K past N (rows of
// padding), codes of no bytes and no training codes (the outputs alone).
TEST_F(knn_test, a_call_past_the_memory_bound_is_refused_and_one_at_it_answers)
{
    standin::extension *knn = standin::load_extension(variant_path("start_failures"));
    struct bound_case {
        const char *name;
        size_t m, n, nq, k;
        int nlhs;
    };
    const bound_case cases[] = {
        {"lists, k 5 of 300, found and dist", 8, 300, 6, 5, 2},
        {"lists, 70 test codes in tiles, found only", 8, 2000, 70, 10, 1},
        {"counting, k 300 of 300", 8, 300, 3, 300, 2},
        {"counting, k 100 of 40: rows of padding", 5, 40, 4, 100, 2},
        {"counting, 2 test codes over 40000 training codes", 4, 40000, 2, 5000, 1},
        {"codes of no bytes, k 7 of 3", 0, 3, 2, 7, 2},
        {"no training codes, k 4", 8, 0, 2, 4, 1},
    };
    std::mt19937_64 gen(20261025);
    const uint64_t unbounded = uint64_t(1) << 50;
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        const case_codes codes = codes_for(gen, near_tests, c.m, c.n, c.nq);
        standin::array_ptr k_array = standin::make_double(double(c.k));
        const std::vector<const mxArray *> inputs = {codes.test_array.get(),
                                                     codes.train_array.get(), k_array.get()};
        const uint64_t outputs =
            uint64_t(c.k) * c.nq * (sizeof(int32_t) + (c.nlhs == 2 ? sizeof(double) : 0));

        setenv(threads_variable, "1", 1);
        set_memory_bound(unbounded);
        standin::call_result one_thread = standin::call(knn, c.nlhs, inputs);
        ASSERT_TRUE(one_thread.ok) << one_thread.error;
        const uint64_t need = outputs + standin::call_bytes_asked_last();
        unsetenv(threads_variable);

        set_memory_bound(need - 1);
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result refused = standin::call(knn, c.nlhs, inputs);
        standin::fail_allocation(0);
        const std::string ask_less =
            c.k > c.n ? "Ask for a smaller K (rows past the " + std::to_string(c.n) +
                            " training codes are only padding) or fewer test codes a call."
                      : std::string("Ask for a smaller K or fewer test codes a call.");
        const std::string asked = "A " + std::to_string(c.k) + " x " + std::to_string(c.nq) +
                                  " result (" + (c.nlhs == 2 ? "found and dist" : "found") +
                                  ") with its working memory";
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, memory_refusal(asked, need, need - 1, ask_less));
        EXPECT_TRUE(refused.outputs.empty());
        EXPECT_EQ(refused.printed, "");
        EXPECT_EQ(standin::live_arrays(), arrays) << "an array outlived the refusal";
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u) << "memory was asked for";

        set_memory_bound(need);
        const standin::call_result at_bound = standin::call(knn, c.nlhs, inputs);
        ASSERT_TRUE(at_bound.ok) << at_bound.error;
        EXPECT_LE(standin::call_bytes_asked_last(), need - outputs)
            << "the workers' blocks passed the room beside the outputs";
        knn_answer got{standin::int32_values(at_bound.outputs.at(0).get()), {}};
        if (c.nlhs == 2)
            got.dist = standin::double_values(at_bound.outputs.at(1).get());
        const knn_answer want = reference_answer(codes.distances, c.nq, c.n, c.k, inf);
        EXPECT_EQ(first_difference(got, want, c.k, c.nlhs == 2), "");
        for (const std::string &e : standin::take_host_errors())
            ADD_FAILURE() << "the host noticed: " << e;
    }
}

// The call of a new user who asks for every training code with the largest
// K: 2147483647 rows of found and dist, 25.8 GB, past a 24 GiB machine with
// no swap.  Refused with K named as the way to ask for less, nothing made.
TEST_F(knn_test, every_code_with_the_largest_k_is_refused_on_a_24_gib_machine)
{
    standin::extension *knn = standin::load_extension(variant_path("start_failures"));
    std::mt19937_64 gen(20261026);
    const case_codes codes = codes_for(gen, near_tests, 8, 1000, 1);
    standin::array_ptr k_array = standin::make_double(2147483647.0);
    const uint64_t bound = uint64_t(24) << 30;
    set_memory_bound(bound);
    const size_t arrays = standin::live_arrays();
    const standin::call_result r =
        standin::call(knn, 2, {codes.test_array.get(), codes.train_array.get(), k_array.get()});
    const std::string asked = "A 2147483647 x 1 result (found and dist) with its working memory needs ";
    const std::string ask_less = "GB of memory that this process may use. Ask for a smaller K (rows "
                                 "past the 1000 training codes are only padding) or fewer test "
                                 "codes a call.";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.substr(0, asked.size()), asked) << r.error;
    EXPECT_GE(r.error.size(), ask_less.size());
    EXPECT_EQ(r.error.substr(r.error.size() - std::min(r.error.size(), ask_less.size())), ask_less)
        << r.error;
    EXPECT_EQ(standin::live_arrays(), arrays);
    EXPECT_EQ(standin::call_bytes_asked_last(), 0u);
}

}  // namespace
