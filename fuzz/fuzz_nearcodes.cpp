// libFuzzer target: nearcodes.mexa64 through the stand-in host.
//
// Each input is a series of builds, queries, other calls and clears (with
// and without unloading) in any order, with 0 to 3 outputs and inputs of any
// class and shape.  A model of the index says which call form each call
// takes; every call must end with the message its checks give in their
// order, or print the exact build report, or return the columns that a
// brute-force search computes here; the persistent memory is the index's
// while it exists and nothing after every clear.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"

namespace {

const char extension_path[] = MEXA64_DIR "/nearcodes.mexa64";
const char release_text[] =
    "MEX-file is terminating\nDestroying linked-list nodes...done\nDestroying hash table...done\n";
const int most_ops = 10;
// Every build maps the 8 GiB slot array: a few an input keep the rate up.
const int most_builds = 2;
const int result_rows = fuzz::result_rows;
const size_t longest_code = 8;
const size_t most_train_columns = fuzz::most_train_columns;
const size_t most_test_columns = 2147483647;
const size_t slot_array_bytes = size_t(1) << 33;
const size_t node_bytes = 24;
const size_t mask_bytes = 8;
const size_t substring_bytes_per_code = 40;
// The column lists: a column and a run start a training code, kept by every
// build of two codes or more.
const size_t column_list_bytes_per_code = 8;
const size_t substring_bytes_base = size_t(64) << 20;
// Columns of a training matrix, and the slot reads a query may cost: a read
// meets a fresh page of the slot array, so radius 3 over 8-byte codes
// (43745 distinct masks) gets a few test columns, radius 1 many.
const size_t most_train_cols = 600;
const size_t most_test_cols = 512;
const double query_read_budget = 200000;

enum op_kind { op_build = 0, op_query = 2, op_other_call = 5, op_clear = 6, op_clear_kept = 7 };

// What the extension should hold.
struct index_model {
    bool built = false;
    int32_t bits = 0;
    int32_t r = 0;
    int32_t masks = 0;
    size_t nodes = 0;
    std::vector<uint64_t> keys;  // by training column
};

struct expectation {
    std::string message;  // "" when the call returns
    std::string printed;
    index_model after;
};

bool has_table(const index_model &m)
{
    return fuzz::has_table(m.bits, m.r);
}

double distinct_masks(const index_model &m)
{
    if (!has_table(m))
        return 1;
    double b = m.bits, n = 1 + b;
    if (m.r >= 2)
        n += b * (b - 1) / 2;
    if (m.r >= 3)
        n += b * (b - 1) * (b - 2) / 6;
    return n;
}

std::string report(size_t bytes, size_t n, int32_t r, int32_t capacity, size_t occupied,
                   int32_t masks)
{
    auto s = [](long long v) { return std::to_string(v); };
    return "Creating hash table....\n"
           "Bytes: " + s((long long)bytes) + " Bits: 30  Train vectors: " + s((long long)n) +
           "\nHamming distance: " + s(r) + ", created space for " + s(capacity) +
           " xor vectors\n"
           "Created hash table pointers (1073741824 of them), each 8 bytes\n"
           "Create linked list pointers (" + s((long long)n) + " of them), each 24 bytes\n"
           "Hash table successfully built, " + s((long long)occupied) +
           " occupied bins using " + s((long long)n) + " training examples\n"
           "Pre-computed all " + s(masks) + " xor vectors\n\n";
}

expectation expect_build(int nlhs, const std::vector<fuzz::input_array> &in,
                         const index_model &before)
{
    const std::vector<std::string> &m = fuzz::nearcodes_messages;
    expectation e{"", "", before};
    auto refuse = [&](int i) {
        e.message = m[size_t(i)];
        return e;
    };
    if (in.size() != 2)
        return refuse(0);
    if (nlhs != 1)
        return refuse(1);
    const fuzz::input_array &train = in[0];
    const fuzz::input_array &radius = in[1];
    if (train.class_id != host_class_uint8)
        return refuse(2);
    if (train.rows > longest_code)
        return refuse(3);
    if (train.cols > most_train_columns)
        return refuse(4);
    const int32_t bits = int32_t(8 * train.rows);
    int32_t r = 0, capacity = 0;
    const fuzz::radius_check radius_refusal = fuzz::check_radius(radius, bits, &r, &capacity);
    if (radius_refusal != fuzz::radius_taken)
        return refuse(5 + radius_refusal);

    index_model &after = e.after;
    after.built = true;
    after.bits = bits;
    after.r = r;
    after.keys.clear();
    for (size_t c = 0; c < train.cols; ++c)
        after.keys.push_back(fuzz::key_of(train.real.data() + c * train.rows, train.rows));
    after.nodes = std::max<size_t>(train.cols, 1);
    long long masks = 1;
    if (has_table(after)) {
        long long tuples = 1;
        for (int i = 0; i < after.r; ++i)
            tuples *= bits;
        masks += tuples;
    }
    after.masks = int32_t(masks);
    std::vector<uint64_t> distinct = after.keys;
    std::sort(distinct.begin(), distinct.end());
    size_t occupied = size_t(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    e.printed = report(train.rows, train.cols, after.r, capacity, occupied,
                       after.masks);
    return e;
}

// A query's outcome; the columns go to *columns.
std::string expect_query(int nlhs, const std::vector<fuzz::input_array> &in,
                         const index_model &m, std::vector<std::vector<int32_t>> *columns)
{
    const std::vector<std::string> &msg = fuzz::nearcodes_messages;
    if (in.size() != 1)
        return msg[9];
    if (nlhs != 1)
        return msg[10];
    const fuzz::input_array &test = in[0];
    if (test.class_id != host_class_uint8)
        return msg[11];
    if (test.rows > longest_code)
        return msg[12];
    if (test.cols > most_test_columns)
        return msg[13];
    for (size_t q = 0; q < test.cols; ++q)
        columns->push_back(fuzz::reference_column(
            m.bits, m.r, m.keys, fuzz::key_of(test.real.data() + q * test.rows, test.rows)));
    return "";
}

// The slot array, the node pool, the mask table and the column lists: what
// every index keeps.
size_t table_bytes(const index_model &m)
{
    if (!m.built)
        return 0;
    const size_t lists = m.keys.size() >= 2 ? column_list_bytes_per_code * m.keys.size() : 0;
    return slot_array_bytes + node_bytes * m.nodes + mask_bytes * size_t(m.masks) + lists;
}

// With a mask table past the zero mask and some training codes, the index
// keeps a substring index as well, within this much.
bool has_substring_index(const index_model &m)
{
    return m.built && m.masks > 1 && !m.keys.empty();
}

size_t most_index_bytes(const index_model &m)
{
    return table_bytes(m) +
           (has_substring_index(m) ? substring_bytes_per_code * m.keys.size() + substring_bytes_base
                                   : 0);
}

void expect_persistent(const index_model &m, const std::string &context)
{
    size_t kept = standin::persistent_bytes();
    bool fits = has_substring_index(m) ? kept > table_bytes(m) && kept <= most_index_bytes(m)
                                       : kept == table_bytes(m);
    if (!fits)
        fuzz::fail(context, "persistent bytes " + std::to_string(kept) + ", not " +
                                std::to_string(table_bytes(m)) +
                                (has_substring_index(m) ? " plus a substring index" : ""));
}

// One call; returns true when it built the index.
bool check_call(standin::extension *ext, const uint8_t *base, fuzz::byte_reader &in,
                int kind, index_model &model)
{
    int usual_inputs = kind == op_build ? 2 : kind == op_query ? 1 : int(fuzz::next_byte(in) % 4);
    int usual_radius = kind == op_build ? host_class_double : host_class_uint8;
    int nlhs = fuzz::read_count(in, 1);
    int nrhs = fuzz::read_count(in, usual_inputs);
    fuzz::array_limits codes = {host_class_uint8, most_train_cols};
    if (model.built)
        codes.most_columns = std::min(
            most_test_cols, std::max<size_t>(1, size_t(query_read_budget / distinct_masks(model))));
    std::vector<fuzz::input_array> inputs;
    std::string context = std::string(model.built ? "query" : "build") + " nlhs " +
                          std::to_string(nlhs) + " nrhs " + std::to_string(nrhs);
    if (model.built)
        context += " (index: bits " + std::to_string(model.bits) + ", radius " +
                   std::to_string(model.r) + ", " + std::to_string(model.keys.size()) +
                   " codes)";
    for (int i = 0; i < nrhs; ++i) {
        fuzz::array_limits limits = codes;
        if (i == 1)
            limits.usual_class = usual_radius;
        inputs.push_back(fuzz::read_array(in, base, limits));
        context += "; input " + std::to_string(i + 1) + ": " + fuzz::describe(inputs.back());
    }
    std::vector<const mxArray *> arrays;
    for (const fuzz::input_array &a : inputs)
        arrays.push_back(a.array.get());

    expectation want{"", "", model};
    std::vector<std::vector<int32_t>> columns;
    if (model.built)
        want.message = expect_query(nlhs, inputs, model, &columns);
    else
        want = expect_build(nlhs, inputs, model);

    standin::call_result got = standin::call(ext, nlhs, arrays);
    fuzz::expect_no_host_errors(context);
    if (!got.ok && !fuzz::is_one_of(got.error, fuzz::nearcodes_messages))
        fuzz::fail(context, "undocumented message \"" + got.error + "\"");
    if (got.printed != want.printed)
        fuzz::fail(context, "printed \"" + got.printed + "\", not \"" + want.printed + "\"");
    if (!want.message.empty()) {
        if (got.ok)
            fuzz::fail(context, "returned where \"" + want.message + "\" was due");
        if (got.error != want.message)
            fuzz::fail(context, "ended with \"" + got.error + "\", not \"" + want.message + "\"");
        expect_persistent(model, context);
        return false;
    }
    if (!got.ok)
        fuzz::fail(context, "ended with \"" + got.error + "\" where a result was due");
    if (!model.built) {
        fuzz::expect_int32_result(got, 1, 1, context);
        if (standin::int32_values(got.outputs[0].get())[0] != 1)
            fuzz::fail(context, "a build returned " +
                                    std::to_string(standin::int32_values(got.outputs[0].get())[0]));
        model = want.after;
        expect_persistent(model, context);
        // At its peak a build holds the index and the untrimmed mask table,
        // which is no larger than the one it keeps.
        size_t most_asked = standin::persistent_bytes() + mask_bytes * size_t(model.masks);
        if (standin::call_bytes_asked_last() > most_asked)
            fuzz::fail(context, "the build asked for " +
                                    std::to_string(standin::call_bytes_asked_last()) +
                                    " bytes, more than " + std::to_string(most_asked));
        return true;
    }
    fuzz::expect_int32_result(got, result_rows, columns.size(), context);
    std::vector<int32_t> values = standin::int32_values(got.outputs[0].get());
    for (size_t q = 0; q < columns.size(); ++q)
        for (size_t i = 0; i < size_t(result_rows); ++i)
            if (values[q * result_rows + i] != columns[q][i])
                fuzz::fail(context, "code length " + std::to_string(inputs[0].rows) +
                                        ", test column " + std::to_string(q + 1) + ", row " +
                                        std::to_string(i + 1) + ": " +
                                        std::to_string(values[q * result_rows + i]) + ", not " +
                                        std::to_string(columns[q][i]));
    expect_persistent(model, context);
    return false;
}

void check_clear(standin::extension *ext, bool keep_loaded, index_model &model)
{
    std::string context = std::string(keep_loaded ? "clear keeping the library" : "clear") +
                          (model.built ? " of a built index" : " with no index");
    bool was_loaded = standin::is_loaded(ext);
    standin::clear_result r =
        keep_loaded ? standin::clear_keeping_loaded(ext) : standin::clear_extension(ext);
    fuzz::expect_no_host_errors(context);
    std::string want = model.built ? release_text : "";
    if (r.printed != want)
        fuzz::fail(context, "printed \"" + r.printed + "\", not \"" + want + "\"");
    if (r.leaked_blocks != 0)
        fuzz::fail(context, std::to_string(r.leaked_blocks) + " blocks left persistent");
    if (standin::persistent_bytes() != 0)
        fuzz::fail(context, "persistent bytes " + std::to_string(standin::persistent_bytes()));
    if (standin::is_loaded(ext) != (keep_loaded && was_loaded))
        fuzz::fail(context, "library loaded afterwards: " +
                                std::to_string(standin::is_loaded(ext)));
    model = index_model{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static standin::extension *ext = standin::load_extension(extension_path);
    fuzz::byte_reader in = fuzz::make_reader(data, size);
    uint8_t base[fuzz::base_code_bytes];
    fuzz::read_base_code(in, base);
    size_t arrays_before = standin::live_arrays();
    index_model model;
    int builds = 0;
    for (int op = 0; op < most_ops && builds < most_builds && !fuzz::exhausted(in); ++op) {
        int kind = fuzz::next_byte(in) % 8;
        if (kind == op_clear || kind == op_clear_kept)
            check_clear(ext, kind == op_clear_kept, model);
        else if (check_call(ext, base, in,
                            kind < op_query ? op_build : kind < op_other_call ? op_query
                                                                               : op_other_call,
                            model))
            ++builds;
    }
    // The next input starts from a library with no index, as at load.
    if (model.built)
        check_clear(ext, true, model);
    if (standin::live_arrays() != arrays_before)
        fuzz::fail("nearcodes input", std::to_string(standin::live_arrays() - arrays_before) +
                                          " arrays outlive the calls");
    return 0;
}
