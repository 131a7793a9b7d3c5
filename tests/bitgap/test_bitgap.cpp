// bitgap through the stand-in host: distances against a bit-by-bit count
// written here, edge shapes, the host's 32-bit counts, the calls around the
// timing of the kernels, every thread count, and every refusal in the order
// the checks run, with nothing created or left behind by one.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "huge_pages.h"
#include "memory_refusal.h"
#include "standin_host.h"
#include "test_support.h"

// What each round of workers asked for and ran on, and the threads running.
#include "threads_started.h"

namespace {

const std::string bitgap_path = MEXA64_DIR "/bitgap.mexa64";
const std::string without_popcnt_path = BITGAP_WITHOUT_POPCNT_PATH;
const std::string without_avx2_path = BITGAP_WITHOUT_AVX2_PATH;
const std::string force_table_path = BITGAP_FORCE_TABLE_PATH;
const std::string force_popcnt_path = BITGAP_FORCE_POPCNT_PATH;
const std::string force_avx2_path = BITGAP_FORCE_AVX2_PATH;
const std::string start_failures_path = BITGAP_START_FAILURES_PATH;

// What the extension's code says about threads and kernels, restated for
// the cases that sit on either side of it.
const char threads_variable[] = "NEARCODES_THREADS";
const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
size_t trial_columns(size_t m)
{
    return std::min<size_t>(4096, std::max<size_t>(1, 131072 / m));
}
const size_t columns_per_page = huge_page_bytes / sizeof(double);

const char msg_input_count[] = "Two input arguments required.";
const char msg_output_count[] = "One output argument rqeuired.";
const char msg_matrix_class[] = "Matrix must be uInt8";
const char msg_vector_class[] = "Vector must be uInt8";
const char msg_dimensions[] = "Dimension mismatch btw. matrix and vector";
const char msg_matrix_rows[] = "Matrix must have at most 2147483647 rows.";
const char msg_matrix_columns[] = "Matrix must have at most 2147483647 columns.";
const char msg_vector_columns[] = "At least one vector column required.";

standin::extension *extension_at(const std::string &path)
{
    return standin::load_extension(path);  // the host keeps one per path
}

standin::extension *bitgap()
{
    return extension_at(bitgap_path);
}

// Bits that differ in each pair of bytes, counted one bit at a time when the
// table is first used: no popcount, nothing shared with the extension.  A
// table, so that rows of millions of columns are checked quickly.
const std::vector<uint8_t> &differing_bits()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(256 * 256);
        for (unsigned a = 0; a < 256; a++) {
            for (unsigned b = 0; b < 256; b++) {
                unsigned x = a ^ b, bits = 0;
                for (int k = 0; k < 8; k++)
                    bits += (x >> k) & 1u;
                t[a * 256 + b] = (uint8_t)bits;
            }
        }
        return t;
    }();
    return table;
}

// Distance of each column to the code, byte by byte through that table.
std::vector<double> reference_distances(const uint8_t *code, const uint8_t *matrix, size_t m,
                                        size_t n)
{
    const uint8_t *bits_of = differing_bits().data();
    std::vector<double> distances(n, 0.0);
    for (size_t i = 0; i < n; i++) {
        long bits = 0;
        for (size_t j = 0; j < m; j++)
            bits += bits_of[code[j] * 256u + matrix[i * m + j]];
        distances[i] = (double)bits;
    }
    return distances;
}

std::string shown(const char *value)
{
    return value ? "\"" + std::string(value) + "\"" : std::string("unset");
}

std::vector<uint8_t> bytes_of(const mxArray *array)
{
    const uint8_t *data = static_cast<const uint8_t *>(standin::array_data(array));
    size_t count = standin::array_rows(array) * standin::array_cols(array);
    return data ? std::vector<uint8_t>(data, data + count) : std::vector<uint8_t>();
}

// A call that must succeed: returns the row after checking that it is a real
// 1 x columns double and that nothing was printed or complained about.
// *row_offset, when asked for, is where the row began in its 2 MiB page.
std::vector<double> distances_of(standin::extension *ext, const mxArray *vector,
                                 const mxArray *matrix, size_t columns,
                                 const std::string &context, size_t *row_offset = nullptr)
{
    standin::call_result r = standin::call(ext, 1, {vector, matrix});
    EXPECT_TRUE(r.ok) << context << ": " << r.error;
    EXPECT_EQ(r.printed, "") << context;
    EXPECT_TRUE(standin::take_host_errors().empty()) << context;
    if (!r.ok || r.outputs.size() != 1 || !r.outputs[0])
        return {};
    const mxArray *row = r.outputs[0].get();
    if (row_offset)
        *row_offset = size_t(reinterpret_cast<uintptr_t>(standin::array_data(row)) % huge_page_bytes);
    EXPECT_EQ(standin::array_class(row), host_class_double) << context;
    EXPECT_FALSE(standin::array_is_complex(row)) << context;
    EXPECT_EQ(standin::array_rows(row), 1u) << context;
    EXPECT_EQ(standin::array_cols(row), columns) << context;
    return standin::double_values(row);
}

std::vector<double> distances_of(const mxArray *vector, const mxArray *matrix, size_t columns,
                                 const std::string &context)
{
    return distances_of(bitgap(), vector, matrix, columns, context);
}

// ---- distances ------------------------------------------------------------

class distance_kernels : public ::testing::TestWithParam<std::string> {};

