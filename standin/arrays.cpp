// The stand-in host's arrays (part of libmx.so): their classes, the record
// of every live array, the host operations that create and read them, and the
// make_* and array_* calls through which tests build inputs and read outputs.
//
// An array created while a call runs is scoped: when the call ends it is
// destroyed unless it was handed back as an output.  Arrays a test makes
// belong to the test (array_ptr).  Their data comes zero-filled from the
// allocator's new_zeroed, so a huge array costs only the pages touched.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "standin_host.h"
#include "standin_internal.h"

using namespace standin::internal;

namespace {

struct class_info {
    int class_id;
    size_t element_size;
    bool numeric;  // mxCreateNumericMatrix_700 makes only these
};

// The numeric classes; 10, 11, 13, 14 and 15 are int16, uint16, uint32,
// int64 and uint64, which no extension here creates but a test may pass.
// Cells hold one pointer an element, null for an element never set; structs
// keep their field values beside the data (see mxArray_tag); logical holds
// one byte, char one UTF-16 unit.
const class_info classes[] = {
    {host_class_double, 8, true},   {host_class_single, 4, true},
    {host_class_int8, 1, true},     {host_class_uint8, 1, true},
    {10, 2, true},                  {11, 2, true},
    {host_class_int32, 4, true},    {13, 4, true},
    {14, 8, true},                  {15, 8, true},
    {standin::host_class_cell, 8, false},    {standin::host_class_struct, 8, false},
    {standin::host_class_logical, 1, false}, {standin::host_class_char, 2, false},
};

}  // namespace

struct mxArray_tag {
    int class_id;
    size_t rows;
    size_t cols;
    bool complex;
    size_t element_size;
    void *real;   // null for an empty array
    void *imag;   // null unless complex and non-empty
    size_t data_bytes;  // of real, and of imag if any: what releasing them needs
    bool scoped;  // created by the running call: released at its end unless returned
    // Sparse, as the real host stores it: real holds only the nonzero
    // elements, column by column, so its first element is the first stored
    // nonzero rather than element (1, 1).
    bool sparse;
    // Every dimension, at least two; cols is the product of all but the
    // first, which is what mxGetN reports for an N-d array.
    std::vector<size_t> dims;
    // A struct's field names, and its values element by element: field f
    // of element e at e * fields.size() + f, null until set.  A cell's
    // elements are its data.  Either owns what it holds.
    std::vector<std::string> fields;
    std::vector<mxArray *> field_values;
    // A sparse array's row index of each stored element, and each column's
    // first stored element with one past the last (cols + 1 entries).  With
    // no stored element every entry is 0, made on the first mxGetJc_730 only:
    // tests make sparse arrays of 2^31 columns that no extension reads.
    std::vector<size_t> row_index;
    std::vector<size_t> column_start;
};

namespace {

struct array_state {
    std::unordered_set<mxArray *> arrays;
};

// Arrays outlive the call that made them when they are outputs, and tests
// hold theirs across calls; the record is how the host tells a live array
// from a stray pointer.
array_state &state()
{
    return never_destroyed<array_state>();
}

const class_info *find_class(int class_id)
{
    for (const class_info &c : classes)
        if (c.class_id == class_id)
            return &c;
    return nullptr;
}

const mxArray *known_array(const mxArray *array, const char *operation)
{
    if (!state().arrays.count(const_cast<mxArray *>(array)))
        host_error(std::string(operation) + ": " + pointer_text(array) +
                   " is not a live array.");
    return array;
}

// Null on failure; an empty array has no data, as in the real host.
mxArray *new_array(int class_id, size_t rows, size_t cols, bool complex, bool scoped)
{
    const class_info *info = find_class(class_id);
    size_t count;
    if (__builtin_mul_overflow(rows, cols, &count))
        return nullptr;
    void *real = nullptr;
    void *imag = nullptr;
    size_t data_bytes = 0;
    if (count > 0) {
        real = new_zeroed(count, info->element_size);
        if (!real)
            return nullptr;
        data_bytes = count * info->element_size;
        if (complex) {
            imag = new_zeroed(count, info->element_size);
            if (!imag) {
                free_zeroed(real, data_bytes);
                return nullptr;
            }
        }
    }
    mxArray *array = new mxArray_tag{class_id, rows, cols, complex,
                                     info->element_size, real, imag, data_bytes,
                                     scoped, false, {rows, cols}, {}, {}, {}, {}};
    state().arrays.insert(array);
    return array;
}

// A test's values for a rows x cols array must fill it exactly.
void check_count(const char *operation, size_t given, const char *unit, size_t rows,
                 size_t cols)
{
    if (given != rows * cols)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(given) +
                                    " " + unit + " for " + std::to_string(rows) + " x " +
                                    std::to_string(cols));
}

