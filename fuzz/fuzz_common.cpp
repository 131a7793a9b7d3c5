// Decoding the fuzzer's bytes into host arrays, the messages the
// extensions document, and the brute-force listing of one index.
#include "fuzz_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace fuzz {

// Several values sit on either side of a rounding step: std::round takes halves away from zero, so
// 1.4999999999999998 gives 1 but 1.5 gives 2, and -0.5 gives -1. NaN, the infinities and 1e10 lead
// to the refusals in check_radius.
const double radius_values[] = {
    0, 0.5, 1, 1.4999999999999998, 1.5, 2, 2.5, 3, 3.4999999999999996, 3.5, 4, 4.5,
    5.16, -0.5, -1, -3, 0.49999999999999994, 2.4, 31, 1e10, -1e10,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
};
const int radius_value_count = int(sizeof radius_values / sizeof radius_values[0]);

// expect_call picks these by index and the text is compared character for character, so both the
// order and the spelling are part of the check.
const std::vector<std::string> bitgap_messages = {
    "Two input arguments required.",
    "One output argument rqeuired.",
    "Matrix must be uInt8",
    "Vector must be uInt8",
    "Dimension mismatch btw. matrix and vector",
    "Matrix must have at most 2147483647 rows.",
    "Matrix must have at most 2147483647 columns.",
    "At least one vector column required.",
};

const std::vector<std::string> nearcodes_messages = {
    "Hash table creation - two arguments required.",
    "Hash table creation - one output argument rqeuired.",
    "Train matrix must be uInt8",
    "Train matrix must have at most 8 rows.",
    "Train matrix must have at most 805306457 columns.",
    "Radius must be a double with at least one element.",
    "Radius must not be sparse.",
    "Radius must be finite.",
    "Radius must give a distance and a capacity that fit a 32-bit integer.",
    "Hash table use - one argument required.",
    "Hash table use- one output argument rqeuired.",
    "Test matrix must be uInt8",
    "Test matrix must have at most 8 rows.",
    "Test matrix must have at most 2147483647 columns.",
    "Cannot find hash table or linked list nodes",
};

byte_reader make_reader(const uint8_t *data, size_t size)
{
    return byte_reader{data, size, 0};
}

bool exhausted(const byte_reader &in)
{
    return in.at >= in.size;
}

uint8_t next_byte(byte_reader &in)
{
    // Past the end the reader yields zeros and stays put, so decoding can stop at any byte and
    // still give a complete call.
    return in.at < in.size ? in.data[in.at++] : 0;
}

void read_base_code(byte_reader &in, uint8_t *base)
{
    // The base code is read once, ahead of the calls, and shared by them all; codes derived from
    // it in different arrays therefore lie a few bits apart.
    for (size_t i = 0; i < base_code_bytes; ++i)
        base[i] = next_byte(in);
}

void check_calls(const char *what, standin::extension *ext, const uint8_t *data, size_t size,
                 int most_calls, call_check check)
{
    byte_reader in = make_reader(data, size);
    uint8_t base[base_code_bytes];
    read_base_code(in, base);
    const size_t arrays_before = standin::live_arrays();
    // An input no longer than the base code makes no call at all. The arrays a check builds must
    // be gone when it returns, or the count below no longer matches.
    for (int c = 0; c < most_calls && !exhausted(in); ++c)
        check(ext, base, in);
    if (standin::live_arrays() != arrays_before)
        fail(what, std::to_string(standin::live_arrays() - arrays_before) +
                       " arrays outlive the calls");
}

void check_nothing_persistent(const std::string &context)
{
    if (standin::persistent_bytes() != 0)
        fail(context, "persistent bytes after the call: " +
                          std::to_string(standin::persistent_bytes()));
}

uint64_t next_u64(byte_reader &in)
{
    uint64_t value = 0;
    // The cast comes before the shift because a byte promotes to int, which cannot be shifted by
    // up to 56 bits. Bytes 1, 2 and then zeros give 0x0201.
    for (int b = 0; b < 8; ++b)
        value |= uint64_t(next_byte(in)) << (8 * b);
    return value;
}

int read_count(byte_reader &in, int usual)
{
    uint8_t b = next_byte(in);
    return (b & count_given) ? (b & 3) : usual;
}

bool is_numeric(int class_id)
{
    return class_id != standin::host_class_logical && class_id != standin::host_class_char &&
           class_id != standin::host_class_cell && class_id != standin::host_class_struct;
}