TEST_P(distance_kernels, worked_example)
{
    auto vector = standin::make_uint8(2, 1, {0x0F, 0x00});
    auto matrix = standin::make_uint8(2, 3, {0x0F, 0x00, 0xF0, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(distances_of(extension_at(GetParam()), vector.get(), matrix.get(), 3, "example"),
              (std::vector<double>{0, 8, 12}));
}

// Every code length from 0 to 40 bytes crosses each split into 8-byte words,
// a 4-byte word and a byte tail, and each fixed-length kernel; the column
// counts cross the four- and eight-columns-a-turn loops and each count of
// leftover columns after whole turns (1001, 13 and 30 leave 1, 5 and 6 of
// eight, 1 and 2 of four).
TEST_P(distance_kernels, random_codes_match_bit_by_bit_count)
{
    standin::extension *ext = extension_at(GetParam());
    std::mt19937 generator(20240611);
    std::vector<size_t> lengths;
    for (size_t m = 0; m <= 40; m++)
        lengths.push_back(m);
    for (size_t m : {63, 64, 65, 100, 1000})
        lengths.push_back(m);

    for (size_t m : lengths) {
        for (size_t n : {0, 1, 2, 3, 7, 13, 30, 64, 1001}) {
            std::ostringstream context;
            context << "M=" << m << " N=" << n;
            // Extra vector columns carry other bytes that must not count.
            size_t vector_cols = 1 + m % 3;
            std::vector<uint8_t> vector_bytes = random_bytes(generator, m * vector_cols);
            std::vector<uint8_t> matrix_bytes = random_bytes(generator, m * n);
            auto vector = standin::make_uint8(m, vector_cols, vector_bytes);
            auto matrix = standin::make_uint8(m, n, matrix_bytes);

            std::vector<double> got = distances_of(ext, vector.get(), matrix.get(), n, context.str());
            std::vector<double> expected =
                reference_distances(vector_bytes.data(), matrix_bytes.data(), m, n);
            ASSERT_EQ(got.size(), n) << context.str();
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(got[i], expected[i]) << context.str() << " column " << i;
            ASSERT_EQ(bytes_of(vector.get()), vector_bytes) << context.str() << ": vector changed";
            ASSERT_EQ(bytes_of(matrix.get()), matrix_bytes) << context.str() << ": matrix changed";
        }
    }
}

TEST_P(distance_kernels, equal_is_zero_and_complement_is_every_bit)
{
    standin::extension *ext = extension_at(GetParam());
    std::mt19937 generator(7);
    for (size_t m : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 20, 31, 32, 33, 64, 257}) {
        std::vector<uint8_t> code = random_bytes(generator, m);
        std::vector<uint8_t> columns;
        // equal, complement, all-zero against all-ones code, repeated past four columns
        for (int k = 0; k < 5; k++) {
            for (uint8_t b : code)
                columns.push_back(k % 2 ? (uint8_t)~b : b);
        }
        auto vector = standin::make_uint8(m, 1, code);
        auto matrix = standin::make_uint8(m, 5, columns);
        double all = 8.0 * (double)m;
        EXPECT_EQ(distances_of(ext, vector.get(), matrix.get(), 5, "M=" + std::to_string(m)),
                  (std::vector<double>{0, all, 0, all, 0}))
            << "M=" << m;
    }
}

// Rows just below, at and just above the size from which the row is advised
// onto 2 MiB pages, and rows that hold one and several whole 2 MiB pages, so
// that elements lie on both sides of every page edge.  Each call is made
// twice: the second row mostly gets memory that the first one had touched.
TEST_P(distance_kernels, rows_around_the_huge_page_size_match_bit_by_bit_count)
{
    standin::extension *ext = extension_at(GetParam());
    const size_t threshold = huge_page_advice_min_bytes / sizeof(double);
    const size_t huge_page = huge_page_bytes / sizeof(double);
    struct row_case {
        size_t m, n;
    };
    const row_case cases[] = {
        {4, threshold - 1},  {4, threshold},     {4, threshold + 1},
        {8, threshold - 1},  {8, threshold},     {8, threshold + 1},
        {3, threshold + 1},  {32, threshold + 5}, {16, huge_page + huge_page / 4},
        {4, 2 * huge_page + 1}, {8, 4 * huge_page + 3},
    };
    std::mt19937 generator(20240707);
    for (const auto &c : cases) {
        std::vector<uint8_t> code = random_bytes(generator, c.m);
        std::vector<uint8_t> matrix_bytes = random_bytes(generator, c.m * c.n);
        auto vector = standin::make_uint8(c.m, 1, code);
        auto matrix = standin::make_uint8(c.m, c.n, matrix_bytes);
        const std::vector<double> expected =
            reference_distances(code.data(), matrix_bytes.data(), c.m, c.n);
        for (int call = 1; call <= 2; call++) {
            std::ostringstream context;
            context << "M=" << c.m << " N=" << c.n << " call " << call;
            std::vector<double> got = distances_of(ext, vector.get(), matrix.get(), c.n, context.str());
            ASSERT_EQ(got.size(), c.n) << context.str();
            for (size_t i = 0; i < c.n; i++)
                ASSERT_EQ(got[i], expected[i]) << context.str() << " column " << i;
        }
    }
}

// Each code length class times its kernels on the first call of the class
// with trial_columns(M) columns, which the trial counts whole, and keeps the
// fastest for the later calls; calls before that count with a default.  On
// a fresh load for each sequence: calls just below, at and above the trial's
// size, as the first and as later calls of every class (short, 4, 8, 16, 32
// and other lengths), after a call of another class, and through every
// build, forced or not.
TEST_P(distance_kernels, calls_around_the_kernel_trial_match_bit_by_bit_count)
{
    standin::extension *ext = extension_at(GetParam());
    // Column counts as multiples of the length's trial and a few more.
    struct scaled {
        size_t trials;
        long plus;
    };
    const std::vector<std::vector<scaled>> sequences = {
        {{1, -1}, {1, 0}, {1, 1}, {3, 5}, {0, 7}},
        {{1, 1}, {0, 2}},
        {{1, 0}, {1, 0}},
        {{0, 1}, {3, 3}},
    };
    std::mt19937 generator(20240812);
    for (size_t m : {3, 4, 8, 16, 32, 12, 100, 5000}) {
        const size_t trial = trial_columns(m);
        for (size_t s = 0; s < sequences.size(); s++) {
            ASSERT_TRUE(standin::clear_extension(ext).unloaded) << "M=" << m;
            // Another class first: each keeps its own choice.
            const size_t other_m = m == 8 ? 16 : 8;
            std::vector<uint8_t> other_code = random_bytes(generator, other_m);
            const size_t other_n = trial_columns(other_m);
            std::vector<uint8_t> other_bytes = random_bytes(generator, other_m * other_n);
            auto other_vector = standin::make_uint8(other_m, 1, other_code);
            auto other_matrix = standin::make_uint8(other_m, other_n, other_bytes);
            if (s % 2 == 1) {
                EXPECT_EQ(first_difference(distances_of(ext, other_vector.get(), other_matrix.get(),
                                                        other_n, "other class"),
                                           reference_distances(other_code.data(),
                                                               other_bytes.data(), other_m,
                                                               other_n)),
                          "")
                    << "M=" << other_m << " before M=" << m;
            }
            for (size_t call = 0; call < sequences[s].size(); call++) {
                const size_t n = size_t(long(sequences[s][call].trials * trial) +
                                        sequences[s][call].plus);
                std::ostringstream context;
                context << "M=" << m << " sequence " << s << " call " << call << " N=" << n;
                std::vector<uint8_t> code = random_bytes(generator, m);
                std::vector<uint8_t> matrix_bytes = random_bytes(generator, m * n);
                auto vector = standin::make_uint8(m, 1, code);
                auto matrix = standin::make_uint8(m, n, matrix_bytes);
                EXPECT_EQ(first_difference(
                              distances_of(ext, vector.get(), matrix.get(), n, context.str()),
                              reference_distances(code.data(), matrix_bytes.data(), m, n)),
                          "")
                    << context.str();
            }
        }
    }
}

// Every build counts rows of several 2 MiB pages on several threads, one
// page at a time: the threaded calls are checked through each, with every
// setting of the variable, in threads_per_setting below.
const std::vector<std::string> every_build = {
    bitgap_path,      without_popcnt_path, without_avx2_path,
    force_table_path, force_popcnt_path,   force_avx2_path,
};

std::string build_name(const std::string &path)
{
    if (path == bitgap_path)
        return "as_built";
    if (path == without_popcnt_path)
        return "without_popcnt";
    if (path == without_avx2_path)
        return "without_avx2";
    if (path == force_table_path)
        return "force_table";
    if (path == force_popcnt_path)
        return "force_popcnt";
    return "force_avx2";
}

INSTANTIATE_TEST_SUITE_P(bitgap, distance_kernels, ::testing::ValuesIn(every_build),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return build_name(info.param);
                         });

