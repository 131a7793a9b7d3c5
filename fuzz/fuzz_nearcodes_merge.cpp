// libFuzzer target: nearcodes_merge.mexa64 through the stand-in host.
//
// Each input is a series of merges in the layout fuzz_common.h gives: the
// test matrix, the radius, the training codes of each shard, and the parts
// cell, every part with its kind, its field set and its fields found, codes
// and first, each of any class, flags, size and entries.  The seeds are the
// answers that nearcodes gave to shards built in turn (make_seeds.cpp).
//
// Parts reach the merge from other processes, so it is the extension that
// reads the most outside input.  Every call must end with one of the merge's
// own messages, the error texts of its sources, or return a 1000 x Nq int32
// answer made of the parts' entries.  Where every part is its shard's real
// answer (the brute-force listing of the shard's columns, with their codes
// and the shard's first column), the merge must return one index's answer:
// the brute-force listing of all the columns.  A call given a thread count
// ends as it does on one thread.  It keeps nothing: no
// persistent memory after a call and no array past it; the sanitizers
// report any read out of bounds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"

namespace {

const char extension_path[] = MEXA64_DIR "/nearcodes_merge.mexa64";
// The merge's own source, and the list of the other sources it is built
// from: the merge's messages are read from them, not written here again.
const char merge_source[] = SOURCE_DIR "/nearcodes_merge/nearcodes_merge.cpp";
const char shared_sources[] = SOURCE_DIR "/nearcodes_merge/shared_sources";
const char source_root[] = SOURCE_DIR "/";
const char threads_variable[] = "NEARCODES_THREADS";

const int most_calls = 3;
const int usual_outputs = 1;
const int usual_inputs = 3;
const size_t longest_code = 8;
const int result_rows = fuzz::result_rows;
// Test columns: a few, as each is listed by brute force for every shard;
// with a thread count given, enough for a merge to share its columns out to
// threads (200 columns of 2 parts are worth 3 threads), which makes such a
// call, made twice, a hundred times as costly.
const fuzz::array_limits test_limits = {host_class_uint8, 6};
const fuzz::array_limits threaded_test_limits = {host_class_uint8, 200};
const fuzz::array_limits radius_limits = {host_class_double, 6};
// A field larger than this takes its usual size: a found of the most test
// columns in complex doubles.
const size_t most_field_bytes = size_t(result_rows) * 200 * 16;
const char *const field_names[3] = {"found", "codes", "first"};
const char *const misnamed_fields[3] = {"Found", "Codes", "First"};
const char extra_field[] = "extra";

// ---- the merge's messages -----------------------------------------------------

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fuzz::fail("reading the merge's messages", "cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The text of a run of adjacent C string literals, escapes undone.
std::string literal_text(const std::string &literals)
{
    static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
    std::string text;
    for (std::sregex_iterator i(literals.begin(), literals.end(), piece), end; i != end; ++i) {
        const std::string body = (*i)[1];
        for (size_t c = 0; c < body.size(); ++c) {
            if (body[c] != '\\' || c + 1 == body.size()) {
                text += body[c];
                continue;
            }
            const char e = body[++c];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return text;
}

// A message is used past its definition other than in a print: handed to
// mexErrMsgTxt, or to a check that hands it on.
bool is_raised(const std::string &source, const std::string &name)
{
    const std::regex word("\\b" + name + "\\b");
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, word) && line.find("static const char") == std::string::npos &&
            line.find("mexPrintf") == std::string::npos)
            return true;
    return false;
}

// The messages a source defines as `static const char msg_NAME[] = "...";`:
// all of them, or only those it raises (the shared sources define a text
// that nearcodes prints, too).
void add_messages(const std::string &source, bool only_raised, std::vector<std::string> *out)
{
    static const std::regex definition(
        R"re(static\s+const\s+char\s+(msg_\w+)\s*\[\]\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re");
    for (std::sregex_iterator i(source.begin(), source.end(), definition), end; i != end; ++i) {
        if (only_raised && !is_raised(source, (*i)[1]))
            continue;
        out->push_back(literal_text((*i)[2]));
    }
}

// Every message is also looked for in the built extension, so that a text
// the reading got wrong, or a build older than its sources, ends the run.
std::vector<std::string> read_merge_messages()
{
    std::vector<std::string> messages;
    add_messages(read_file(merge_source), false, &messages);
    std::istringstream list(read_file(shared_sources));
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            add_messages(read_file(source_root + line), true, &messages);
    const std::string binary = read_file(extension_path);
    if (messages.empty())
        fuzz::fail("reading the merge's messages", std::string("none in ") + merge_source);
    for (const std::string &m : messages)
        if (binary.find(m + '\0') == std::string::npos)
            fuzz::fail("reading the merge's messages",
                       "\"" + m + "\" is not in " + extension_path);
    return messages;
}

// ---- decoding a merge ---------------------------------------------------------

// A field's array as decoded, made again for every place that holds it.
// Its data may stop short where the input ran out: zeros from there on.
struct field_recipe {
    int class_id = host_class_double;
    bool complex = false;
    bool sparse = false;
    std::vector<size_t> dims;
    std::vector<uint8_t> real;
    std::vector<uint8_t> imag;
    bool values = false;  // the data are the field's values, not raw bytes
    uint8_t first_choice = 0;
};

struct field_usual {
    int class_id;
    size_t rows;
    size_t cols;
};

// A field as its shard's real answer has it: usual class and size, real,
// full, and its values given.
bool is_usual(const field_recipe &f, const field_usual &u)
{
    return f.values && f.class_id == u.class_id && !f.complex && !f.sparse &&
           f.dims.size() == 2 && f.dims[0] == u.rows && f.dims[1] == u.cols;
}

struct part_recipe {
    int kind = fuzz::part_struct;
    uint8_t field_set = 0;
    field_recipe fields[3];  // found, codes, first
};

struct merge_recipe {
    int nlhs = usual_outputs;
    int nrhs = usual_inputs;
    int threads = 0;  // NEARCODES_THREADS for the call; 0: as the process has it
    fuzz::input_array test;
    fuzz::input_array radius;
    size_t code_bytes = 0;
    std::vector<std::vector<uint8_t>> shards;  // each shard's training codes
    std::vector<size_t> shard_columns;
    int parts_class = standin::host_class_cell;
    int parts_shape = fuzz::parts_row;
    std::vector<part_recipe> parts;  // one a shard
};

size_t choose_size(uint8_t b, size_t usual)
{
    const int nibble = b & 15;
    if (nibble == 0)
        return usual;
    if (nibble == 1)
        return usual > 0 ? usual - 1 : 0;
    if (nibble == 2)
        return usual + 1;
    if (nibble < fuzz::huge_nibble_first)
        return fuzz::field_size_values[nibble - fuzz::field_size_first];
    return fuzz::huge_values[(b >> 4) & 7];
}

double first_value(uint8_t choice, size_t real, size_t previous)
{
    switch (choice % fuzz::first_choices) {
    case fuzz::first_next: return double(real) + 1;
    case fuzz::first_before: return double(real) - 1;
    case fuzz::first_half: return double(real) + 0.5;
    case fuzz::first_zero: return 0;
    case fuzz::first_most: return double(fuzz::most_train_columns);
    case fuzz::first_past_most: return double(fuzz::most_train_columns) + 1;
    case fuzz::first_negative: return -1;
    case fuzz::first_nan: return std::nan("");
    case fuzz::first_infinite: return INFINITY;
    case fuzz::first_previous: return double(previous);
    case fuzz::first_past_int32: return 2147483648.0;
    default: return double(real);
    }
}

// Columns of `group` elements each, every one a 2-byte count and that many
// entries of `entry` bytes; zeros past them.
void read_entries(fuzz::byte_reader &in, size_t group, size_t groups, size_t entry,
                  std::vector<uint8_t> *data)
{
    for (size_t g = 0; g < groups && group > 0 && entry > 0; ++g) {
        size_t n = fuzz::next_byte(in);
        n |= size_t(fuzz::next_byte(in)) << 8;
        n %= group + 1;
        for (size_t i = 0; i < n * entry; ++i)
            (*data)[g * group * entry + i] = fuzz::next_byte(in);
    }
}

// Up to `most` bytes, as many as the input still holds: a large raw field
// of an input that has run out costs no zeros of its own.
std::vector<uint8_t> read_available(fuzz::byte_reader &in, size_t most)
{
    const size_t left = in.size - std::min(in.at, in.size);
    return fuzz::read_raw(in, std::min(most, left));
}

// found is field 0, codes 1, first 2.
field_recipe read_field(fuzz::byte_reader &in, int which, const field_usual &u, size_t real_first,
                        size_t previous_first)
{
    field_recipe f;
    const int choice = fuzz::next_byte(in) % fuzz::class_choices;
    f.class_id = choice < fuzz::class_count ? fuzz::every_class[choice] : u.class_id;
    const uint8_t flags = fuzz::next_byte(in);
    f.complex = (flags & fuzz::flag_complex) && fuzz::is_numeric(f.class_id);
    f.sparse = (flags & fuzz::flag_sparse) && f.class_id == host_class_double;
    f.values = !(flags & fuzz::field_raw);
    size_t rows = choose_size(fuzz::next_byte(in), u.rows);
    size_t cols = choose_size(fuzz::next_byte(in), u.cols);
    const size_t int32_most = 2147483647;
    if ((rows > int32_most && cols != 0) || (cols > int32_most && rows != 0)) {
        rows = u.rows;
        cols = u.cols;
    }
    const size_t count = rows > int32_most || cols > int32_most ? 0 : rows * cols;
    const size_t size = fuzz::element_size(f.class_id) * (f.complex ? 2 : 1);
    if (count * size > most_field_bytes) {
        rows = u.rows;
        cols = u.cols;
    }
    f.dims = {rows, cols};
    const size_t elements = rows > int32_most || cols > int32_most ? 0 : rows * cols;
    const bool no_data = f.class_id == standin::host_class_cell ||
                         f.class_id == standin::host_class_struct;
    if (no_data)
        return f;
    const size_t element = fuzz::element_size(f.class_id);
    if (f.values && which == 0 && f.class_id == host_class_int32 && cols == u.cols) {
        f.real.assign(elements * element, 0);
        read_entries(in, rows, cols, element, &f.real);
    } else if (f.values && which == 1 && f.class_id == host_class_uint8 && cols == u.cols) {
        f.real.assign(elements, 0);
        read_entries(in, size_t(result_rows), cols / size_t(result_rows), rows, &f.real);
    } else if (f.values && which == 2 && f.class_id == host_class_double) {
        f.first_choice = fuzz::next_byte(in);
        const double value = first_value(f.first_choice, real_first, previous_first);
        f.real.resize(elements * sizeof value);
        for (size_t e = 0; e < elements; ++e)
            std::memcpy(f.real.data() + e * sizeof value, &value, sizeof value);
    } else {
        f.values = false;
        f.real = read_available(in, elements * element);
    }
    if (f.complex)
        f.imag = read_available(in, elements * element);
    return f;
}

// Element i of a field's data, 0 past what the input held.
template <typename T>
T element_of(const field_recipe &f, size_t i)
{
    T value{};
    if ((i + 1) * sizeof value <= f.real.size())
        std::memcpy(&value, f.real.data() + i * sizeof value, sizeof value);
    return value;
}

merge_recipe read_merge(fuzz::byte_reader &in, const uint8_t *base)
{
    merge_recipe m;
    m.nlhs = fuzz::read_count(in, usual_outputs);
    m.nrhs = fuzz::read_count(in, usual_inputs);
    const uint8_t threads = fuzz::next_byte(in);
    m.threads = threads == 0 ? 0 : 1 + (threads - 1) % fuzz::thread_choices;
    const fuzz::array_limits &limits = m.threads > 0 ? threaded_test_limits : test_limits;
    m.test = fuzz::read_array(in, base, limits);
    m.radius = fuzz::read_array(in, base, radius_limits);
    m.code_bytes = fuzz::next_byte(in) % (longest_code + 1);
    const size_t num_shards = fuzz::next_byte(in) % (fuzz::most_shards + 1);
    for (size_t k = 0; k < num_shards; ++k) {
        const size_t cols = fuzz::next_byte(in) % (fuzz::most_shard_columns + 1);
        const int mode = fuzz::next_byte(in) % 4;
        m.shard_columns.push_back(cols);
        m.shards.push_back(mode == fuzz::data_near || mode == fuzz::data_base
                               ? fuzz::derived_codes(in, base, m.code_bytes, cols, mode)
                               : fuzz::read_raw(in, m.code_bytes * cols));
    }
    const int choice = fuzz::next_byte(in) % fuzz::class_choices;
    m.parts_class = choice < fuzz::class_count ? fuzz::every_class[choice]
                                               : standin::host_class_cell;
    m.parts_shape = fuzz::next_byte(in) % fuzz::parts_shapes;
    // Test columns past what the limits allow come only with no data, and
    // then the usual found has none either.
    const size_t num_test = m.test.cols <= limits.most_columns ? m.test.cols : 0;
    const field_usual usual[3] = {
        {host_class_int32, size_t(result_rows), num_test},
        {host_class_uint8, m.code_bytes, size_t(result_rows) * num_test},
        {host_class_double, 1, 1},
    };
    size_t first = 0, previous = 0;
    for (size_t k = 0; k < num_shards; ++k) {
        part_recipe p;
        p.kind = fuzz::next_byte(in) % fuzz::part_kinds;
        if (p.kind > fuzz::part_found_alone)
            p.kind = fuzz::part_struct;
        p.field_set = fuzz::next_byte(in);
        for (int f = 0; f < 3; ++f)
            p.fields[f] = read_field(in, f, usual[f], first, previous);
        m.parts.push_back(std::move(p));
        previous = first;
        first += m.shard_columns[k];
    }
    return m;
}

// ---- making the host arrays ---------------------------------------------------

standin::array_ptr make_field(const field_recipe &f)
{
    if (f.sparse) {
        std::vector<double> values(f.dims[0] * f.dims[1]);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = element_of<double>(f, i);
        return standin::make_sparse_doubles(f.dims[0], f.dims[1], values);
    }
    standin::array_ptr a = standin::make_array_nd(f.class_id, f.dims, f.complex);
    if (!f.real.empty())
        std::memcpy(standin::array_data(a.get()), f.real.data(), f.real.size());
    if (!f.imag.empty())
        std::memcpy(standin::array_imag_data(a.get()), f.imag.data(), f.imag.size());
    return a;
}

// The fields a part's struct has, in order, as (name, field index).
std::vector<std::pair<std::string, int>> part_fields(uint8_t set)
{
    std::vector<std::pair<std::string, int>> fields;
    const uint8_t absent[3] = {fuzz::found_absent, fuzz::codes_absent, fuzz::first_absent};
    for (int f = 0; f < 3; ++f)
        if (!(set & absent[f]))
            fields.emplace_back(field_names[f], f);
    if (set & fuzz::field_extra)
        fields.emplace_back(extra_field, -1);
    if (set & fuzz::fields_reversed)
        std::reverse(fields.begin(), fields.end());
    if ((set & fuzz::first_field_misnamed) && !fields.empty() && fields[0].second >= 0)
        fields[0].first = misnamed_fields[fields[0].second];
    return fields;
}

standin::array_ptr make_part(const part_recipe &p)
{
    if (p.kind == fuzz::part_found_alone)
        return make_field(p.fields[0]);
    const std::vector<std::pair<std::string, int>> fields = part_fields(p.field_set);
    std::vector<std::string> names;
    for (const auto &f : fields)
        names.push_back(f.first);
    const size_t rows = p.kind == fuzz::part_empty_struct ? 0 : 1;
    const size_t cols = p.kind == fuzz::part_empty_struct  ? 0
                        : p.kind == fuzz::part_two_structs ? 2
                                                           : 1;
    standin::array_ptr s = standin::make_struct(rows, cols, names);
    for (size_t e = 0; e < rows * cols; ++e)
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i == 0 && (p.field_set & fuzz::first_field_unset))
                continue;
            standin::set_field(s.get(), e, fields[i].first,
                               fields[i].second < 0 ? standin::make_double(1)
                                                    : make_field(p.fields[fields[i].second]));
        }
    return s;
}