// read_array copies count times this size into the host array, so each size must agree with what
// the host stores for the class.
size_t element_size(int class_id)
{
    switch (class_id) {
    case host_class_int8: case host_class_uint8: case standin::host_class_logical: return 1;
    case 10: case 11: case standin::host_class_char: return 2;
    case host_class_single: case host_class_int32: case 13: return 4;
    default: return 8;  // double, int64, uint64, and a cell's or struct's pointers
    }
}

std::vector<uint8_t> read_raw(byte_reader &in, size_t bytes)
{
    // The result has the full length whatever is left of the input; bytes that could not be read
    // stay 0.
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < bytes && !exhausted(in); ++i)
        out[i] = next_byte(in);
    return out;
}

namespace {

// Product of dims[1..]; false when it does not fit.
bool trailing_product(const std::vector<size_t> &dims, size_t *product)
{
    // Dimensions 3 x 4 x 5 give 20. On overflow the caller's value is left untouched.
    size_t p = 1;
    for (size_t d = 1; d < dims.size(); ++d)
        if (__builtin_mul_overflow(p, dims[d], &p))
            return false;
    *product = p;
    return true;
}

bool has_zero(const std::vector<size_t> &dims)
{
    return std::find(dims.begin(), dims.end(), size_t(0)) != dims.end();
}

// Shrinks trailing dimensions (last first) to 1 until the array fits: at most
// most_columns columns, unless it holds no data and its count is past 2^31
// (a count only a refusal meets), and at most most_elements elements.
void fit_dims(std::vector<size_t> &dims, size_t most_columns)
{
    const size_t int32_most = size_t(std::numeric_limits<int32_t>::max());
    // The loop below cuts trailing dimensions only, so this is the one place where an oversized
    // first dimension is reduced.
    if (!has_zero(dims))
        for (size_t &d : dims)
            if (d > int32_most)
                d = 1;
    for (;;) {
        size_t cols = 0;
        bool no_data = has_zero(dims);
        if (trailing_product(dims, &cols)) {
            // With a limit of 600 columns, 0 x 700 is cut to 0 x 1, while 0 x 3000000000 is kept
            // and reaches the refusal of too many columns without needing any memory.
            if (no_data && (cols <= most_columns || cols > int32_most))
                return;
            if (!no_data && cols <= most_columns && dims[0] * cols <= most_elements)
                return;
        }
        // Dimensions of 0 and 1 are passed over, so an array without data stays without data. Each
        // pass turns one larger dimension into 1, which is why the loop ends.
        size_t d = dims.size() - 1;
        while (d >= 1 && dims[d] <= 1)
            --d;
        if (d < 1)
            return;
        dims[d] = 1;
    }
}

}  // namespace

input_array read_array(byte_reader &in, const uint8_t *base, const array_limits &limits)
{
    input_array a;
    int choice = next_byte(in) % class_choices;
    // Choices past the list of classes fall to the caller's usual class, which makes it come up
    // more often than a plain pick would.
    a.class_id = choice < class_count ? every_class[choice] : limits.usual_class;
    uint8_t flags = next_byte(in);
    a.complex = (flags & flag_complex) && is_numeric(a.class_id);
    a.sparse = (flags & flag_sparse) && a.class_id == host_class_double;
    int mode = (flags >> data_mode_shift) & 3;
    int shape = next_byte(in) % 4;
    // Only shape 3 gives three dimensions; 0, 1 and 2 give two. The shape byte is consumed for
    // sparse arrays too, though they are always two-dimensional.
    size_t num_dims = a.sparse || shape < 2 ? 2 : size_t(shape);
    for (size_t d = 0; d < num_dims; ++d) {
        uint8_t b = next_byte(in);
        int nibble = b & 15;
        a.dims.push_back(nibble < huge_nibble_first ? dimension_values[nibble]
                                                    : huge_values[(b >> 4) & 7]);
    }
    fit_dims(a.dims, limits.most_columns);
    a.rows = a.dims[0];
    // The result needs no check: fit_dims returns only shapes whose trailing product fits. An
    // array of more than two dimensions is seen as a matrix, its trailing dimensions multiplied
    // into columns.
    trailing_product(a.dims, &a.cols);
    const size_t count = a.rows * a.cols;  // 0 whenever a count is past 2^31
    const size_t size = element_size(a.class_id);

    if (a.class_id == host_class_uint8 && (mode == data_near || mode == data_base)) {
        a.real = derived_codes(in, base, a.rows, a.cols, mode);
    } else if (a.class_id == host_class_double && (mode == data_near || mode == data_base)) {
        std::vector<double> values(count);
        // This byte is consumed in both modes, but data_near ignores the value and reads one more
        // byte for each element.
        double shared = radius_values[next_byte(in) % radius_value_count];
        for (double &v : values)
            v = mode == data_base ? shared : radius_values[next_byte(in) % radius_value_count];
        a.real.resize(count * sizeof(double));
        if (count)
            std::memcpy(a.real.data(), values.data(), a.real.size());
    } else if (a.class_id != standin::host_class_cell &&
               a.class_id != standin::host_class_struct) {
        // Raw bytes also serve uint8 and double arrays in the remaining modes. Cells and structs
        // get none, since their elements are pointers.
        a.real = read_raw(in, count * size);
    }

    if (a.sparse) {
        std::vector<double> values(count);
        if (count)
            std::memcpy(values.data(), a.real.data(), count * sizeof(double));
        a.array = standin::make_sparse_doubles(a.rows, a.cols, values);
        return a;
    }
    a.array = standin::make_array_nd(a.class_id, a.dims, a.complex);
    if (!a.real.empty())
        std::memcpy(standin::array_data(a.array.get()), a.real.data(), a.real.size());
    if (a.complex && count) {
        // The imaginary bytes go to the host array only. Expected results are worked out from
        // a.real, so an extension that let them affect its answer would be caught.
        std::vector<uint8_t> imag = read_raw(in, count * size);
        std::memcpy(standin::array_imag_data(a.array.get()), imag.data(), imag.size());
    }
    // The expected result is computed from a.rows and a.cols, so they must be the shape the
    // extension will see.
    if (standin::array_rows(a.array.get()) != a.rows ||
        standin::array_cols(a.array.get()) != a.cols)
        fail(describe(a), "the stand-in made an array of " +
                              std::to_string(standin::array_rows(a.array.get())) + " x " +
                              std::to_string(standin::array_cols(a.array.get())));
    return a;
}