// ---- threads ------------------------------------------------------------------

// The CPUs this process may run on: the thread count when the variable is
// unset or ignored.
long affinity_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// One call with the variable as given: its row and its rounds of workers
// (test builds of the extension only); asked is the most threads a round asked for, the
// calling thread included, and 1 for a call counted on the calling thread
// alone, which runs no round.
struct threaded_call {
    std::vector<double> row;
    int32_t asked = 1;
    std::vector<workers_round> rounds;
    size_t row_offset = 0;  // where the row began in its 2 MiB page
};

threaded_call call_with_threads(standin::extension *ext, const char *setting,
                                const mxArray *vector, const mxArray *matrix, size_t n,
                                const std::string &context)
{
    scoped_variable variable(threads_variable, setting);
    threaded_call got;
    const size_t rounds_before = worker_rounds.size();
    got.row = distances_of(ext, vector, matrix, n, context, &got.row_offset);
    got.rounds = rounds_since(rounds_before);
    got.asked = std::max(1, most_asked(got.rounds));
    return got;
}

// Mapped ahead of a call, so that the host's row lands elsewhere in its
// 2 MiB page than it would otherwise; held until the call has returned.
class address_spacer {
public:
    explicit address_spacer(size_t pages) : bytes_(pages * 4096)
    {
        if (bytes_ > 0)
            block_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    }
    ~address_spacer()
    {
        if (block_ != MAP_FAILED && block_ != nullptr)
            munmap(block_, bytes_);
    }
    address_spacer(const address_spacer &) = delete;
    address_spacer &operator=(const address_spacer &) = delete;

private:
    size_t bytes_;
    void *block_ = nullptr;
};

