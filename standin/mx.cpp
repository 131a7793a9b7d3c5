// The stand-in host's array library (libmx.so): arrays, the allocator with
// its per-call accounting, and the runtime that loads, calls and clears
// extensions.  All host state lives here; libmex reaches it through
// standin_internal.h, tests through standin_host.h.
//
// A call is a scope: every block and array that the extension creates inside
// it is recorded as scoped, and when the call ends, normally or by error, the
// scoped blocks that were not made persistent and the scoped arrays that were
// not returned are released, as the real host does.  An exit handler run by
// clear_extension() is a scope of the same kind.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "standin_host.h"
#include "standin_internal.h"

// GCC says AddressSanitizer is on by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_UNDER_ASAN 1
#endif
#endif

// The real allocator never hands back null and never crashes the host on an
// oversized request; under AddressSanitizer the same must hold, so its
// allocator returns null and the host turns that into "Out of memory.".
#if defined(STANDIN_UNDER_ASAN)
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

// AddressSanitizer's calloc stays lazy for the block itself but writes the
// block's whole shadow twice (poisoned at allocation, again at release): for
// the 8 GiB slot array that is 1 GiB of memory and about two seconds on every
// build.  Under the sanitizer, blocks this large are mapped directly instead,
// between two inaccessible guard pages, so that an overrun still faults at
// once; without it calloc is lazy on its own and serves every size.
#if defined(STANDIN_UNDER_ASAN)
const size_t mapped_block_threshold = (size_t)1 << 30;
#else
const size_t mapped_block_threshold = SIZE_MAX;
#endif

namespace {

const char out_of_memory_message[] = "Out of memory.";

typedef void (*mex_function_fn)(int, mxArray *[], int, const mxArray *[]);
typedef void (*exit_handler_fn)(void);

// One allocator block.  scoped: allocated while a call (or exit handler) ran,
// so that scope releases it unless it became persistent.
struct block_record {
    size_t size;
    bool persistent;
    bool scoped;
    bool mapped;  // served by map_block(), not by calloc
    standin::extension *owner;
};

struct class_info {
    int class_id;
    size_t element_size;
    bool numeric;  // mxCreateNumericMatrix_700 makes only these
};

// The numeric classes; 10, 11, 13, 14 and 15 are int16, uint16, uint32,
// int64 and uint64, which no extension here creates but a test may pass.
// Cells and structs hold one pointer an element (all null here: empty
// elements), logical one byte, char one UTF-16 unit.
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
    bool scoped;  // created by the running call: released at its end unless returned
    // Sparse, as the real host stores it: real holds only the nonzero
    // elements, column by column, so its first element is the first stored
    // nonzero rather than element (1, 1).
    bool sparse;
    // Every dimension, at least two; cols is the product of all but the
    // first, which is what mxGetN reports for an N-d array.
    std::vector<size_t> dims;
};

struct standin::extension {
    std::string path;
    void *handle = nullptr;
    mex_function_fn entry = nullptr;
    exit_handler_fn exit_handler = nullptr;
};