standin::array_ptr make_parts(const merge_recipe &m)
{
    const size_t k = m.parts.size();
    if (m.parts_class != standin::host_class_cell)
        return standin::make_array_nd(m.parts_class, {1, k});
    standin::array_ptr cell =
        m.parts_shape == fuzz::parts_column ? standin::make_cell(k, 1)
        : m.parts_shape == fuzz::parts_empty ? standin::make_cell(1, 0)
        : standin::make_cell(1, k + (m.parts_shape == fuzz::parts_one_unset_more ? 1 : 0));
    if (m.parts_shape == fuzz::parts_empty)
        return cell;
    for (size_t i = 0; i < k; ++i)
        if (m.parts[i].kind != fuzz::part_unset)
            standin::set_cell(cell.get(), i, make_part(m.parts[i]));
    return cell;
}

// ---- the reference --------------------------------------------------------------

std::vector<uint64_t> keys_of(const std::vector<uint8_t> &codes, size_t bytes, size_t cols)
{
    std::vector<uint64_t> keys;
    for (size_t c = 0; c < cols; ++c)
        keys.push_back(fuzz::key_of(codes.data() + c * bytes, bytes));
    return keys;
}

// True when every part is its shard's real answer to the test matrix, in a
// call that a build over the shards would have taken: then *columns is the
// answer of one index over all the shards' columns.
__attribute__((no_sanitize("coverage")))
bool real_answers(const merge_recipe &m, std::vector<std::vector<int32_t>> *columns)
{
    const fuzz::input_array &test = m.test;
    if (m.nlhs != usual_outputs || m.nrhs != usual_inputs || m.parts.empty() ||
        test.class_id != host_class_uint8 || test.complex || test.rows > longest_code ||
        test.cols > threaded_test_limits.most_columns || m.parts_class != standin::host_class_cell ||
        (m.parts_shape != fuzz::parts_row && m.parts_shape != fuzz::parts_column))
        return false;
    const int32_t bits = int32_t(8 * m.code_bytes);
    int32_t r = 0, capacity = 0;
    if (fuzz::check_radius(m.radius, bits, &r, &capacity) != fuzz::radius_taken)
        return false;
    const size_t num_test = test.cols;
    const field_usual usual[3] = {
        {host_class_int32, size_t(result_rows), num_test},
        {host_class_uint8, m.code_bytes, size_t(result_rows) * num_test},
        {host_class_double, 1, 1},
    };
    const uint8_t broken = fuzz::found_absent | fuzz::codes_absent | fuzz::first_absent |
                           fuzz::first_field_unset | fuzz::first_field_misnamed;
    std::vector<uint64_t> all_keys;
    size_t first = 0;
    for (size_t k = 0; k < m.parts.size(); ++k) {
        const part_recipe &p = m.parts[k];
        if (p.kind != fuzz::part_struct || (p.field_set & broken))
            return false;
        for (int f = 0; f < 3; ++f)
            if (!is_usual(p.fields[f], usual[f]))
                return false;
        double got_first;
        std::memcpy(&got_first, p.fields[2].real.data(), sizeof got_first);
        if (got_first != double(first))
            return false;
        const std::vector<uint64_t> keys = keys_of(m.shards[k], m.code_bytes, m.shard_columns[k]);
        const int32_t *found = reinterpret_cast<const int32_t *>(p.fields[0].real.data());
        const uint8_t *codes = p.fields[1].real.data();
        for (size_t q = 0; q < num_test; ++q) {
            const uint64_t test_key = fuzz::key_of(test.real.data() + q * test.rows, test.rows);
            const std::vector<int32_t> want = fuzz::reference_column(bits, r, keys, test_key);
            if (std::memcmp(want.data(), found + q * result_rows, want.size() * sizeof(int32_t)))
                return false;
            for (size_t i = 0; i < size_t(result_rows) && want[i] != 0; ++i) {
                const uint8_t *code = codes + (q * result_rows + i) * m.code_bytes;
                if (fuzz::key_of(code, m.code_bytes) != keys[size_t(want[i]) - 1])
                    return false;
            }
        }
        all_keys.insert(all_keys.end(), keys.begin(), keys.end());
        first += m.shard_columns[k];
    }
    for (size_t q = 0; q < num_test; ++q)
        columns->push_back(fuzz::reference_column(
            bits, r, all_keys, fuzz::key_of(test.real.data() + q * test.rows, test.rows)));
    return true;
}

