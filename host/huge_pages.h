/* Advice to back a large, freshly created result with 2 MiB pages, given by
 * an extension before it writes the result.
 *
 * A host that maps its arrays lazily (the stand-in, through calloc) hands a
 * large result over untouched, and each of its 4 KiB pages then costs a page
 * fault on the first write.  Where transparent huge pages are enabled on
 * request (`madvise`, the Debian and Ubuntu default), advising the result's
 * 2 MiB-aligned interior lets its faults come 2 MiB at a time.  Advice is only
 * advice: memory the host has already touched (Octave fills its arrays) stays
 * as it is, the kernel may refuse or lack the feature, and either way nothing
 * is written, so the answer never depends on it. */
#ifndef HUGE_PAGES_H
#define HUGE_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include <sys/mman.h>

enum { huge_page_bytes = 2 * 1024 * 1024 };

/* Smaller blocks cannot hold a whole aligned 2 MiB page, so they are never
 * advised; above it the interior decides, and advice on touched memory costs
 * too little to need a larger threshold (bench/RESULTS.md, "2 MiB pages: what
 * was measured, and where they are used"). */
enum { huge_page_advice_min_bytes = huge_page_bytes };

/* WITHOUT_HUGE_PAGE_ADVICE builds an extension that never advises, so that
 * the benchmarks can time the same code on 4 KiB pages. */
static inline void advise_huge_pages(void *block, size_t bytes)
{
#if !defined(WITHOUT_HUGE_PAGE_ADVICE)
    if (bytes < (size_t)huge_page_advice_min_bytes)
        return;
    const uintptr_t page_mask = (uintptr_t)huge_page_bytes - 1;
    const uintptr_t first = ((uintptr_t)block + page_mask) & ~page_mask;
    const uintptr_t end = ((uintptr_t)block + bytes) & ~page_mask;
    if (end > first)
        (void)madvise((void *)first, end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

#endif /* HUGE_PAGES_H */