// The stand-in host's rows come from calloc.  glibc maps a large block
// afresh, or serves it from the heap once a freed block has raised its
// threshold, clearing it then; these fix which.
void map_large_rows_afresh()
{
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void keep_large_rows_on_the_heap()
{
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

const char *const thread_settings[] = {nullptr, "1", "2", "3", "7"};

class threads_per_setting : public ::testing::TestWithParam<std::string> {};

// Rows across 2 MiB pages, with column counts on either side of whole pages
// (the first and last page partial, counts that no thread count divides),
// the four lengths with kernels of their own and odd ones, N = 0 and 1, and
// rows at other places in their page: every setting gives exactly the
// result of a single thread, no call asks for more threads than the
// variable allows, and every thread asked for runs its part.
TEST_P(threads_per_setting, every_thread_count_gives_the_single_thread_result)
{
    standin::extension *ext = extension_at(GetParam());
    struct row_case {
        size_t m, n, spacer_pages;
    };
    const size_t p = columns_per_page;
    const row_case cases[] = {
        {8, 0, 0},          {8, 1, 0},          {4, p - 1, 0},       {4, p, 1},
        {4, p + 1, 0},      {8, 2 * p + 3, 0},  {8, 2 * p + 3, 37},  {16, 3 * p - 1, 0},
        {32, 4 * p + 5, 0}, {5, 2 * p + 7, 3},  {13, p + 100, 0},    {33, 2 * p - 9, 0},
        {8, 7 * p + 1, 0},  {8, 7 * p + 1, 300}, {4, 9 * p - 3, 511}, {1, 3 * p + 1, 0},
    };
    // Fresh rows, which a call of any size here may count on threads.
    map_large_rows_afresh();
    std::mt19937 generator(20240901);
    for (const auto &c : cases) {
        std::vector<uint8_t> code = random_bytes(generator, c.m);
        std::vector<uint8_t> matrix_bytes = random_bytes(generator, c.m * c.n);
        auto vector = standin::make_uint8(c.m, 1, code);
        auto matrix = standin::make_uint8(c.m, c.n, matrix_bytes);
        const std::vector<double> expected =
            reference_distances(code.data(), matrix_bytes.data(), c.m, c.n);
        for (const char *setting : thread_settings) {
            address_spacer spacer(c.spacer_pages);
            std::ostringstream context;
            context << build_name(GetParam()) << " M=" << c.m << " N=" << c.n << " spacer "
                    << c.spacer_pages << " pages, " << threads_variable << " " << shown(setting);
            threaded_call got =
                call_with_threads(ext, setting, vector.get(), matrix.get(), c.n, context.str());
            EXPECT_EQ(first_difference(got.row, expected), "")
                << context.str() << ", row at byte " << got.row_offset << " of its 2 MiB page";
            const long most = setting ? std::atol(setting) : affinity_cpus();
            EXPECT_LE(got.asked, most) << context.str();
            EXPECT_EQ(rounds_difference(got.rounds, -1), "") << context.str();
            if (c.n <= 1) {
                EXPECT_LE(got.asked, 1) << context.str();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(bitgap, threads_per_setting, ::testing::ValuesIn(every_build),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return build_name(info.param);
                         });

// A large row through the table kernel: eight look-ups a column, a few
// nanoseconds or more on any CPU (7.5 on the one these were written on), so
// that two million columns are worth every thread the tests ask for, over
// nine 2 MiB pages of the row.
struct large_row {
    size_t m = 8, n = 8 * columns_per_page + 11;
    std::vector<uint8_t> code, matrix_bytes;
    standin::array_ptr vector, matrix;
    std::vector<double> expected;

    explicit large_row(uint32_t seed)
    {
        std::mt19937 generator(seed);
        code = random_bytes(generator, m);
        matrix_bytes = random_bytes(generator, m * n);
        vector = standin::make_uint8(m, 1, code);
        matrix = standin::make_uint8(m, n, matrix_bytes);
        expected = reference_distances(code.data(), matrix_bytes.data(), m, n);
    }
};

// The variable caps the threads: a call asks for what its plan finds worth
// it but never more than the variable says, and every value but a whole
// number from 1 to 1024 is ignored, the call then asking for as many as
// with the variable unset.  Once a length has been timed and the pool's
// wake measured, the plan is the same for every call of the length, so the
// threads asked for under each value follow from those asked for under the
// largest, and every thread asked for takes part.
TEST(bitgap_threads, the_variable_caps_the_threads_and_other_values_are_ignored)
{
    standin::extension *ext = extension_at(force_table_path);
    standin::clear_extension(ext);
    large_row row(20241001);
    // The first call of the length times its kernel, the first threaded one
    // the pool's wake; the plan of the calls after them rests on those
    // times alone.
    call_with_threads(ext, "1", row.vector.get(), row.matrix.get(), row.n, "first call");
    call_with_threads(ext, "1024", row.vector.get(), row.matrix.get(), row.n, "first 1024");

    const threaded_call most = call_with_threads(ext, "1024", row.vector.get(), row.matrix.get(),
                                                 row.n, "1024");
    EXPECT_EQ(first_difference(most.row, row.expected), "") << "1024";
    struct setting_case {
        const char *value;
        long cap;  // -1: ignored, as with the variable unset
    };
    const setting_case cases[] = {
        {"1", 1},   {"2", 2},   {"3", 3},     {"7", 7},     {"0007", 7}, {"", -1},
        {"0", -1},  {"-3", -1}, {"abc", -1},  {"1025", -1}, {" 2", -1},  {"2 ", -1},
        {"+2", -1}, {"3x", -1}, {"99999999999999999999", -1},
    };
    threaded_call unset = call_with_threads(ext, nullptr, row.vector.get(), row.matrix.get(),
                                            row.n, "unset");
    EXPECT_EQ(first_difference(unset.row, row.expected), "") << "unset";
    const long cpus = affinity_cpus();
    EXPECT_EQ(unset.asked, std::min<long>(most.asked, cpus)) << "unset, " << cpus << " CPUs";
    EXPECT_EQ(rounds_difference(unset.rounds, -1), "") << "unset";
    for (const auto &c : cases) {
        const std::string context = std::string(threads_variable) + " " + shown(c.value);
        threaded_call got =
            call_with_threads(ext, c.value, row.vector.get(), row.matrix.get(), row.n, context);
        EXPECT_EQ(first_difference(got.row, row.expected), "") << context;
        EXPECT_EQ(got.asked, c.cap < 0 ? unset.asked : std::min<long>(most.asked, c.cap))
            << context;
        EXPECT_EQ(rounds_difference(got.rounds, -1), "") << context;
    }
}

// On a row the host has already written, a call of fewer bytes than the
// calling core's cache holds may stay on the calling thread, where the codes
// and the row already are; on fresh pages the same call is worth threads,
// whose faults run in parallel.  Which way a call goes rests on where the
// host's allocator puts the row and on what the kernel has mapped, so only
// the answers are asserted on both kinds of row, beside what the rounds did
// with what was asked; the bench shows the speed of each.
TEST(bitgap_threads, written_and_fresh_rows_of_few_bytes_give_the_same_result)
{
    standin::extension *ext = extension_at(force_table_path);
    // 21 MB of codes and row, against the 24 MiB from which threads pay
    // on written rows too; about 9 ms on one thread through the table.
    const size_t m = 8, n = 5 * columns_per_page + 17;
    std::mt19937 generator(20241111);
    std::vector<uint8_t> code = random_bytes(generator, m);
    std::vector<uint8_t> matrix_bytes = random_bytes(generator, m * n);
    auto vector = standin::make_uint8(m, 1, code);
    auto matrix = standin::make_uint8(m, n, matrix_bytes);
    const std::vector<double> expected =
        reference_distances(code.data(), matrix_bytes.data(), m, n);

    // A fresh mapping, before any large block has been freed into the heap.
    map_large_rows_afresh();
    threaded_call fresh = call_with_threads(ext, "7", vector.get(), matrix.get(), n, "fresh row");
    EXPECT_EQ(first_difference(fresh.row, expected), "") << "fresh row";
    EXPECT_LE(fresh.asked, 7) << "fresh row";
    EXPECT_EQ(rounds_difference(fresh.rounds, -1), "") << "fresh row";

    // From the second call on, each call's row is most likely the heap block
    // that the call before freed, cleared by calloc: written.
    keep_large_rows_on_the_heap();
    for (int call = 0; call < 3; call++) {
        const std::string context = "heap row, call " + std::to_string(call);
        threaded_call got = call_with_threads(ext, "7", vector.get(), matrix.get(), n, context);
        EXPECT_EQ(first_difference(got.row, expected), "") << context;
        EXPECT_LE(got.asked, 7) << context;
        EXPECT_EQ(rounds_difference(got.rounds, -1), "") << context;
    }
    map_large_rows_afresh();
}

// A call too small for two threads runs on the calling thread alone,
// whatever the variable allows, before and after its length was timed:
// each of these takes tens of microseconds at most, even under a sanitizer,
// against the hundred from which two threads pay.  No such call asks for a
// worker, so none starts the pool.
TEST(bitgap_threads, small_calls_start_no_thread)
{
    struct small_case {
        size_t m, n;
    };
    const small_case cases[] = {
        {8, 10000}, {8, 1}, {4, 1000}, {32, trial_columns(32)}, {3, 2000}, {8, 0}, {0, 50},
    };
    std::mt19937 generator(20241101);
    standin::extension *ext = bitgap();
    standin::clear_extension(ext);
    for (int pass = 0; pass < 2; pass++) {
        for (const auto &c : cases) {
            std::vector<uint8_t> code = random_bytes(generator, c.m);
            std::vector<uint8_t> matrix_bytes = random_bytes(generator, c.m * c.n);
            auto vector = standin::make_uint8(c.m, 1, code);
            auto matrix = standin::make_uint8(c.m, c.n, matrix_bytes);
            const std::vector<double> expected =
                reference_distances(code.data(), matrix_bytes.data(), c.m, c.n);
            for (const char *setting : {static_cast<const char *>(nullptr), "7", "1024"}) {
                std::ostringstream context;
                context << "pass " << pass << " M=" << c.m << " N=" << c.n << ", "
                        << threads_variable << " " << shown(setting);
                threaded_call got = call_with_threads(ext, setting, vector.get(), matrix.get(),
                                                      c.n, context.str());
                EXPECT_EQ(first_difference(got.row, expected), "") << context.str();
                EXPECT_LE(got.asked, 1) << context.str();
            }
        }
    }
}

// Threads that cannot be started cost speed, never a result: with seven
// threads asked for and a pool allowed only 0, 1 or 2 workers, the call does
// the work on the threads it has, every round running on what was asked
// for up to what is allowed.
TEST(bitgap_threads, failed_thread_starts_give_the_same_result)
{
    standin::extension *ext = extension_at(start_failures_path);
    standin::clear_extension(ext);
    large_row row(20241201);
    call_with_threads(ext, "1", row.vector.get(), row.matrix.get(), row.n, "first call");
    for (const char *allowed : {"0", "1", "2", static_cast<const char *>(nullptr)}) {
        scoped_variable allowing(allowed_starts_variable, allowed);
        const std::string context = std::string(allowed_starts_variable) + " " + shown(allowed) +
                                    ", " + threads_variable + " \"7\"";
        threaded_call got =
            call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, context);
        EXPECT_EQ(first_difference(got.row, row.expected), "") << context;
        EXPECT_LE(got.asked, 7) << context;
        const long limit = allowed ? std::atol(allowed) : -1;
        EXPECT_EQ(rounds_difference(got.rounds, limit), "") << context;
    }
}

// ---- the pool of workers --------------------------------------------------------

// ThreadSanitizer cannot follow a child of a process with threads that
// starts threads of its own.
#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// The same workers serve call after call, whatever each is allowed: every
// thread count gives the reference row, and every thread a round asks for
// runs its part.  Rows of two sizes, so that workers sit out the
// smaller calls' rounds and take part again in the larger ones.
TEST(bitgap_pool, call_after_call_on_every_thread_count_gives_the_same_row)
{
    standin::extension *ext = extension_at(force_table_path);
    standin::clear_extension(ext);
    const large_row large(20250301);
    // A quarter of the large row: still milliseconds through the table.
    const size_t m = 8, n = 2 * columns_per_page + 5;
    std::mt19937 generator(20250302);
    const std::vector<uint8_t> code = random_bytes(generator, m);
    const std::vector<uint8_t> matrix_bytes = random_bytes(generator, m * n);
    const auto vector = standin::make_uint8(m, 1, code);
    const auto matrix = standin::make_uint8(m, n, matrix_bytes);
    const std::vector<double> expected =
        reference_distances(code.data(), matrix_bytes.data(), m, n);

    for (int pass = 0; pass < 3; ++pass)
        for (const char *setting : {"2", "15", "1", "3", "7", "4", static_cast<const char *>(nullptr)})
            for (int call = 0; call < 4; ++call) {
                const std::string context = "pass " + std::to_string(pass) + ", " +
                                            threads_variable + " " + shown(setting) + ", call " +
                                            std::to_string(call);
                const bool is_large = call % 2 == 0;
                const threaded_call got =
                    is_large ? call_with_threads(ext, setting, large.vector.get(),
                                                 large.matrix.get(), large.n, context)
                             : call_with_threads(ext, setting, vector.get(), matrix.get(), n,
                                                 context);
                EXPECT_EQ(first_difference(got.row, is_large ? large.expected : expected), "")
                    << context;
                EXPECT_EQ(rounds_difference(got.rounds, -1), "") << context;
            }
}

// Clearing the extension with its workers asleep joins them all before the
// library goes (the stand-in unloads it with dlclose: counted, the threads
// running are again those before the load when the clear returns), and the
// next call
// starts a pool of its own; a clear that leaves the library loaded, as
// Octave's may, keeps the workers for the calls after it.
TEST(bitgap_pool, clear_with_idle_workers_joins_them_and_the_next_call_starts_anew)
{
    standin::extension *ext = extension_at(force_table_path);
    standin::clear_extension(ext);
    const large_row row(20250303);
    for (int load = 0; load < 3; ++load) {
        const std::string context = "load " + std::to_string(load + 1);
        // This variant holds no workers now; others may hold their own.
        const long running_before = threads_running.load();
        const threaded_call got =
            call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, context);
        EXPECT_EQ(first_difference(got.row, row.expected), "") << context;
        EXPECT_EQ(rounds_difference(got.rounds, -1), "") << context;

        const standin::clear_result kept = standin::clear_keeping_loaded(ext);
        EXPECT_EQ(kept.printed, "") << context;
        const threaded_call again =
            call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, context);
        EXPECT_EQ(first_difference(again.row, row.expected), "") << context << ", kept loaded";
        EXPECT_EQ(rounds_difference(again.rounds, -1), "") << context << ", kept loaded";

        const standin::clear_result cleared = standin::clear_extension(ext);
        EXPECT_EQ(cleared.printed, "") << context;
        EXPECT_TRUE(cleared.unloaded) << context;
        EXPECT_EQ(threads_running.load(), running_before)
            << context << ": " << threads_running.load() - running_before
            << " of the load's workers outlived the unload";
    }
}

// A child of fork inherits the pool's record but none of its workers: its
// call gives the same row on workers of its own, and so does the parent's
// next call on its own.  The child reports through its exit status: 0, or
// the first check that failed.
TEST(bitgap_pool, a_fork_child_starts_workers_of_its_own)
{
#if defined(UNDER_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child of a threaded process";
#endif
    standin::extension *ext = extension_at(force_table_path);
    standin::clear_extension(ext);
    const large_row row(20250304);
    const threaded_call parent =
        call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, "parent");
    ASSERT_EQ(first_difference(parent.row, row.expected), "");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        const int threads_before = process_threads();
        const threaded_call got =
            call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, "child");
        int status = 0;
        if (first_difference(got.row, row.expected) != "")
            status = 1;
        else if (rounds_difference(got.rounds, -1) != "")
            status = 2;  // every thread asked for ran its part: workers of its own
        else if (threads_before != 1)
            status = 3;  // the parent's workers came along
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: a different row; 2: threads asked for did not take part; 3: the child began "
           "with threads besides its own";
    const threaded_call after =
        call_with_threads(ext, "7", row.vector.get(), row.matrix.get(), row.n, "parent after");
    EXPECT_EQ(first_difference(after.row, row.expected), "") << "parent after the fork";
    EXPECT_EQ(rounds_difference(after.rounds, -1), "") << "parent after the fork";
}

