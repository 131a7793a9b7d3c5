// The stand-in host's allocator (part of libmx.so): mxCalloc, mxMalloc,
// mxRealloc and mxFree, the record of every block and its lifetime,
// persistence, the accounting of what a call asked for, and fault
// injection.
//
// A block allocated while a call (or exit handler) runs is scoped: when the
// scope ends, normally or by error, it is released unless it was made
// persistent, as the real host does.  A persistent block belongs to the
// extension that kept it, and is counted (or reclaimed) when it is cleared.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "standin_host.h"
#include "standin_internal.h"

// GCC says a sanitizer is on by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STANDIN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STANDIN_UNDER_TSAN 1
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

using namespace standin::internal;

namespace {

// AddressSanitizer's calloc stays lazy for the block itself but writes the
// block's whole shadow twice (poisoned at allocation, again at release): for
// the 8 GiB slot array that is 1 GiB of memory and about two seconds on every
// build.  ThreadSanitizer's calloc writes the whole block, and with it its
// shadow: the slot array would take 8 GiB, and a query result of 40,000
// columns 480 MiB where the query writes a fraction.  Under either, blocks
// this large are mapped directly instead, between two inaccessible guard
// pages, so that an overrun still faults at once; without them calloc is
// lazy on its own and serves every size.
#if defined(STANDIN_UNDER_ASAN)
const size_t mapped_block_threshold = (size_t)1 << 30;
#elif defined(STANDIN_UNDER_TSAN)
const size_t mapped_block_threshold = (size_t)1 << 20;
#else
const size_t mapped_block_threshold = SIZE_MAX;
#endif

const char out_of_memory_message[] = "Out of memory.";

// One allocator block.  scoped: allocated while a call (or exit handler) ran,
// so that scope releases it unless it became persistent.
struct block_record {
    size_t size;
    bool persistent;
    bool scoped;
    standin::extension *owner;
};

struct block_state {
    std::unordered_map<void *, block_record> blocks;
    long fail_countdown = 0;
    size_t blocks_freed_last = 0;
    size_t bytes_asked_in_scope = 0;  // by mxCalloc, mxMalloc and mxRealloc
    size_t bytes_asked_last = 0;
};

// Blocks outlive the call that made them (persistent ones live until their
// extension is cleared), and the counters are read after the call has ended.
block_state &state()
{
    return never_destroyed<block_state>();
}

bool is_mapped(size_t bytes)
{
    return bytes >= mapped_block_threshold;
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
    // Within a few pages of SIZE_MAX the length would wrap to a tiny one.
    if (bytes > SIZE_MAX - 3 * page_size())
        return nullptr;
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

void track_block(void *p, size_t size)
{
    standin::extension *ext = running_extension();
    state().blocks[p] = block_record{size, false, ext != nullptr, ext};
}

block_record &known_block(void *p, const char *operation)
{
    block_state &s = state();
    auto it = s.blocks.find(p);
    if (it == s.blocks.end())
        host_error(std::string(operation) + ": " + pointer_text(p) +
                   " is not a block allocated by this host.");
    return it->second;
}

}  // namespace

// ---- what the other parts of the host use ----------------------------------

namespace standin {
namespace internal {

// Never memset: both calloc and a fresh mapping hand out pages that cost
// nothing until touched.
void *new_zeroed(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    if (bytes == 0)
        return std::calloc(1, 1);
    if (is_mapped(bytes))
        return map_block(bytes);
    return std::calloc(count, size);
}

void free_zeroed(void *p, size_t bytes)
{
    if (p && is_mapped(bytes))
        unmap_block(p, bytes);
    else
        std::free(p);
}

bool allocation_fails()
{
    block_state &s = state();
    if (s.fail_countdown <= 0)
        return false;
    s.fail_countdown--;
    return s.fail_countdown == 0;
}

void out_of_memory()
{
    end_call(out_of_memory_message, false);
}

void make_persistent(void *block)
{
    block_record &record = known_block(block, "mexMakeMemoryPersistent");
    record.persistent = true;
    record.owner = running_extension();
}

void open_block_scope()
{
    state().bytes_asked_in_scope = 0;
}

void close_block_scope()
{
    block_state &s = state();
    size_t freed = 0;
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
        if (it->second.scoped && !it->second.persistent) {
            free_zeroed(it->first, it->second.size);
            it = s.blocks.erase(it);
            freed++;
        } else {
            it->second.scoped = false;
            ++it;
        }
    }
    s.blocks_freed_last = freed;
    s.bytes_asked_last = s.bytes_asked_in_scope;
}

block_tally persistent_blocks_of(const extension *ext, bool reclaim)
{
    block_state &s = state();
    block_tally tally;
    for (auto it = s.blocks.begin(); it != s.blocks.end();) {
        if (it->second.persistent && it->second.owner == ext) {
            tally.blocks++;
            tally.bytes += it->second.size;
            if (reclaim) {
                free_zeroed(it->first, it->second.size);
                it = s.blocks.erase(it);
                continue;
            }
        }
        ++it;
    }
    return tally;
}

}  // namespace internal
}  // namespace standin

// ---- host operations the extensions import ---------------------------------

extern "C" {

void *mxCalloc(size_t count, size_t size)
{
    if (allocation_fails())
        out_of_memory();
    void *p = new_zeroed(count, size);
    if (!p)
        out_of_memory();
    track_block(p, count * size);
    state().bytes_asked_in_scope += count * size;
    return p;
}

// The contents are whatever malloc leaves (a mapped block's are zero), as
// the real host promises nothing there either.
void *mxMalloc(size_t size)
{
    if (allocation_fails())
        out_of_memory();
    void *p = is_mapped(size) ? map_block(size) : std::malloc(size ? size : 1);
    if (!p)
        out_of_memory();
    track_block(p, size);
    state().bytes_asked_in_scope += size;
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
    bool copied = is_mapped(record.size) || is_mapped(size);
    void *p;
    if (copied) {
        p = new_zeroed(size, 1);
        if (p)
            std::memcpy(p, block, std::min(size, record.size));
    } else {
        p = std::realloc(block, size ? size : 1);
    }
    if (!p)
        out_of_memory();
    block_state &s = state();
    s.blocks.erase(block);
    if (copied)
        free_zeroed(block, record.size);
    record.size = size;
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
    free_zeroed(block, record.size);
}

}  // extern "C"

// ---- what tests read of the allocator --------------------------------------

namespace standin {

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

}  // namespace standin