namespace {

// What a running call or exit handler collects.
struct scope_record {
    bool active = false;
    standin::extension *ext = nullptr;
    std::string *printed = nullptr;
};

// Everything the host knows lives in one record that is never destroyed: the
// process may still clear extensions (and their handlers may still free
// blocks) while static destructors run.
struct host_state {
    std::unordered_map<void *, block_record> blocks;
    std::unordered_set<mxArray *> arrays;
    std::vector<std::unique_ptr<standin::extension>> extensions;
    std::vector<std::string> host_errors;
    scope_record scope;
    long fail_countdown = 0;
    size_t blocks_freed_last = 0;
    size_t bytes_asked_in_scope = 0;  // by mxCalloc and mxRealloc
    size_t bytes_asked_last = 0;
    bool verbose = false;
    bool exit_hook_installed = false;
};

host_state &state()
{
    static host_state *s = new host_state;
    return *s;
}

[[noreturn]] void host_error(const std::string &message)
{
    standin::internal::end_call(message, true);
}

[[noreturn]] void out_of_memory()
{
    standin::internal::end_call(out_of_memory_message, false);
}

std::string pointer_text(const void *p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

// Fault injection: true when this allocation is the one asked to fail.
bool allocation_fails()
{
    host_state &s = state();
    if (s.fail_countdown <= 0)
        return false;
    s.fail_countdown--;
    return s.fail_countdown == 0;
}

const class_info *find_class(int class_id)
{
    for (const class_info &c : classes)
        if (c.class_id == class_id)
            return &c;
    return nullptr;
}

size_t page_size()
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

// The block's pages rounded up, with a guard page on either side.
size_t mapped_length(size_t bytes)
{
    size_t page = page_size();
    return (bytes + page - 1) / page * page + 2 * page;
}

void *map_block(size_t bytes)
{
    size_t length = mapped_length(bytes);
    void *base = mmap(nullptr, length, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    char *user = static_cast<char *>(base) + page_size();
    if (mprotect(user, length - 2 * page_size(), PROT_READ | PROT_WRITE) != 0) {
        munmap(base, length);
        return nullptr;
    }
    return user;
}

void unmap_block(void *p, size_t bytes)
{
    munmap(static_cast<char *>(p) - page_size(), mapped_length(bytes));
}

// A fresh zero-filled block for the allocator, never memset: both calloc and
// a fresh mapping hand out pages that cost nothing until touched.  A request
// for nothing still gets a unique block of its own.  Null on failure.
void *new_block(size_t count, size_t size, bool *mapped)
{
    size_t bytes;
    *mapped = false;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    if (bytes == 0)
        return std::calloc(1, 1);
    if (bytes >= mapped_block_threshold) {
        *mapped = true;
        return map_block(bytes);
    }
    return std::calloc(count, size);
}

void release_block(void *p, const block_record &record)
{
    if (record.mapped)
        unmap_block(p, record.size);
    else
        std::free(p);
}

void track_block(void *p, size_t size, bool mapped)
{
    host_state &s = state();
    s.blocks[p] = block_record{size, false, s.scope.active, mapped, s.scope.ext};
}

block_record &known_block(void *p, const char *operation)
{
    host_state &s = state();
    auto it = s.blocks.find(p);
    if (it == s.blocks.end())
        host_error(std::string(operation) + ": " + pointer_text(p) +
                   " is not a block allocated by this host.");
    return it->second;
}

const mxArray *known_array(const mxArray *array, const char *operation)
{
    if (!state().arrays.count(const_cast<mxArray *>(array)))
        host_error(std::string(operation) + ": " + pointer_text(array) +
                   " is not a live array.");
    return array;
}

// Zero-filled data through calloc: a huge block costs only the pages touched.
// Null on failure or on a size that does not fit.
void *zeroed_data(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    return std::calloc(count, size);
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
    if (count > 0) {
        real = zeroed_data(count, info->element_size);
        if (!real)
            return nullptr;
        if (complex) {
            imag = zeroed_data(count, info->element_size);
            if (!imag) {
                std::free(real);
                return nullptr;
            }
        }
    }
    mxArray *array = new mxArray_tag{class_id, rows, cols, complex,
                                     info->element_size, real, imag, scoped, false,
                                     {rows, cols}};
    state().arrays.insert(array);
    return array;
}

void destroy_array(mxArray *array)
{
    state().arrays.erase(array);
    std::free(array->real);
    std::free(array->imag);
    delete array;
}

void echo(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void open_scope(standin::extension *ext, std::string *printed)
{
    scope_record &scope = state().scope;
    scope.active = true;
    scope.ext = ext;
    scope.printed = printed;
    state().bytes_asked_in_scope = 0;
}

// Releases what the scope left behind.  keep: the arrays handed back to the
// caller, which leave the scope instead.
void close_scope(const std::vector<mxArray *> &keep)
{
    host_state &s = state();
    size_t freed = 0;
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
        if (it->second.scoped && !it->second.persistent) {
            release_block(it->first, it->second);
            it = s.blocks.erase(it);
            freed++;
        } else {
            it->second.scoped = false;
            ++it;
        }
    }
    std::vector<mxArray *> doomed;
    for (mxArray *array : s.arrays)
        if (array->scoped)
            doomed.push_back(array);
    for (mxArray *array : doomed) {
        if (std::find(keep.begin(), keep.end(), array) != keep.end())
            array->scoped = false;
        else
            destroy_array(array);
    }
    s.blocks_freed_last = freed;
    s.bytes_asked_last = s.bytes_asked_in_scope;
    s.scope = scope_record{};
}

// True while the dynamic loader still has the library mapped.
bool still_mapped(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

void ensure_loaded(standin::extension *ext)
{
    if (ext->handle)
        return;
    void *handle = dlopen(ext->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error("cannot load " + ext->path + ": " + dlerror());
    void *entry = dlsym(handle, "mexFunction");
    if (!entry) {
        dlclose(handle);
        throw std::runtime_error(ext->path + " exports no mexFunction");
    }
    ext->handle = handle;
    ext->entry = reinterpret_cast<mex_function_fn>(entry);
}

// Runs the exit handler in a scope of its own, so that what it prints is
// captured and what it allocates without keeping is released.
void run_exit_handler(standin::extension *ext, std::string *printed)
{
    exit_handler_fn handler = ext->exit_handler;
    ext->exit_handler = nullptr;
    if (!handler)
        return;
    open_scope(ext, printed);
    try {
        handler();
    } catch (const standin::internal::call_ended &e) {
        state().host_errors.push_back(ext->path + ": exit handler ended with error: " +
                                      e.message);
    }
    close_scope({});
}

// A host runs the exit handlers of every loaded extension when it exits;
// with no test left to read it, what they print goes to the command window.
void clear_all_at_exit()
{
    for (auto &ext : state().extensions) {
        if (!ext->handle)
            continue;
        standin::clear_result r = standin::clear_extension(ext.get());
        echo(r.printed);
        if (r.leaked_blocks)
            std::fprintf(stderr, "standin: %s leaked %zu persistent blocks (%zu bytes)\n",
                         ext->path.c_str(), r.leaked_blocks, r.leaked_bytes);
    }
}

}  // namespace

// ---- the interface between libmex and libmx --------------------------------

namespace standin {
namespace internal {

void end_call(const std::string &message, bool is_host_error)
{
    if (is_host_error)
        state().host_errors.push_back(message);
    throw call_ended{message, is_host_error};
}

void print(const std::string &text)
{
    host_state &s = state();
    if (s.scope.printed)
        s.scope.printed->append(text);
    if (s.verbose || !s.scope.printed)
        echo(text);
}

void make_persistent(void *block)
{
    block_record &record = known_block(block, "mexMakeMemoryPersistent");
    record.persistent = true;
    record.owner = state().scope.ext;
}

int register_exit_handler(void (*handler)(void))
{
    host_state &s = state();
    if (!s.scope.ext)
        return 1;
    // One handler per extension, as in the real host: a later one replaces it.
    s.scope.ext->exit_handler = handler;
    return 0;
}

}  // namespace internal
}  // namespace standin

// ---- host operations the extensions import ---------------------------------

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
                               complexity == host_complex, state().scope.active);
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

void *mxCalloc(size_t count, size_t size)
{
    if (allocation_fails())
        out_of_memory();
    bool mapped;
    void *p = new_block(count, size, &mapped);
    if (!p)
        out_of_memory();
    track_block(p, count * size, mapped);
    state().bytes_asked_in_scope += count * size;
    return p;
}

void *mxRealloc(void *block, size_t size)
{
    if (!block)
        return mxCalloc(size, 1);
    block_record record = known_block(block, "mxRealloc");
    if (allocation_fails())
        out_of_memory();
    // A mapped block, or one that becomes mapped, moves by copy; any other
    // goes through realloc, whose grown tail is not zeroed: the real host
    // promises nothing there.
    bool copied = record.mapped || size >= mapped_block_threshold;
    bool mapped = false;
    void *p;
    if (copied) {
        p = new_block(size, 1, &mapped);
        if (p)
            std::memcpy(p, block, std::min(size, record.size));
    } else {
        p = std::realloc(block, size ? size : 1);
    }
    if (!p)
        out_of_memory();
    host_state &s = state();
    s.blocks.erase(block);
    if (copied)
        release_block(block, record);
    record.size = size;
    record.mapped = mapped;
    s.blocks[p] = record;
    s.bytes_asked_in_scope += size;
    return p;
}

void mxFree(void *block)
{
    if (!block)
        return;
    block_record record = known_block(block, "mxFree");
    state().blocks.erase(block);
    release_block(block, record);
}

}  // extern "C"

// ---- the test-facing runtime ----------------------------------------------

namespace standin {

void array_deleter::operator()(mxArray *array) const
{
    if (!state().arrays.count(array)) {
        state().host_errors.push_back("array " + pointer_text(array) +
                                      " destroyed twice or never created");
        return;
    }
    destroy_array(array);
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
        if (bytes.size() != rows * cols)
            throw std::invalid_argument("make_uint8: " + std::to_string(bytes.size()) +
                                        " bytes for " + std::to_string(rows) + " x " +
                                        std::to_string(cols));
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
        if (values.size() != rows * cols)
            throw std::invalid_argument("make_doubles: " + std::to_string(values.size()) +
                                        " values for " + std::to_string(rows) + " x " +
                                        std::to_string(cols));
        std::memcpy(array->real, values.data(), values.size() * sizeof(double));
    }
    return array;
}

array_ptr make_sparse_doubles(size_t rows, size_t cols, const std::vector<double> &values)
{
    if (values.size() != rows * cols)
        throw std::invalid_argument("make_sparse_doubles: " + std::to_string(values.size()) +
                                    " values for " + std::to_string(rows) + " x " +
                                    std::to_string(cols));
    std::vector<double> nonzeros;
    for (double v : values)
        if (v != 0)
            nonzeros.push_back(v);
    // The real host keeps room for at least one element, even with none set.
    array_ptr array = make_array(host_class_double, std::max<size_t>(nonzeros.size(), 1), 1);
    if (!nonzeros.empty())
        std::memcpy(array->real, nonzeros.data(), nonzeros.size() * sizeof(double));
    array->rows = rows;
    array->cols = cols;
    array->dims = {rows, cols};
    array->sparse = true;
    return array;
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
    if (array->class_id != host_class_int32)
        throw std::invalid_argument("int32_values: array of class " +
                                    std::to_string(array->class_id));
    const int32_t *data = static_cast<const int32_t *>(array->real);
    return std::vector<int32_t>(data, data + array->rows * array->cols);
}

std::vector<double> double_values(const mxArray *array)
{
    if (array->class_id != host_class_double)
        throw std::invalid_argument("double_values: array of class " +
                                    std::to_string(array->class_id));
    const double *data = static_cast<const double *>(array->real);
    return std::vector<double>(data, data + array->rows * array->cols);
}

extension *load_extension(const std::string &path)
{
    host_state &s = state();
    for (auto &ext : s.extensions)
        if (ext->path == path)
            return ext.get();
    if (!s.exit_hook_installed) {
        std::atexit(clear_all_at_exit);
        s.exit_hook_installed = true;
    }
    s.extensions.push_back(std::make_unique<extension>());
    s.extensions.back()->path = path;
    return s.extensions.back().get();
}

call_result call(extension *ext, int nlhs, const std::vector<const mxArray *> &inputs)
{
    host_state &s = state();
    if (s.scope.active)
        throw std::logic_error("call: a call is already running");
    ensure_loaded(ext);

    call_result result;
    std::vector<mxArray *> slots((size_t)std::max(nlhs, 1), nullptr);
    std::vector<const mxArray *> arguments(inputs);
    open_scope(ext, &result.printed);
    try {
        ext->entry(nlhs, slots.data(), (int)arguments.size(), arguments.data());
        result.ok = true;
    } catch (const internal::call_ended &e) {
        result.error = e.message;
    } catch (const std::exception &e) {
        result.error = std::string("unexpected C++ exception: ") + e.what();
        s.host_errors.push_back(ext->path + ": " + result.error);
    } catch (...) {
        result.error = "unexpected C++ exception";
        s.host_errors.push_back(ext->path + ": " + result.error);
    }

    // Only arrays this call created can be handed back, each once.
    std::vector<mxArray *> keep;
    for (size_t i = 0; result.ok && i < slots.size(); i++) {
        mxArray *array = slots[i];
        if (!array)
            continue;
        bool created_here = s.arrays.count(array) && array->scoped;
        bool repeated = std::find(keep.begin(), keep.end(), array) != keep.end();
        if (!created_here || repeated) {
            result.ok = false;
            result.error = "output " + std::to_string(i + 1) + " (" + pointer_text(array) +
                           ") is not an array created by this call.";
            s.host_errors.push_back(result.error);
            keep.clear();
            break;
        }
        keep.push_back(array);
    }
    close_scope(keep);
    if (result.ok)
        for (mxArray *array : slots)
            result.outputs.emplace_back(array);
    return result;
}

clear_result clear_extension(extension *ext)
{
    host_state &s = state();
    if (s.scope.active)
        throw std::logic_error("clear_extension: a call is running");
    clear_result result;
    if (ext->handle) {
        run_exit_handler(ext, &result.printed);
        dlclose(ext->handle);
        ext->handle = nullptr;
        ext->entry = nullptr;
    }
    result.unloaded = !still_mapped(ext->path);
    if (!result.unloaded)
        s.host_errors.push_back(ext->path + ": still loaded after clear");

    // What the extension kept and did not free is lost to it now: report it,
    // then reclaim it so that one leak does not spill into later tests.
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
        if (it->second.persistent && it->second.owner == ext) {
            result.leaked_blocks++;
            result.leaked_bytes += it->second.size;
            release_block(it->first, it->second);
            it = s.blocks.erase(it);
        } else {
            ++it;
        }
    }
    if (result.leaked_blocks)
        s.host_errors.push_back(ext->path + ": " + std::to_string(result.leaked_blocks) +
                                " persistent blocks (" + std::to_string(result.leaked_bytes) +
                                " bytes) still live after clear");
    return result;
}

clear_result clear_keeping_loaded(extension *ext)
{
    host_state &s = state();
    if (s.scope.active)
        throw std::logic_error("clear_keeping_loaded: a call is running");
    clear_result result;
    if (ext->handle)
        run_exit_handler(ext, &result.printed);
    result.unloaded = !still_mapped(ext->path);
    // The library still holds its pointers, so what it kept is only counted.
    for (const auto &entry : s.blocks)
        if (entry.second.persistent && entry.second.owner == ext) {
            result.leaked_blocks++;
            result.leaked_bytes += entry.second.size;
        }
    return result;
}

bool is_loaded(const extension *ext)
{
    return ext->handle != nullptr;
}

size_t persistent_bytes()
{
    size_t bytes = 0;
    for (const auto &entry : state().blocks)
        if (entry.second.persistent)
            bytes += entry.second.size;
    return bytes;
}

size_t persistent_blocks()
{
    size_t count = 0;
    for (const auto &entry : state().blocks)
        if (entry.second.persistent)
            count++;
    return count;
}

size_t live_arrays()
{
    return state().arrays.size();
}

size_t call_blocks_freed_last()
{
    return state().blocks_freed_last;
}

size_t call_bytes_asked_last()
{
    return state().bytes_asked_last;
}

void fail_allocation(long k)
{
    state().fail_countdown = k > 0 ? k : 0;
}

std::vector<std::string> take_host_errors()
{
    std::vector<std::string> taken;
    taken.swap(state().host_errors);
    return taken;
}

void set_verbose(bool on)
{
    state().verbose = on;
}

}  // namespace standin
