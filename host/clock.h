/* The monotonic clock in nanoseconds, for the timings the extensions take of
 * themselves: bitgap's trial of its kernels, the substring plan's costs, and
 * the step-timing build's steps. */
#ifndef CLOCK_H
#define CLOCK_H

#include <time.h>

static inline double monotonic_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return 1e9 * (double)t.tv_sec + (double)t.tv_nsec;
}

#endif /* CLOCK_H */
