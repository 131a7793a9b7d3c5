// The stand-in host's runtime (part of libmx.so): loading an extension by
// path, calling its mexFunction, running its exit handler and clearing it,
// the scope of a call, the capture of what it prints, and the host errors.
//
// A call is a scope: what the extension allocates and creates inside it is
// released when the call ends, normally or by error, unless it was made
// persistent or handed back (blocks.cpp and arrays.cpp keep those records).
// An exit handler run by a clear is a scope of the same kind.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "standin_host.h"
#include "standin_internal.h"

using namespace standin::internal;

namespace {
using mex_function_fn = void (*)(int, mxArray *[], int, const mxArray *[]);
using exit_handler_fn = void (*)(void);
}  // namespace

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

struct runtime_state {
    std::vector<std::unique_ptr<standin::extension>> extensions;
    std::vector<std::string> host_errors;
    scope_record scope;
    bool verbose = false;
    bool exit_hook_installed = false;
};

// Extensions stay known (and loaded) from one call to the next until a test
// clears them, and the host errors wait for a test to take them.
runtime_state &state()
{
    return never_destroyed<runtime_state>();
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
    open_block_scope();
}

// Releases what the scope left behind.  keep: the arrays handed back to the
// caller, which leave the scope instead.
void close_scope(const std::vector<mxArray *> &keep)
{
    close_block_scope();
    close_array_scope(keep);
    state().scope = scope_record{};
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
    } catch (const call_ended &e) {
        note_host_error(ext->path + ": exit handler ended with error: " + e.message);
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

// ---- what libmex and the other parts of libmx use --------------------------

namespace standin {
namespace internal {

void end_call(const std::string &message, bool is_host_error)
{
    if (is_host_error)
        note_host_error(message);
    throw call_ended{message, is_host_error};
}

void host_error(const std::string &message)
{
    end_call(message, true);
}

void note_host_error(const std::string &message)
{
    state().host_errors.push_back(message);
}

std::string pointer_text(const void *p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", p);
    return buffer;
}

void print(const std::string &text)
{
    runtime_state &s = state();
    if (s.scope.printed)
        s.scope.printed->append(text);
    if (s.verbose || !s.scope.printed)
        echo(text);
}

extension *running_extension()
{
    return state().scope.ext;
}

int register_exit_handler(void (*handler)(void))
{
    runtime_state &s = state();
    if (!s.scope.ext)
        return 1;
    // One handler per extension, as in the real host: a later one replaces it.
    s.scope.ext->exit_handler = handler;
    return 0;
}

}  // namespace internal
}  // namespace standin

// ---- the test-facing runtime -----------------------------------------------

namespace standin {

extension *load_extension(const std::string &path)
{
    runtime_state &s = state();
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
    runtime_state &s = state();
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
    } catch (const call_ended &e) {
        result.error = e.message;
    } catch (const std::exception &e) {
        result.error = std::string("unexpected C++ exception: ") + e.what();
        note_host_error(ext->path + ": " + result.error);
    } catch (...) {
        result.error = "unexpected C++ exception";
        note_host_error(ext->path + ": " + result.error);
    }

    // Only arrays this call created can be handed back, each once.
    std::vector<mxArray *> keep;
    for (size_t i = 0; result.ok && i < slots.size(); i++) {
        mxArray *array = slots[i];
        if (!array)
            continue;
        bool repeated = std::find(keep.begin(), keep.end(), array) != keep.end();
        if (!created_in_scope(array) || repeated) {
            result.ok = false;
            result.error = "output " + std::to_string(i + 1) + " (" + pointer_text(array) +
                           ") is not an array created by this call.";
            note_host_error(result.error);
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
    if (state().scope.active)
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
        note_host_error(ext->path + ": still loaded after clear");

    // What the extension kept and did not free is lost to it now: report it,
    // then reclaim it so that one leak does not spill into later tests.
    block_tally kept = persistent_blocks_of(ext, true);
    result.leaked_blocks = kept.blocks;
    result.leaked_bytes = kept.bytes;
    if (result.leaked_blocks)
        note_host_error(ext->path + ": " + std::to_string(result.leaked_blocks) +
                        " persistent blocks (" + std::to_string(result.leaked_bytes) +
                        " bytes) still live after clear");
    return result;
}

clear_result clear_keeping_loaded(extension *ext)
{
    if (state().scope.active)
        throw std::logic_error("clear_keeping_loaded: a call is running");
    clear_result result;
    if (ext->handle)
        run_exit_handler(ext, &result.printed);
    result.unloaded = !still_mapped(ext->path);
    // The library still holds its pointers, so what it kept is only counted.
    block_tally kept = persistent_blocks_of(ext, false);
    result.leaked_blocks = kept.blocks;
    result.leaked_bytes = kept.bytes;
    return result;
}

bool is_loaded(const extension *ext)
{
    return ext->handle != nullptr;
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
