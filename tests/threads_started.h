// The threads a test program's calls start, counted, and what each start of
// workers in a test build of an extension asked for (TEST_PLAN_REPORT), for
// the tests that check how many workers an extension's call runs on.
// Include it in one source file of a program that is linked with
// ENABLE_EXPORTS and the dl library.
//
// A plan rests on timings (a kernel trial, a machine's speed), so a test
// never asserts how many threads a plan asks for beyond what holds at any
// speed; it asserts what the starts did with what was asked, which is the
// same under every scheduling.
//
// The program exports this pthread_create, so the extensions' calls reach
// it before the C library's (or a sanitizer's), which it then calls.  Only
// the calling thread starts threads, but the count is atomic all the same.
//
// A sanitizer's own pthread_create lives in the program too, and this
// definition takes its name: it must be called by its other name, or the
// thread would start unknown to the sanitizer (ThreadSanitizer then crashes
// at the thread's first instrumented function).
#ifndef THREADS_STARTED_H
#define THREADS_STARTED_H

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace {
std::atomic<long> threads_started{0};
// Only calling threads start workers, one call at a time.
std::vector<int32_t> workers_asked;
}

extern "C" void nearcodes_test_workers_asked(int32_t threads)
{
    workers_asked.push_back(threads);
}

// What the starts of workers since `from` asked for, as each entry of
// workers_asked counts the calling thread.
inline std::vector<int32_t> workers_asked_since(size_t from)
{
    return std::vector<int32_t>(workers_asked.begin() + long(from), workers_asked.end());
}

// The threads those starts would have started with `allowed` starts each
// (negative: no limit), for comparison with threads_started.
inline long starts_for(const std::vector<int32_t> &asked, long allowed)
{
    long starts = 0;
    for (int32_t threads : asked) {
        const long wanted = threads - 1;
        starts += allowed >= 0 && allowed < wanted ? allowed : wanted;
    }
    return starts;
}

// The most threads any of them asked for; 0 for none.
inline int32_t most_asked(const std::vector<int32_t> &asked)
{
    int32_t most = 0;
    for (int32_t threads : asked)
        most = threads > most ? threads : most;
    return most;
}

// clang 14 names ThreadSanitizer only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_A_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define UNDER_A_SANITIZER 1
#endif
#endif

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *,
                                            void *(*)(void *), void *) __attribute__((weak));

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*start)(void *), void *__restrict arg) noexcept
{
    static const create_fn next_create =
        __interceptor_pthread_create != nullptr
            ? create_fn(__interceptor_pthread_create)
            : reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    const int got = next_create(thread, attr, start, arg);
    if (got == 0)
        threads_started.fetch_add(1);
    return got;
}

#endif  // THREADS_STARTED_H