// ---- one merge ------------------------------------------------------------------

std::string describe_field(const field_recipe &f)
{
    std::string text = "class " + std::to_string(f.class_id);
    if (f.complex)
        text += " complex";
    if (f.sparse)
        text += " sparse";
    text += " " + std::to_string(f.dims[0]) + " x " + std::to_string(f.dims[1]);
    text += f.values ? " values" : " raw";
    return text;
}

std::string describe(const merge_recipe &m)
{
    std::string text = "merge nlhs " + std::to_string(m.nlhs) + " nrhs " + std::to_string(m.nrhs) +
                       " threads " + std::to_string(m.threads) + "; test: " +
                       fuzz::describe(m.test) + "; radius: " + fuzz::describe(m.radius) +
                       "; code bytes " + std::to_string(m.code_bytes) +
                       "; shard columns";
    for (size_t c : m.shard_columns)
        text += " " + std::to_string(c);
    text += "; parts class " + std::to_string(m.parts_class) + " shape " +
            std::to_string(m.parts_shape);
    for (size_t k = 0; k < m.parts.size(); ++k) {
        const part_recipe &p = m.parts[k];
        text += "; part " + std::to_string(k + 1) + ": kind " + std::to_string(p.kind) +
                " fields " + std::to_string(p.field_set);
        for (int f = 0; f < 3; ++f)
            text += std::string(", ") + field_names[f] + " " + describe_field(p.fields[f]);
    }
    return text;
}

