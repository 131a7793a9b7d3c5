// The checks of a nearcodes_eval call and the reading of its options.
//
// Order: the number of inputs and outputs; the codes (class, rows, columns);
// then, in the labels form, each label array's kind and count, the two
// forms alike, the memberships' rows, NaN, class labels past 2^53; in the
// relevance form, the matrix's kind, size and NaN; then each option from
// left to right: its name, its value's presence, the value's class, its
// size as a field of the result, and the value itself.
#include "call_checks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "threads.h"

// ---- constants ----------------------------------------------------------------

// The NaN scan reads this many values between its tests for one found.
constexpr size_t nan_chunk = 4096;
// Arrays of fewer values than this are scanned on the calling thread alone:
// a few milliseconds' reading at most, and the tests' calls stay the plans
// their thread tables expect.  Larger ones are handed out nan_chunks_a_take
// chunks at a time; nan_scan_ns is a value's time from memory on one core
// (bench/RESULTS.md, nearcodes_eval).
constexpr size_t least_threaded_nan_scan = size_t(1) << 21;
constexpr int64_t nan_chunks_a_take = 16;
constexpr double nan_scan_ns = 0.6;

static const char msg_inputs[] = "Three or more input arguments required.";
static const char msg_outputs[] = "One output argument required.";
static const char msg_test_class[] = "Test matrix must be uInt8";
static const char msg_train_class[] = "Training matrix must be uInt8";
static const char msg_rows[] = "Test and training matrices must have the same number of rows.";
static const char msg_code_rows[] = "Codes must have at most 268435455 rows.";
static const char msg_test_columns[] = "Test matrix must have at most 2147483647 columns.";
static const char msg_train_columns[] = "Training matrix must have at most 2147483647 columns.";
static const char msg_test_labels_class[] =
    "Test labels must be a real, full numeric or logical matrix.";
static const char msg_train_labels_class[] =
    "Training labels must be a real, full numeric or logical matrix.";
static const char msg_test_labels_count[] =
    "Test labels must have one element or one column for each test code.";
static const char msg_train_labels_count[] =
    "Training labels must have one element or one column for each training code.";
static const char msg_mixed_labels[] =
    "Test and training labels must both be class labels or both be memberships.";
static const char msg_label_rows[] =
    "Test and training memberships must have the same number of rows.";
static const char msg_test_labels_nan[] = "Test labels must not be NaN.";
static const char msg_train_labels_nan[] = "Training labels must not be NaN.";
static const char msg_test_labels_range[] =
    "Test class labels of class int64 or uint64 must lie within -2^53 to 2^53.";
static const char msg_train_labels_range[] =
    "Training class labels of class int64 or uint64 must lie within -2^53 to 2^53.";
static const char msg_relevant_class[] = "Relevance must be a real numeric or logical matrix.";
static const char msg_relevant_size[] =
    "Relevance must have one row for each training code and one column for each test code.";
static const char msg_relevant_nan[] = "Relevance must not be NaN.";
static const char msg_option_name[] = "Option names must be text: 'TopR', 'Radius' or 'Ties'.";
static const char msg_option_unknown[] =
    "Unknown option: the options are 'TopR', 'Radius' and 'Ties'.";
static const char msg_option_value[] = "Every option name needs a value.";
static const char msg_top_r_class[] = "TopR must be a real, full double vector.";
static const char msg_top_r_value[] = "TopR must hold whole numbers of at least 1.";
static const char msg_radius_class[] = "Radius must be a real, full double vector.";
static const char msg_radius_value[] = "Radius must hold whole numbers of at least 0, or Inf.";
static const char msg_ties_value[] = "Ties must be 'stable' or 'average'.";
static const char msg_result_size[] =
    "Each field of the result must have at most 2147483647 elements.";

constexpr int least_inputs = 3;
constexpr int most_outputs = 1;
// Columns are counted in int32, and the host's 32-bit array interface counts
// a field's elements in 32 bits.
constexpr uint64_t most_columns = INT32_MAX;
constexpr uint64_t most_field_elements = INT32_MAX;
// A distance, up to 8 * M, and the curve's 8 * M + 1 entries stay int32.
constexpr uint64_t most_code_bytes = INT32_MAX / 8;

