// What the stand-in tests of every extension share: sets of codes as the
// host holds them, an environment variable set for one scope, and the
// first difference between two column-major results, told as a column and
// a row so that a failure of a result of millions of entries reads in one
// line.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "standin_host.h"

// ---- codes ------------------------------------------------------------------------

// Column-major uint8 codes, `rows` bytes a column.
struct code_set {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<uint8_t> bytes;

    const uint8_t *column(size_t j) const { return bytes.data() + j * rows; }
};

inline standin::array_ptr to_array(const code_set &codes)
{
    return standin::make_uint8(codes.rows, codes.cols, codes.bytes);
}

inline void append(code_set &codes, const std::vector<uint8_t> &code)
{
    codes.bytes.insert(codes.bytes.end(), code.begin(), code.end());
    ++codes.cols;
}

// Columns first .. first + count - 1 of the codes.
inline code_set columns_of(const code_set &codes, size_t first, size_t count)
{
    code_set part{codes.rows, count, {}};
    part.bytes.assign(codes.bytes.begin() + long(first * codes.rows),
                      codes.bytes.begin() + long((first + count) * codes.rows));
    return part;
}

// Random bytes, four of each draw, so that tens of megabytes come quickly.
template <typename generator_type>
std::vector<uint8_t> random_bytes(generator_type &generator, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i += 4) {
        const uint32_t draw = uint32_t(generator());
        for (size_t k = 0; k < 4 && i + k < count; k++)
            bytes[i + k] = uint8_t(draw >> (8 * k));
    }
    return bytes;
}

// ---- the environment --------------------------------------------------------------

// An environment variable set (or unset, for a null value) until the end
// of the scope, which puts back what it was.  Tests set it between calls,
// never while a call runs.
class scoped_variable {
public:
    scoped_variable(const char *name, const char *value) : name_(name)
    {
        const char *before = std::getenv(name);
        had_value_ = before != nullptr;
        if (had_value_)
            value_before_ = before;
        assign(value);
    }
    ~scoped_variable() { assign(had_value_ ? value_before_.c_str() : nullptr); }
    scoped_variable(const scoped_variable &) = delete;
    scoped_variable &operator=(const scoped_variable &) = delete;

private:
    void assign(const char *value)
    {
        if (value != nullptr)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    const char *name_;
    bool had_value_ = false;
    std::string value_before_;
};

// ---- differences ------------------------------------------------------------------

// NaN, where a result holds it, equals NaN.
template <typename value_type>
bool same_entry(value_type a, value_type b)
{
    return a == b;
}

inline bool same_entry(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// "" when got equals want, else the size, or the first entry that differs
// as "column c, row r" (both 1-based) of a result `rows` entries a column
// (a row vector unless told).
template <typename value_type>
std::string first_difference(const std::vector<value_type> &got,
                             const std::vector<value_type> &want, size_t rows = 1)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " entries instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (!same_entry(got[i], want[i])) {
            std::ostringstream out;
            out << "column " << i / rows + 1 << ", row " << i % rows + 1 << ": got " << +got[i]
                << ", want " << +want[i];
            return out.str();
        }
    return "";
}

#endif  // TESTS_TEST_SUPPORT_H