// Whatever the parts, an answer the merge returns is theirs: each column
// the first of all the parts' entries of that column, each entry a part's
// plus its first, as many as they hold up to 1000, each a column from 1 to
// 805306457, then zeros.  A merge that returns has taken every part as a
// 1 x 1 struct with found int32 and first a double scalar.
// The reference and the checks of an answer guide the fuzzer nowhere, and
// tracing their comparisons took most of a wide call's time.
__attribute__((no_sanitize("coverage")))
void expect_taken_entries(const merge_recipe &m, const std::vector<int32_t> &values,
                          const std::string &context)
{
    for (size_t q = 0; q < m.test.cols; ++q) {
        std::vector<int64_t> given;
        for (const part_recipe &p : m.parts) {
            const double first = element_of<double>(p.fields[2], 0);
            const std::vector<uint8_t> &found = p.fields[0].real;
            const size_t held = found.size() / sizeof(int32_t);
            for (size_t i = q * result_rows; i < (q + 1) * result_rows && i < held; ++i) {
                int32_t e;
                std::memcpy(&e, found.data() + i * sizeof e, sizeof e);
                if (e != 0)
                    given.push_back(int64_t(first) + e);
            }
        }
        std::vector<int64_t> taken;
        const int32_t *column = values.data() + q * result_rows;
        size_t n = 0;
        while (n < size_t(result_rows) && column[n] != 0)
            taken.push_back(column[n++]);
        const std::string where = "test column " + std::to_string(q + 1) + ": ";
        for (size_t i = n; i < size_t(result_rows); ++i)
            if (column[i] != 0)
                fuzz::fail(context, where + "row " + std::to_string(i + 1) + " holds " +
                                        std::to_string(column[i]) + " after a 0");
        for (size_t i = 0; i < n; ++i)
            if (column[i] < 1 || size_t(column[i]) > fuzz::most_train_columns)
                fuzz::fail(context, where + "row " + std::to_string(i + 1) + " holds column " +
                                        std::to_string(column[i]));
        if (n != std::min(given.size(), size_t(result_rows)))
            fuzz::fail(context, where + std::to_string(n) + " entries of the parts' " +
                                    std::to_string(given.size()));
        std::sort(given.begin(), given.end());
        std::sort(taken.begin(), taken.end());
        if (!std::includes(given.begin(), given.end(), taken.begin(), taken.end()))
            fuzz::fail(context, where + "an entry that no part holds");
    }
}

