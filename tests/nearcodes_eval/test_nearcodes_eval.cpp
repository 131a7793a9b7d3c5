// nearcodes_eval through the stand-in host: every field of S against a
// reference written here (distances from a bit-count table, a stable sort of
// each test code's distances, relevance and every figure by its
// definition), over code lengths from 0 to 80 bytes, every label form and
// class, full and sparse relevance, cutoffs and radii on and past their
// edges; 'average' against the mean over every order of every tie group;
// every build of the kernels; each way the call splits its work, with
// NEARCODES_THREADS 1, 2 and unset, with thread starts that fail and with
// the relevant codes' places overflowing their room (pass two); every
// refusal in check order, each creating nothing; and a failed allocation at
// each point of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "memory_refusal.h"
#include "standin_host.h"
#include "test_support.h"
// What each round of workers asked for and ran on.
#include "threads_started.h"

namespace {

const std::string eval_path = MEXA64_DIR "/nearcodes_eval.mexa64";
const std::string variants_dir = VARIANTS_DIR;

std::string variant_path(const std::string &variant)
{
    return variant == "as_built" ? eval_path : variants_dir + "/" + variant + "/nearcodes_eval.mexa64";
}

const char threads_variable[] = "NEARCODES_THREADS";
const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
const char places_room_variable[] = "NEARCODES_TEST_PLACES_ROOM";
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

const char *const field_names[] = {
    "ap", "map", "no_relevant", "top_r", "map_at_r", "precision_at_r", "recall_at_r",
    "none_in_top_r", "radius", "precision_within", "recall_within", "retrieved_none",
    "curve_precision", "curve_recall"};
constexpr size_t field_count = sizeof field_names / sizeof field_names[0];
// The fields that depend on the order within tie groups.
const size_t ranking_fields[] = {0, 1, 4, 5, 6, 7};

// ---- codes -----------------------------------------------------------------------

std::vector<uint8_t> random_code(std::mt19937_64 &gen, size_t m)
{
    std::vector<uint8_t> code(m);
    for (uint8_t &b : code)
        b = uint8_t(gen());
    return code;
}

// What the codes are made of.
enum data_kind {
    near_tests,   // training codes a few bits from test codes, in runs of equal codes: ties
    far_tests,    // the same, from the test codes' complements: distances up to 8 M
    all_equal,    // one code everywhere: every distance 0
    test_is_train,  // the test codes are training codes
    random_data,
};

const char *kind_name(data_kind kind)
{
    switch (kind) {
    case near_tests: return "near";
    case far_tests: return "far";
    case all_equal: return "all equal";
    case test_is_train: return "test codes are training codes";
    default: return "random";
    }
}

std::pair<code_set, code_set> make_codes(std::mt19937_64 &gen, data_kind kind, size_t m, size_t n,
                                         size_t nq)
{
    code_set test{m, 0, {}}, train{m, 0, {}};
    if (kind == all_equal) {
        const std::vector<uint8_t> code = random_code(gen, m);
        for (size_t j = 0; j < n; ++j)
            append(train, code);
        for (size_t q = 0; q < nq; ++q)
            append(test, code);
        return {test, train};
    }
    for (size_t q = 0; q < nq; ++q)
        append(test, random_code(gen, m));
    while (train.cols < n) {
        std::vector<uint8_t> code = random_code(gen, m);
        const bool near = kind == near_tests || kind == far_tests;
        if (near && nq > 0 && m > 0 && gen() % 4 != 0) {
            const size_t q = size_t(gen() % nq);
            code.assign(test.column(q), test.column(q) + m);
            if (kind == far_tests)
                for (uint8_t &b : code)
                    b = uint8_t(~b);
            for (int f = int(gen() % 4); f > 0; --f) {
                const size_t bit = size_t(gen() % (8 * m));
                code[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
        }
        for (int repeat = near ? int(gen() % 3) : 0; repeat >= 0 && train.cols < n;
             --repeat)
            append(train, code);
    }
    if (kind == test_is_train && n > 0) {
        test = code_set{m, 0, {}};
        for (size_t q = 0; q < nq; ++q) {
            const size_t j = size_t(gen() % n);
            append(test, std::vector<uint8_t>(train.column(j), train.column(j) + m));
        }
    }
    return {test, train};
}

// ---- the reference -------------------------------------------------------------------

const std::vector<int> &bits_in_byte()
{
    static const std::vector<int> table = [] {
        std::vector<int> t(256, 0);
        for (unsigned v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit)
                t[v] += int((v >> bit) & 1u);
        return t;
    }();
    return table;
}

// Test code q's distance to training code j at q * n + j.
std::vector<int> all_distances(const code_set &test, const code_set &train)
{
    const int *bits = bits_in_byte().data();
    std::vector<int> d(test.cols * train.cols, 0);
    for (size_t q = 0; q < test.cols; ++q)
        for (size_t j = 0; j < train.cols; ++j)
            for (size_t i = 0; i < test.rows; ++i)
                d[q * train.cols + j] += bits[test.column(q)[i] ^ train.column(j)[i]];
    return d;
}

struct problem {
    size_t m = 0, n = 0, nq = 0;
    std::vector<int> distances;   // nq x n
    std::vector<char> relevant;   // nq x n
    std::vector<double> top_r;
    std::vector<double> radius = {2};
    bool average = false;
};

// One test code's ranking figures for one order of its training codes.
struct ranking_figures {
    double ap = nan;
    std::vector<double> ap_at, hits;
};

ranking_figures rank_figures(const problem &p, size_t q, const std::vector<size_t> &order)
{
    ranking_figures f;
    const char *rel = p.relevant.data() + q * p.n;
    std::vector<double> precision_at(p.n, 0);  // at rank k + 1, for relevant ranks
    size_t seen = 0, total = 0;
    double sum = 0;
    for (size_t k = 0; k < order.size(); ++k)
        if (rel[order[k]]) {
            ++seen;
            precision_at[k] = double(seen) / double(k + 1);
            sum += precision_at[k];
        }
    total = seen;
    if (total > 0)
        f.ap = sum / double(total);
    for (double r : p.top_r) {
        const size_t c = size_t(std::min(r, double(p.n)));
        double s = 0, hits = 0;
        for (size_t k = 0; k < c; ++k)
            if (rel[order[k]]) {
                s += precision_at[k];
                ++hits;
            }
        f.ap_at.push_back(hits > 0 ? s / hits : 0);
        f.hits.push_back(hits);
    }
    return f;
}

// The stable order: a stable sort of the columns by distance.
std::vector<size_t> stable_order(const problem &p, size_t q)
{
    std::vector<size_t> order(p.n);
    std::iota(order.begin(), order.end(), size_t(0));
    const int *d = p.distances.data() + q * p.n;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d[a] < d[b]; });
    return order;
}

// Every order of every tie group of test code q, each given to visit.
void each_tie_order(const problem &p, size_t q, const std::function<void(const std::vector<size_t> &)> &visit)
{
    const std::vector<size_t> sorted = stable_order(p, q);
    const int *d = p.distances.data() + q * p.n;
    std::vector<std::vector<size_t>> groups;
    for (size_t k = 0; k < sorted.size(); ++k) {
        if (k == 0 || d[sorted[k]] != d[sorted[k - 1]])
            groups.emplace_back();
        groups.back().push_back(sorted[k]);
    }
    while (true) {
        std::vector<size_t> order;
        for (const auto &g : groups)
            order.insert(order.end(), g.begin(), g.end());
        visit(order);
        size_t g = 0;
        while (g < groups.size() && !std::next_permutation(groups[g].begin(), groups[g].end()))
            ++g;
        if (g == groups.size())
            return;
    }
}

struct figures {
    std::vector<std::vector<double>> fields = std::vector<std::vector<double>>(field_count);
};

double mean(double sum, double count)
{
    return count > 0 ? sum / count : nan;
}

figures reference(const problem &p)
{
    figures out;
    const size_t cuts = p.top_r.size(), top = 8 * p.m;
    std::vector<double> ap_at(cuts, 0), precision(cuts, 0), recall(cuts, 0), none(cuts, 0);
    std::vector<double> curve_precision(top + 1, 0), curve_recall(top + 1, 0), curve_none(top + 1, 0);
    double ap_sum = 0, with_relevant = 0;
    for (size_t q = 0; q < p.nq; ++q) {
        const char *rel = p.relevant.data() + q * p.n;
        const double relevant = double(std::count(rel, rel + p.n, 1));
        // The ranking figures: of the stable order, or the mean over every
        // order of the tie groups.
        ranking_figures f;
        f.ap_at.assign(cuts, 0);
        f.hits.assign(cuts, 0);
        std::vector<double> none_q(cuts, 0);
        double orders = 0, ap = 0;
        auto add = [&](const std::vector<size_t> &order) {
            const ranking_figures one = rank_figures(p, q, order);
            ap += one.ap;
            for (size_t i = 0; i < cuts; ++i) {
                f.ap_at[i] += one.ap_at[i];
                f.hits[i] += one.hits[i];
                none_q[i] += one.hits[i] == 0;
            }
            ++orders;
        };
        if (p.average)
            each_tie_order(p, q, add);
        else
            add(stable_order(p, q));
        out.fields[0].push_back(relevant > 0 ? ap / orders : nan);
        if (relevant > 0) {
            ap_sum += ap / orders;
            ++with_relevant;
        }
        for (size_t i = 0; i < cuts; ++i) {
            const double c = std::min(p.top_r[i], double(p.n));
            const double hits = f.hits[i] / orders;
            ap_at[i] += f.ap_at[i] / orders;
            precision[i] += c > 0 ? hits / c : 0;
            if (relevant > 0)
                recall[i] += hits / relevant;
            none[i] += none_q[i] / orders;
        }
        // The look-up.
        const int *d = p.distances.data() + q * p.n;
        for (size_t r = 0; r <= top; ++r) {
            double within = 0, relevant_within = 0;
            for (size_t j = 0; j < p.n; ++j)
                if (size_t(d[j]) <= r) {
                    ++within;
                    relevant_within += rel[j];
                }
            curve_precision[r] += within > 0 ? relevant_within / within : 0;
            curve_none[r] += within == 0;
            if (relevant > 0)
                curve_recall[r] += relevant_within / relevant;
        }
    }
    const double nq = double(p.nq);
    out.fields[1] = {mean(ap_sum, with_relevant)};
    out.fields[2] = {nq - with_relevant};
    out.fields[3] = p.top_r;
    for (size_t i = 0; i < cuts; ++i) {
        out.fields[4].push_back(mean(ap_at[i], nq));
        out.fields[5].push_back(mean(precision[i], nq));
        out.fields[6].push_back(mean(recall[i], with_relevant));
        out.fields[7].push_back(none[i]);
    }
    out.fields[8] = p.radius;
    for (double given : p.radius) {
        const size_t r = given >= double(top) ? top : size_t(given);
        out.fields[9].push_back(mean(curve_precision[r], nq));
        out.fields[10].push_back(mean(curve_recall[r], with_relevant));
        out.fields[11].push_back(curve_none[r]);
    }
    for (size_t r = 0; r <= top; ++r) {
        out.fields[12].push_back(mean(curve_precision[r], nq));
        out.fields[13].push_back(mean(curve_recall[r], with_relevant));
    }
    return out;
}

// ---- relevance inputs -----------------------------------------------------------------------

// A rows x cols array of a numeric or logical class from column-major values.
standin::array_ptr numbers(int class_id, size_t rows, size_t cols, const std::vector<double> &values)
{
    standin::array_ptr a = standin::make_array(class_id, rows, cols);
    void *data = standin::array_data(a.get());
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        switch (class_id) {
        case host_class_double: static_cast<double *>(data)[i] = v; break;
        case host_class_single: static_cast<float *>(data)[i] = float(v); break;
        case host_class_int8: static_cast<int8_t *>(data)[i] = int8_t(v); break;
        case host_class_uint8: static_cast<uint8_t *>(data)[i] = uint8_t(v); break;
        case host_class_int16: static_cast<int16_t *>(data)[i] = int16_t(v); break;
        case host_class_uint16: static_cast<uint16_t *>(data)[i] = uint16_t(v); break;
        case host_class_int32: static_cast<int32_t *>(data)[i] = int32_t(v); break;
        case host_class_uint32: static_cast<uint32_t *>(data)[i] = uint32_t(v); break;
        case host_class_int64: static_cast<int64_t *>(data)[i] = int64_t(v); break;
        case host_class_uint64: static_cast<uint64_t *>(data)[i] = uint64_t(v); break;
        case host_class_logical: static_cast<uint8_t *>(data)[i] = v != 0; break;
        default: throw std::invalid_argument("numbers: class " + std::to_string(class_id));
        }
    }
    return a;
}