// The option names, lower case; the longest name fits name_room with room
// to tell a longer text from it.
constexpr char name_top_r[] = "topr";
constexpr char name_radius[] = "radius";
constexpr char name_ties[] = "ties";
constexpr char value_stable[] = "stable";
constexpr char value_average[] = "average";
constexpr int name_room = 16;

// The radius when none is given: the usual look-up.
static const double default_radius[] = {2};

// ---- primitive checks ------------------------------------------------------------

// Octave's class identifiers are an enum type of their own; ours are ints.
static int class_of(const mxArray *array)
{
    return int(mxGetClassID(array));
}

static bool is_numeric_class(int class_id)
{
    return class_id >= host_class_double && class_id <= host_class_uint64;
}

// A real, full, two-dimensional numeric or logical array.
static bool is_plain_matrix(const mxArray *array)
{
    const int class_id = class_of(array);
    return (is_numeric_class(class_id) || class_id == host_class_logical) &&
           !mxIsSparse(array) && !mxIsComplex(array) && mxGetNumberOfDimensions_730(array) == 2;
}

static host_numbers numbers_of(const mxArray *array)
{
    host_numbers h = {};
    h.data = mxGetData(array);
    h.class_id = class_of(array);
    h.rows = int64_t(mxGetM(array));
    h.cols = int64_t(mxGetN(array));
    h.sparse = mxIsSparse(array);
    if (h.sparse) {
        h.row_index = mxGetIr_730(array);
        h.column_start = mxGetJc_730(array);
    }
    return h;
}

// NaN is the one value unequal to itself.  The values are read a chunk at
// a time with no branch on each (so that the compiler can vectorize the
// loop), the first chunk holding one ending the scan.
template <typename T>
static bool any_nan(const T *values, size_t count)
{
    for (size_t begin = 0; begin < count; begin += nan_chunk) {
        const size_t end = count - begin < nan_chunk ? count : begin + nan_chunk;
        bool found = false;
        for (size_t i = begin; i < end; ++i)
            found |= values[i] != values[i];
        if (found)
            return true;
    }
    return false;
}

struct nan_scan {
    const void *values;
    bool doubles;
    size_t count;
    work_queue queue;
    std::atomic<bool> found;
};

static void scan_for_nan(void *context, int32_t)
{
    nan_scan &scan = *static_cast<nan_scan *>(context);
    int64_t begin = 0, end = 0;
    while (!scan.found.load(std::memory_order_relaxed) && take_work(&scan.queue, &begin, &end)) {
        const size_t first = size_t(begin) * nan_chunk;
        const size_t last = std::min(scan.count, size_t(end) * nan_chunk);
        const bool found =
            scan.doubles ? any_nan(static_cast<const double *>(scan.values) + first, last - first)
                         : any_nan(static_cast<const float *>(scan.values) + first, last - first);
        if (found)
            scan.found.store(true, std::memory_order_relaxed);
    }
}

// True for a double or single array holding a NaN among its stored values.
// A large array is read by the workers too: its scan is plain computing on
// memory the call already has, and reading 8 bytes a value from memory is
// what one core does slowest.
static bool holds_nan(const host_numbers &h)
{
    size_t count = size_t(h.rows) * size_t(h.cols);
    if (h.sparse)
        count = h.column_start[h.cols];
    if (h.class_id != host_class_double && h.class_id != host_class_single)
        return false;
    const bool doubles = h.class_id == host_class_double;
    const int32_t threads =
        count >= least_threaded_nan_scan ? threads_for(double(count) * nan_scan_ns) : 1;
    if (threads < 2)
        return doubles ? any_nan(static_cast<const double *>(h.data), count)
                       : any_nan(static_cast<const float *>(h.data), count);
    nan_scan scan;
    scan.values = h.data;
    scan.doubles = doubles;
    scan.count = count;
    scan.found.store(false, std::memory_order_relaxed);
    work_queue_init(&scan.queue, int64_t((count + nan_chunk - 1) / nan_chunk), nan_chunks_a_take);
    run_workers(threads, scan_for_nan, &scan);
    return scan.found.load(std::memory_order_relaxed);
}

