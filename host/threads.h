// Worker threads for an extension's own computing, shared by every
// extension: one pool of workers per extension library, kept between calls.
//
// One rule holds for every use: a call reads its inputs, checks them,
// creates its result and does every allocation and print on the calling
// thread; only then does it hand plain computing over memory it already has
// to run_workers, which wakes the pool's workers (starting those it lacks),
// runs a share on the calling thread itself and returns only once every
// worker has finished its part.  No thread of ours runs host code, and none
// runs while no call is in progress: between calls the workers sleep on a
// futex, and idle workers stay until the extension is cleared, when the
// library's destructor wakes and joins them before the host unmaps the code
// (an exit handler could not do it: nearcodes registers its own only after
// a successful build, and bitgap, knn and merge have none).
//
// Work is handed out in chunks from a shared counter (work_queue), never
// assigned to a worker in advance, so whatever number of workers actually
// runs covers all of it: a thread that cannot be started (a resource limit)
// costs speed, never a result.
#ifndef THREADS_H
#define THREADS_H

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "clock.h"

// ---- constants ----------------------------------------------------------------

// The environment variable that caps the threads of every call, read anew by
// each call so that a change (setenv in Octave) takes effect at once.
static const char threads_variable[] = "NEARCODES_THREADS";
constexpr int32_t most_threads = 1024;

// A worker's stack.  The deepest worker (a query column's search state and
// the substring index's candidates) uses under 200 KiB; below 2 MiB the
// kernel never backs a stack with a huge page, so a thread costs only the
// stack pages it touches.
constexpr size_t worker_stack_bytes = size_t(1) << 20;

// What a level of waking costs until the first threaded call of a load has
// measured it, and the most a measurement may make of it: what starting and
// joining one worker cost when every call started its own (24 to 29 us a
// worker on a 15-core EPYC VM), so that the pool never gives a call fewer
// threads than a start would have.
constexpr double assumed_level_ns = 25000;

// Work below this stays on the calling thread whatever a wake costs: it is
// where threads began to pay when each call started its own (bench/RESULTS.md,
// "The pool of workers"), and a call of a few tens of microseconds gains at
// most that much from a second thread.
constexpr double least_threaded_ns = 100000;

// How long the calling thread, done with its own share, watches for the
// workers to finish before it sleeps too: a worker's last chunk rarely
// outlasts it, and a sleeping caller costs one more wake (measured in
// bench/RESULTS.md, "The pool of workers").
constexpr double caller_spin_ns = 50000;

// The empty rounds that measure a wake, the middle one taken, each after
// the workers have slept this long: a worker that has just gone to sleep
// wakes in a microsecond or two, one whose CPU has gone idle, as it has
// between a user's calls, in 10 to 50 us a level on a 15-core EPYC VM
// (bench/RESULTS.md, "The pool of workers").
constexpr int wake_trial_rounds = 3;
constexpr long wake_trial_idle_ns = 500000;

// The workers each thread wakes, the calling thread first.  A worker whose
// CPU has gone idle takes 50 to 60 us to wake on a 15-core EPYC VM, and a
// wake costs the waking thread 3 to 4 us: in a tree of four, 15 threads
// are all awake after two levels instead of four, and a call of 50 test
// codes against 20,000 training codes took 5 to 13 % less than in a tree of
// two (bench/RESULTS.md, "The pool of workers").
constexpr int64_t wake_fanout = 4;

// ---- records ------------------------------------------------------------------

// Units [0, end) handed out `chunk` at a time to whichever worker asks next.
struct work_queue {
    std::atomic<int64_t> next;
    int64_t end;
    int64_t chunk;
};

// One worker's share: task(context, worker), worker 0 being the calling
// thread and the others numbered in the order the pool started them.
using worker_task = void (*)(void *context, int32_t worker);

// One started worker.  round is its futex word: the round it was last woken
// for; it sleeps while round is the one it has done.  On a line of its own,
// so that waking one worker does not disturb its neighbours.
struct alignas(64) pool_worker {
    std::atomic<uint32_t> round;
    std::atomic<uint32_t> sleeping;
    uint32_t start_round;  // the round it counts as done when it starts
    pthread_t thread;
};