// ---- shapes -----------------------------------------------------------------

TEST(bitgap_shapes, no_columns_gives_an_empty_double_row)
{
    auto vector = standin::make_uint8(5, 1, {1, 2, 3, 4, 5});
    auto matrix = standin::make_uint8(5, 0);
    EXPECT_TRUE(distances_of(vector.get(), matrix.get(), 0, "5 x 0 matrix").empty());

    auto no_column_vector = standin::make_uint8(5, 0);
    EXPECT_TRUE(distances_of(no_column_vector.get(), matrix.get(), 0, "5 x 0 both").empty());
}

TEST(bitgap_shapes, no_rows_gives_zeros)
{
    auto vector = standin::make_uint8(0, 0);
    auto matrix = standin::make_uint8(0, 6);
    EXPECT_EQ(distances_of(vector.get(), matrix.get(), 6, "0 x 6 matrix"),
              std::vector<double>(6, 0.0));

    auto wide_vector = standin::make_uint8(0, 3);
    EXPECT_EQ(distances_of(wide_vector.get(), matrix.get(), 6, "0 x 3 vector"),
              std::vector<double>(6, 0.0));
}

TEST(bitgap_shapes, only_the_first_vector_column_counts)
{
    std::vector<uint8_t> matrix_bytes = {1, 200, 7, 2, 100, 7, 3, 50, 7, 9, 9, 9, 0, 0, 0};
    auto matrix = standin::make_uint8(3, 5, matrix_bytes);
    auto vector = standin::make_uint8(3, 3, {1, 200, 7, 255, 255, 255, 0, 0, 0});
    auto changed = standin::make_uint8(3, 3, {1, 200, 7, 0, 17, 0, 42, 42, 42});
    const uint8_t code[] = {1, 200, 7};
    std::vector<double> expected = reference_distances(code, matrix_bytes.data(), 3, 5);
    EXPECT_EQ(distances_of(vector.get(), matrix.get(), 5, "3 x 3 vector"), expected);
    EXPECT_EQ(distances_of(changed.get(), matrix.get(), 5, "later columns changed"), expected);
}