// How relevance is given.
enum relevance_kind { class_labels, memberships, matrix_full, matrix_sparse };

struct relevance_form {
    const char *name;
    relevance_kind kind;
    int test_class, train_class;  // the labels' classes, or the matrix's
    size_t label_rows;            // L of memberships; class labels: 1 for a row, 0 for a column
};

const relevance_form every_form[] = {
    {"double class rows", class_labels, host_class_double, host_class_double, 1},
    {"int8 and uint64 class columns", class_labels, host_class_int8, host_class_uint64, 0},
    {"single and int32 classes", class_labels, host_class_single, host_class_int32, 1},
    {"uint8 and int16 classes", class_labels, host_class_uint8, host_class_int16, 0},
    {"uint16 and uint32 classes", class_labels, host_class_uint16, host_class_uint32, 1},
    {"int64 and double classes", class_labels, host_class_int64, host_class_double, 0},
    {"logical memberships, 5 labels", memberships, host_class_logical, host_class_logical, 5},
    {"double and uint8 memberships, 70 labels", memberships, host_class_double, host_class_uint8, 70},
    {"logical memberships, no labels", memberships, host_class_logical, host_class_logical, 0},
    {"full logical relevance", matrix_full, host_class_logical, 0, 0},
    {"full double relevance", matrix_full, host_class_double, 0, 0},
    {"full int32 relevance", matrix_full, host_class_int32, 0, 0},
    {"sparse double relevance", matrix_sparse, host_class_double, 0, 0},
    {"sparse logical relevance", matrix_sparse, host_class_logical, 0, 0},
};