struct worker_pool {
    // The round being run, or the last one: what it is, and for whom.
    uint32_t round;
    worker_task task;
    void *context;
    int32_t round_threads;  // the calling thread included
    bool stopping;          // the round is the last: the workers leave
    std::atomic<bool> in_round;
    alignas(64) std::atomic<int32_t> unfinished;  // futex word of the caller
    std::atomic<uint32_t> caller_sleeping;
#if defined(TEST_PLAN_REPORT)
    std::atomic<int32_t> took_part;
#endif
    int32_t workers;  // started and not yet joined
    bool fork_handler_registered;
    // Measured on the first threaded call of a load, 0 until then: one
    // level of waking (see threads_worth), and one start as the calling
    // thread pays it until the worker has run.
    double level_ns;
    double start_ns;
    pool_worker slots[most_threads - 1];  // worker w in slots[w - 1]
};

// ---- state --------------------------------------------------------------------

// The pool lives from the first call that wants more than one thread until
// the library is unloaded, so that a call wakes workers instead of starting
// them.  One per extension library: the library keeps every symbol but its
// entry points local, and is built without GNU-unique symbols, so the
// sources of one extension share this object and no two extensions do.
inline worker_pool thread_pool;

// ---- the thread count -------------------------------------------------------

// A whole number from 1 to most_threads, digits only; 0 for anything else
// (empty, a sign, spaces, too large), which the caller then ignores.
static inline int32_t parse_thread_count(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    int64_t value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        value = value * 10 + (*c - '0');
        if (value > most_threads)
            return 0;
    }
    return int32_t(value);
}

// The CPUs this process may run on (its affinity mask, which taskset, cgroup
// cpusets and MATLAB's own worker setup narrow), at least 1.
static inline int32_t affinity_cpu_count()
{
    // A mask of more CPUs than cpu_set_t holds makes the call fail; grow it.
    for (int cpus = 1024; cpus <= 65536; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(size_t(cpus));
        if (set == nullptr)
            return 1;
        const size_t bytes = CPU_ALLOC_SIZE(size_t(cpus));
        CPU_ZERO_S(bytes, set);
        const int got = sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0)
            return count < 1 ? 1 : count > most_threads ? most_threads : int32_t(count);
    }
    return 1;
}

// The most threads this call may use: the variable when it holds a valid
// count, else every CPU the process may run on.
static inline int32_t thread_limit()
{
    const int32_t asked = parse_thread_count(std::getenv(threads_variable));
    return asked > 0 ? asked : affinity_cpu_count();
}

// The levels of waking that T threads take: the calling thread wakes
// workers 1 to wake_fanout, and worker w wakes fanout w + 1 to fanout w +
// fanout, so thread T - 1 is woken at the level of the tree it lies in.
static inline int32_t wake_levels(int64_t threads)
{
    int32_t levels = 0;
    for (int64_t last = threads - 1; last > 0; last = (last - 1) / wake_fanout)
        ++levels;
    return levels;
}

// The most threads a tree of `levels` levels of waking holds.
static inline int64_t threads_of_levels(int32_t levels)
{
    int64_t threads = 1, width = 1;
    for (int32_t l = 0; l < levels && threads < most_threads; ++l) {
        width *= wake_fanout;
        threads += width;
    }
    return threads;
}

// What one level of waking costs: measured once a load, on its first
// threaded call, and never reckoned dearer than assumed_level_ns.
static inline double level_cost_ns()
{
    const double measured = thread_pool.level_ns;
    return measured > 0 && measured < assumed_level_ns ? measured : assumed_level_ns;
}

