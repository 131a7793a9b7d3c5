// What a call of nearcodes, or of nearcodes_merge, which answers as a
// nearcodes index would, asks of its code matrices and of its radius: the
// checks, the messages of a test matrix and a radius, and the sizes of a
// query result, written once for both extensions.  Each check ends the call
// with its message through mexErrMsgTxt, before the call creates anything.
#ifndef CALL_CHECKS_H
#define CALL_CHECKS_H

#include <cstdint>

#include "mex_host.h"
#include "training_table.h"

// Rows of a query result, the stride between its columns, and the most
// entries that one column takes.
constexpr int32_t result_rows = 1000;
constexpr int32_t bits_per_byte = 8;
// Index entries are 32-bit column numbers, and at most one distinct key fits
// each bin below the modulus: more training codes could leave a key unfound.
constexpr uint64_t most_train_columns = slot_modulus;
constexpr uint64_t most_test_columns = INT32_MAX;

// The radius as a build reads it: r, the rounded radius that the mask table
// is filled for, and the capacity pow(bits, radius) that the report states.
struct radius_values {
    int32_t r;
    int32_t capacity;
};

// What every code matrix is asked, in this order: class uint8, codes no
// longer than a code key holds, and no more columns than the call can
// number; each refusal with the caller's message.
void check_code_matrix(const mxArray *codes, const char *msg_class, const char *msg_rows,
                       const char *msg_columns, uint64_t most_columns);
// A test matrix: class uint8, at most longest_code rows, at most
// most_test_columns.
void check_test_matrix(const mxArray *test);
// A full double of at least one element whose first value is finite and
// gives an r and a capacity over `bits` code bits that fit 32 bits.
radius_values check_radius(const mxArray *radius, int32_t bits);

#endif  // CALL_CHECKS_H