// The inputs that give relevance, and the relevance they give (into p).
std::vector<standin::array_ptr> relevance_inputs(std::mt19937_64 &gen, const relevance_form &f,
                                                 problem &p)
{
    std::vector<standin::array_ptr> inputs;
    p.relevant.assign(p.nq * p.n, 0);
    if (f.kind == class_labels) {
        const int classes = 1 + int(gen() % 5);
        std::vector<double> test(p.nq), train(p.n);
        for (double &v : test)
            v = double(gen() % classes) - (f.test_class == host_class_double ? 2 : 0);
        for (double &v : train)
            v = double(gen() % classes) - (f.train_class == host_class_double ? 2 : 0);
        // Signed classes hold negative labels, unsigned ones don't.
        auto fit = [](int class_id, std::vector<double> &values) {
            if (class_id == host_class_uint8 || class_id == host_class_uint16 ||
                class_id == host_class_uint32 || class_id == host_class_uint64)
                for (double &v : values)
                    v = std::fabs(v);
        };
        fit(f.test_class, test);
        fit(f.train_class, train);
        // Both sides must be able to hold each other's labels to be equal.
        const bool row = f.label_rows == 1;
        inputs.push_back(numbers(f.test_class, row ? 1 : p.nq, row ? p.nq : 1, test));
        inputs.push_back(numbers(f.train_class, row ? 1 : p.n, row ? p.n : 1, train));
        for (size_t q = 0; q < p.nq; ++q)
            for (size_t j = 0; j < p.n; ++j)
                p.relevant[q * p.n + j] = test[q] == train[j];
    } else if (f.kind == memberships) {
        const size_t l = f.label_rows;
        std::vector<double> test(l * p.nq), train(l * p.n);
        for (double &v : test)
            v = gen() % 4 == 0 ? double(1 + gen() % 3) : 0;
        for (double &v : train)
            v = gen() % 4 == 0 ? double(1 + gen() % 3) : 0;
        inputs.push_back(numbers(f.test_class, l, p.nq, test));
        inputs.push_back(numbers(f.train_class, l, p.n, train));
        for (size_t q = 0; q < p.nq; ++q)
            for (size_t j = 0; j < p.n; ++j)
                for (size_t r = 0; r < l; ++r)
                    if (test[q * l + r] != 0 && train[j * l + r] != 0)
                        p.relevant[q * p.n + j] = 1;
    } else {
        std::vector<double> values(p.n * p.nq);
        const unsigned share = 1 + unsigned(gen() % 6);
        for (size_t q = 0; q < p.nq; ++q)
            for (size_t j = 0; j < p.n; ++j) {
                const double v = gen() % share == 0 ? double(1 + gen() % 3) : 0;
                values[q * p.n + j] = v;
                p.relevant[q * p.n + j] = v != 0;
            }
        if (f.kind == matrix_sparse)
            inputs.push_back(standin::make_sparse(f.test_class, p.n, p.nq, values));
        else
            inputs.push_back(numbers(f.test_class, p.n, p.nq, values));
    }
    return inputs;
}

// ---- calling the extension ------------------------------------------------------------------

// Every field of S, read back.
figures fields_of(const mxArray *s, const std::string &context)
{
    figures got;
    EXPECT_EQ(standin::array_class(s), host_class_struct) << context;
    EXPECT_EQ(standin::array_rows(s), 1u) << context;
    EXPECT_EQ(standin::array_cols(s), 1u) << context;
    const std::vector<std::string> names = standin::struct_fields(s);
    EXPECT_EQ(names, std::vector<std::string>(field_names, field_names + field_count)) << context;
    for (size_t f = 0; f < field_count && f < names.size(); ++f) {
        const mxArray *v = standin::field_value(s, 0, field_names[f]);
        if (v == nullptr) {
            ADD_FAILURE() << context << ": no value for " << field_names[f];
            continue;
        }
        EXPECT_EQ(standin::array_class(v), host_class_double) << context << " " << field_names[f];
        EXPECT_EQ(standin::array_rows(v), 1u) << context << " " << field_names[f];
        got.fields[f] = standin::double_values(v);
    }
    return got;
}

// The first field that differs by more than tolerance (NaN matching NaN).
std::string first_difference(const figures &got, const figures &want, double tolerance)
{
    for (size_t f = 0; f < field_count; ++f) {
        const std::vector<double> &g = got.fields[f], &w = want.fields[f];
        if (g.size() != w.size())
            return std::string(field_names[f]) + " has " + std::to_string(g.size()) +
                   " elements, want " + std::to_string(w.size());
        for (size_t i = 0; i < g.size(); ++i) {
            const bool same = (std::isnan(g[i]) && std::isnan(w[i])) || g[i] == w[i] ||
                              std::fabs(g[i] - w[i]) <= tolerance;
            if (!same) {
                std::ostringstream out;
                out.precision(17);
                out << field_names[f] << "(" << i + 1 << ") is " << g[i] << ", want " << w[i];
                return out.str();
            }
        }
    }
    return "";
}

std::vector<standin::array_ptr> option_inputs(const problem &p, bool with_defaults)
{
    std::vector<standin::array_ptr> inputs;
    inputs.push_back(standin::make_text("TopR"));
    inputs.push_back(standin::make_doubles(1, p.top_r.size(), p.top_r));
    if (!with_defaults || p.radius != std::vector<double>{2}) {
        inputs.push_back(standin::make_text("radius"));
        inputs.push_back(standin::make_doubles(p.radius.size(), 1, p.radius));
    }
    if (p.average || !with_defaults) {
        inputs.push_back(standin::make_text("TIES"));
        inputs.push_back(standin::make_text(p.average ? "Average" : "stable"));
    }
    return inputs;
}

// A call that must succeed: S, nothing printed, nothing the host noticed,
// nothing kept.
figures call_eval(standin::extension *ext, const std::vector<const mxArray *> &inputs,
                  const std::string &context)
{
    const standin::call_result r = standin::call(ext, 1, inputs);
    EXPECT_TRUE(r.ok) << context << ": " << r.error;
    EXPECT_EQ(r.printed, "") << context;
    EXPECT_EQ(standin::persistent_blocks(), 0u) << context;
    for (const std::string &e : standin::take_host_errors())
        ADD_FAILURE() << context << ": the host noticed: " << e;
    if (!r.ok || r.outputs.empty())
        return figures{};
    return fields_of(r.outputs[0].get(), context);
}

