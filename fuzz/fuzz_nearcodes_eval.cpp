// libFuzzer target: nearcodes_eval.mexa64 through the stand-in host.
//
// Each input is a series of calls.  A call is built from the bytes rather
// than read as raw arrays, so that most calls get past the checks: a fault
// byte (none, or one wrong input or count), a thread byte, the options (up
// to four name-value pairs of known and unknown names, cutoffs and radii
// from values on the edges of the call's own codes, tie rules, a name left
// without its value), the codes (M from 0 to 40 bytes, up to 40 training
// and 6 test codes, near the base code or raw), and the relevance in one of
// its forms: class labels of any numeric class, memberships, a full or a
// sparse matrix.  Every call must end with the message its earliest
// failing check gives, or return S with every field as this file computes
// it: distances bit by bit, a stable sort, each figure by its definition,
// and under 'average' the mean over every order of every tie group.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_knn_layout.h"

namespace {

const char extension_path[] = MEXA64_DIR "/nearcodes_eval.mexa64";
const int most_calls = 6;
// check_call sets this variable from the call's thread byte just before the call and unsets it
// right after, so one call's setting does not reach the next.
const char threads_variable[] = "NEARCODES_THREADS";
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Lengths with kernels of their own and between them, and the most codes.
const size_t code_lengths[] = {0, 1, 3, 7, 8, 9, 16, 33, 40};
const size_t most_train = 40;
const size_t most_test = 6;
// Under 'average' the orders of every tie group are enumerated, so the
// training codes stay this few.
const size_t most_train_average = 7;
const size_t most_labels = 70;

// The position here is the index figures() fills: out[0] is "ap", out[8] is "radius", out[13] is
// "curve_recall". check_call also compares this list with the struct's own field list in order, so
// a new field must be added at the same place here and in figures().
const char *const field_names[] = {
    "ap", "map", "no_relevant", "top_r", "map_at_r", "precision_at_r", "recall_at_r",
    "none_in_top_r", "radius", "precision_within", "recall_within", "retrieved_none",
    "curve_precision", "curve_recall"};
const size_t field_count = sizeof field_names / sizeof field_names[0];

// The classes labels and relevance matrices come in.
const int label_classes[] = {
    host_class_double, host_class_single, host_class_int8, host_class_uint8, 10, 11,
    host_class_int32, 13, 14, 15};
const int label_class_count = int(sizeof label_classes / sizeof label_classes[0]);

// fault_kinds must stay last, since check_call draws modulo twice its value. A fault is a change
// made while the inputs are built, and some act in one form only: fault_label_rows leaves a call
// with class labels as it was. expect_call never sees the fault, so such a call is simply expected
// to succeed if all else is right.
enum fault {
    fault_none, fault_two_inputs, fault_two_outputs, fault_double_test, fault_rows_differ,
    fault_test_count, fault_nan_test, fault_nan_train, fault_mixed_forms, fault_label_rows,
    fault_relevance_transposed, fault_kinds
};

enum form { form_classes, form_memberships, form_full, form_sparse, form_kinds };

// ---- what a call is made of ---------------------------------------------------------

// One input as this file knows it: enough to decide each check.
struct described {
    // The values are kept as doubles before any conversion to the class, so the checks and figures
    // work on what was drawn while make() writes what the class can store. Text has its characters
    // in text and leaves values empty.
    int class_id = host_class_double;
    size_t rows = 0, cols = 0;
    bool sparse = false;
    std::vector<double> values;  // column-major, rows x cols
    std::string text;            // char arrays
};

described text(const std::string &t)
{
    described d;
    d.class_id = standin::host_class_char;
    d.rows = 1;
    d.cols = t.size();
    d.text = t;
    return d;
}

// The resize keeps values at rows * cols elements, which the column-major indexing in expect_call
// and the copy in make() depend on. Short input is padded with zeros: fault_rows_differ passes an
// empty list and gets (m + 1) * nq of them.
described numbers(int class_id, size_t rows, size_t cols, std::vector<double> values)
{
    described d;
    d.class_id = class_id;
    d.rows = rows;
    d.cols = cols;
    d.values = std::move(values);
    d.values.resize(rows * cols, 0);
    return d;
}

// An integer class's value of v as the host converts it: rounded, NaN 0,
// and saturated at the class's ends.
template <typename T>
T saturated(double v)
{
    // NaN has to go first: it compares false with both ends and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v))
        return T(0);
    // For 64-bit classes the maximum is not a double and rounds up, int64's to 2^63. The test
    // therefore has to be >=, or v = 2^63 would reach the cast out of range. Halves round away
    // from zero: 2.5 gives 3 and -2.5 gives -3.
    const double low = double(std::numeric_limits<T>::lowest()), high = double(std::numeric_limits<T>::max());
    return v <= low ? std::numeric_limits<T>::lowest() : v >= high ? std::numeric_limits<T>::max() : T(std::round(v));
}

// Turns a description into a host array. Text and sparse inputs are handed whole to the host's own
// builders, and what remains is dense and written element by element in the type the class id
// stands for. A class with no case of its own is written as one byte of 0 or 1, so a logical made
// from 3 holds 1.
standin::array_ptr make(const described &d)
{
    if (d.class_id == standin::host_class_char)
        return standin::make_text(d.text);
    if (d.sparse)
        return standin::make_sparse(d.class_id, d.rows, d.cols, d.values);
    standin::array_ptr a = standin::make_array(d.class_id, d.rows, d.cols);
    void *data = standin::array_data(a.get());
    for (size_t i = 0; i < d.values.size(); ++i) {
        const double v = d.values[i];
        switch (d.class_id) {
        case host_class_double: static_cast<double *>(data)[i] = v; break;
        case host_class_single: static_cast<float *>(data)[i] = float(v); break;
        case host_class_int8: static_cast<int8_t *>(data)[i] = saturated<int8_t>(v); break;
        case host_class_uint8: static_cast<uint8_t *>(data)[i] = saturated<uint8_t>(v); break;
        case 10: static_cast<int16_t *>(data)[i] = saturated<int16_t>(v); break;
        case 11: static_cast<uint16_t *>(data)[i] = saturated<uint16_t>(v); break;
        case host_class_int32: static_cast<int32_t *>(data)[i] = saturated<int32_t>(v); break;
        case 13: static_cast<uint32_t *>(data)[i] = saturated<uint32_t>(v); break;
        case 14: static_cast<int64_t *>(data)[i] = saturated<int64_t>(v); break;
        case 15: static_cast<uint64_t *>(data)[i] = saturated<uint64_t>(v); break;
        default: static_cast<uint8_t *>(data)[i] = v != 0; break;  // logical
        }
    }
    return a;
}

// Takes the numeric class ids as one unbroken range that ends at 15. Char and logical have to fall
// outside it, because label_kind tells class labels from memberships by this answer.
bool is_numeric(int class_id)
{
    return class_id >= host_class_double && class_id <= 15;
}

// An int64 or uint64 array holding, as the host stores it, a whole number
// past 2^53 in magnitude.
bool past_exact(const described &d)
{
    // Doubles hold every whole number up to this size. Beyond it two different 64-bit labels can
    // turn into the same double and compare equal. The bound itself passes, as the comparisons are
    // strict.
    const double most_exact = 9007199254740992.0;  // 2^53
    for (double v : d.values) {
        if (d.class_id == 14) {
            const int64_t stored = saturated<int64_t>(v);
            if (stored > int64_t(most_exact) || stored < -int64_t(most_exact))
                return true;
        } else if (d.class_id == 15 && saturated<uint64_t>(v) > uint64_t(most_exact)) {
            return true;
        }
    }
    return false;
}

// Looks at the values before conversion. A NaN placed in an integer array would be reported here
// although the stored element is 0, so check_call puts NaN into double or single arrays only.
bool holds_nan(const described &d)
{
    return std::any_of(d.values.begin(), d.values.end(), [](double v) { return std::isnan(v); });
}

// ---- the expected end of a call ---------------------------------------------------------

struct expectation {
    // Empty means the call must return S; otherwise the exact error text that is due, with the
    // other members left unused.
    std::string message;
    // What the checks take: relevance of (q, j) at q * n + j, cutoffs,
    // radii, the tie rule.
    std::vector<char> relevant;
    // Without options there are no cutoffs, so the four cutoff fields are empty rows, and there is
    // the single radius 2.
    std::vector<double> top_r, radius = {2};
    bool average = false;
};

expectation refused(const std::string &message)
{
    expectation e;
    e.message = message;
    return e;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// An empty array of any shape counts as a vector, so 0 x 0, 1 x 0 and 0 x 1 are all accepted as no
// cutoffs or no radii. A 2 x 2 array is not.
bool is_vector(const described &d)
{
    return d.class_id == host_class_double && !d.sparse &&
           (d.rows == 1 || d.cols == 1 || d.rows * d.cols == 0);
}

// A label array is class labels when it is numeric, not logical, one row or
// one column, and one element a code; memberships when it has a column a
// code.  0 classes, 1 memberships, 2 wrong count.
int label_kind(const described &d, size_t codes)
{
    // This test comes first because a 1 x N numeric row also has one column a code; it is read as
    // class labels. The same row as logical fails is_numeric and is read as memberships with one
    // label.
    if (is_numeric(d.class_id) && (d.rows == 1 || d.cols == 1) && d.rows * d.cols == codes)
        return 0;
    return d.cols == codes ? 1 : 2;
}

// Predicts the end of a call from its inputs alone. The order of the checks is part of what is
// tested: with double test codes and an unknown option in one call, the message about the test
// matrix is due. Moving a check here changes which message is expected whenever two things are
// wrong.
expectation expect_call(int nlhs, const std::vector<described> &in)
{
    // Has to come before in[0] to in[2] are touched, as a call may arrive with two inputs.
    if (in.size() < 3)
        return refused("Three or more input arguments required.");
    if (nlhs > 1)
        return refused("One output argument required.");
    const described &test = in[0], &train = in[1];
    if (test.class_id != host_class_uint8)
        return refused("Test matrix must be uInt8");
    if (train.class_id != host_class_uint8)
        return refused("Training matrix must be uInt8");
    if (test.rows != train.rows)
        return refused("Test and training matrices must have the same number of rows.");
    const size_t n = train.cols, nq = test.cols;
    expectation e;
    e.relevant.assign(n * nq, 0);
    // A fourth input that is text is an option name, so the third is a relevance matrix. When the
    // options start with a number in place of a name, the third and fourth inputs are read as test
    // and training labels instead, and the message due comes from the label checks.
    const bool relevance_form = in.size() == 3 || in[3].class_id == standin::host_class_char;
    size_t first_option = 4;
    if (relevance_form) {
        const described &r = in[2];
        if (!(is_numeric(r.class_id) || r.class_id == standin::host_class_logical))
            return refused("Relevance must be a real numeric or logical matrix.");
        if (r.rows != n || r.cols != nq)
            return refused("Relevance must have one row for each training code and one column "
                           "for each test code.");
        if (holds_nan(r))
            return refused("Relevance must not be NaN.");
        // Column q of the matrix belongs to test code q, so the column-major position q * n + j is
        // also the position in e.relevant. Any non-zero value, negative or fractional too, means
        // relevant.
        for (size_t q = 0; q < nq; ++q)
            for (size_t j = 0; j < n; ++j)
                e.relevant[q * n + j] = r.values[q * n + j] != 0;
        first_option = 3;
    } else {
        const described &a = in[2], &b = in[3];
        // Labels must be full, while a relevance matrix may be sparse.
        const auto plain = [](const described &d) {
            return (is_numeric(d.class_id) || d.class_id == standin::host_class_logical) && !d.sparse;
        };
        if (!plain(a))
            return refused("Test labels must be a real, full numeric or logical matrix.");
        // The kind follows from the shape, not from what the decoder meant. With one test code and
        // one label too many, a 2 x 1 numeric column is no longer one element a code but is one
        // column a code, so it passes here as memberships and meets the mixed-forms check below.
        const int ka = label_kind(a, nq);
        if (ka == 2)
            return refused("Test labels must have one element or one column for each test code.");
        if (!plain(b))
            return refused("Training labels must be a real, full numeric or logical matrix.");
        const int kb = label_kind(b, n);
        if (kb == 2)
            return refused("Training labels must have one element or one column for each "
                           "training code.");
        if (ka != kb)
            return refused("Test and training labels must both be class labels or both be "
                           "memberships.");
        // Class labels are exempt: one side may be a row and the other a column.
        if (ka == 1 && a.rows != b.rows)
            return refused("Test and training memberships must have the same number of rows.");
        if (holds_nan(a))
            return refused("Test labels must not be NaN.");
        if (holds_nan(b))
            return refused("Training labels must not be NaN.");
        // Memberships are exempt, since they are only tested for being non-zero and their size
        // does not matter.
        if (ka == 0 && past_exact(a))
            return refused("Test class labels of class int64 or uint64 must lie within -2^53 to "
                           "2^53.");
        if (ka == 0 && past_exact(b))
            return refused("Training class labels of class int64 or uint64 must lie within -2^53 "
                           "to 2^53.");
        for (size_t q = 0; q < nq; ++q)
            for (size_t j = 0; j < n; ++j) {
                bool rel = false;
                // Labels of different classes are compared as doubles, so an int8 3 matches a
                // single 3. Memberships are relevant as soon as one label is set on both sides;
                // with no label rows nothing is relevant.
                if (ka == 0)
                    rel = a.values[q] == b.values[j];
                else
                    for (size_t l = 0; l < a.rows && !rel; ++l)
                        rel = a.values[q * a.rows + l] != 0 && b.values[j * b.rows + l] != 0;
                e.relevant[q * n + j] = rel;
            }
    }
    // Pairs are taken from left to right and the first bad one decides the message. A name given
    // twice is allowed, and the later value replaces the earlier one.
    for (size_t i = first_option; i < in.size(); i += 2) {
        if (in[i].class_id != standin::host_class_char)
            return refused("Option names must be text: 'TopR', 'Radius' or 'Ties'.");
        const std::string name = lower(in[i].text);
        if (name != "topr" && name != "radius" && name != "ties")
            return refused("Unknown option: the options are 'TopR', 'Radius' and 'Ties'.");
        // Checked after the name, so an unknown name standing last without a value still gives the
        // unknown-option message.
        if (i + 1 >= in.size())
            return refused("Every option name needs a value.");
        const described &v = in[i + 1];
        if (name == "topr") {
            if (!is_vector(v))
                return refused("TopR must be a real, full double vector.");
            for (double r : v.values)
                if (!(std::isfinite(r) && r == std::floor(r) && r >= 1))
                    return refused("TopR must hold whole numbers of at least 1.");
            e.top_r = v.values;
        } else if (name == "radius") {
            if (!is_vector(v))
                return refused("Radius must be a real, full double vector.");
            for (double r : v.values)
                if (!(r == inf || (std::isfinite(r) && r == std::floor(r) && r >= 0)))
                    return refused("Radius must hold whole numbers of at least 0, or Inf.");
            e.radius = v.values;
        } else {
            // A value that is not text becomes the empty rule, which matches neither name and is
            // refused like an unknown word.
            const std::string rule = v.class_id == standin::host_class_char ? lower(v.text) : "";
            if (rule != "stable" && rule != "average")
                return refused("Ties must be 'stable' or 'average'.");
            e.average = rule == "average";
        }
    }
    return e;
}

// ---- the figures, by their definitions ----------------------------------------------------

int bit_distance(const uint8_t *a, const uint8_t *b, size_t bytes)
{
    // Counts the set bits of the XOR one at a time, with no table or word tricks that could share
    // a mistake with the code under test. Bytes 0x0b and 0x08 differ in 0x03, giving 2. With no
    // bytes the distance is 0.
    int d = 0;
    for (size_t i = 0; i < bytes; ++i)
        for (unsigned x = unsigned(a[i] ^ b[i]); x != 0; x >>= 1)
            d += int(x & 1u);
    return d;
}

// An empty mean is NaN, not 0. This gives NaN for the averages when there are no test codes, or
// when none of them has a relevant training code.
double mean(double sum, double count)
{
    return count > 0 ? sum / count : nan;
}

// Every field of S.  d: q * n + j distances.
std::vector<std::vector<double>> figures(const expectation &e, size_t m, size_t n, size_t nq,
                                         const std::vector<int> &d)
{
    // The largest possible distance is 8 * m bits, so the curves have 8 * m + 1 points, for radius
    // 0 up to top. Codes of no bytes have one point.
    const size_t cuts = e.top_r.size(), top = 8 * m;
    std::vector<std::vector<double>> out(field_count);
    std::vector<double> ap_at(cuts, 0), precision(cuts, 0), recall(cuts, 0), none(cuts, 0);
    std::vector<double> curve_p(top + 1, 0), curve_r(top + 1, 0), curve_none(top + 1, 0);
    double ap_sum = 0, with_relevant = 0;
    for (size_t q = 0; q < nq; ++q) {
        const char *rel = e.relevant.data() + q * n;
        const int *dq = d.data() + q * n;
        // Counts elements equal to 1, so e.relevant must hold exactly 0 or 1 and not just any
        // non-zero value. The sums of rel[j] further down need the same.
        const double relevant = double(std::count(rel, rel + n, 1));
        std::vector<size_t> order(n);
        for (size_t j = 0; j < n; ++j)
            order[j] = j;
        // Equal distances stay in order of training index. That is the 'stable' ranking, and it
        // also leaves each tie group ascending, which is where next_permutation must start to
        // reach every order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dq[a] < dq[b]; });
        // Cuts the ranking into runs of equal distance. Distances {2, 0, 2, 1} rank as 1, 3, 0, 2
        // and give the groups {1}, {3} and {0, 2}.
        std::vector<std::vector<size_t>> groups;
        for (size_t k = 0; k < n; ++k) {
            if (k == 0 || dq[order[k]] != dq[order[k - 1]])
                groups.emplace_back();
            groups.back().push_back(order[k]);
        }
        // Sums over all orders visited for this test code; they are divided by orders before they
        // join the totals over test codes.
        double orders = 0, ap = 0;
        std::vector<double> at(cuts, 0), hits_sum(cuts, 0), none_q(cuts, 0);
        // Scores one complete order, the groups laid end to end as they now stand, and adds it to
        // the sums. With relevant codes at ranks 1 and 3 the precisions are 1 and 2/3, so ap grows
        // by 5/6.
        const std::function<void()> visit = [&] {
            std::vector<size_t> o;
            for (const auto &g : groups)
                o.insert(o.end(), g.begin(), g.end());
            double seen = 0, sum = 0;
            std::vector<double> prec(n, 0);
            for (size_t k = 0; k < n; ++k)
                if (rel[o[k]]) {
                    ++seen;
                    prec[k] = seen / double(k + 1);
                    sum += prec[k];
                }
            ap += seen > 0 ? sum / seen : 0;
            for (size_t i = 0; i < cuts; ++i) {
                // The cap at n must come before the conversion, since a cutoff such as 1e300 does
                // not fit size_t.
                const size_t c = size_t(std::min(e.top_r[i], double(n)));
                double s = 0, hits = 0;
                for (size_t k = 0; k < c; ++k)
                    if (rel[o[k]]) {
                        s += prec[k];
                        ++hits;
                    }
                // Divides by the relevant codes found within the cutoff, not by all of them: with
                // relevant ranks 1 and 3, a cutoff of 2 gives 1 / 1. prec[k] depends only on ranks
                // up to k, so it can be reused for each cutoff.
                at[i] += hits > 0 ? s / hits : 0;
                hits_sum[i] += hits;
                none_q[i] += hits == 0;
            }
            ++orders;
        };
        if (e.average) {
            // Steps through the orders like an odometer. next_permutation returns false after a
            // group's last order and puts it back to ascending, and the loop then carries to the
            // next group; when all groups have wrapped, every combination was visited once. Groups
            // of 2 and 3 give 2 * 6 = 12 visits, and seven codes in one group give 5040. With no
            // training codes there are no groups and one visit.
            while (true) {
                visit();
                size_t g = 0;
                while (g < groups.size() && !std::next_permutation(groups[g].begin(), groups[g].end()))
                    ++g;
                if (g == groups.size())
                    break;
            }
        } else {
            visit();
        }
        // A test code with no relevant training code gets NaN here and is left out of the mean in
        // out[1]; out[2] counts such codes.
        out[0].push_back(relevant > 0 ? ap / orders : nan);
        if (relevant > 0) {
            ap_sum += ap / orders;
            ++with_relevant;
        }
        for (size_t i = 0; i < cuts; ++i) {
            // Precision divides by the capped cutoff, so a cutoff of 5 over 3 training codes
            // divides by 3. c is 0 only when there are no training codes.
            const double c = std::min(e.top_r[i], double(n));
            const double hits = hits_sum[i] / orders;
            ap_at[i] += at[i] / orders;
            precision[i] += c > 0 ? hits / c : 0;
            if (relevant > 0)
                recall[i] += hits / relevant;
            // Under 'average' this adds the share of orders without a hit. If one of two tied
            // nearest codes is relevant, a cutoff of 1 adds 0.5, so the field need not be a whole
            // number.
            none[i] += none_q[i] / orders;
        }
        // The codes within a radius do not depend on how ties are ordered, so this part needs no
        // enumeration.
        for (size_t r = 0; r <= top; ++r) {
            double within = 0, relevant_within = 0;
            for (size_t j = 0; j < n; ++j)
                if (size_t(dq[j]) <= r) {
                    ++within;
                    relevant_within += rel[j];
                }
            curve_p[r] += within > 0 ? relevant_within / within : 0;
            curve_none[r] += within == 0;
            if (relevant > 0)
                curve_r[r] += relevant_within / relevant;
        }
    }
    // From here on the divisor matters: average precision and recall are means over the test codes
    // that have a relevant code, while precision and the figures at a cutoff in out[4] are means
    // over all nq, with 0 for a code that found nothing.
    out[1] = {mean(ap_sum, with_relevant)};
    out[2] = {double(nq) - with_relevant};
    out[3] = e.top_r;
    for (size_t i = 0; i < cuts; ++i) {
        out[4].push_back(mean(ap_at[i], double(nq)));
        out[5].push_back(mean(precision[i], double(nq)));
        out[6].push_back(mean(recall[i], with_relevant));
        out[7].push_back(none[i]);
    }
    out[8] = e.radius;
    for (double given : e.radius) {
        // Radii of top or more, Inf included, read the last curve point; clamping first keeps Inf
        // and 1e300 away from the cast. A radius of 2 reads curve_p[2], so out[9] repeats an
        // element of out[12].
        const size_t r = given >= double(top) ? top : size_t(given);
        out[9].push_back(mean(curve_p[r], double(nq)));
        out[10].push_back(mean(curve_r[r], with_relevant));
        out[11].push_back(curve_none[r]);
    }
    for (size_t r = 0; r <= top; ++r) {
        out[12].push_back(mean(curve_p[r], double(nq)));
        out[13].push_back(mean(curve_r[r], with_relevant));
    }
    return out;
}

// ---- decoding a call ---------------------------------------------------------------------------

// A cutoff or radius by the call's own codes: edges of N and of 8 M, and
// values the checks must refuse.
double edge_value(uint8_t b, size_t m, size_t n)
{
    // n is converted before 1 is taken off, so n = 0 gives -1 and does not wrap. The byte picks by
    // position, so inserting or moving an entry changes what stored fuzz inputs decode to.
    const double values[] = {0, 1, 2, 3, double(n), double(n) + 1, double(n) - 1, 8.0 * double(m),
                             8.0 * double(m) + 1, 8.0 * double(m) - 1, inf, -inf, nan, -1, 2.5,
                             1e300, 2147483647.0, 5};
    return values[b % (sizeof values / sizeof values[0])];
}

// Keeps the option bytes undecoded, because the options are built twice: once to learn whether
// 'average' is asked for, and again when the number of training codes is known.
struct option_plan {
    uint8_t name, value, length;
    std::vector<uint8_t> picks;
};

// Depends on its arguments alone, so both builds from one plan have the same names and rules. Only
// cutoffs and radii that come from n can differ between them.
std::vector<described> option_inputs(const std::vector<option_plan> &options, bool drop_last_value,
                                      size_t m, size_t n)
{
    static const char *const names[] = {"TopR", "topr", "Radius", "RADIUS", "Ties", "ties",
                                        "Top", "radiusradiusradius"};
    static const char *const rules[] = {"stable", "average", "AVERAGE", "Stable", "random", ""};
    std::vector<described> out;
    for (const option_plan &o : options) {
        // 0 to 3 name a vector option, 4 and 5 the tie rule, 6 and 7 are unknown names, and 8 and
        // 9 put a number where the name belongs. The first and last groups all get a numeric
        // vector as value.
        const int which = o.name % 10;
        if (which >= 8)
            out.push_back(numbers(host_class_double, 1, 1, {1}));
        else
            out.push_back(text(names[which]));
        const bool vector_value = which < 4;
        if (vector_value || which >= 6) {
            std::vector<double> values;
            for (uint8_t p : o.picks)
                values.push_back(edge_value(p, m, n));
            // Shape 6 has the wrong class, and shape 7 with four picks is a 2 x 2 matrix; both are
            // refused for a vector option. The rest are rows or columns, and with no picks they
            // are valid empty vectors.
            const int shape = o.value % 8;
            if (shape == 6)
                out.push_back(numbers(host_class_int32, 1, values.size(), values));
            else if (shape == 7 && values.size() == 4)
                out.push_back(numbers(host_class_double, 2, 2, values));
            else if (shape % 2 == 0)
                out.push_back(numbers(host_class_double, 1, values.size(), values));
            else
                out.push_back(numbers(host_class_double, values.size(), 1, values));
        } else {
            const int rule = o.value % 8;
            if (rule >= 6)
                out.push_back(numbers(host_class_double, 1, 1, {1}));
            else
                out.push_back(text(rules[rule]));
        }
    }
    // Removes the last pair's value and leaves its name as the final input.
    if (drop_last_value && !out.empty())
        out.pop_back();
    return out;
}

// True for any text 'average', even if a later Ties option overrides it. That can only make the
// call smaller, whereas a missed one could let the enumeration in figures() grow to 40 tied codes.
bool asks_average(const std::vector<described> &opts)
{
    for (const described &d : opts)
        if (d.class_id == standin::host_class_char && lower(d.text) == "average")
            return true;
    return false;
}

// A label or relevance value: small whole numbers, every class can hold them.
double small_value(fuzz::byte_reader &in, int levels)
{
    return double(fuzz::next_byte(in) % levels);
}

// Decodes one call, predicts its end with expect_call, runs it and compares. The bytes are
// consumed in a fixed sequence, and some are read only for certain forms or faults, so adding or
// moving a read shifts the meaning of every byte after it.
void check_call(standin::extension *ext, const uint8_t *base, fuzz::byte_reader &in)
{
    // Remainders from fault_kinds up also mean no fault, so 12 of the 22 remainders build the call
    // without one.
    const int fault_kind = fuzz::next_byte(in) % (2 * fault_kinds);
    const int fault = fault_kind < fault_kinds ? fault_kind : fault_none;
    const char *threads = fuzz::knn_thread_settings[fuzz::next_byte(in) & 3];

    // The options first: under 'average' the training codes stay few.
    std::vector<option_plan> options(fuzz::next_byte(in) % 5);
    for (option_plan &o : options) {
        o.name = fuzz::next_byte(in);
        o.value = fuzz::next_byte(in);
        o.length = fuzz::next_byte(in) % 5;
        for (int k = 0; k < o.length; ++k)
            o.picks.push_back(fuzz::next_byte(in));
    }
    const bool drop_last_value = fuzz::next_byte(in) % 8 == 0;

    const size_t m = code_lengths[fuzz::next_byte(in) % (sizeof code_lengths / sizeof code_lengths[0])];
    // N is still undrawn, so 0 stands in for it. The texts do not depend on N, which makes the
    // answer of asks_average hold for the real options too.
    const std::vector<described> opts_probe = option_inputs(options, drop_last_value, m, 0);
    const size_t train_limit = asks_average(opts_probe) ? most_train_average : most_train;
    const size_t n = fuzz::next_byte(in) % (train_limit + 1);
    const size_t nq = fuzz::next_byte(in) % (most_test + 1);
    const int mode = fuzz::next_byte(in) % 3 == 0 ? fuzz::data_raw : fuzz::data_near;
    const std::vector<uint8_t> test_codes =
        mode == fuzz::data_raw ? fuzz::read_raw(in, m * nq) : fuzz::derived_codes(in, base, m, nq, mode);
    const std::vector<uint8_t> train_codes =
        mode == fuzz::data_raw ? fuzz::read_raw(in, m * n) : fuzz::derived_codes(in, base, m, n, mode);

    std::vector<described> inputs;
    described test = numbers(host_class_uint8, m, nq, std::vector<double>(test_codes.begin(), test_codes.end()));
    // Only the class changes; the same code values are then written as doubles, so the class is
    // the sole reason to refuse the test matrix.
    if (fault == fault_double_test)
        test.class_id = host_class_double;
    if (fault == fault_rows_differ)
        test = numbers(host_class_uint8, m + 1, nq, {});
    inputs.push_back(test);
    inputs.push_back(numbers(host_class_uint8, m, n, std::vector<double>(train_codes.begin(), train_codes.end())));

    const int kind = fuzz::next_byte(in) % form_kinds;
    const uint8_t class_byte = fuzz::next_byte(in);
    if (kind == form_classes) {
        // The two classes come from different parts of one byte, so they often differ. Byte 37
        // gives 37 % 10 = 7, class 13, for the test labels and 37 / 16 = 2, int8, for the training
        // labels.
        const int test_class = label_classes[class_byte % label_class_count];
        const int train_class = label_classes[(class_byte / 16) % label_class_count];
        const bool rows = fuzz::next_byte(in) % 2 == 0;
        const size_t test_count = fault == fault_test_count ? nq + 1 : nq;
        std::vector<double> a(test_count), b(n);
        // Four label values over up to 40 codes make matches common.
        for (double &v : a)
            v = small_value(in, 4);
        for (double &v : b)
            v = small_value(in, 4);
        // The class conditions keep NaN in arrays that can store it, as holds_nan requires. With
        // another class, or no elements, the fault changes nothing.
        if (fault == fault_nan_test && !a.empty() && test_class == host_class_double)
            a[0] = nan;
        if (fault == fault_nan_train && !b.empty() && train_class == host_class_single)
            b.back() = nan;
        inputs.push_back(numbers(test_class, rows ? 1 : test_count, rows ? test_count : 1, a));
        // A logical row of n elements counts as memberships by label_kind, while the test labels
        // are class labels.
        if (fault == fault_mixed_forms)
            inputs.push_back(numbers(standin::host_class_logical, 1, n, b));
        else
            inputs.push_back(numbers(train_class, rows ? 1 : n, rows ? n : 1, b));
    } else if (kind == form_memberships) {
        const int classes[] = {standin::host_class_logical, host_class_double, host_class_uint8,
                               host_class_single};
        const size_t labels_values[] = {0, 1, 2, 5, 63, 64, 65, most_labels};
        // With one label and a numeric class, the 1 x N row is class labels to label_kind, so two
        // zeros then match; as logical memberships they would not. expect_call works this out from
        // the shape.
        const size_t l = labels_values[fuzz::next_byte(in) % 8];
        const int test_class = classes[class_byte % 4], train_class = classes[(class_byte / 4) % 4];
        const size_t test_count = fault == fault_test_count ? nq + 1 : nq;
        std::vector<double> a(l * test_count), b(l * n);
        for (double &v : a)
            v = fuzz::next_byte(in) % 4 == 0 ? 1 : 0;
        for (double &v : b)
            v = fuzz::next_byte(in) % 4 == 0 ? 1 : 0;
        if (fault == fault_nan_train && !b.empty() && train_class == host_class_double)
            b[0] = nan;
        inputs.push_back(numbers(test_class, l, test_count, a));
        // One row more than the test side. When l is 0 a numeric training array becomes a 1 x n
        // row and so class labels, and the message due is the one about mixed forms.
        inputs.push_back(numbers(train_class, fault == fault_label_rows ? l + 1 : l, n, b));
    } else {
        const int matrix_class =
            kind == form_sparse ? (class_byte % 2 ? standin::host_class_logical : host_class_double)
                                : (class_byte % 3 == 0 ? standin::host_class_logical
                                                       : label_classes[class_byte % label_class_count]);
        const bool transposed = fault == fault_relevance_transposed;
        std::vector<double> r(n * nq);
        for (double &v : r)
            v = small_value(in, 3) == 0 ? 1 : 0;
        if (fault == fault_nan_test && !r.empty() && matrix_class == host_class_double)
            r[r.size() / 2] = nan;
        // Only the dimensions are swapped; the values stay in place. If n equals nq the shape is
        // still right, and the call must succeed with the matrix read as it stands.
        described rel = numbers(matrix_class, transposed ? nq : n, transposed ? n : nq, r);
        rel.sparse = kind == form_sparse;
        inputs.push_back(rel);
    }
    for (const described &d : option_inputs(options, drop_last_value, m, n))
        inputs.push_back(d);
    // Applied last, so it leaves just the two code matrices whatever the form and options added.
    if (fault == fault_two_inputs)
        inputs.resize(2);
    // Both 0 and 1 requested outputs must return S.
    const int nlhs = fault == fault_two_outputs ? 2 : fuzz::next_byte(in) % 2;

    std::string context = "nearcodes_eval nlhs " + std::to_string(nlhs) + ", M " +
                          std::to_string(m) + ", N " + std::to_string(n) + ", Nq " +
                          std::to_string(nq) + ", form " + std::to_string(kind) + ", fault " +
                          std::to_string(fault) + ", " + threads_variable + " " +
                          (threads ? threads : "unset");
    for (size_t i = 2; i < inputs.size(); ++i)
        context += "; input " + std::to_string(i + 1) + ": class " +
                   std::to_string(inputs[i].class_id) + " " + std::to_string(inputs[i].rows) +
                   " x " + std::to_string(inputs[i].cols) + (inputs[i].sparse ? " sparse" : "") +
                   (inputs[i].text.empty() ? "" : " '" + inputs[i].text + "'");

    // arrays owns the host arrays and must outlive the call; pointers only lends their addresses
    // to it.
    std::vector<standin::array_ptr> arrays;
    std::vector<const mxArray *> pointers;
    for (const described &d : inputs) {
        arrays.push_back(make(d));
        pointers.push_back(arrays.back().get());
    }
    // Predicted from the descriptions before the call runs, so nothing the extension does to the
    // arrays can alter what is expected.
    const expectation want = expect_call(nlhs, inputs);
    if (threads)
        setenv(threads_variable, threads, 1);
    else
        unsetenv(threads_variable);
    const standin::call_result got = standin::call(ext, nlhs, pointers);
    unsetenv(threads_variable);
    // Host errors are looked at before the outcome, so they are reported whether the call returned
    // or was refused.
    fuzz::expect_no_host_errors(context);
    if (!got.printed.empty())
        fuzz::fail(context, "printed \"" + got.printed + "\"");
    if (!want.message.empty()) {
        if (got.ok)
            fuzz::fail(context, "returned where \"" + want.message + "\" was due");
        if (got.error != want.message)
            fuzz::fail(context, "ended with \"" + got.error + "\", not \"" + want.message + "\"");
        // Refusals must come before any memory is requested, so in the extension all checks have
        // to precede its allocations.
        if (standin::call_bytes_asked_last() != 0)
            fuzz::fail(context, "a refused call asked for memory");
        fuzz::check_nothing_persistent(context);
        return;
    }
    if (!got.ok)
        fuzz::fail(context, "ended with \"" + got.error + "\" where S was due");
    if (got.outputs.size() != 1)
        fuzz::fail(context, std::to_string(got.outputs.size()) + " outputs");
    const mxArray *s = got.outputs[0].get();
    if (standin::array_class(s) != standin::host_class_struct || standin::array_rows(s) != 1 ||
        standin::array_cols(s) != 1)
        fuzz::fail(context, "S is not a 1 x 1 struct");
    // The comparison covers the order of the fields as well as their names.
    const std::vector<std::string> names = standin::struct_fields(s);
    if (names != std::vector<std::string>(field_names, field_names + field_count))
        fuzz::fail(context, "S has other fields");
    // Same layout as e.relevant, test code by test code. The drawn codes are used here, which is
    // right because calls whose test matrix was altered have already returned as refused.
    std::vector<int> d(n * nq);
    for (size_t q = 0; q < nq; ++q)
        for (size_t j = 0; j < n; ++j)
            d[q * n + j] = bit_distance(test_codes.data() + q * m, train_codes.data() + j * m, m);
    const std::vector<std::vector<double>> fields = figures(want, m, n, nq, d);
    for (size_t f = 0; f < field_count; ++f) {
        const mxArray *v = standin::field_value(s, 0, field_names[f]);
        // Fields without elements must still have one row, so an empty one is 1 x 0.
        if (v == nullptr || standin::array_class(v) != host_class_double || standin::array_rows(v) != 1)
            fuzz::fail(context, std::string(field_names[f]) + " is no double row");
        const std::vector<double> g = standin::double_values(v);
        if (g.size() != fields[f].size())
            fuzz::fail(context, std::string(field_names[f]) + " has " + std::to_string(g.size()) +
                                    " elements, not " + std::to_string(fields[f].size()));
        for (size_t i = 0; i < g.size(); ++i) {
            const double w = fields[f][i];
            // NaN matches only NaN. The equality test is needed for a radius of Inf, where Inf -
            // Inf is NaN and the tolerance test would fail. The tolerance is absolute and allows
            // for sums taken in another order.
            if (!((std::isnan(g[i]) && std::isnan(w)) || g[i] == w || std::fabs(g[i] - w) <= 1e-12))
                fuzz::fail(context, std::string(field_names[f]) + "(" + std::to_string(i + 1) +
                                        ") is " + std::to_string(g[i]) + ", not " +
                                        std::to_string(w));
        }
    }
    fuzz::check_nothing_persistent(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Loaded on the first input and kept for the life of the process, so state left by one call
    // could affect later ones; check_nothing_persistent is run after each call for that reason.
    static standin::extension *ext = standin::load_extension(extension_path);
    fuzz::check_calls("nearcodes_eval input", ext, data, size, most_calls, check_call);
    return 0;
}