std::vector<uint8_t> derived_codes(byte_reader &in, const uint8_t *base, size_t rows, size_t cols,
                                   int mode)
{
    std::vector<uint8_t> codes(rows * cols);
    // Testing rows here avoids a remainder by zero below, and also avoids walking the billions of
    // columns that a matrix of no rows may have.
    for (size_t c = 0; rows > 0 && c < cols; ++c) {
        uint8_t *column = codes.data() + c * rows;
        for (size_t b = 0; b < rows; ++b)
            column[b] = b < base_code_bytes ? base[b] : 0;
        // Up to 3 flips keep a column within distance 3 of the base; flipping the same bit twice
        // cancels out. Without flips all columns are duplicates.
        int flips = mode == data_near ? next_byte(in) % 4 : 0;
        for (int f = 0; f < flips; ++f) {
            uint8_t bit = next_byte(in);
            // With 8 rows, the byte 77 flips bit 5 of row 1: 77 / 8 is 9, 9 % 8 is 1, and 77 % 8
            // is 5.
            column[(bit / 8) % rows] ^= uint8_t(1u << (bit % 8));
        }
    }
    return codes;
}

uint64_t key_of(const uint8_t *code, size_t bytes)
{
    // Takes at most 8 bytes, since a ninth would shift by 64. A shorter code leaves the high bits
    // 0.
    uint64_t key = 0;
    for (size_t b = 0; b < bytes; ++b)
        key |= uint64_t(code[b]) << (8 * b);
    return key;
}

int set_bits(uint64_t x)
{
    int n = 0;
    for (; x; x >>= 1)
        n += int(x & 1);
    return n;
}

bool has_table(int32_t bits, int32_t r)
{
    return bits >= 1 && r >= 1 && r <= largest_table_radius;
}

namespace {

// Where the masks of the table equal x: an r-tuple of bit numbers sits at
// 1 + sum of t_i * bits^(r-1-i), and its OR must be x, so every tuple over
// x's own bits is tried.  The zero mask sits at 0 alone.
void positions_of(int32_t bits, int32_t r, uint64_t x, std::vector<int64_t> *out)
{
    // This comes before the has_table test, so equal keys match even for a radius that has no
    // table, such as 0.
    if (x == 0) {
        out->push_back(0);
        return;
    }
    // The bits < 64 test keeps the shift below the word's width. A tuple of r bit numbers can set
    // at most r bits, so a mask with more is nowhere in the table.
    if (!has_table(bits, r) || (bits < 64 && (x >> bits) != 0) || set_bits(x) > r)
        return;
    std::vector<int> members;
    for (int b = 0; b < 64; ++b)
        if ((x >> b) & 1)
            members.push_back(b);
    const int s = int(members.size());
    int combos = 1;
    for (int i = 0; i < r; ++i)
        combos *= s;
    // The digits of k in base s choose the tuple. For bits 8, r 2 and x with bits 1 and 5 set, k =
    // 1 chooses (5, 1), at 1 + 5 * 8 + 1 = 42, and k = 2 chooses (1, 5), at 14. k = 0 and k = 3
    // repeat one bit, miss the other and are dropped. Positions thus come out unsorted.
    for (int k = 0; k < combos; ++k) {
        int rest = k;
        uint64_t mask = 0;
        int64_t position = 0;
        for (int i = 0; i < r; ++i) {
            int bit = members[size_t(rest % s)];
            rest /= s;
            mask |= uint64_t(1) << bit;
            position = position * bits + bit;  // the first chosen is outermost
        }
        if (mask == x)
            out->push_back(1 + position);
    }
}

}  // namespace