struct eval_case {
    std::string name;
    size_t m, n, nq;
    data_kind kind;
    std::vector<double> top_r;
    std::vector<double> radius;
    bool average;
    // Called with NEARCODES_THREADS 1, whose tiles hold four test codes
    // from 13 on; else with the variable unset.
    bool one_thread = false;
};

std::string describe(const eval_case &c, const relevance_form &f, const std::string &build,
                     const char *threads)
{
    std::ostringstream out;
    out << c.name << ": M " << c.m << ", N " << c.n << ", Nq " << c.nq << ", " << kind_name(c.kind)
        << ", " << f.name << ", " << (c.average ? "average" : "stable") << ", " << build
        << ", NEARCODES_THREADS " << (threads ? threads : "unset");
    return out.str();
}

// Codes, relevance and options of a case, the call and the reference.
struct prepared {
    problem p;
    standin::array_ptr test, train;
    std::vector<standin::array_ptr> relevance, options;
    std::vector<const mxArray *> inputs() const
    {
        std::vector<const mxArray *> in = {test.get(), train.get()};
        for (const auto &a : relevance)
            in.push_back(a.get());
        for (const auto &a : options)
            in.push_back(a.get());
        return in;
    }
};

prepared prepare(std::mt19937_64 &gen, const eval_case &c, const relevance_form &f)
{
    prepared out;
    const auto codes = make_codes(gen, c.kind, c.m, c.n, c.nq);
    out.p.m = c.m;
    out.p.n = c.n;
    out.p.nq = c.nq;
    out.p.distances = all_distances(codes.first, codes.second);
    out.p.top_r = c.top_r;
    out.p.radius = c.radius;
    out.p.average = c.average;
    out.test = standin::make_uint8(c.m, c.nq, codes.first.bytes);
    out.train = standin::make_uint8(c.m, c.n, codes.second.bytes);
    out.relevance = relevance_inputs(gen, f, out.p);
    out.options = option_inputs(out.p, gen() % 2 == 0);
    return out;
}

void set_threads(const char *threads)
{
    if (threads)
        setenv(threads_variable, threads, 1);
    else
        unsetenv(threads_variable);
}

class eval_test : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv(threads_variable);
        unsetenv(allowed_starts_variable);
        unsetenv(places_room_variable);
        unset_memory_bound();
        standin::fail_allocation(0);
    }
};

// ---- every length, form, cutoff and radius ----------------------------------------------------

// The builds whose kernels the tables run through.
const char *const every_build[] = {"as_built", "force_table", "force_popcnt", "force_avx2",
                                   "without_popcnt", "without_avx2"};

std::vector<eval_case> shape_cases()
{
    const std::vector<double> cuts = {1, 5, 17, 1000000};
    const std::vector<double> radii = {0, 2, 7, 1000, inf};
    std::vector<eval_case> cases;
    // 80 bytes: past every shape of words, the kernels of any length.
    for (size_t m : {0, 1, 7, 8, 9, 16, 40, 80})
        for (data_kind kind : {near_tests, far_tests, all_equal, test_is_train, random_data})
            cases.push_back({"lengths", m, 90, 7, kind, cuts, radii, false});
    // Past one block of training codes (4096 codes, or 64 KiB of them), so
    // that pass one's later blocks take the kernels for many relevant pairs,
    // in tiles of four test codes and of one.
    for (size_t m : {1, 7, 8, 9, 16, 40, 80})
        cases.push_back({"lengths past a block", m, 4200, 13, near_tests, cuts, radii, false, true});
    // Distances up to 8 M = 2^15, past what a place holds: ranked by pass
    // two alone.
    cases.push_back({"codes of 4096 bytes", 4096, 30, 3, far_tests, cuts, radii, false});
    cases.push_back({"no training codes", 8, 0, 5, near_tests, cuts, radii, false});
    cases.push_back({"no test codes", 8, 40, 0, near_tests, cuts, radii, false});
    cases.push_back({"neither", 3, 0, 0, near_tests, cuts, radii, false});
    cases.push_back({"one of each", 2, 1, 1, near_tests, {1, 2}, {0, inf}, false});
    cases.push_back({"no cutoffs, default radius", 4, 60, 6, near_tests, {}, {2}, false});
    cases.push_back({"cutoffs repeated and unsorted", 2, 70, 5, near_tests,
                     {30, 3, 30, 70, 71, 1}, {16, 3, 3}, false});
    return cases;
}

TEST_F(eval_test, every_length_form_cutoff_and_radius_match_the_reference)
{
    std::mt19937_64 gen(20270101);
    for (const char *build : every_build) {
        standin::extension *ext = standin::load_extension(variant_path(build));
        for (const eval_case &c : shape_cases()) {
            for (const relevance_form &f : every_form) {
                // The full table for each form on the build as it is; the
                // other builds' kernels with one form of each kind.
                if (std::string(build) != "as_built" && f.test_class != host_class_double &&
                    f.kind != matrix_sparse)
                    continue;
                const prepared in = prepare(gen, c, f);
                const char *threads = c.one_thread ? "1" : nullptr;
                set_threads(threads);
                const std::string context = describe(c, f, build, threads);
                const figures got = call_eval(ext, in.inputs(), context);
                EXPECT_EQ(first_difference(got, reference(in.p), 1e-12), "") << context;
            }
        }
    }
}

// ---- 'average' against every order of every tie group ------------------------------------------

// Codes of one byte over few training codes, so that every order of every
// tie group can be enumerated: groups of up to 7 codes (all equal: one
// group of all N), relevance of every form, cutoffs inside and at the edges
// of groups.
TEST_F(eval_test, average_is_the_mean_over_every_order_of_the_tie_groups)
{
    std::mt19937_64 gen(20270202);
    standin::extension *ext = standin::load_extension(eval_path);
    const std::vector<double> cuts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<eval_case> cases;
    for (int round = 0; round < 6; ++round) {
        cases.push_back({"near", 1, 8, 4, near_tests, cuts, {0, 1, 8}, true});
        cases.push_back({"all equal", 1, 7, 3, all_equal, cuts, {0, inf}, true});
        cases.push_back({"no bytes", 0, 6, 3, random_data, cuts, {0}, true});
        cases.push_back({"test codes are training codes", 1, 8, 3, test_is_train, cuts, {2}, true});
    }
    for (const eval_case &c : cases)
        for (const relevance_form &f : every_form) {
            const prepared in = prepare(gen, c, f);
            const std::string context = describe(c, f, "as_built", nullptr);
            const figures got = call_eval(ext, in.inputs(), context);
            EXPECT_EQ(first_difference(got, reference(in.p), 1e-12), "") << context;
        }
}