TEST(bitgap_shapes, one_row_codes_take_the_first_byte_of_any_one_row_vector)
{
    auto matrix = standin::make_uint8(1, 5, {5, 4, 255, 0, 7});
    auto row = standin::make_uint8(1, 4, {5, 255, 255, 255});
    auto scalar = standin::make_uint8(1, 1, {5});
    std::vector<double> expected = {0, 1, 6, 2, 1};
    EXPECT_EQ(distances_of(row.get(), matrix.get(), 5, "1 x 4 vector"), expected);
    EXPECT_EQ(distances_of(scalar.get(), matrix.get(), 5, "1 x 1 vector"), expected);
}

// Only the real data is read: a complex uint8 input counts as its real part.
TEST(bitgap_shapes, imaginary_parts_are_ignored)
{
    auto vector = standin::make_array(host_class_uint8, 2, 1, true);
    auto matrix = standin::make_array(host_class_uint8, 2, 2, true);
    uint8_t *v = static_cast<uint8_t *>(standin::array_data(vector.get()));
    uint8_t *m = static_cast<uint8_t *>(standin::array_data(matrix.get()));
    v[0] = 0xFF;
    m[1] = 0x01;
    m[2] = 0xFF;
    EXPECT_EQ(distances_of(vector.get(), matrix.get(), 2, "complex uint8"),
              (std::vector<double>{9, 0}));
}