// Threads worth waking for work that takes `single_thread_ns` on one
// thread.  With T threads the call takes about work / T plus a level of
// waking for each level the last of them is woken at (the caller watches
// for the end, so finishing adds little); within a level more threads cost
// nothing more, so the widest count of each level up to the limit is tried.
// Two threads must save four levels' worth, and the work must pass
// least_threaded_ns.  1 to limit.
static inline int32_t threads_worth(double single_thread_ns, int32_t limit)
{
    const double level_ns = level_cost_ns();
    if (limit < 2 || !(single_thread_ns >= least_threaded_ns) ||
        !(single_thread_ns >= 4 * level_ns))
        return 1;
    int32_t best = 1;
    double best_ns = single_thread_ns;
    for (int32_t levels = 1; levels <= wake_levels(limit); ++levels) {
        const int64_t widest = threads_of_levels(levels);
        const int32_t threads = widest < limit ? int32_t(widest) : limit;
        const double ns = single_thread_ns / threads + levels * level_ns;
        if (ns < best_ns) {
            best = threads;
            best_ns = ns;
        }
    }
    return best;
}

// threads_worth under this call's limit, which is read only for work that
// two threads pay for: where the variable is unset the limit costs a system
// call, which a small call never makes.
static inline int32_t threads_for(double single_thread_ns)
{
    if (threads_worth(single_thread_ns, 2) < 2)
        return 1;
    return threads_worth(single_thread_ns, thread_limit());
}

// ---- handing out work ---------------------------------------------------------

static inline void work_queue_init(work_queue *queue, int64_t end, int64_t chunk)
{
    queue->next.store(0, std::memory_order_relaxed);
    queue->end = end;
    queue->chunk = chunk < 1 ? 1 : chunk;
}

// The next chunk [*begin, *end); false when none is left.
static inline bool take_work(work_queue *queue, int64_t *begin, int64_t *end)
{
    const int64_t first = queue->next.fetch_add(queue->chunk, std::memory_order_relaxed);
    if (first >= queue->end)
        return false;
    *begin = first;
    *end = first + queue->chunk < queue->end ? first + queue->chunk : queue->end;
    return true;
}

// ---- sleeping and waking ------------------------------------------------------

// Sleeps while *word holds `value` (or returns at once if it no longer does).
static inline void futex_wait(void *word, uint32_t value)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

