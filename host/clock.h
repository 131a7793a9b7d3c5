/* The monotonic clock in nanoseconds, for every timing an extension takes of
 * itself (its kernel trials and plan costs, and the step-timing builds). */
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
