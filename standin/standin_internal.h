// What the parts of the stand-in host ask of each other.
//
// libmx is three files along its seams: blocks.cpp (the allocator and the
// lifetimes of its blocks), arrays.cpp (arrays and their classes) and
// runtime.cpp (loading, calling and clearing an extension, the scope of a
// call, printing and host errors).  Each owns its own state; the others reach
// it only through the operations below.  libmex (mex.cpp) is a client too.
//
// These are C++ names, so an extension that only includes mex_host.h can
// never bind to them.
#ifndef STANDIN_INTERNAL_H
#define STANDIN_INTERNAL_H

#include <cstddef>
#include <string>
#include <vector>

#include "mex_host.h"

namespace standin {

struct extension;

namespace internal {

// What ends a call: thrown by mexErrMsgTxt and by the host's own refusals,
// caught where call() entered mexFunction.  Deliberately not derived from
// std::exception, so an extension's catch (std::exception &) cannot swallow it.
struct call_ended {
    std::string message;
    bool host_error;
};

// Persistent blocks of one extension, counted (and perhaps reclaimed).
struct block_tally {
    size_t blocks = 0;
    size_t bytes = 0;
};

// Host state is made on first use and never destroyed: the process may still
// clear extensions (and their handlers may still free blocks) while static
// destructors run.  Each file keeps its own record this way.
template <typename T>
T &never_destroyed()
{
    static T *state = new T;
    return *state;
}

// ---- runtime.cpp: calls, scopes, printing, host errors ----------------------

// Ends the running call with the message; host_error marks misuse that the
// host noticed, which is also kept for take_host_errors().
[[noreturn]] void end_call(const std::string &message, bool host_error);
[[noreturn]] void host_error(const std::string &message);
// Keeps misuse for take_host_errors() without ending anything.
void note_host_error(const std::string &message);
std::string pointer_text(const void *p);

// Appends printed text to whatever the running call or clear captures.
void print(const std::string &text);

// The extension whose call or exit handler is running; null outside one.
// What is created while it runs belongs to that scope.
extension *running_extension();
int register_exit_handler(void (*handler)(void));

// ---- blocks.cpp: the allocator ---------------------------------------------

// The host's one zero-filling allocation, for blocks and array data alike:
// lazy (pages cost nothing until touched), a unique block even for 0 bytes,
// null on failure or on a size that does not fit.  free_zeroed needs the
// size that was asked for, since that decides how the block was served.
void *new_zeroed(size_t count, size_t size);
void free_zeroed(void *p, size_t bytes);

// Fault injection: true when this allocation is the one asked to fail.
bool allocation_fails();
[[noreturn]] void out_of_memory();

void make_persistent(void *block);
// A scope's start and end for the blocks: the end releases the blocks the
// scope allocated and did not make persistent.
void open_block_scope();
void close_block_scope();
// The persistent blocks that ext still owns; reclaim releases them too.
block_tally persistent_blocks_of(const extension *ext, bool reclaim);

// ---- arrays.cpp ------------------------------------------------------------

// True for a live array that the running scope created.
bool created_in_scope(const mxArray *array);
// Destroys the arrays the scope created, except keep: the arrays handed back
// to the caller, which leave the scope instead.
void close_array_scope(const std::vector<mxArray *> &keep);

}  // namespace internal
}  // namespace standin

#endif  // STANDIN_INTERNAL_H
