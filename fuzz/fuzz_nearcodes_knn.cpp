// libFuzzer target: nearcodes_knn.mexa64 through the stand-in host.
//
// Each input is a series of calls with 0 to 3 outputs, 0 to 3 inputs (4 when
// the count is not given) of any class and shape, and a thread count.  k and
// radius, where they are real 1 x 1 doubles, may take a value on an edge of
// the call's own codes (N, N - 1, 8 M, ...) from a value byte after them.
// Every call must end with the message its earliest failing check gives,
// or return the k nearest training codes listed here by distances counted
// bit by bit and a stable sort.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_knn_layout.h"

namespace {

const char extension_path[] = MEXA64_DIR "/nearcodes_knn.mexa64";
const int most_calls = 8;
const size_t int32_most = 2147483647;
const size_t most_code_bytes = int32_most / 8;
const int usual_outputs = 2;
const int usual_inputs = 4;
// Columns of either code matrix: 1000 of 8 bytes (an N-d array of 8 x 200 x
// 5) make a million pairs, enough for a call to be worth threads.
const fuzz::array_limits code_limits = {host_class_uint8, 1000};
const fuzz::array_limits scalar_limits = {host_class_double, 4};
// A call the checks would take is made only while its result stays this
// small: k runs to 2^31 - 1, whose padding alone would be 16 GiB.
const size_t most_result_elements = size_t(1) << 16;

// Everything the call may end with, in the order of its checks.
const std::vector<std::string> knn_messages = {
    "Three or four input arguments required.",
    "One or two output arguments required.",
    "Test matrix must be uInt8",
    "Training matrix must be uInt8",
    "Test and training matrices must have the same number of rows.",
    "Codes must have at most 268435455 rows.",
    "Test matrix must have at most 2147483647 columns.",
    "Training matrix must have at most 2147483647 columns.",
    "K must be a real, full double scalar.",
    "K must be a whole number from 0 to 2147483647.",
    "Radius must be a real, full double scalar.",
    "Radius must be a whole number of at least 0, or Inf.",
    "The result must have at most 2147483647 elements.",
};

const char threads_variable[] = "NEARCODES_THREADS";

// A value choice for codes of m bytes, n training codes.
double chosen_value(int choice, size_t m, size_t n)
{
    using namespace fuzz;
    const double big_n = double(n), bits = 8.0 * double(m);
    switch (choice) {
    case v_zero: return 0;
    case v_one: return 1;
    case v_two: return 2;
    case v_three: return 3;
    case v_n_less: return big_n - 1;
    case v_n: return big_n;
    case v_n_more: return big_n + 1;
    case v_n_plus_5: return big_n + 5;
    case v_eighth: return std::floor(big_n / 8);
    case v_eighth_less: return std::floor(big_n / 8) - 1;
    case v_eighth_more: return std::floor(big_n / 8) + 1;
    case v_bits: return bits;
    case v_bits_less: return bits - 1;
    case v_bits_more: return bits + 1;
    case v_int32_most: return 2147483647.0;
    case v_int32_past: return 2147483648.0;
    case v_minus_zero: return -0.0;
    case v_half: return 0.5;
    case v_inf: return std::numeric_limits<double>::infinity();
    case v_nan: return std::numeric_limits<double>::quiet_NaN();
    case v_minus_one: return -1;
    case v_huge: return 1e300;
    case v_int32_most_half: return 2147483647.5;
    default: return -std::numeric_limits<double>::infinity();
    }
}

bool is_full_real_scalar(const fuzz::input_array &a)
{
    return a.class_id == host_class_double && !a.sparse && !a.complex && a.rows * a.cols == 1;
}

double scalar_of(const fuzz::input_array &a)
{
    double value = 0;
    std::memcpy(&value, a.real.data(), sizeof value);
    return value;
}

// Replaces the value of a real 1 x 1 double, in the record and the array.
void set_scalar(fuzz::input_array &a, double value)
{
    std::memcpy(a.real.data(), &value, sizeof value);
    std::memcpy(standin::array_data(a.array.get()), &value, sizeof value);
}

// Bits that differ, one at a time: nothing shared with the extension.
int32_t bit_distance(const uint8_t *a, const uint8_t *b, size_t bytes)
{
    int32_t d = 0;
    for (size_t i = 0; i < bytes; ++i)
        for (unsigned x = unsigned(a[i] ^ b[i]); x != 0; x >>= 1)
            d += int32_t(x & 1u);
    return d;
}

// What the call must end with: a message, or "" and the answer, k x nq.
struct expectation {
    std::string message;
    size_t k = 0;
    size_t nq = 0;
    bool too_large = false;  // taken by the checks, but not made here
    std::vector<int32_t> found;
    std::vector<double> dist;
};

expectation refused(const std::string &message)
{
    expectation e;
    e.message = message;
    return e;
}

expectation expect_call(int nlhs, const std::vector<fuzz::input_array> &in)
{
    const std::vector<std::string> &m = knn_messages;
    if (in.size() != 3 && in.size() != 4)
        return refused(m[0]);
    if (nlhs > 2)
        return refused(m[1]);
    const fuzz::input_array &test = in[0];
    const fuzz::input_array &train = in[1];
    if (test.class_id != host_class_uint8)
        return refused(m[2]);
    if (train.class_id != host_class_uint8)
        return refused(m[3]);
    if (test.rows != train.rows)
        return refused(m[4]);
    if (train.rows > most_code_bytes)
        return refused(m[5]);
    if (test.cols > int32_most)
        return refused(m[6]);
    if (train.cols > int32_most)
        return refused(m[7]);
    if (!is_full_real_scalar(in[2]))
        return refused(m[8]);
    const double k = scalar_of(in[2]);
    if (!(std::isfinite(k) && k == std::floor(k) && k >= 0 && k <= double(int32_most)))
        return refused(m[9]);
    double radius = std::numeric_limits<double>::infinity();
    if (in.size() == 4) {
        if (!is_full_real_scalar(in[3]))
            return refused(m[10]);
        radius = scalar_of(in[3]);
        const bool whole = std::isfinite(radius) && radius == std::floor(radius) && radius >= 0;
        if (!(whole || radius == std::numeric_limits<double>::infinity()))
            return refused(m[11]);
    }
    expectation e;
    e.k = size_t(k);
    e.nq = test.cols;
    if (e.k != 0 && e.nq > int32_most / e.k)
        return refused(m[12]);
    if (e.k * e.nq > most_result_elements) {
        e.too_large = true;
        return e;
    }
    e.found.assign(e.k * e.nq, 0);
    e.dist.assign(e.k * e.nq, std::numeric_limits<double>::infinity());
    std::vector<std::pair<int32_t, int32_t>> listed;
    for (size_t q = 0; q < e.nq; ++q) {
        listed.clear();
        for (size_t j = 0; j < train.cols; ++j) {
            const int32_t d = bit_distance(test.real.data() + q * test.rows,
                                           train.real.data() + j * train.rows, train.rows);
            if (d <= radius)
                listed.push_back({d, int32_t(j + 1)});
        }
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < e.k && i < listed.size(); ++i) {
            e.found[q * e.k + i] = listed[i].second;
            e.dist[q * e.k + i] = double(listed[i].first);
        }
    }
    return e;
}