// Counts past a 32-bit signed count are refused, and rows are compared at
// the width the host reports them: taken modulo 2^32 they would compare
// the wrong bytes or size the row wrong.  Only shapes without data can
// reach these counts cheaply.
TEST(bitgap_shapes, counts_past_32_bits_are_refused_or_compared_whole)
{
    const size_t two_31 = size_t(1) << 31;
    const size_t two_32 = size_t(1) << 32;
    struct shape_case {
        const char *name;
        size_t vector_rows, vector_cols, matrix_rows, matrix_cols;
        const char *error;  // null: accepted, giving 1 x matrix_cols zeros
    };
    const shape_case cases[] = {
        {"vector rows 2^32+2 against 2", two_32 + 2, 0, 2, 0, msg_dimensions},
        {"vector rows 2^32+1 against 1", two_32 + 1, 0, 1, 1, msg_dimensions},
        {"matrix rows 2^32+2 against 2", 2, 1, two_32 + 2, 0, msg_dimensions},
        {"vector rows 2^32 against 0", two_32, 0, 0, 5, msg_dimensions},
        {"rows 2^32+2 on both", two_32 + 2, 0, two_32 + 2, 0, msg_matrix_rows},
        {"rows 2^31 on both", two_31, 0, two_31, 0, msg_matrix_rows},
        {"rows 2^31-1 on both", two_31 - 1, 0, two_31 - 1, 0, nullptr},
        {"2^32+3 columns", 0, 0, 0, two_32 + 3, msg_matrix_columns},
        {"2^31 columns", 0, 0, 0, two_31, msg_matrix_columns},
    };
    for (const auto &c : cases) {
        auto vector = standin::make_uint8(c.vector_rows, c.vector_cols);
        auto matrix = standin::make_uint8(c.matrix_rows, c.matrix_cols);
        if (c.error == nullptr) {
            EXPECT_EQ(distances_of(vector.get(), matrix.get(), c.matrix_cols, c.name),
                      std::vector<double>(c.matrix_cols, 0.0))
                << c.name;
            continue;
        }
        const size_t arrays_before = standin::live_arrays();
        standin::call_result r = standin::call(bitgap(), 1, {vector.get(), matrix.get()});
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(standin::live_arrays(), arrays_before) << c.name << ": nothing created";
    }
}

// Column offsets pass 2^31 bytes: with 64-byte codes, column 2^25 starts at
// byte 2^31.  The matrix is zero-filled by the host and only a few columns
// are written, so reading it maps zero pages instead of 2 GiB of memory.
TEST(bitgap_shapes, columns_past_two_gibibytes_are_read_where_they_are)
{
    const size_t m = 64;
    const size_t boundary = size_t(1) << 25;
    const size_t n = boundary + 3;
    std::mt19937 generator(99);
    std::vector<uint8_t> code = random_bytes(generator, m);
    auto vector = standin::make_uint8(m, 1, code);
    auto matrix = standin::make_array(host_class_uint8, m, n);
    uint8_t *data = static_cast<uint8_t *>(standin::array_data(matrix.get()));
    ASSERT_NE(data, nullptr);

    const std::vector<uint8_t> zero_column(m, 0);
    const double zero_distance = reference_distances(code.data(), zero_column.data(), m, 1)[0];
    // The columns written: the code with a few bits flipped, or its complement.
    struct written_column {
        size_t column;
        int flipped_bits;
        bool complement;
        double distance;
    };
    const std::vector<written_column> written = {
        {0, 0, false, 0},           {boundary - 1, 1, false, 1}, {boundary, 0, false, 0},
        {boundary + 1, 2, false, 2}, {n - 1, 0, true, 8.0 * m},
    };
    for (const auto &w : written) {
        uint8_t *column = data + w.column * m;
        for (size_t j = 0; j < m; j++)
            column[j] = w.complement ? (uint8_t)~code[j] : code[j];
        for (int b = 0; b < w.flipped_bits; b++)
            column[b * 9] ^= (uint8_t)(1u << b);
    }

    standin::call_result r = standin::call(bitgap(), 1, {vector.get(), matrix.get()});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(standin::array_cols(r.outputs[0].get()), n);
    const double *row = static_cast<const double *>(standin::array_data(r.outputs[0].get()));
    size_t next = 0;
    for (size_t i = 0; i < n; i++) {
        double expected = zero_distance;
        if (next < written.size() && written[next].column == i)
            expected = written[next++].distance;
        ASSERT_EQ(row[i], expected) << "M=64 column " << i;
    }
}

// ---- refusals -------------------------------------------------------------

struct input_shape {
    int class_id;
    size_t rows, cols;
    bool complex;
};

struct refusal_case {
    const char *name;
    int nlhs;
    std::vector<input_shape> inputs;
    const char *message;
};

const input_shape u8_3x1 = {host_class_uint8, 3, 1, false};
const input_shape u8_2x1 = {host_class_uint8, 2, 1, false};
const input_shape u8_3x3 = {host_class_uint8, 3, 3, false};