static inline void futex_wake(void *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Hands worker w the current round, waking it if it sleeps.  The round is
// stored and sleeping read in one total order with the worker's own store
// of sleeping and reread of round, so one of the two sees the other.
static inline void wake_worker(int32_t w)
{
    pool_worker *slot = &thread_pool.slots[w - 1];
    slot->round.store(thread_pool.round, std::memory_order_seq_cst);
    if (slot->sleeping.load(std::memory_order_seq_cst) != 0)
        futex_wake(&slot->round);
}

// Wakes the children of thread `w` in the waking tree of this round.
static inline void wake_children(int32_t w)
{
    const int64_t first = wake_fanout * int64_t(w) + 1;
    for (int64_t child = first; child < first + wake_fanout && child < thread_pool.round_threads;
         ++child)
        wake_worker(int32_t(child));
}

static inline void *pool_worker_main(void *argument)
{
    const int32_t w = int32_t(reinterpret_cast<intptr_t>(argument));
    pool_worker *slot = &thread_pool.slots[w - 1];
    uint32_t done = slot->start_round;
    for (;;) {
        uint32_t round = slot->round.load(std::memory_order_acquire);
        while (round == done) {
            slot->sleeping.store(1, std::memory_order_seq_cst);
            if (slot->round.load(std::memory_order_seq_cst) == done)
                futex_wait(&slot->round, done);
            slot->sleeping.store(0, std::memory_order_relaxed);
            round = slot->round.load(std::memory_order_acquire);
        }
        done = round;
        if (thread_pool.stopping)
            return nullptr;
        wake_children(w);
        thread_pool.task(thread_pool.context, w);
#if defined(TEST_PLAN_REPORT)
        thread_pool.took_part.fetch_add(1, std::memory_order_relaxed);
#endif
        // The last access to the call's round: once the count is 0 the
        // caller may return, and the worker touches only its own slot.
        if (thread_pool.unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            thread_pool.caller_sleeping.load(std::memory_order_seq_cst) != 0)
            futex_wake(&thread_pool.unfinished);
    }
}

// Waits for every worker of the round to finish: watching for
// caller_spin_ns, then asleep.
static inline void wait_for_round()
{
    if (thread_pool.unfinished.load(std::memory_order_acquire) == 0)
        return;
    const double until = monotonic_ns() + caller_spin_ns;
    for (int spins = 1;; ++spins) {
        if (thread_pool.unfinished.load(std::memory_order_acquire) == 0)
            return;
        spin_pause();
        if (spins % 64 == 0 && monotonic_ns() > until)
            break;
    }
    thread_pool.caller_sleeping.store(1, std::memory_order_seq_cst);
    for (;;) {
        const int32_t left = thread_pool.unfinished.load(std::memory_order_seq_cst);
        if (left == 0)
            break;
        futex_wait(&thread_pool.unfinished, uint32_t(left));
    }
    thread_pool.caller_sleeping.store(0, std::memory_order_relaxed);
}

// Runs a round of task on threads 0 to threads - 1 of the pool, the calling
// thread being 0, and returns once each of them has run it.
static inline void run_round(int32_t threads, worker_task task, void *context)
{
    thread_pool.task = task;
    thread_pool.context = context;
    thread_pool.round_threads = threads;
    thread_pool.unfinished.store(threads - 1, std::memory_order_relaxed);
    thread_pool.caller_sleeping.store(0, std::memory_order_relaxed);
    ++thread_pool.round;
    wake_children(0);
    task(context, 0);
    wait_for_round();
}

static inline void no_work(void *, int32_t) {}

// Starting a thread can fail for want of resources; a test build of an
// extension (TEST_THREAD_START_FAILURES) lets the pool hold no more workers
// than this variable allows, as a limit on a process's tasks would, so that
// such calls can be checked.
#if defined(TEST_THREAD_START_FAILURES)
static const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
#endif

// A test build (TEST_PLAN_REPORT) tells the test program, after each round
// of workers, how many threads it asked for and how many ran their part,
// the calling thread included in both, so that a test can check what the
// plan decided and what the pool did with it whatever the machine's load
// makes of the timings the plan rests on.  The program defines the
// function; in a host that does not, nothing is told.
#if defined(TEST_PLAN_REPORT)
extern "C" void nearcodes_test_workers_ran(int32_t asked, int32_t took_part)
    __attribute__((weak));
#endif

// In a child of fork only the forking thread goes on: the pool's workers
// stay in the parent, and the child starts workers of its own when it needs
// them.  What was measured holds for the child as well.
static inline void forget_workers_after_fork()
{
    for (int32_t w = 1; w <= thread_pool.workers; ++w) {
        thread_pool.slots[w - 1].round.store(0, std::memory_order_relaxed);
        thread_pool.slots[w - 1].sleeping.store(0, std::memory_order_relaxed);
    }
    thread_pool.workers = 0;
    thread_pool.round = 0;
    thread_pool.stopping = false;
    thread_pool.in_round.store(false, std::memory_order_relaxed);
    thread_pool.unfinished.store(0, std::memory_order_relaxed);
    thread_pool.caller_sleeping.store(0, std::memory_order_relaxed);
}

// Returns once every worker sleeps on its futex (or a second has passed).
static inline void wait_until_asleep()
{
    const double until = monotonic_ns() + 1e9;
    for (int32_t w = 1; w <= thread_pool.workers; ++w)
        while (thread_pool.slots[w - 1].sleeping.load(std::memory_order_acquire) == 0 &&
               monotonic_ns() < until)
            sched_yield();
}

static inline bool start_worker(const pthread_attr_t *attr)
{
#if defined(TEST_THREAD_START_FAILURES)
    const char *allowed = std::getenv(allowed_starts_variable);
    if (allowed != nullptr && thread_pool.workers >= std::atoi(allowed))
        return false;
#endif
    const int32_t w = thread_pool.workers + 1;
    pool_worker *slot = &thread_pool.slots[w - 1];
    slot->start_round = thread_pool.round;
    slot->round.store(thread_pool.round, std::memory_order_relaxed);
    slot->sleeping.store(0, std::memory_order_relaxed);
    if (pthread_create(&slot->thread, attr, pool_worker_main,
                       reinterpret_cast<void *>(intptr_t(w))) != 0)
        return false;
    thread_pool.workers = w;
    return true;
}

// Starts workers until the pool holds `workers`, or a start fails (that
// worker is left out, and a later call tries again).  The first workers of
// a load also measure what a start and a level of waking cost.
static inline void grow_pool(int32_t workers)
{
    if (!thread_pool.fork_handler_registered) {
        pthread_atfork(nullptr, nullptr, forget_workers_after_fork);
        thread_pool.fork_handler_registered = true;
    }
    pthread_attr_t attr;
    const bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr)
        pthread_attr_setstacksize(&attr, worker_stack_bytes);
    const int32_t before = thread_pool.workers;
    const double began = monotonic_ns();
    while (thread_pool.workers < workers && start_worker(have_attr ? &attr : nullptr)) {
    }
    if (have_attr)
        pthread_attr_destroy(&attr);
    if (thread_pool.level_ns > 0 || thread_pool.workers == before)
        return;
    // The first workers' first round includes their start; the rounds
    // after it are what every later call pays.
    run_round(thread_pool.workers + 1, no_work, nullptr);
    thread_pool.start_ns = (monotonic_ns() - began) / (thread_pool.workers - before);
    double took[wake_trial_rounds];
    for (int round = 0; round < wake_trial_rounds; ++round) {
        wait_until_asleep();
        const timespec idle = {0, wake_trial_idle_ns};
        nanosleep(&idle, nullptr);
        const double round_began = monotonic_ns();
        run_round(thread_pool.workers + 1, no_work, nullptr);
        took[round] = monotonic_ns() - round_began;
    }
    std::sort(took, took + wake_trial_rounds);
    thread_pool.level_ns = took[wake_trial_rounds / 2] / wake_levels(thread_pool.workers + 1);
}