// A copy of the real data of an array that must be of the class.
template <typename T>
std::vector<T> values_of(const mxArray *array, int class_id, const char *operation)
{
    if (array->class_id != class_id)
        throw std::invalid_argument(std::string(operation) + ": array of class " +
                                    std::to_string(array->class_id));
    const T *data = static_cast<const T *>(array->real);
    return std::vector<T>(data, data + array->rows * array->cols);
}

mxArray **cell_elements(const mxArray *array)
{
    return static_cast<mxArray **>(array->real);
}

size_t element_count(const mxArray *array)
{
    return array->rows * array->cols;
}

void destroy_array(mxArray *array)
{
    if (array->class_id == standin::host_class_cell)
        for (size_t e = 0; e < element_count(array); ++e)
            if (cell_elements(array)[e] != nullptr)
                destroy_array(cell_elements(array)[e]);
    for (mxArray *value : array->field_values)
        if (value != nullptr)
            destroy_array(value);
    state().arrays.erase(array);
    free_zeroed(array->real, array->data_bytes);
    free_zeroed(array->imag, array->data_bytes);
    delete array;
}

}  // namespace

// ---- what the runtime uses at the end of a call ----------------------------

namespace standin {
namespace internal {

bool created_in_scope(const mxArray *array)
{
    return state().arrays.count(const_cast<mxArray *>(array)) && array->scoped;
}

void close_array_scope(const std::vector<mxArray *> &keep)
{
    std::vector<mxArray *> doomed;
    for (mxArray *array : state().arrays)
        if (array->scoped)
            doomed.push_back(array);
    for (mxArray *array : doomed) {
        if (std::find(keep.begin(), keep.end(), array) != keep.end())
            array->scoped = false;
        else
            destroy_array(array);
    }
}

}  // namespace internal
}  // namespace standin

// ---- host operations the extensions import ---------------------------------

// Asking a cell or a struct for an element it does not have is misuse that
// the real host may not survive, so the stand-in ends the call on it.
static void check_element(const char *operation, const mxArray *array, int class_id,
                          const char *kind, int index)
{
    known_array(array, operation);
    if (array->class_id != class_id)
        host_error(std::string(operation) + ": array of class " + std::to_string(array->class_id) +
                   " is not a " + kind + ".");
    if (index < 0 || size_t(index) >= element_count(array))
        host_error(std::string(operation) + ": element " + std::to_string(index) + " of a " +
                   kind + " of " + std::to_string(element_count(array)) + ".");
}