// Long tie groups, where the closed form sums its harmonic spans by series
// (over 64 places) and the hypergeometric weights cover long ranges: the
// reference is the mean over the orders of the relevant codes' places
// within each group, which is every order's mean, each place set counted
// by how many orders give it.  All codes equal, relevance by class.
TEST_F(eval_test, average_over_long_tie_groups_matches_the_mean_over_their_place_sets)
{
    standin::extension *ext = standin::load_extension(eval_path);
    struct long_case {
        size_t n, relevant;
        std::vector<double> top_r;
    };
    const long_case cases[] = {
        {100, 3, {1, 50, 99, 100}},
        {200, 2, {7, 70, 130, 199}},
        {90, 1, {1, 45, 89}},
        {150, 149, {1, 75, 149}},
    };
    for (const long_case &c : cases) {
        std::vector<double> train_labels(c.n, 0);
        for (size_t j = 0; j < c.relevant; ++j)
            train_labels[j] = 1;
        standin::array_ptr test = standin::make_uint8(1, 1, {7});
        standin::array_ptr train = standin::make_uint8(1, c.n, std::vector<uint8_t>(c.n, 7));
        standin::array_ptr test_labels = numbers(host_class_double, 1, 1, {1});
        standin::array_ptr train_array = numbers(host_class_double, 1, c.n, train_labels);
        standin::array_ptr name = standin::make_text("ties"), value = standin::make_text("average");
        standin::array_ptr cut_name = standin::make_text("topr");
        standin::array_ptr cuts = standin::make_doubles(1, c.top_r.size(), c.top_r);
        const std::string context = "one group of " + std::to_string(c.n) + " with " +
                                    std::to_string(c.relevant) + " relevant";
        const figures got = call_eval(ext, {test.get(), train.get(), test_labels.get(),
                                            train_array.get(), name.get(), value.get(),
                                            cut_name.get(), cuts.get()},
                                      context);
        // Every set of places of the relevant codes is equally likely: up to
        // three relevant codes the sets are enumerated; with all but one
        // relevant, the one place of the other code.
        double ap = 0, sets = 0;
        std::vector<double> ap_at(c.top_r.size(), 0);
        std::vector<size_t> places;
        std::function<void(size_t)> choose = [&](size_t from) {
            if (places.size() == c.relevant) {
                double sum = 0;
                std::vector<double> precision;
                for (size_t i = 0; i < places.size(); ++i) {
                    precision.push_back(double(i + 1) / double(places[i] + 1));
                    sum += precision.back();
                }
                ap += sum / double(c.relevant);
                for (size_t k = 0; k < c.top_r.size(); ++k) {
                    double s = 0, hits = 0;
                    for (size_t i = 0; i < places.size(); ++i)
                        if (double(places[i] + 1) <= c.top_r[k]) {
                            s += precision[i];
                            ++hits;
                        }
                    ap_at[k] += hits > 0 ? s / hits : 0;
                }
                ++sets;
                return;
            }
            for (size_t p = from; p < c.n; ++p) {
                places.push_back(p);
                choose(p + 1);
                places.pop_back();
            }
        };
        if (c.relevant <= 3) {
            choose(0);
        } else {
            for (size_t other = 0; other < c.n; ++other) {
                places.clear();
                for (size_t p = 0; p < c.n; ++p)
                    if (p != other)
                        places.push_back(p);
                choose(c.n);
            }
        }
        ASSERT_EQ(got.fields[0].size(), 1u) << context;
        EXPECT_NEAR(got.fields[0][0], ap / sets, 1e-12) << context;
        for (size_t k = 0; k < c.top_r.size(); ++k)
            EXPECT_NEAR(got.fields[4].at(k), ap_at[k] / sets, 1e-12)
                << context << ", cutoff " << c.top_r[k];
    }
}

// ---- threads ---------------------------------------------------------------------------------------

// Shapes the plan sends each way once two threads are allowed: many test
// codes in tiles; a few (one included) over runs of training columns on
// every thread, which even the smallest estimate of these calls pays for.
// Every thread setting gives the same bits, the reference's figures.  The
// build that reports its plan shows what was decided: with two threads
// allowed, a call answered in tiles runs one round of workers, one over
// runs two rounds a test code (one under 'average'), each asking for two
// threads, and every round runs on what it asked for up to what is
// allowed; packing many training memberships into bit sets takes a round
// of its own before them.  Tie
// groups of thousands cannot be enumerated, so under 'average' the
// reference checks what ties leave alone (the look-up, the counts of
// relevant codes), and the ranking figures are those of one thread, which
// the enumerated cases above check.
// The test build also narrows the room for places to a few, so that its
// calls rank through pass two over tiles and over runs.  At two threads
// the plan is known: over runs when a test code's passes outweigh two
// rounds of waking at their dearest (its pairs cost at least
// pass_ns_per_pair each, so the sizes below decide it), else one round of
// tiles.
TEST_F(eval_test, every_thread_path_and_count_give_the_same_figures)
{
    std::mt19937_64 gen(20270303);
    struct path_case {
        eval_case c;
        relevance_form f;
        bool runs_at_two;
        // A round of its own first, packing the training memberships.
        bool packed_at_two = false;
    };
    const path_case cases[] = {
        {{"tiles", 8, 20000, 120, near_tests, {10, 1000, 30000}, {0, 2, inf}, false}, every_form[0],
         false},
        {{"tiles, average", 8, 20000, 120, near_tests, {10, 1000}, {2}, true}, every_form[6], false},
        {{"tiles, memberships packed on the workers", 8, 20000, 120, near_tests, {10, 1000}, {2},
          false},
         every_form[7], false, true},
        {{"one test code over runs", 8, 200000, 1, near_tests, {100, 150000}, {2, 5}, false},
         every_form[12], true},
        {{"three over runs, average", 4, 400000, 3, near_tests, {100, 50000}, {1}, true},
         every_form[0], true},
        {{"three over runs, memberships", 16, 400000, 3, near_tests, {1, 99999}, {3}, false},
         every_form[6], true},
        {{"two in tiles of one, memberships", 16, 150000, 2, near_tests, {1, 99999}, {3}, false},
         every_form[7], false},
    };
    for (const char *build : {"as_built", "start_failures"}) {
        standin::extension *ext = standin::load_extension(variant_path(build));
        for (const path_case &pc : cases) {
            const prepared in = prepare(gen, pc.c, pc.f);
            problem stable = in.p;
            stable.average = false;
            figures want = reference(stable);
            if (in.p.average)
                for (size_t f : ranking_fields)
                    want.fields[f].clear();
            std::vector<figures> answers;
            for (const char *threads : {"1", "2", "7", static_cast<const char *>(nullptr)}) {
                set_threads(threads);
                for (const char *allowed : {static_cast<const char *>(nullptr), "0", "1"}) {
                    if (std::string(build) != "start_failures" && allowed)
                        continue;
                    if (allowed)
                        setenv(allowed_starts_variable, allowed, 1);
                    else
                        unsetenv(allowed_starts_variable);
                    const std::string context = describe(pc.c, pc.f, build, threads) +
                                                ", starts allowed " + (allowed ? allowed : "all");
                    // An empty pool, so that a limit on starts holds from the first round.
                    if (std::string(build) == "start_failures") {
                        standin::clear_extension(ext);
                        setenv(places_room_variable, "3", 1);
                    } else {
                        unsetenv(places_room_variable);
                    }
                    const size_t rounds_from = worker_rounds.size();
                    answers.push_back(call_eval(ext, in.inputs(), context));
                    if (std::string(build) == "start_failures") {
                        const std::vector<workers_round> rounds = rounds_since(rounds_from);
                        const long limit = allowed ? std::atol(allowed) : -1;
                        EXPECT_EQ(rounds_difference(rounds, limit), "") << context;
                        std::vector<int32_t> asked;
                        for (const workers_round &r : rounds)
                            asked.push_back(r.asked);
                        if (threads && std::string(threads) == "1") {
                            EXPECT_LE(most_asked(rounds), 1) << context;
                        }
                        if (threads && std::string(threads) == "2") {
                            const size_t starts =
                                (pc.packed_at_two ? 1 : 0) +
                                (pc.runs_at_two ? pc.c.nq * (pc.c.average ? 1 : 2) : 1);
                            EXPECT_EQ(asked, std::vector<int32_t>(starts, 2)) << context;
                        }
                        if (threads) {
                            EXPECT_LE(most_asked(rounds), std::atoi(threads)) << context;
                        }
                    }
                    figures checked = answers.back();
                    if (in.p.average)
                        for (size_t f : ranking_fields)
                            checked.fields[f].clear();
                    EXPECT_EQ(first_difference(checked, want, 1e-12), "") << context;
                    EXPECT_EQ(first_difference(answers.back(), answers.front(), 0), "")
                        << context << ": not the bits of one thread";
                }
            }
            unsetenv(allowed_starts_variable);
            unsetenv(places_room_variable);
        }
    }
}