const refusal_case refusal_cases[] = {
    {"no inputs, one output", 1, {}, msg_input_count},
    {"no inputs, no output", 0, {}, msg_input_count},
    {"no inputs, two outputs", 2, {}, msg_input_count},
    {"one input, one output", 1, {u8_3x1}, msg_input_count},
    {"one input, no output", 0, {u8_3x1}, msg_input_count},
    {"one double input", 1, {{host_class_double, 3, 3, false}}, msg_input_count},
    {"three inputs, one output", 1, {u8_3x1, u8_3x3, u8_3x1}, msg_input_count},
    {"three inputs, two outputs", 2, {u8_3x1, u8_3x3, u8_3x1}, msg_input_count},
    {"three double inputs, no output", 0,
     {{host_class_double, 1, 1, false}, {host_class_double, 1, 1, false},
      {host_class_double, 1, 1, false}},
     msg_input_count},
    {"no output", 0, {u8_3x1, u8_3x3}, msg_output_count},
    {"two outputs", 2, {u8_3x1, u8_3x3}, msg_output_count},
    {"three outputs", 3, {u8_3x1, u8_3x3}, msg_output_count},
    {"no output, double inputs", 0,
     {{host_class_double, 3, 1, false}, {host_class_double, 3, 3, false}},
     msg_output_count},
    {"two outputs, rows differ", 2, {u8_2x1, u8_3x3}, msg_output_count},
    {"double matrix", 1, {u8_3x1, {host_class_double, 3, 3, false}}, msg_matrix_class},
    {"int8 matrix", 1, {u8_3x1, {host_class_int8, 3, 3, false}}, msg_matrix_class},
    {"single matrix", 1, {u8_3x1, {host_class_single, 3, 3, false}}, msg_matrix_class},
    {"int32 matrix", 1, {u8_3x1, {host_class_int32, 3, 3, false}}, msg_matrix_class},
    {"complex double matrix", 1, {u8_3x1, {host_class_double, 3, 3, true}},
     msg_matrix_class},
    {"both double", 1, {{host_class_double, 3, 1, false}, {host_class_double, 3, 3, false}},
     msg_matrix_class},
    {"both wrong, rows differ", 1,
     {{host_class_double, 2, 1, false}, {host_class_int8, 3, 3, false}},
     msg_matrix_class},
    {"int8 matrix, rows differ", 1, {u8_2x1, {host_class_int8, 3, 3, false}},
     msg_matrix_class},
    {"double vector", 1, {{host_class_double, 3, 1, false}, u8_3x3}, msg_vector_class},
    {"int8 vector", 1, {{host_class_int8, 3, 1, false}, u8_3x3}, msg_vector_class},
    {"single vector", 1, {{host_class_single, 3, 1, false}, u8_3x3}, msg_vector_class},
    {"complex double vector", 1, {{host_class_double, 3, 1, true}, u8_3x3},
     msg_vector_class},
    {"complex single vector", 1, {{host_class_single, 3, 1, true}, u8_3x3},
     msg_vector_class},
    {"double vector, rows differ", 1, {{host_class_double, 2, 1, false}, u8_3x3},
     msg_vector_class},
    {"int8 row vector, rows differ", 1, {{host_class_int8, 1, 3, false}, u8_3x3},
     msg_vector_class},
    {"rows 2 against 3", 1, {u8_2x1, u8_3x3}, msg_dimensions},
    {"1 x 3 row vector against 3 rows", 1, {{host_class_uint8, 1, 3, false}, u8_3x3},
     msg_dimensions},
    {"no rows against 3", 1, {{host_class_uint8, 0, 1, false}, u8_3x3}, msg_dimensions},
    {"4 x 0 against 3 x 0", 1,
     {{host_class_uint8, 4, 0, false}, {host_class_uint8, 3, 0, false}},
     msg_dimensions},
    {"3 rows against no rows", 1, {u8_3x1, {host_class_uint8, 0, 4, false}},
     msg_dimensions},
    {"3 x 0 vector with 3 columns", 1, {{host_class_uint8, 3, 0, false}, u8_3x3},
     msg_vector_columns},
    {"1 x 0 vector with 5 one-byte codes", 1,
     {{host_class_uint8, 1, 0, false}, {host_class_uint8, 1, 5, false}},
     msg_vector_columns},
};

// Each refusal must come before anything is created: with the host's next
// allocation set to fail, a call that created its result first would end
// with "Out of memory." instead of its own message.
TEST(bitgap_refusals, each_refusal_has_its_message_and_creates_nothing)
{
    standin::take_host_errors();
    for (const auto &c : refusal_cases) {
        std::vector<standin::array_ptr> owned;
        std::vector<const mxArray *> inputs;
        for (const auto &shape : c.inputs) {
            owned.push_back(standin::make_array(shape.class_id, shape.rows, shape.cols, shape.complex));
            inputs.push_back(owned.back().get());
        }
        size_t arrays_before = standin::live_arrays();

        standin::fail_allocation(1);
        standin::call_result r = standin::call(bitgap(), c.nlhs, inputs);
        standin::fail_allocation(0);

        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.message) << c.name;
        EXPECT_TRUE(r.outputs.empty()) << c.name;
        EXPECT_EQ(r.printed, "") << c.name;
        EXPECT_EQ(standin::live_arrays(), arrays_before) << c.name << ": an array outlived the call";
        EXPECT_TRUE(standin::take_host_errors().empty()) << c.name;
    }
}

// The result is the only thing a call allocates: failing that one creation
// ends the call with nothing left, and failing any later allocation changes
// nothing because there is none.
TEST(bitgap_refusals, the_result_is_the_only_allocation)
{
    auto vector = standin::make_uint8(3, 1, {1, 2, 3});
    auto matrix = standin::make_uint8(3, 2, {1, 2, 3, 0, 0, 0});
    size_t arrays_before = standin::live_arrays();

    standin::fail_allocation(1);
    standin::call_result failed = standin::call(bitgap(), 1, {vector.get(), matrix.get()});
    standin::fail_allocation(0);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Out of memory.");
    EXPECT_EQ(standin::live_arrays(), arrays_before);

    standin::fail_allocation(2);
    standin::call_result r = standin::call(bitgap(), 1, {vector.get(), matrix.get()});
    standin::fail_allocation(0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(standin::double_values(r.outputs[0].get()), (std::vector<double>{0, 4}));
    EXPECT_TRUE(standin::take_host_errors().empty());
}

// ---- what the process may use ------------------------------------------------------

// The row of distances is all a call takes: a byte under its 8 N bytes the
// call is refused before anything is created, at them it answers.
TEST(bitgap_memory, a_row_past_the_memory_bound_is_refused_and_one_at_it_answers)
{
    standin::extension *bounded = extension_at(start_failures_path);
    std::mt19937 generator(20261028);
    struct bound_case {
        size_t m, n;
    };
    for (const bound_case &c : {bound_case{8, 1000}, bound_case{3, 1}, bound_case{0, 5},
                                bound_case{33, 70000}}) {
        const std::string context = std::to_string(c.m) + " x " + std::to_string(c.n);
        const std::vector<uint8_t> code = random_bytes(generator, c.m);
        const std::vector<uint8_t> codes = random_bytes(generator, c.m * c.n);
        auto vector = standin::make_uint8(c.m, 1, code);
        auto matrix = standin::make_uint8(c.m, c.n, codes);
        const uint64_t need = 8 * uint64_t(c.n);
        set_memory_bound(need - 1);
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result refused = standin::call(bounded, 1, {vector.get(), matrix.get()});
        standin::fail_allocation(0);
        EXPECT_FALSE(refused.ok) << context;
        EXPECT_EQ(refused.error,
                  memory_refusal("A 1 x " + std::to_string(c.n) + " row of distances", need, need - 1,
                                 "Ask for fewer matrix columns a call."))
            << context;
        EXPECT_TRUE(refused.outputs.empty()) << context;
        EXPECT_EQ(standin::live_arrays(), arrays) << context;

        set_memory_bound(need);
        EXPECT_EQ(first_difference(distances_of(bounded, vector.get(), matrix.get(), c.n, context),
                                   reference_distances(code.data(), codes.data(), c.m, c.n)),
                  "")
            << context;
    }
    unset_memory_bound();
}

}  // namespace