extern "C" {

mxArray *mxCreateNumericMatrix_700(int rows, int cols, int class_id, int complexity)
{
    if (rows < 0 || cols < 0)
        host_error("mxCreateNumericMatrix_700: negative dimensions " + std::to_string(rows) +
                   " x " + std::to_string(cols) + ".");
    const class_info *info = find_class(class_id);
    if (!info || !info->numeric)
        host_error("mxCreateNumericMatrix_700: unsupported class " +
                   std::to_string(class_id) + ".");
    if (complexity != host_real && complexity != host_complex)
        host_error("mxCreateNumericMatrix_700: complexity must be 0 or 1, not " +
                   std::to_string(complexity) + ".");
    if (allocation_fails())
        out_of_memory();
    mxArray *array = new_array(class_id, (size_t)rows, (size_t)cols,
                               complexity == host_complex, running_extension() != nullptr);
    if (!array)
        out_of_memory();
    return array;
}

size_t mxGetM(const mxArray *array)
{
    return known_array(array, "mxGetM")->rows;
}

size_t mxGetN(const mxArray *array)
{
    return known_array(array, "mxGetN")->cols;
}

double *mxGetPr(const mxArray *array)
{
    return static_cast<double *>(known_array(array, "mxGetPr")->real);
}

bool mxIsUint8(const mxArray *array)
{
    return known_array(array, "mxIsUint8")->class_id == host_class_uint8;
}

bool mxIsDouble(const mxArray *array)
{
    return known_array(array, "mxIsDouble")->class_id == host_class_double;
}

bool mxIsSparse(const mxArray *array)
{
    return known_array(array, "mxIsSparse")->sparse;
}

bool mxIsComplex(const mxArray *array)
{
    return known_array(array, "mxIsComplex")->complex;
}

bool mxIsInt32(const mxArray *array)
{
    return known_array(array, "mxIsInt32")->class_id == host_class_int32;
}

bool mxIsCell(const mxArray *array)
{
    return known_array(array, "mxIsCell")->class_id == standin::host_class_cell;
}

bool mxIsStruct(const mxArray *array)
{
    return known_array(array, "mxIsStruct")->class_id == standin::host_class_struct;
}

size_t mxGetNumberOfElements(const mxArray *array)
{
    return element_count(known_array(array, "mxGetNumberOfElements"));
}

int mxGetClassID(const mxArray *array)
{
    return known_array(array, "mxGetClassID")->class_id;
}

void *mxGetData(const mxArray *array)
{
    return known_array(array, "mxGetData")->real;
}

size_t mxGetNumberOfDimensions_730(const mxArray *array)
{
    return known_array(array, "mxGetNumberOfDimensions_730")->dims.size();
}

// Only a sparse array has indices; asking another for them is misuse.
static const mxArray *known_sparse(const mxArray *array, const char *operation)
{
    known_array(array, operation);
    if (!array->sparse)
        host_error(std::string(operation) + ": " + pointer_text(array) + " is not sparse.");
    return array;
}

size_t *mxGetIr_730(const mxArray *array)
{
    return const_cast<size_t *>(known_sparse(array, "mxGetIr_730")->row_index.data());
}

size_t *mxGetJc_730(const mxArray *array)
{
    mxArray *sparse = const_cast<mxArray *>(known_sparse(array, "mxGetJc_730"));
    if (sparse->column_start.empty())
        sparse->column_start.assign(sparse->cols + 1, 0);
    return sparse->column_start.data();
}

int mxGetString_700(const mxArray *array, char *text, int size)
{
    known_array(array, "mxGetString_700");
    if (size <= 0)
        return 1;
    text[0] = '\0';
    if (array->class_id != standin::host_class_char)
        return 1;
    const uint16_t *units = static_cast<const uint16_t *>(array->real);
    const size_t count = element_count(array);
    const size_t fits = std::min(count, size_t(size) - 1);
    for (size_t i = 0; i < fits; ++i)
        text[i] = char(units[i]);
    text[fits] = '\0';
    return fits < count ? 1 : 0;
}

mxArray *mxCreateStructMatrix_700(int rows, int cols, int num_fields, const char **field_names)
{
    if (rows < 0 || cols < 0 || num_fields < 0)
        host_error("mxCreateStructMatrix_700: negative dimensions or field count.");
    std::vector<std::string> names;
    for (int f = 0; f < num_fields; ++f) {
        if (field_names == nullptr || field_names[f] == nullptr)
            host_error("mxCreateStructMatrix_700: field " + std::to_string(f) + " has no name.");
        if (std::find(names.begin(), names.end(), field_names[f]) != names.end())
            host_error("mxCreateStructMatrix_700: field " + std::string(field_names[f]) +
                       " named twice.");
        names.push_back(field_names[f]);
    }
    if (allocation_fails())
        out_of_memory();
    mxArray *array = new_array(standin::host_class_struct, size_t(rows), size_t(cols), false,
                               running_extension() != nullptr);
    if (!array)
        out_of_memory();
    array->fields = names;
    array->field_values.assign(element_count(array) * names.size(), nullptr);
    return array;
}

// The struct owns the value from now on: it leaves the call's scope, and
// goes when the struct does.
void mxSetField_700(mxArray *structure, int index, const char *field, mxArray *value)
{
    check_element("mxSetField_700", structure, standin::host_class_struct, "struct", index);
    if (value != nullptr)
        known_array(value, "mxSetField_700");
    const std::vector<std::string> &names = structure->fields;
    auto named = std::find(names.begin(), names.end(), field);
    if (named == names.end())
        host_error("mxSetField_700: the struct has no field " + std::string(field) + ".");
    mxArray *&slot = structure->field_values[size_t(index) * names.size() +
                                             size_t(named - names.begin())];
    if (slot != nullptr && slot != value)
        destroy_array(slot);
    slot = value;
    if (value != nullptr)
        value->scoped = false;
}

mxArray *mxGetCell_700(const mxArray *cell, int index)
{
    check_element("mxGetCell_700", cell, standin::host_class_cell, "cell", index);
    return cell_elements(cell)[index];
}

mxArray *mxGetField_700(const mxArray *structure, int index, const char *field)
{
    check_element("mxGetField_700", structure, standin::host_class_struct, "struct", index);
    const std::vector<std::string> &names = structure->fields;
    for (size_t f = 0; f < names.size(); ++f)
        if (names[f] == field)
            return structure->field_values[size_t(index) * names.size() + f];
    return nullptr;
}

}  // extern "C"

