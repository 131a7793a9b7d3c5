// libFuzzer target: bitgap.mexa64 through the stand-in host.
//
// Each input is a series of calls with 0 to 3 outputs and inputs of any
// class and shape.  Every call must end with the message the checks give in
// their order, or return the 1 x N row of distances counted bit by bit here.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

const char extension_path[] = MEXA64_DIR "/bitgap.mexa64";
const int most_calls = 8;
const size_t int32_most = 2147483647;
const int usual_outputs = 1;
const int usual_inputs = 2;
// Columns of either input: enough for whole eight-column steps and a tail.
const fuzz::array_limits code_limits = {host_class_uint8, 600};

// What the call must end with: a message, or "" and the distances.
struct expectation {
    std::string message;
    std::vector<double> distances;
};

// One bit at a time, so that no byte table or word count is shared with
// the extension.
double bit_distance(const uint8_t *a, const uint8_t *b, size_t bytes)
{
    double d = 0;
    for (size_t i = 0; i < bytes; ++i)
        for (int t = 0; t < 8; ++t)
            if (((a[i] >> t) & 1) != ((b[i] >> t) & 1))
                d += 1;
    return d;
}

expectation expect_call(int nlhs, const std::vector<fuzz::input_array> &in)
{
    const std::vector<std::string> &m = fuzz::bitgap_messages;
    if (in.size() != 2)
        return {m[0], {}};
    if (nlhs != 1)
        return {m[1], {}};
    const fuzz::input_array &vector = in[0];
    const fuzz::input_array &matrix = in[1];
    if (matrix.class_id != host_class_uint8)
        return {m[2], {}};
    if (vector.class_id != host_class_uint8)
        return {m[3], {}};
    if (vector.rows != matrix.rows)
        return {m[4], {}};
    if (matrix.rows > int32_most)
        return {m[5], {}};
    if (matrix.cols > int32_most)
        return {m[6], {}};
    if (matrix.rows > 0 && matrix.cols > 0 && vector.cols == 0)
        return {m[7], {}};
    expectation e;
    e.distances.assign(matrix.cols, 0);
    for (size_t j = 0; j < matrix.cols; ++j)
        e.distances[j] = bit_distance(vector.real.data(), matrix.real.data() + j * matrix.rows,
                                      matrix.rows);
    return e;
}

void check_call(standin::extension *ext, const uint8_t *base, fuzz::byte_reader &in)
{
    int nlhs = fuzz::read_count(in, usual_outputs);
    int nrhs = fuzz::read_count(in, usual_inputs);
    std::vector<fuzz::input_array> inputs;
    std::string context = "bitgap nlhs " + std::to_string(nlhs) + " nrhs " + std::to_string(nrhs);
    for (int i = 0; i < nrhs; ++i) {
        inputs.push_back(fuzz::read_array(in, base, code_limits));
        context += "; input " + std::to_string(i + 1) + ": " + fuzz::describe(inputs.back());
    }
    std::vector<const mxArray *> arrays;
    for (const fuzz::input_array &a : inputs)
        arrays.push_back(a.array.get());

    expectation want = expect_call(nlhs, inputs);
    standin::call_result got = standin::call(ext, nlhs, arrays);
    fuzz::expect_no_host_errors(context);
    if (!got.ok && !fuzz::is_one_of(got.error, fuzz::bitgap_messages))
        fuzz::fail(context, "undocumented message \"" + got.error + "\"");
    if (!got.printed.empty())
        fuzz::fail(context, "printed \"" + got.printed + "\"");
    if (!want.message.empty()) {
        if (got.ok)
            fuzz::fail(context, "returned where \"" + want.message + "\" was due");
        if (got.error != want.message)
            fuzz::fail(context, "ended with \"" + got.error + "\", not \"" + want.message + "\"");
    } else {
        if (!got.ok)
            fuzz::fail(context, "ended with \"" + got.error + "\" where a row was due");
        const mxArray *row = got.outputs.at(0).get();
        if (standin::array_class(row) != host_class_double || standin::array_is_complex(row) ||
            standin::array_rows(row) != 1 || standin::array_cols(row) != want.distances.size())
            fuzz::fail(context, "result of class " + std::to_string(standin::array_class(row)) +
                                    ", " + std::to_string(standin::array_rows(row)) + " x " +
                                    std::to_string(standin::array_cols(row)));
        std::vector<double> values = standin::double_values(row);
        for (size_t j = 0; j < values.size(); ++j)
            if (values[j] != want.distances[j])
                fuzz::fail(context, "column " + std::to_string(j + 1) + " (code length " +
                                        std::to_string(inputs[1].rows) + "): distance " +
                                        std::to_string(values[j]) + ", not " +
                                        std::to_string(want.distances[j]));
    }
    fuzz::check_nothing_persistent(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static standin::extension *ext = standin::load_extension(extension_path);
    fuzz::check_calls("bitgap input", ext, data, size, most_calls, check_call);
    return 0;
}
