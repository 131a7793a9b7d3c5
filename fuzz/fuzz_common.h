// What the fuzz targets share: the fuzzer's bytes read as host arrays, the
// messages each extension may end a call with, the brute-force listing of
// one index, and how a broken expectation ends the run.
//
// An input is an 8-byte base code followed by a series of calls (and, for
// nearcodes, clears).  A call is an output count, an input count and that
// many arrays; an array is a class byte, a flag byte, a dimension count,
// one byte a dimension and then its data.  make_seeds.cpp writes inputs in
// this layout; the byte values below are the layout.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "standin_host.h"

namespace fuzz {

// ---- the layout -----------------------------------------------------------------

const size_t base_code_bytes = 8;

// Count byte: with count_given set, its low two bits are the count (0 to 3);
// without it, the call form's usual count.
const uint8_t count_given = 4;

// Class byte, modulo class_choices: below the length of every_class, that
// class; from there on the class the call form expects in this position.
const int class_choices = 32;
const int every_class[] = {
    host_class_double, host_class_single, host_class_int8, host_class_uint8,
    10, 11, host_class_int32, 13, 14, 15,
    standin::host_class_logical, standin::host_class_char,
    standin::host_class_cell, standin::host_class_struct,
};
const int class_count = int(sizeof every_class / sizeof every_class[0]);

// Flag byte.
const uint8_t flag_complex = 1;  // numeric classes only
const uint8_t flag_sparse = 2;   // double only, and then two dimensions
const int data_mode_shift = 2;   // bits 2 and 3
enum data_mode {
    data_raw = 0,    // every byte from the input (zeros once it runs out)
    data_near = 1,   // uint8: each column the base code with 0 to 3 bits flipped;
                     // double: each element a value of radius_values
    data_base = 2,   // uint8: every column the base code; double: one value of
                     // radius_values for every element
    data_raw_too = 3,
};

// Dimension count byte, modulo 4: 0 and 1 give two dimensions, 2 three, 3 four.
// Dimension byte: its low nibble indexes dimension_values; 14 and 15 take a
// count past 2^31 from huge_values (by the high nibble), kept only where
// another dimension is 0, so that no data is needed.
// 16 and 32 are code lengths with kernels of their own, 33 one past them;
// 200 columns of equal codes at radius 3 reach past 1000 entries.
const size_t dimension_values[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 32, 33, 200};
const int huge_nibble_first = 14;
const size_t huge_values[8] = {
    size_t(1) << 31, (size_t(1) << 31) + 1, size_t(1) << 32, (size_t(1) << 32) + 1,
    (size_t(1) << 32) + 2, (size_t(1) << 32) + 3, size_t(1) << 33, size_t(-1),
};

// Values a radius is worth trying at: halves either side, the largest table
// radius and past it, negatives, and what cannot be rounded.
extern const double radius_values[];
extern const int radius_value_count;

// Arrays stay small: every element is compared by a reference.
const size_t most_elements = 8192;

// ---- the merge's layout -----------------------------------------------------------
//
// A merge call, after its two count bytes and a thread byte: the test
// matrix and the radius as arrays, a code length byte, a shard count byte,
// each shard's training codes (a column count byte, a data mode byte and,
// with data_raw, the codes; otherwise derived_codes), then the parts cell
// (a class byte and a shape byte) and one part a shard: a kind byte, a field
// set byte and the fields found, codes and first.  A field is a class byte,
// a flag byte, a size byte for its rows and one for its columns, and its
// data.  Without field_raw the data are its values: found's and codes'
// columns each a 2-byte count and that many entries (int32 for found, a
// code for codes), zeros past them, and first one first_choice byte; with
// it, raw bytes.

// Thread byte: 0 leaves NEARCODES_THREADS as the process has it; k > 0 sets
// it to 1 + (k - 1) % thread_choices for the call, which is then made again
// on one thread, to the same end.
const int thread_choices = 16;

// Shards and their columns stay few: every part is checked by a brute-force
// listing of its shard.
const size_t most_shards = 6;
const size_t most_shard_columns = 250;

enum parts_shape { parts_row = 0, parts_column = 1, parts_empty = 2, parts_one_unset_more = 3 };
const int parts_shapes = 4;

// Kind byte, modulo part_kinds: past the named kinds, a 1 x 1 struct.
enum part_kind {
    part_struct = 0, part_unset = 1, part_two_structs = 2, part_empty_struct = 3,
    part_found_alone = 4,  // the found field's array in place of the struct
};
const int part_kinds = 8;

// Field set byte: 0 is the three fields, in the order of a merge's help.
const uint8_t found_absent = 1;
const uint8_t codes_absent = 2;
const uint8_t first_absent = 4;
const uint8_t field_extra = 8;         // a fourth field, "extra"
const uint8_t fields_reversed = 16;
const uint8_t first_field_unset = 32;  // the first field listed is never set
const uint8_t first_field_misnamed = 64;  // "Found", "Codes" or "First"

// Flag byte of a field: flag_complex and flag_sparse as an array's, and
// this bit for raw data.
const uint8_t field_raw = 4;

// Size byte: its low nibble 0 the usual size, 1 one less, 2 one more, 3 to
// 13 a value of field_size_values, and 14 and 15 a count past 2^31 of
// huge_values (by the high nibble), kept only where the other is 0.
const uint8_t size_usual = 0;
const size_t field_size_values[11] = {0, 1, 2, 3, 8, 9, 999, 1000, 1001, 2000, 6000};
const int field_size_first = 3;

// first's value: the shard's own first column, or one beside it, or one
// the merge should refuse.
enum first_choice {
    first_real = 0, first_next, first_before, first_half, first_zero, first_most,
    first_past_most, first_negative, first_nan, first_infinite, first_previous,
    first_past_int32, first_choices,
};

// ---- messages ---------------------------------------------------------------------

// Everything a call may end with, per extension, as the README lists them.
extern const std::vector<std::string> bitgap_messages;
extern const std::vector<std::string> nearcodes_messages;

// ---- reading ------------------------------------------------------------------------

struct byte_reader {
    const uint8_t *data;
    size_t size;
    size_t at;
};

byte_reader make_reader(const uint8_t *data, size_t size);
bool exhausted(const byte_reader &in);
// The next byte, 0 once the input has run out.
uint8_t next_byte(byte_reader &in);
// The code every input starts with, base_code_bytes of it, that array data
// is derived from.
void read_base_code(byte_reader &in, uint8_t *base);
uint64_t next_u64(byte_reader &in);

// One call an input holds, decoded from in and checked against the
// driver's reference.
using call_check = void (*)(standin::extension *ext, const uint8_t *base, byte_reader &in);
// The calls of one input: its base code, then up to most_calls calls while
// it lasts, each checked by check; no array may outlive them.  what names
// the input in a failure.
void check_calls(const char *what, standin::extension *ext, const uint8_t *data, size_t size,
                 int most_calls, call_check check);

// Fails unless the call left nothing persistent.
void check_nothing_persistent(const std::string &context);

// A count byte as nlhs or nrhs: 0 to 3, or usual.
int read_count(byte_reader &in, int usual);

// An array as the host hands it over, with what the decoding chose.
struct input_array {
    int class_id = host_class_double;
    bool complex = false;
    bool sparse = false;
    std::vector<size_t> dims;
    size_t rows = 0;   // what mxGetM must say
    size_t cols = 0;   // what mxGetN must say: the product of dims[1..]
    // The element values in column-major order, before a sparse array drops
    // its zeros: bytes for the integer classes, the doubles' bytes for double.
    std::vector<uint8_t> real;
    standin::array_ptr array;
};

// Limits of one array position: its usual class, and at most how many
// columns it may have unless its count is past 2^31 and it holds no data.
struct array_limits {
    int usual_class;
    size_t most_columns;
};

input_array read_array(byte_reader &in, const uint8_t *base, const array_limits &limits);

bool is_numeric(int class_id);
// Bytes of one element of the class (a cell's or a struct's: a pointer).
size_t element_size(int class_id);
// The next bytes from the input, zeros once it runs out.
std::vector<uint8_t> read_raw(byte_reader &in, size_t bytes);

// Codes as data_near or data_base make them: cols columns of rows bytes,
// each the base code (zeros past it) with, for data_near, 0 to 3 bits
// flipped as the input says.
std::vector<uint8_t> derived_codes(byte_reader &in, const uint8_t *base, size_t rows, size_t cols,
                                   int mode);

// ---- one index's answer, brute force ----------------------------------------------

// Rows of a query's answer, and the largest radius with a mask table past
// the zero mask (above it, exact matches only).
const int result_rows = 1000;
const int largest_table_radius = 3;
// The most training columns one index numbers.
const size_t most_train_columns = 805306457;

// The code key: the code's bytes, first byte lowest.
uint64_t key_of(const uint8_t *code, size_t bytes);
int set_bits(uint64_t x);
bool has_table(int32_t bits, int32_t r);
// Every training column (keys by column, 1-based in the answer) at every
// table position its key is reached from, in table order, the highest
// column first at one position, cut at result_rows and padded with zeros.
std::vector<int32_t> reference_column(int32_t bits, int32_t r, const std::vector<uint64_t> &keys,
                                      uint64_t test_key);

// A radius's checks over codes of `bits` bits, in the order a build makes
// them: the first that refuses it, or radius_taken with its rounded value
// and its capacity pow(bits, radius).
enum radius_check { radius_class, radius_sparse, radius_finite, radius_range, radius_taken };
radius_check check_radius(const input_array &radius, int32_t bits, int32_t *r,
                          int32_t *capacity);

// ---- failing ------------------------------------------------------------------------

// Prints what was expected and what came, with the call's context, and
// aborts: libFuzzer keeps the input as a finding.
[[noreturn]] void fail(const std::string &context, const std::string &what);

// The host's own list of misuse, empty after every call.
void expect_no_host_errors(const std::string &context);

bool is_one_of(const std::string &message, const std::vector<std::string> &messages);

std::string describe(const input_array &a);

// The call returned one int32 array of rows x cols, real.
void expect_int32_result(const standin::call_result &got, size_t rows, size_t cols,
                         const std::string &context);

}  // namespace fuzz

#endif  // FUZZ_COMMON_H