__attribute__((no_sanitize("coverage")))
void expect_one_index_answer(const std::vector<int32_t> &values,
                             const std::vector<std::vector<int32_t>> &want,
                             const std::string &context)
{
    for (size_t q = 0; q < want.size(); ++q)
        for (size_t i = 0; i < size_t(result_rows); ++i)
            if (values[q * result_rows + i] != want[q][i])
                fuzz::fail(context, "test column " + std::to_string(q + 1) + ", row " +
                                        std::to_string(i + 1) + ": " +
                                        std::to_string(values[q * result_rows + i]) +
                                        ", not one index's " + std::to_string(want[q][i]));
}

// NEARCODES_THREADS as the process had it at the first call.
const char *original_threads()
{
    static const char *at_start = std::getenv(threads_variable);
    static const std::string kept = at_start ? at_start : "";
    return at_start ? kept.c_str() : nullptr;
}

void set_threads(const char *value)
{
    if (value)
        setenv(threads_variable, value, 1);
    else
        unsetenv(threads_variable);
}

// The call on `threads` threads at most (0: as the process has it).
standin::call_result call_on(standin::extension *ext, const merge_recipe &m,
                             const std::vector<const mxArray *> &arrays, int threads)
{
    const char *original = original_threads();
    if (threads > 0)
        set_threads(std::to_string(threads).c_str());
    standin::call_result got = standin::call(ext, m.nlhs, arrays);
    set_threads(original);
    return got;
}

