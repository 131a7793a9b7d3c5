// The checks of a code matrix and of a radius, with the messages of a test
// matrix and a radius, for every extension that answers as an index does.
#include "call_checks.h"

#include <cmath>

static const char msg_test_class[] = "Test matrix must be uInt8";
static const char msg_test_rows[] = "Test matrix must have at most 8 rows.";
static const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
static const char msg_radius_class[] = "Radius must be a double with at least one element.";
// A sparse array's data holds only its nonzeros: its first stored value is
// not its first element.
static const char msg_radius_sparse[] = "Radius must not be sparse.";
static const char msg_radius_finite[] = "Radius must be finite.";
static const char msg_radius_range[] =
    "Radius must give a distance and a capacity that fit a 32-bit integer.";

void check_code_matrix(const mxArray *codes, const char *msg_class, const char *msg_rows,
                       const char *msg_columns, uint64_t most_columns)
{
    if (!mxIsUint8(codes))
        mexErrMsgTxt(msg_class);
    if (mxGetM(codes) > size_t(longest_code))
        mexErrMsgTxt(msg_rows);
    if (mxGetN(codes) > most_columns)
        mexErrMsgTxt(msg_columns);
}

void check_test_matrix(const mxArray *test)
{
    check_code_matrix(test, msg_test_class, msg_test_rows, msg_test_columns, most_test_columns);
}

static bool fits_int32(double value)
{
    return value >= double(INT32_MIN) && value <= double(INT32_MAX);
}

radius_values check_radius(const mxArray *radius, int32_t bits)
{
    // A complex radius passes: only its real part is read.
    if (!mxIsDouble(radius) || mxGetM(radius) * mxGetN(radius) == 0)
        mexErrMsgTxt(msg_radius_class);
    if (mxIsSparse(radius))
        mexErrMsgTxt(msg_radius_sparse);
    const double radius_value = mxGetPr(radius)[0];
    if (!std::isfinite(radius_value))
        mexErrMsgTxt(msg_radius_finite);
    const double rounded_radius = std::round(radius_value);
    // The exponent is the radius as passed, not the rounded one.
    const double rounded_capacity = std::round(std::pow(double(bits), radius_value));
    if (!fits_int32(rounded_radius) || !fits_int32(rounded_capacity))
        mexErrMsgTxt(msg_radius_range);
    return radius_values{int32_t(rounded_radius), int32_t(rounded_capacity)};
}