// Class labels are compared as doubles, which hold every whole number up to
// 2^53 in magnitude exactly; past it two int64 or uint64 labels that differ
// would compare equal.  True for such an array holding a label past it.
static bool holds_inexact_label(const host_numbers &h)
{
    const size_t count = size_t(h.rows) * size_t(h.cols);
    constexpr uint64_t most_exact = uint64_t(1) << 53;
    if (h.class_id == host_class_int64) {
        const int64_t *values = static_cast<const int64_t *>(h.data);
        for (size_t i = 0; i < count; ++i)
            if (values[i] > int64_t(most_exact) || values[i] < -int64_t(most_exact))
                return true;
    } else if (h.class_id == host_class_uint64) {
        const uint64_t *values = static_cast<const uint64_t *>(h.data);
        for (size_t i = 0; i < count; ++i)
            if (values[i] > most_exact)
                return true;
    }
    return false;
}

// Class labels: numeric, not logical, one row or one column, one a code.
static bool is_class_vector(const mxArray *array, int64_t codes)
{
    return is_numeric_class(class_of(array)) && (mxGetM(array) == 1 || mxGetN(array) == 1) &&
           int64_t(mxGetNumberOfElements(array)) == codes;
}

static bool is_whole(double value)
{
    return std::isfinite(value) && value == std::floor(value);
}

// A real, full double array with one row or one column, or an empty one.
static bool is_double_vector(const mxArray *array)
{
    return class_of(array) == host_class_double && !mxIsSparse(array) &&
           !mxIsComplex(array) && mxGetNumberOfDimensions_730(array) == 2 &&
           (mxGetM(array) == 1 || mxGetN(array) == 1 || mxGetNumberOfElements(array) == 0);
}