std::vector<int32_t> reference_column(int32_t bits, int32_t r, const std::vector<uint64_t> &keys,
                                      uint64_t test_key)
{
    // The column number is stored negated so that an ascending sort puts later columns first at
    // equal positions: if columns 1 and 3 both equal the test key, the result starts 3, 1. A
    // column is listed once for each position its mask holds.
    std::vector<std::pair<int64_t, int32_t>> hits;
    std::vector<int64_t> positions;
    for (size_t c = 0; c < keys.size(); ++c) {
        positions.clear();
        positions_of(bits, r, test_key ^ keys[c], &positions);
        for (int64_t p : positions)
            hits.emplace_back(p, -int32_t(c + 1));
    }
    std::sort(hits.begin(), hits.end());
    // Column numbers count from 1, so 0 marks an unused row. Hits beyond result_rows are dropped
    // after sorting, which keeps those at the lowest positions.
    std::vector<int32_t> column(result_rows, 0);
    for (size_t i = 0; i < hits.size() && i < size_t(result_rows); ++i)
        column[i] = -hits[i].second;
    return column;
}

radius_check check_radius(const input_array &radius, int32_t bits, int32_t *r,
                          int32_t *capacity)
{
    // The order of these checks decides which refusal is expected when several apply. The
    // emptiness test also guarantees the first element read below; further elements are ignored.
    if (radius.class_id != host_class_double || radius.rows * radius.cols == 0)
        return radius_class;
    if (radius.sparse)
        return radius_sparse;
    double value;
    std::memcpy(&value, radius.real.data(), sizeof value);
    if (!std::isfinite(value))
        return radius_finite;
    const double rounded = std::round(value);
    // The power takes the radius before rounding: 8 bits and radius 1.5 give a distance of 2 but a
    // capacity of 23, not 64.
    const double rounded_capacity = std::round(std::pow(double(bits), value));
    // The range is tested as double because converting an out-of-range value to int32_t is
    // undefined. An infinite power fails it too. The outputs are written only when the radius is
    // taken.
    auto fits_int32 = [](double v) { return v >= -2147483648.0 && v <= 2147483647.0; };
    if (!fits_int32(rounded) || !fits_int32(rounded_capacity))
        return radius_range;
    *r = int32_t(rounded);
    *capacity = int32_t(rounded_capacity);
    return radius_taken;
}

void fail(const std::string &context, const std::string &what)
{
    std::fprintf(stderr, "\n==== fuzz oracle: %s\n==== in: %s\n", what.c_str(), context.c_str());
    std::fflush(stderr);
    // Aborting makes libFuzzer report the input as a crash and save it. Callers rely on this never
    // returning.
    std::abort();
}

void expect_no_host_errors(const std::string &context)
{
    std::vector<std::string> errors = standin::take_host_errors();
    if (!errors.empty())
        fail(context, "the host noticed: " + errors.front());
}

bool is_one_of(const std::string &message, const std::vector<std::string> &messages)
{
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::string describe(const input_array &a)
{
    std::string text = "class " + std::to_string(a.class_id);
    if (a.complex)
        text += " complex";
    if (a.sparse)
        text += " sparse";
    text += " dims";
    for (size_t d : a.dims)
        text += " " + std::to_string(d);
    return text;
}

void expect_int32_result(const standin::call_result &got, size_t rows, size_t cols,
                         const std::string &context)
{
    // at() throws if the call gave no output, where plain indexing would read past the end.
    const mxArray *out = got.outputs.at(0).get();
    if (standin::array_class(out) != host_class_int32 || standin::array_is_complex(out) ||
        standin::array_rows(out) != rows || standin::array_cols(out) != cols)
        fail(context, "result of class " + std::to_string(standin::array_class(out)) + ", " +
                          std::to_string(standin::array_rows(out)) + " x " +
                          std::to_string(standin::array_cols(out)) + ", not int32 " +
                          std::to_string(rows) + " x " + std::to_string(cols));
}

}  // namespace fuzz
