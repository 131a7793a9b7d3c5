// The stand-in host as tests and benchmarks see it.
//
// libmx.so and libmex.so implement the host operations that the extensions
// import; this header is the other side: making arrays, loading an extension
// by path, calling its mexFunction the way a host does, clearing it, and
// reading what the host knows about memory.  All of it lives in libmx.so.
#ifndef STANDIN_HOST_H
#define STANDIN_HOST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mex_host.h"

namespace standin {

// ---- arrays ---------------------------------------------------------------

// The classes beyond the numeric ones, as mex_host.h names them: a host
// passes them, no extension here creates them but structs.
using ::host_class_cell;
using ::host_class_char;
using ::host_class_logical;
using ::host_class_struct;

struct array_deleter {
    void operator()(mxArray *array) const;
};
// An array the caller owns: made by a test, or an output handed back by call().
using array_ptr = std::unique_ptr<mxArray, array_deleter>;

// Zero-filled rows x cols array of the class (host_class_* numbers).
array_ptr make_array(int class_id, size_t rows, size_t cols, bool complex = false);
// Zero-filled array of any class with two or more dimensions; a cell's or a
// struct's elements are all empty.  Its column count, as mxGetN reports it,
// is the product of every dimension but the first.
array_ptr make_array_nd(int class_id, const std::vector<size_t> &dims, bool complex = false);
// uint8 array from column-major bytes; bytes must hold rows*cols values or be empty.
array_ptr make_uint8(size_t rows, size_t cols, const std::vector<uint8_t> &bytes = {});
// A rows x cols cell of elements never set.
array_ptr make_cell(size_t rows, size_t cols);
// Hands element index (column-major) over to the cell, which destroys it
// with itself; an element already there is destroyed.
void set_cell(mxArray *cell, size_t index, array_ptr element);
// A rows x cols struct with these fields, every value unset.
array_ptr make_struct(size_t rows, size_t cols, const std::vector<std::string> &fields);
// Hands the value of field of element index over to the struct, as set_cell.
void set_field(mxArray *structure, size_t index, const std::string &field, array_ptr value);
// 1 x 1 double.
array_ptr make_double(double value);
// double array from column-major values (rows*cols of them, or empty for zeros).
array_ptr make_doubles(size_t rows, size_t cols, const std::vector<double> &values = {});
// Sparse double from column-major values (rows*cols of them): its data holds
// only the nonzeros, in column-major order, as in the real host.
array_ptr make_sparse_doubles(size_t rows, size_t cols, const std::vector<double> &values);
// Sparse double or logical (class_id) from column-major values, with the row
// index of each stored element and each column's first (mxGetIr_730,
// mxGetJc_730); a logical one stores 1 for each nonzero value.
array_ptr make_sparse(int class_id, size_t rows, size_t cols, const std::vector<double> &values);
// 1 x n char array of the text (one UTF-16 unit a byte).
array_ptr make_text(const std::string &text);
// A struct's field names, in order, and the value of field of element index
// (null when unset); throws for an array that is not a struct or lacks it.
std::vector<std::string> struct_fields(const mxArray *structure);
const mxArray *field_value(const mxArray *structure, size_t index, const std::string &field);

int array_class(const mxArray *array);
size_t array_rows(const mxArray *array);
size_t array_cols(const mxArray *array);
std::vector<size_t> array_dims(const mxArray *array);
bool array_is_complex(const mxArray *array);
void *array_data(const mxArray *array);   // real part
void *array_imag_data(const mxArray *array);  // null unless complex and non-empty
size_t array_element_size(const mxArray *array);
// Copies of the real data, for assertions.
std::vector<int32_t> int32_values(const mxArray *array);
std::vector<double> double_values(const mxArray *array);

// ---- extensions -----------------------------------------------------------

struct extension;

// Opens nothing yet: the library is loaded on the first call, as a host does
// on first use, and again on the first call after clear_extension().
extension *load_extension(const std::string &path);

struct call_result {
    bool ok = false;                 // false when an error ended the call
    std::string error;               // the message that ended it
    std::string printed;             // all that mexPrintf printed during the call
    std::vector<array_ptr> outputs;  // max(nlhs, 1) slots; empty when !ok
};

// Calls mexFunction with nlhs requested outputs and the inputs.  Never throws
// for what the extension does; an exception here means the host itself failed
// (library not loadable, no mexFunction).
call_result call(extension *ext, int nlhs, const std::vector<const mxArray *> &inputs);

struct clear_result {
    std::string printed;          // what the exit handlers printed
    bool unloaded = false;        // dlopen(RTLD_NOLOAD) no longer finds the library
    size_t leaked_blocks = 0;     // persistent blocks of this extension still live
    size_t leaked_bytes = 0;
};
// Runs the extension's exit handlers, then unloads it (clear mex).
clear_result clear_extension(extension *ext);
// Runs the exit handler but leaves the library loaded, as Octave does when
// the last function handle to an extension goes after `clear NAME`: the next
// call runs the same copy of the library, with whatever state it kept.
// leaked_*: persistent blocks still owned afterwards (counted, not reclaimed).
clear_result clear_keeping_loaded(extension *ext);

bool is_loaded(const extension *ext);

// ---- memory ---------------------------------------------------------------

size_t persistent_bytes();
size_t persistent_blocks();
size_t live_arrays();              // every array not yet destroyed
size_t call_blocks_freed_last();   // non-persistent blocks the host released after the last call
// Bytes the last call (or exit handler) asked of mxCalloc, mxMalloc and mxRealloc, in
// all: what it could have held at its peak, whether or not the pages were touched.
size_t call_bytes_asked_last();
// The k-th allocation from now (1 = the next one) fails with "Out of memory.";
// 0 turns fault injection off.  Counts mxCalloc, mxMalloc, mxRealloc and array creation.
void fail_allocation(long k);
// Misuse the host noticed (an mxFree of a pointer it does not know, a leak at
// clear); taking them empties the list.
std::vector<std::string> take_host_errors();

// Echo mexPrintf output to stdout as well as capturing it.
void set_verbose(bool on);

}  // namespace standin

#endif  // STANDIN_HOST_H