// The text of a char array, lower case, into text (name_room bytes); false
// for a text that does not fit, which is then no name or value we know.
static bool lower_text(const mxArray *array, char text[name_room])
{
    if (class_of(array) != host_class_char || mxGetNumberOfElements(array) >= size_t(name_room))
        return false;
    if (mxGetString_700(array, text, name_room) != 0)
        return false;
    for (int i = 0; text[i] != '\0'; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z')
            text[i] = char(text[i] - 'A' + 'a');
    return true;
}

// ---- the parts of a call -----------------------------------------------------------

static void check_codes(int nlhs, int nrhs, const mxArray *prhs[], eval_inputs *in)
{
    if (nrhs < least_inputs)
        mexErrMsgTxt(msg_inputs);
    if (nlhs > most_outputs)
        mexErrMsgTxt(msg_outputs);
    const mxArray *test = prhs[0];
    const mxArray *train = prhs[1];
    if (!mxIsUint8(test))
        mexErrMsgTxt(msg_test_class);
    if (!mxIsUint8(train))
        mexErrMsgTxt(msg_train_class);
    const size_t bytes = mxGetM(train);
    if (mxGetM(test) != bytes)
        mexErrMsgTxt(msg_rows);
    if (bytes > most_code_bytes)
        mexErrMsgTxt(msg_code_rows);
    if (mxGetN(test) > most_columns)
        mexErrMsgTxt(msg_test_columns);
    if (mxGetN(train) > most_columns)
        mexErrMsgTxt(msg_train_columns);
    in->test = static_cast<const uint8_t *>(mxGetData(test));
    in->train = static_cast<const uint8_t *>(mxGetData(train));
    in->bytes = int64_t(bytes);
    in->num_test = int64_t(mxGetN(test));
    in->num_train = int64_t(mxGetN(train));
}

// The labels of one side: a class vector, or memberships with a column a code.
static bool check_label_array(const mxArray *labels, int64_t codes, const char *msg_class,
                              const char *msg_count)
{
    if (!is_plain_matrix(labels))
        mexErrMsgTxt(msg_class);
    const bool classes = is_class_vector(labels, codes);
    if (!classes && int64_t(mxGetN(labels)) != codes)
        mexErrMsgTxt(msg_count);
    return classes;
}

static void check_labels(const mxArray *test_labels, const mxArray *train_labels, eval_inputs *in)
{
    const bool test_classes = check_label_array(test_labels, in->num_test, msg_test_labels_class,
                                                msg_test_labels_count);
    const bool train_classes = check_label_array(train_labels, in->num_train,
                                                 msg_train_labels_class, msg_train_labels_count);
    if (test_classes != train_classes)
        mexErrMsgTxt(msg_mixed_labels);
    in->test_labels = numbers_of(test_labels);
    in->train_labels = numbers_of(train_labels);
    in->form = test_classes ? form_classes : form_memberships;
    if (!test_classes) {
        if (mxGetM(test_labels) != mxGetM(train_labels))
            mexErrMsgTxt(msg_label_rows);
        in->label_rows = int64_t(mxGetM(test_labels));
    }
    if (holds_nan(in->test_labels))
        mexErrMsgTxt(msg_test_labels_nan);
    if (holds_nan(in->train_labels))
        mexErrMsgTxt(msg_train_labels_nan);
    if (test_classes && holds_inexact_label(in->test_labels))
        mexErrMsgTxt(msg_test_labels_range);
    if (test_classes && holds_inexact_label(in->train_labels))
        mexErrMsgTxt(msg_train_labels_range);
}

static void check_relevant(const mxArray *relevant, eval_inputs *in)
{
    const int class_id = class_of(relevant);
    if (!(is_numeric_class(class_id) || class_id == host_class_logical) || mxIsComplex(relevant) ||
        mxGetNumberOfDimensions_730(relevant) != 2)
        mexErrMsgTxt(msg_relevant_class);
    if (int64_t(mxGetM(relevant)) != in->num_train || int64_t(mxGetN(relevant)) != in->num_test)
        mexErrMsgTxt(msg_relevant_size);
    in->relevant = numbers_of(relevant);
    in->form = form_matrix;
    if (holds_nan(in->relevant))
        mexErrMsgTxt(msg_relevant_nan);
}

// A cutoff or radius vector: its class, its size as a field, its values.
static void read_vector(const mxArray *value, const char *msg_class, const double **values,
                        int64_t *count)
{
    if (!is_double_vector(value))
        mexErrMsgTxt(msg_class);
    if (mxGetNumberOfElements(value) > most_field_elements)
        mexErrMsgTxt(msg_result_size);
    *values = static_cast<const double *>(mxGetData(value));
    *count = int64_t(mxGetNumberOfElements(value));
}

static void check_options(int first, int nrhs, const mxArray *prhs[], eval_inputs *in)
{
    in->top_r = nullptr;
    in->num_top_r = 0;
    in->radius = default_radius;
    in->num_radius = 1;
    in->ties = ties_stable;
    for (int i = first; i < nrhs; i += 2) {
        char name[name_room];
        if (class_of(prhs[i]) != host_class_char)
            mexErrMsgTxt(msg_option_name);
        if (!lower_text(prhs[i], name) ||
            (std::strcmp(name, name_top_r) != 0 && std::strcmp(name, name_radius) != 0 &&
             std::strcmp(name, name_ties) != 0))
            mexErrMsgTxt(msg_option_unknown);
        if (i + 1 >= nrhs)
            mexErrMsgTxt(msg_option_value);
        const mxArray *value = prhs[i + 1];
        if (std::strcmp(name, name_top_r) == 0) {
            read_vector(value, msg_top_r_class, &in->top_r, &in->num_top_r);
            for (int64_t k = 0; k < in->num_top_r; ++k)
                if (!is_whole(in->top_r[k]) || in->top_r[k] < 1)
                    mexErrMsgTxt(msg_top_r_value);
        } else if (std::strcmp(name, name_radius) == 0) {
            read_vector(value, msg_radius_class, &in->radius, &in->num_radius);
            for (int64_t k = 0; k < in->num_radius; ++k) {
                const double r = in->radius[k];
                if (!(r == HUGE_VAL || (is_whole(r) && r >= 0)))
                    mexErrMsgTxt(msg_radius_value);
            }
        } else {
            char rule[name_room];
            if (!lower_text(value, rule))
                mexErrMsgTxt(msg_ties_value);
            if (std::strcmp(rule, value_stable) == 0)
                in->ties = ties_stable;
            else if (std::strcmp(rule, value_average) == 0)
                in->ties = ties_average;
            else
                mexErrMsgTxt(msg_ties_value);
        }
    }
}

// ---- the call -------------------------------------------------------------------------

void check_call(int nlhs, int nrhs, const mxArray *prhs[], eval_inputs *in)
{
    *in = eval_inputs{};
    check_codes(nlhs, nrhs, prhs, in);
    // The relevance form is the one whose fourth input is absent or text
    // (an option name).
    const bool relevance_form = nrhs == least_inputs || class_of(prhs[3]) == host_class_char;
    if (relevance_form) {
        check_relevant(prhs[2], in);
        check_options(3, nrhs, prhs, in);
    } else {
        check_labels(prhs[2], prhs[3], in);
        check_options(4, nrhs, prhs, in);
    }
}