// ---- what tests use to make and read arrays --------------------------------

namespace standin {

void array_deleter::operator()(mxArray *array) const
{
    if (!state().arrays.count(array)) {
        note_host_error("array " + pointer_text(array) + " destroyed twice or never created");
        return;
    }
    destroy_array(array);
}

size_t live_arrays()
{
    return state().arrays.size();
}

array_ptr make_array(int class_id, size_t rows, size_t cols, bool complex)
{
    const class_info *info = find_class(class_id);
    if (!info)
        throw std::invalid_argument("make_array: unsupported class " + std::to_string(class_id));
    if (complex && !info->numeric)
        throw std::invalid_argument("make_array: class " + std::to_string(class_id) +
                                    " has no complex arrays");
    mxArray *array = new_array(class_id, rows, cols, complex, false);
    if (!array)
        throw std::bad_alloc();
    return array_ptr(array);
}

array_ptr make_array_nd(int class_id, const std::vector<size_t> &dims, bool complex)
{
    if (dims.size() < 2)
        throw std::invalid_argument("make_array_nd: fewer than two dimensions");
    // A 0 among the trailing dimensions makes the column count 0, however
    // large the others; the rows play no part in it.
    size_t cols = 1;
    bool no_columns = std::find(dims.begin() + 1, dims.end(), size_t(0)) != dims.end();
    for (size_t d = 1; d < dims.size() && !no_columns; d++)
        if (__builtin_mul_overflow(cols, dims[d], &cols))
            throw std::invalid_argument("make_array_nd: column count overflows");
    array_ptr array = make_array(class_id, dims[0], no_columns ? 0 : cols, complex);
    array->dims = dims;
    return array;
}

array_ptr make_uint8(size_t rows, size_t cols, const std::vector<uint8_t> &bytes)
{
    array_ptr array = make_array(host_class_uint8, rows, cols);
    if (!bytes.empty()) {
        check_count("make_uint8", bytes.size(), "bytes", rows, cols);
        std::memcpy(array->real, bytes.data(), bytes.size());
    }
    return array;
}

array_ptr make_double(double value)
{
    return make_doubles(1, 1, {value});
}

array_ptr make_doubles(size_t rows, size_t cols, const std::vector<double> &values)
{
    array_ptr array = make_array(host_class_double, rows, cols);
    if (!values.empty()) {
        check_count("make_doubles", values.size(), "values", rows, cols);
        std::memcpy(array->real, values.data(), values.size() * sizeof(double));
    }
    return array;
}

array_ptr make_sparse_doubles(size_t rows, size_t cols, const std::vector<double> &values)
{
    return make_sparse(host_class_double, rows, cols, values);
}

array_ptr make_sparse(int class_id, size_t rows, size_t cols, const std::vector<double> &values)
{
    if (class_id != host_class_double && class_id != host_class_logical)
        throw std::invalid_argument("make_sparse: class " + std::to_string(class_id) +
                                    " is never sparse");
    check_count("make_sparse", values.size(), "values", rows, cols);
    std::vector<size_t> row_index, column_start;
    std::vector<double> nonzeros;
    for (size_t j = 0; j < cols && !values.empty(); ++j) {
        column_start.push_back(row_index.size());
        for (size_t i = 0; i < rows; ++i) {
            const double v = values[j * rows + i];
            if (v != 0) {
                row_index.push_back(i);
                nonzeros.push_back(class_id == host_class_logical ? 1.0 : v);
            }
        }
    }
    if (!nonzeros.empty())
        column_start.push_back(row_index.size());
    else
        column_start.clear();
    // The real host keeps room for at least one element, even with none set.
    array_ptr array = make_array(class_id, std::max<size_t>(nonzeros.size(), 1), 1);
    for (size_t e = 0; e < nonzeros.size(); ++e) {
        if (class_id == host_class_logical)
            static_cast<uint8_t *>(array->real)[e] = 1;
        else
            static_cast<double *>(array->real)[e] = nonzeros[e];
    }
    array->rows = rows;
    array->cols = cols;
    array->dims = {rows, cols};
    array->sparse = true;
    array->row_index = row_index;
    array->column_start = column_start;
    return array;
}

array_ptr make_text(const std::string &text)
{
    array_ptr array = make_array(host_class_char, 1, text.size());
    for (size_t i = 0; i < text.size(); ++i)
        static_cast<uint16_t *>(array->real)[i] = uint8_t(text[i]);
    return array;
}

std::vector<std::string> struct_fields(const mxArray *structure)
{
    if (structure->class_id != host_class_struct)
        throw std::invalid_argument("struct_fields: not a struct");
    return structure->fields;
}

const mxArray *field_value(const mxArray *structure, size_t index, const std::string &field)
{
    const std::vector<std::string> &names = structure->fields;
    auto named = std::find(names.begin(), names.end(), field);
    if (structure->class_id != host_class_struct || index >= element_count(structure) ||
        named == names.end())
        throw std::invalid_argument("field_value: no field " + field + " at element " +
                                    std::to_string(index));
    return structure->field_values[index * names.size() + size_t(named - names.begin())];
}

array_ptr make_cell(size_t rows, size_t cols)
{
    return make_array(host_class_cell, rows, cols);
}

void set_cell(mxArray *cell, size_t index, array_ptr element)
{
    if (cell->class_id != host_class_cell || index >= element_count(cell))
        throw std::invalid_argument("set_cell: no element " + std::to_string(index));
    mxArray *&slot = cell_elements(cell)[index];
    if (slot != nullptr)
        destroy_array(slot);
    slot = element.release();
}

array_ptr make_struct(size_t rows, size_t cols, const std::vector<std::string> &fields)
{
    array_ptr array = make_array(host_class_struct, rows, cols);
    array->fields = fields;
    array->field_values.assign(element_count(array.get()) * fields.size(), nullptr);
    return array;
}

void set_field(mxArray *structure, size_t index, const std::string &field, array_ptr value)
{
    const std::vector<std::string> &names = structure->fields;
    auto named = std::find(names.begin(), names.end(), field);
    if (structure->class_id != host_class_struct || index >= element_count(structure) ||
        named == names.end())
        throw std::invalid_argument("set_field: no field " + field + " at element " +
                                    std::to_string(index));
    mxArray *&slot = structure->field_values[index * names.size() + size_t(named - names.begin())];
    if (slot != nullptr)
        destroy_array(slot);
    slot = value.release();
}

int array_class(const mxArray *array)
{
    return array->class_id;
}

size_t array_rows(const mxArray *array)
{
    return array->rows;
}

size_t array_cols(const mxArray *array)
{
    return array->cols;
}

std::vector<size_t> array_dims(const mxArray *array)
{
    return array->dims;
}

void *array_imag_data(const mxArray *array)
{
    return array->imag;
}

bool array_is_complex(const mxArray *array)
{
    return array->complex;
}

void *array_data(const mxArray *array)
{
    return array->real;
}

size_t array_element_size(const mxArray *array)
{
    return array->element_size;
}

std::vector<int32_t> int32_values(const mxArray *array)
{
    return values_of<int32_t>(array, host_class_int32, "int32_values");
}

std::vector<double> double_values(const mxArray *array)
{
    return values_of<double>(array, host_class_double, "double_values");
}

}  // namespace standin