// Wakes every worker for a last round, in which each leaves, and joins them.
static inline void join_workers()
{
    if (thread_pool.workers == 0)
        return;
    thread_pool.stopping = true;
    ++thread_pool.round;
    for (int32_t w = 1; w <= thread_pool.workers; ++w)
        wake_worker(w);
    for (int32_t w = 1; w <= thread_pool.workers; ++w)
        pthread_join(thread_pool.slots[w - 1].thread, nullptr);
    thread_pool.workers = 0;
    thread_pool.stopping = false;
}

// The host unloads the library (clear, or the process's exit) only between
// calls, when every worker sleeps; the code they sleep in must outlive
// them.  Every source file that includes this header registers one; the
// first to run joins the workers, and the others find none.
__attribute__((destructor)) static void join_workers_at_unload()
{
    join_workers();
}

// ---- running the workers --------------------------------------------------------

// Runs task on up to num_threads threads, the calling thread among them, and
// returns once every one has finished: how many ran, threads 0 to that
// number - 1.  Workers that cannot be started are left out; the calling
// thread always runs, so the work is done whatever the system allows.
static inline int32_t run_workers(int32_t num_threads, worker_task task, void *context)
{
    const int32_t asked = num_threads < 1 ? 1 : num_threads > most_threads ? most_threads
                                                                             : num_threads;
    // A round inside a round (a task that hands out work of its own) runs
    // on its thread alone.
    if (thread_pool.in_round.load(std::memory_order_relaxed)) {
        task(context, 0);
        return 1;
    }
    int32_t threads = asked;
    if (threads > 1 && thread_pool.workers < threads - 1)
        grow_pool(threads - 1);
    if (threads > thread_pool.workers + 1)
        threads = thread_pool.workers + 1;
#if defined(TEST_PLAN_REPORT)
    thread_pool.took_part.store(0, std::memory_order_relaxed);
#endif
    if (threads > 1) {
        thread_pool.in_round.store(true, std::memory_order_relaxed);
        run_round(threads, task, context);
        thread_pool.in_round.store(false, std::memory_order_relaxed);
    } else {
        task(context, 0);
    }
#if defined(TEST_PLAN_REPORT)
    if (nearcodes_test_workers_ran != nullptr)
        nearcodes_test_workers_ran(asked,
                                   1 + thread_pool.took_part.load(std::memory_order_relaxed));
#endif
    return threads;
}

#endif  // THREADS_H