void check_shape(const mxArray *out, int class_id, const expectation &want, const char *name,
                 const std::string &context)
{
    if (standin::array_class(out) != class_id || standin::array_is_complex(out) ||
        standin::array_rows(out) != want.k || standin::array_cols(out) != want.nq)
        fuzz::fail(context, std::string(name) + " of class " +
                                std::to_string(standin::array_class(out)) + ", " +
                                std::to_string(standin::array_rows(out)) + " x " +
                                std::to_string(standin::array_cols(out)) + ", not " +
                                std::to_string(want.k) + " x " + std::to_string(want.nq));
}

void check_call(standin::extension *ext, const uint8_t *base, fuzz::byte_reader &in)
{
    const uint8_t call_byte = fuzz::next_byte(in);
    const char *threads = fuzz::knn_thread_settings[call_byte & 3];
    const int nlhs = fuzz::read_count(in, usual_outputs);
    const int nrhs = fuzz::read_count(in, usual_inputs);
    std::vector<fuzz::input_array> inputs;
    std::string context = "nearcodes_knn nlhs " + std::to_string(nlhs) + " nrhs " +
                          std::to_string(nrhs) + ", " + threads_variable + " " +
                          (threads ? threads : "unset");
    for (int i = 0; i < nrhs; ++i) {
        inputs.push_back(fuzz::read_array(in, base, i < 2 ? code_limits : scalar_limits));
        fuzz::input_array &a = inputs.back();
        if (i >= 2 && is_full_real_scalar(a)) {
            const uint8_t value = fuzz::next_byte(in);
            const int choice = (value - fuzz::knn_value_first) % fuzz::knn_value_choices;
            if (value >= fuzz::knn_value_first)
                set_scalar(a, chosen_value(choice, inputs[0].rows, inputs[1].cols));
        }
        context += "; input " + std::to_string(i + 1) + ": " + fuzz::describe(a);
        if (i >= 2 && is_full_real_scalar(a))
            context += " value " + std::to_string(scalar_of(a));
    }
    std::vector<const mxArray *> arrays;
    for (const fuzz::input_array &a : inputs)
        arrays.push_back(a.array.get());

    const expectation want = expect_call(nlhs, inputs);
    if (want.too_large)
        return;
    if (threads)
        setenv(threads_variable, threads, 1);
    else
        unsetenv(threads_variable);
    standin::call_result got = standin::call(ext, nlhs, arrays);
    unsetenv(threads_variable);
    fuzz::expect_no_host_errors(context);
    if (!got.ok && !fuzz::is_one_of(got.error, knn_messages))
        fuzz::fail(context, "undocumented message \"" + got.error + "\"");
    if (!got.printed.empty())
        fuzz::fail(context, "printed \"" + got.printed + "\"");
    if (!want.message.empty()) {
        if (got.ok)
            fuzz::fail(context, "returned where \"" + want.message + "\" was due");
        if (got.error != want.message)
            fuzz::fail(context, "ended with \"" + got.error + "\", not \"" + want.message + "\"");
        if (standin::call_bytes_asked_last() != 0)
            fuzz::fail(context, "a refused call asked for memory");
    } else {
        if (!got.ok)
            fuzz::fail(context, "ended with \"" + got.error + "\" where an answer was due");
        if (got.outputs.size() != size_t(std::max(nlhs, 1)))
            fuzz::fail(context, std::to_string(got.outputs.size()) + " outputs");
        check_shape(got.outputs[0].get(), host_class_int32, want, "found", context);
        const std::vector<int32_t> found = standin::int32_values(got.outputs[0].get());
        std::vector<double> dist;
        if (nlhs == 2) {
            check_shape(got.outputs[1].get(), host_class_double, want, "dist", context);
            dist = standin::double_values(got.outputs[1].get());
        }
        for (size_t e = 0; e < want.found.size(); ++e)
            if (found[e] != want.found[e] || (nlhs == 2 && dist[e] != want.dist[e]))
                fuzz::fail(context,
                           "row " + std::to_string(e % want.k + 1) + " column " +
                               std::to_string(e / want.k + 1) + " (code length " +
                               std::to_string(inputs[1].rows) + ", k " + std::to_string(want.k) +
                               "): found " + std::to_string(found[e]) +
                               (nlhs == 2 ? " at " + std::to_string(dist[e]) : "") + ", not " +
                               std::to_string(want.found[e]) + " at " +
                               std::to_string(want.dist[e]));
    }
    fuzz::check_nothing_persistent(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static standin::extension *ext = standin::load_extension(extension_path);
    fuzz::check_calls("nearcodes_knn input", ext, data, size, most_calls, check_call);
    return 0;
}