// A call on threads ends as it does on one: the same message, from the
// column the checks meet first, or the same answer.
void expect_as_on_one_thread(standin::extension *ext, const merge_recipe &m,
                             const std::vector<const mxArray *> &arrays,
                             const standin::call_result &got, const std::string &context)
{
    standin::call_result alone = call_on(ext, m, arrays, 1);
    fuzz::expect_no_host_errors(context);
    if (alone.ok != got.ok || alone.error != got.error)
        fuzz::fail(context, "on " + std::to_string(m.threads) + " threads ended with \"" +
                                got.error + "\", on one with \"" + alone.error + "\"");
    if (got.ok && standin::int32_values(got.outputs[0].get()) !=
                      standin::int32_values(alone.outputs[0].get()))
        fuzz::fail(context, "on " + std::to_string(m.threads) +
                                " threads returned another answer than on one");
}

void check_merge(standin::extension *ext, const std::vector<std::string> &messages,
                 const merge_recipe &m)
{
    const std::string context = describe(m);
    std::vector<std::vector<int32_t>> want;
    const bool real = real_answers(m, &want);

    standin::array_ptr parts = make_parts(m);
    const mxArray *all[3] = {m.test.array.get(), m.radius.array.get(), parts.get()};
    std::vector<const mxArray *> arrays(all, all + m.nrhs);
    standin::call_result got = call_on(ext, m, arrays, m.threads);
    fuzz::expect_no_host_errors(context);
    if (!got.printed.empty())
        fuzz::fail(context, "printed \"" + got.printed + "\"");
    fuzz::check_nothing_persistent(context);
    if (m.threads > 0)
        expect_as_on_one_thread(ext, m, arrays, got, context);
    if (!got.ok) {
        if (!fuzz::is_one_of(got.error, messages))
            fuzz::fail(context,
                       "ended with \"" + got.error + "\", not one of the merge's messages");
        if (real)
            fuzz::fail(context, "refused real shard answers with \"" + got.error + "\"");
        return;
    }
    fuzz::expect_int32_result(got, size_t(result_rows), m.test.cols, context);
    const std::vector<int32_t> values = standin::int32_values(got.outputs[0].get());
    expect_taken_entries(m, values, context);
    if (real)
        expect_one_index_answer(values, want, context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static standin::extension *ext = standin::load_extension(extension_path);
    static const std::vector<std::string> messages = read_merge_messages();
    original_threads();
    fuzz::byte_reader in = fuzz::make_reader(data, size);
    uint8_t base[fuzz::base_code_bytes];
    fuzz::read_base_code(in, base);
    const size_t arrays_before = standin::live_arrays();
    for (int c = 0; c < most_calls && !fuzz::exhausted(in); ++c) {
        const merge_recipe m = read_merge(in, base);
        check_merge(ext, messages, m);
    }
    if (standin::live_arrays() != arrays_before)
        fuzz::fail("merge input", std::to_string(standin::live_arrays() - arrays_before) +
                                      " arrays outlive the calls");
    return 0;
}
