// The threads of a test program's calls that are running, counted, and what
// each round of workers in a test build of an extension (TEST_PLAN_REPORT)
// asked for and how many threads ran their part of it, for the tests that
// check what an extension's call runs on.  Include it in one source file of a
// program that is linked with ENABLE_EXPORTS and the dl library.
//
// A plan rests on timings (a kernel trial, a machine's speed, the pool's
// measured wake), so a test never asserts how many threads a plan asks for
// beyond what holds at any speed; it asserts what the pool did with what
// was asked, which is the same under every scheduling: every thread asked
// for runs its part, up to the workers that could be started.  How many
// workers the pool started is not asserted either; that a clear joins them
// all is, as the threads running being again those before its load.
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
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <vector>

// One round of workers: the threads it asked for and those that ran their
// part, the calling thread included in both.
struct workers_round {
    int32_t asked;
    int32_t took_part;
};

namespace {
// Threads started through pthread_create below that have not yet returned
// from their start function: counted before the start, counted down before
// a joiner can see the thread joined, so once a library's destructor has
// joined its workers the count no longer holds them, with no waiting.
std::atomic<long> threads_running{0};
// Only calling threads run rounds, one call at a time.
std::vector<workers_round> worker_rounds;
}

extern "C" void nearcodes_test_workers_ran(int32_t asked, int32_t took_part)
{
    worker_rounds.push_back({asked, took_part});
}

// The rounds since `from` (an earlier worker_rounds.size()).
inline std::vector<workers_round> rounds_since(size_t from)
{
    return std::vector<workers_round>(worker_rounds.begin() + long(from), worker_rounds.end());
}

// The most threads any of them asked for; 0 for none.
inline int32_t most_asked(const std::vector<workers_round> &rounds)
{
    int32_t most = 0;
    for (const workers_round &r : rounds)
        most = r.asked > most ? r.asked : most;
    return most;
}

// The most threads that took part in any of them; 0 for none.
inline int32_t most_took_part(const std::vector<workers_round> &rounds)
{
    int32_t most = 0;
    for (const workers_round &r : rounds)
        most = r.took_part > most ? r.took_part : most;
    return most;
}

// "" when every round ran on as many threads as it asked for, or, with a
// pool that may hold only `allowed` workers (negative: no limit) and held
// no more when the rounds began, on the calling thread and that many; else
// the first round that did not.
inline std::string rounds_difference(const std::vector<workers_round> &rounds, long allowed)
{
    for (size_t i = 0; i < rounds.size(); ++i) {
        const long want = allowed >= 0 && allowed + 1 < rounds[i].asked ? allowed + 1
                                                                         : rounds[i].asked;
        if (rounds[i].took_part != want)
            return "round " + std::to_string(i + 1) + " of " + std::to_string(rounds.size()) +
                   ": asked for " + std::to_string(rounds[i].asked) + ", " +
                   std::to_string(rounds[i].took_part) + " took part, not " +
                   std::to_string(want);
    }
    return "";
}

// The threads of this process now.
inline int process_threads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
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

// What a counted thread runs: its own start function, and then the count
// down (also when it ends by pthread_exit, which unwinds).
struct counted_start {
    void *(*start)(void *);
    void *arg;
};

struct counted_down_at_end {
    ~counted_down_at_end() { threads_running.fetch_sub(1); }
};

inline void *run_counted(void *argument)
{
    const counted_start counted = *static_cast<counted_start *>(argument);
    delete static_cast<counted_start *>(argument);
    const counted_down_at_end at_end;
    return counted.start(counted.arg);
}

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*start)(void *), void *__restrict arg) noexcept
{
    static const create_fn next_create =
        __interceptor_pthread_create != nullptr
            ? create_fn(__interceptor_pthread_create)
            : reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    counted_start *counted = new (std::nothrow) counted_start{start, arg};
    if (counted == nullptr)
        return EAGAIN;
    threads_running.fetch_add(1);
    const int got = next_create(thread, attr, run_counted, counted);
    if (got != 0) {
        threads_running.fetch_sub(1);
        delete counted;
    }
    return got;
}

#endif  // THREADS_STARTED_H