// ---- refusals ---------------------------------------------------------------------------------------

struct refusal_case {
    std::string name;
    int nlhs;
    std::string message;
    std::vector<standin::array_ptr> inputs;
};

template <typename... A>
std::vector<standin::array_ptr> arrays(A &&...a)
{
    std::vector<standin::array_ptr> v;
    (v.push_back(std::forward<A>(a)), ...);
    return v;
}

std::vector<refusal_case> refusal_cases()
{
    using standin::make_doubles;
    using standin::make_text;
    using standin::make_uint8;
    auto codes = [](size_t n = 3) { return make_uint8(2, n); };
    auto labels = [](size_t n = 3) { return make_doubles(1, n, std::vector<double>(n, 1)); };
    auto of_class = [](int class_id, size_t rows = 1, size_t cols = 3) {
        return standin::make_array(class_id, rows, cols);
    };
    const size_t two_31 = size_t(1) << 31;
    std::vector<refusal_case> cases;
    auto add = [&](const std::string &name, int nlhs, const std::string &message,
                   std::vector<standin::array_ptr> inputs) {
        cases.push_back({name, nlhs, message, std::move(inputs)});
    };
    // In check order.
    add("no inputs", 1, "Three or more input arguments required.", {});
    add("two inputs", 1, "Three or more input arguments required.", arrays(codes(), codes()));
    add("two outputs", 2, "One output argument required.",
        arrays(codes(), codes(), labels(), labels()));
    add("double test codes", 1, "Test matrix must be uInt8",
        arrays(make_doubles(2, 3), codes(), labels(), labels()));
    add("logical training codes", 1, "Training matrix must be uInt8",
        arrays(codes(), of_class(host_class_logical, 2, 3), labels(), labels()));
    add("rows differ", 1, "Test and training matrices must have the same number of rows.",
        arrays(make_uint8(3, 3), codes(), labels(), labels()));
    add("too many rows", 1, "Codes must have at most 268435455 rows.",
        arrays(make_uint8(268435456, 0), make_uint8(268435456, 0), labels(0), labels(0)));
    add("too many test columns", 1, "Test matrix must have at most 2147483647 columns.",
        arrays(make_uint8(0, two_31), make_uint8(0, 3), labels(), labels()));
    add("too many training columns", 1, "Training matrix must have at most 2147483647 columns.",
        arrays(make_uint8(0, 3), make_uint8(0, two_31), labels(), labels()));
    add("cell test labels", 1, "Test labels must be a real, full numeric or logical matrix.",
        arrays(codes(), codes(), standin::make_cell(1, 3), labels()));
    add("struct training labels", 1,
        "Training labels must be a real, full numeric or logical matrix.",
        arrays(codes(), codes(), labels(), standin::make_struct(1, 3, {"a"})));
    add("complex test labels", 1, "Test labels must be a real, full numeric or logical matrix.",
        arrays(codes(), codes(), standin::make_array(host_class_double, 1, 3, true), labels()));
    add("sparse training labels", 1,
        "Training labels must be a real, full numeric or logical matrix.",
        arrays(codes(), codes(), labels(), standin::make_sparse(host_class_double, 1, 3, {1, 0, 1})));
    add("N-d test labels", 1, "Test labels must be a real, full numeric or logical matrix.",
        arrays(codes(), codes(), standin::make_array_nd(host_class_double, {1, 1, 3}), labels()));
    add("test labels short", 1,
        "Test labels must have one element or one column for each test code.",
        arrays(codes(), codes(), labels(2), labels()));
    add("training memberships of too many columns", 1,
        "Training labels must have one element or one column for each training code.",
        arrays(codes(), codes(), of_class(host_class_logical, 4, 3),
               of_class(host_class_logical, 4, 4)));
    add("classes and memberships", 1,
        "Test and training labels must both be class labels or both be memberships.",
        arrays(codes(), codes(), labels(), of_class(host_class_logical, 1, 3)));
    add("memberships and classes", 1,
        "Test and training labels must both be class labels or both be memberships.",
        arrays(codes(), codes(), make_doubles(2, 3), labels()));
    add("memberships of different L", 1,
        "Test and training memberships must have the same number of rows.",
        arrays(codes(), codes(), of_class(host_class_logical, 4, 3),
               of_class(host_class_logical, 5, 3)));
    add("NaN test label", 1, "Test labels must not be NaN.",
        arrays(codes(), codes(), make_doubles(1, 3, {1, nan, 2}), labels()));
    // 2^53 + 1 and 2^53 are one double: past 2^53 labels that differ would
    // be taken as equal.
    const auto wide_labels = [](int class_id, uint64_t last) {
        standin::array_ptr a = standin::make_array(class_id, 1, 3);
        const uint64_t values[3] = {1, uint64_t(1) << 53, last};
        std::memcpy(standin::array_data(a.get()), values, sizeof values);
        return a;
    };
    add("int64 test label past 2^53", 1,
        "Test class labels of class int64 or uint64 must lie within -2^53 to 2^53.",
        arrays(codes(), codes(), wide_labels(host_class_int64, (uint64_t(1) << 53) + 1),
               labels()));
    add("int64 test label below -2^53", 1,
        "Test class labels of class int64 or uint64 must lie within -2^53 to 2^53.",
        arrays(codes(), codes(), wide_labels(host_class_int64, uint64_t(-(int64_t(1) << 53) - 1)),
               labels()));
    add("uint64 training label past 2^53", 1,
        "Training class labels of class int64 or uint64 must lie within -2^53 to 2^53.",
        arrays(codes(), codes(), labels(),
               wide_labels(host_class_uint64, (uint64_t(1) << 53) + 2)));
    add("NaN before a label past 2^53", 1, "Test labels must not be NaN.",
        arrays(codes(), codes(), make_doubles(1, 3, {1, nan, 2}),
               wide_labels(host_class_uint64, ~uint64_t(0))));
    add("NaN training membership", 1, "Training labels must not be NaN.",
        arrays(codes(), codes(), numbers(host_class_single, 2, 3, std::vector<double>(6, 0)),
               numbers(host_class_single, 2, 3, {0, 0, 0, nan, 0, 0})));
    // Arrays this long are scanned by the workers as well, a chunk each.
    const size_t many = (size_t(1) << 21) + 3;
    std::vector<double> many_labels(many, 1);
    many_labels.back() = nan;
    add("NaN last of many training labels", 1, "Training labels must not be NaN.",
        arrays(codes(), make_uint8(2, many), labels(), make_doubles(1, many, many_labels)));
    many_labels.back() = 1;
    many_labels[many / 2] = nan;
    add("NaN amid many single training labels", 1, "Training labels must not be NaN.",
        arrays(codes(), make_uint8(2, many), labels(),
               numbers(host_class_single, 1, many, many_labels)));
    add("cell relevance", 1, "Relevance must be a real numeric or logical matrix.",
        arrays(codes(), codes(), standin::make_cell(3, 3)));
    add("char relevance", 1, "Relevance must be a real numeric or logical matrix.",
        arrays(codes(), codes(), of_class(host_class_char, 3, 3), make_text("TopR"), labels(1)));
    add("complex relevance", 1, "Relevance must be a real numeric or logical matrix.",
        arrays(codes(), codes(), standin::make_array(host_class_double, 3, 3, true)));
    add("relevance transposed", 1,
        "Relevance must have one row for each training code and one column for each test code.",
        arrays(codes(2), codes(), of_class(host_class_logical, 2, 3)));
    add("NaN relevance", 1, "Relevance must not be NaN.",
        arrays(codes(), codes(), standin::make_sparse(host_class_double, 3, 3,
                                                      {0, 1, 0, nan, 0, 0, 0, 0, 1})));
    add("numeric option name", 1, "Option names must be text: 'TopR', 'Radius' or 'Ties'.",
        arrays(codes(), codes(), labels(), labels(), make_doubles(1, 1, {1}), labels(1)));
    add("unknown option name", 1, "Unknown option: the options are 'TopR', 'Radius' and 'Ties'.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("Top"), labels(1)));
    add("long option name", 1, "Unknown option: the options are 'TopR', 'Radius' and 'Ties'.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("radiusradiusradius"), labels(1)));
    add("name without a value", 1, "Every option name needs a value.",
        arrays(codes(), codes(), labels(), labels(), make_text("ties"), make_text("average"),
               make_text("TopR")));
    add("TopR of int32", 1, "TopR must be a real, full double vector.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("TopR"), of_class(host_class_int32)));
    add("TopR a matrix", 1, "TopR must be a real, full double vector.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("TopR"), make_doubles(2, 2)));
    add("Radius of text", 1, "Radius must be a real, full double vector.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("Radius"), make_text("2")));
    add("TopR too long for the result", 1,
        "Each field of the result must have at most 2147483647 elements.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("TopR"), make_doubles(1, two_31)));
    add("Radius too long for the result", 1,
        "Each field of the result must have at most 2147483647 elements.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("radius"), make_doubles(two_31, 1)));
    add("TopR of 0", 1, "TopR must hold whole numbers of at least 1.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("topr"), make_doubles(1, 2, {3, 0})));
    add("TopR of 2.5", 1, "TopR must hold whole numbers of at least 1.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("topr"), make_doubles(1, 1, {2.5})));
    add("TopR of Inf", 1, "TopR must hold whole numbers of at least 1.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("topr"), make_doubles(1, 1, {inf})));
    add("Radius of -1", 1, "Radius must hold whole numbers of at least 0, or Inf.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("RADIUS"), make_doubles(1, 1, {-1})));
    add("Radius of NaN", 1, "Radius must hold whole numbers of at least 0, or Inf.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("radius"), make_doubles(1, 1, {nan})));
    add("Radius of -Inf", 1, "Radius must hold whole numbers of at least 0, or Inf.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("radius"), make_doubles(1, 1, {-inf})));
    add("unknown tie rule", 1, "Ties must be 'stable' or 'average'.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("Ties"), make_text("random")));
    add("tie rule not text", 1, "Ties must be 'stable' or 'average'.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("Ties"), labels(1)));
    add("a later option refused after a good one", 1, "Ties must be 'stable' or 'average'.",
        arrays(codes(), codes(), make_doubles(3, 3), make_text("TopR"), labels(2),
               make_text("Ties"), make_text("")));
    return cases;
}

// Each refusal comes before anything is created: with the host's next
// allocation set to fail, a call that created S (or asked for memory) first
// would end with "Out of memory." instead; no array outlives it, none was
// asked for, nothing is printed.
TEST_F(eval_test, every_refusal_in_check_order_creates_nothing)
{
    standin::extension *ext = standin::load_extension(eval_path);
    for (const refusal_case &c : refusal_cases()) {
        std::vector<const mxArray *> inputs;
        for (const standin::array_ptr &a : c.inputs)
            inputs.push_back(a.get());
        const size_t arrays_before = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result r = standin::call(ext, c.nlhs, inputs);
        standin::fail_allocation(0);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.message) << c.name;
        EXPECT_TRUE(r.outputs.empty()) << c.name;
        EXPECT_EQ(r.printed, "") << c.name;
        EXPECT_EQ(standin::live_arrays(), arrays_before) << c.name << ": an array outlived the call";
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u) << c.name << ": memory was asked for";
        EXPECT_EQ(standin::persistent_blocks(), 0u) << c.name;
        for (const std::string &e : standin::take_host_errors())
            ADD_FAILURE() << c.name << ": the host noticed: " << e;
    }
}

// Calls on the edge of the checks are taken: no output asked for, names
// and values in any case, a later pair overriding an earlier one, empty
// cutoffs, a text fourth input taken as the relevance form.
TEST_F(eval_test, inputs_on_the_edge_of_the_checks_are_taken)
{
    standin::extension *ext = standin::load_extension(eval_path);
    std::mt19937_64 gen(20270404);
    eval_case c{"edge", 2, 40, 4, near_tests, {5}, {1}, false};
    prepared in = prepare(gen, c, every_form[10]);
    std::vector<const mxArray *> inputs = {in.test.get(), in.train.get(), in.relevance[0].get()};
    standin::array_ptr r1 = standin::make_text("rAdIuS"), v1 = standin::make_doubles(1, 1, {9});
    standin::array_ptr t = standin::make_text("TOPR"), tv = standin::make_doubles(1, 1, {5});
    standin::array_ptr r2 = standin::make_text("Radius"), v2 = standin::make_doubles(1, 1, {1});
    standin::array_ptr ties = standin::make_text("ties"), tie = standin::make_text("STABLE");
    for (const mxArray *a : {r1.get(), v1.get(), t.get(), tv.get(), r2.get(), v2.get(), ties.get(),
                             tie.get()})
        inputs.push_back(a);
    const standin::call_result r = standin::call(ext, 0, inputs);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(first_difference(fields_of(r.outputs[0].get(), "edge"), reference(in.p), 1e-12), "");

    standin::array_ptr empty_name = standin::make_text("TopR");
    standin::array_ptr empty = standin::make_doubles(0, 0);
    in.p.top_r.clear();
    const figures got = call_eval(ext, {in.test.get(), in.train.get(), in.relevance[0].get(),
                                        empty_name.get(), empty.get(), r2.get(), v2.get()},
                                  "empty cutoffs");
    EXPECT_EQ(first_difference(got, reference(in.p), 1e-12), "");
}

// ---- allocation --------------------------------------------------------------------------------

// A call whose result or scratch the host cannot give ends with the host's
// message and leaves nothing behind, at each of its allocations, on both
// thread paths; a call with fewer allocations than the failing one is whole.
TEST_F(eval_test, a_failed_allocation_leaves_nothing)
{
    standin::extension *ext = standin::load_extension(eval_path);
    std::mt19937_64 gen(20270505);
    const eval_case cases[] = {
        {"tiles", 8, 2000, 30, near_tests, {10, 100}, {2}, false},
        {"over runs", 8, 200000, 1, near_tests, {10}, {2}, false},
        {"no test codes", 8, 10, 0, near_tests, {10}, {2}, true},
    };
    for (const eval_case &c : cases) {
        const prepared in = prepare(gen, c, every_form[0]);
        const figures want = reference(in.p);
        set_threads("2");
        bool whole = false;
        for (long fail_at = 1; !whole && fail_at <= 64; ++fail_at) {
            const std::string context = c.name + ", allocation " + std::to_string(fail_at) + " fails";
            const size_t arrays_before = standin::live_arrays();
            standin::fail_allocation(fail_at);
            const standin::call_result r = standin::call(ext, 1, in.inputs());
            standin::fail_allocation(0);
            // A whole call leaves S and its fields, a failed one nothing.
            EXPECT_EQ(standin::live_arrays(), arrays_before + (r.ok ? 1 + field_count : 0))
                << context;
            EXPECT_EQ(standin::persistent_blocks(), 0u) << context;
            for (const std::string &e : standin::take_host_errors())
                ADD_FAILURE() << context << ": the host noticed: " << e;
            if (!r.ok) {
                EXPECT_EQ(r.error, "Out of memory.") << context;
                EXPECT_GT(fail_at, 0);
                continue;
            }
            whole = true;
            EXPECT_GT(fail_at, 15) << context << ": S and its 14 fields are 15 allocations";
            EXPECT_EQ(first_difference(fields_of(r.outputs.at(0).get(), context), want, 1e-12), "")
                << context;
        }
        EXPECT_TRUE(whole) << c.name << ": no call was whole";
    }
}

// ---- the memory bound ----------------------------------------------------------------------

// A call whose result and least scratch pass the memory bound of a test
// build is refused with its need and nothing made; at the bound it answers
// as the reference does, its scratch within the room beside the result.
// The least scratch (one worker with one test code's counts, and the
// cutoffs' tables) does not depend on Nq: it is what a call of one test
// code of the same shape asks for on one thread.
TEST_F(eval_test, a_call_past_the_memory_bound_is_refused_and_one_at_it_answers)
{
    standin::extension *ext = standin::load_extension(variant_path("start_failures"));
    std::vector<double> many_cuts(3000);
    std::iota(many_cuts.begin(), many_cuts.end(), 1.0);
    struct bound_case {
        eval_case c;
        const relevance_form &f;
    };
    const bound_case cases[] = {
        {{"tiles of test codes", 8, 2000, 70, near_tests, {10, 100}, {2}, false}, every_form[0]},
        {{"a few test codes over many training codes", 8, 200000, 2, near_tests, {100}, {2, 5},
          false},
         every_form[0]},
        {{"memberships of 70 labels", 16, 3000, 9, near_tests, {5}, {0, inf}, false},
         every_form[7]},
        {{"sparse relevance, average", 1, 8, 3, near_tests, {1, 4}, {1}, true}, every_form[12]},
        {{"many cutoffs", 1, 50, 3, near_tests, many_cuts, {2}, false}, every_form[0]},
        {{"no training codes", 8, 0, 5, near_tests, {3}, {2}, false}, every_form[0]},
        {{"no test codes", 40, 30, 0, near_tests, {3}, {2}, false}, every_form[0]},
    };
    std::mt19937_64 gen(20270606);
    const uint64_t unbounded = uint64_t(1) << 50;
    for (const bound_case &bc : cases) {
        const eval_case &c = bc.c;
        SCOPED_TRACE(c.name);
        eval_case one = c;
        one.nq = 1;
        const prepared single = prepare(gen, one, bc.f);
        set_threads("1");
        set_memory_bound(unbounded);
        const standin::call_result least_call = standin::call(ext, 1, single.inputs());
        ASSERT_TRUE(least_call.ok) << least_call.error;
        const uint64_t least = standin::call_bytes_asked_last();
        set_threads(nullptr);

        const prepared in = prepare(gen, c, bc.f);
        const uint64_t points = 8 * c.m + 1;
        const uint64_t outputs = sizeof(double) * (c.nq + 2 + 5 * c.top_r.size() +
                                                   4 * c.radius.size() + 2 * points);
        const uint64_t need = outputs + least;
        set_memory_bound(need - 1);
        const size_t arrays = standin::live_arrays();
        standin::fail_allocation(1);
        const standin::call_result refused = standin::call(ext, 1, in.inputs());
        standin::fail_allocation(0);
        const std::string asked = "A result of " + std::to_string(c.nq) + " test codes, " +
                                  std::to_string(c.top_r.size()) + " cutoffs, " +
                                  std::to_string(c.radius.size()) + " radii and " +
                                  std::to_string(points) + " curve points with its working memory";
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, memory_refusal(asked, need, need - 1,
                                                "Ask for fewer test codes, cutoffs or radii a call."));
        EXPECT_TRUE(refused.outputs.empty());
        EXPECT_EQ(refused.printed, "");
        EXPECT_EQ(standin::live_arrays(), arrays) << "an array outlived the refusal";
        EXPECT_EQ(standin::call_bytes_asked_last(), 0u) << "memory was asked for";

        set_memory_bound(need);
        const figures got = call_eval(ext, in.inputs(), "at the bound");
        EXPECT_LE(standin::call_bytes_asked_last(), least)
            << "the scratch passed the room beside the result";
        EXPECT_EQ(first_difference(got, reference(in.p), 1e-12), "");
    }
    unset_memory_bound();
}

}  // namespace
