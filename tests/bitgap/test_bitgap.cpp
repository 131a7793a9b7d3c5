// bitgap through the stand-in host: distances against a bit-by-bit count
// written here, edge shapes, the host's 32-bit counts, and every refusal in
// the order the checks run, with nothing created or left behind by one.
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "huge_pages.h"
#include "standin_host.h"

namespace {

const std::string bitgap_path = MEXA64_DIR "/bitgap.mexa64";
const std::string without_popcnt_path = BITGAP_WITHOUT_POPCNT_PATH;
const std::string without_avx2_path = BITGAP_WITHOUT_AVX2_PATH;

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

// Distance of each column to the code, one bit at a time: no table, no
// popcount, nothing shared with the extension.
std::vector<double> reference_distances(const uint8_t *code, const uint8_t *matrix, size_t m,
                                        size_t n)
{
    std::vector<double> distances(n, 0.0);
    for (size_t i = 0; i < n; i++) {
        long bits = 0;
        for (size_t j = 0; j < m; j++) {
            unsigned x = code[j] ^ matrix[i * m + j];
            for (int b = 0; b < 8; b++)
                bits += (x >> b) & 1u;
        }
        distances[i] = (double)bits;
    }
    return distances;
}

std::vector<uint8_t> random_bytes(std::mt19937 &generator, size_t count)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(count);
    for (auto &b : bytes)
        b = (uint8_t)byte(generator);
    return bytes;
}

std::vector<uint8_t> bytes_of(const mxArray *array)
{
    const uint8_t *data = static_cast<const uint8_t *>(standin::array_data(array));
    size_t count = standin::array_rows(array) * standin::array_cols(array);
    return data ? std::vector<uint8_t>(data, data + count) : std::vector<uint8_t>();
}

// A call that must succeed: returns the row after checking that it is a real
// 1 x columns double and that nothing was printed or complained about.
std::vector<double> distances_of(standin::extension *ext, const mxArray *vector,
                                 const mxArray *matrix, size_t columns,
                                 const std::string &context)
{
    standin::call_result r = standin::call(ext, 1, {vector, matrix});
    EXPECT_TRUE(r.ok) << context << ": " << r.error;
    EXPECT_EQ(r.printed, "") << context;
    EXPECT_TRUE(standin::take_host_errors().empty()) << context;
    if (!r.ok || r.outputs.size() != 1 || !r.outputs[0])
        return {};
    const mxArray *row = r.outputs[0].get();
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

INSTANTIATE_TEST_SUITE_P(bitgap, distance_kernels,
                         ::testing::Values(bitgap_path, without_popcnt_path, without_avx2_path),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             if (info.param == bitgap_path)
                                 return std::string("as_built");
                             return info.param == without_popcnt_path ? std::string("without_popcnt")
                                                                      : std::string("without_avx2");
                         });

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

}  // namespace
