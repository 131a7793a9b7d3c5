// Worker threads for an extension's own computing, shared by both
// extensions.
//
// One rule holds for every use: a call reads its inputs, checks them,
// creates its result and does every allocation and print on the calling
// thread; only then does it hand plain computing over memory it already has
// to run_workers, which starts the workers, runs a share on the calling
// thread itself and joins every worker before it returns.  No worker calls
// the host, and none outlives the call: the host may unload the library as
// soon as the call returns (bitgap has no exit handler to wait for them).
//
// Work is handed out in chunks from a shared counter (work_queue), never
// assigned to a worker in advance, so whatever number of workers actually
// runs covers all of it: a thread that cannot be started (a resource limit)
// costs speed, never a result.
#ifndef THREADS_H
#define THREADS_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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

// What starting and joining one worker costs the calling thread, which
// starts them one after another: on a 15-core EPYC VM (Linux 6.18), run_workers
// with no work took 24 to 29 us a worker on average (best 24 us for 2
// threads, 237 us for 15).  Bare-metal machines start threads faster, so
// this errs towards fewer threads, never towards a slower small call.
constexpr double worker_start_ns = 25000;

// Threads worth starting for work that takes `single_thread_ns` on one
// thread.  Worker k starts about k starts after the call begins and then
// takes its share of the work as it goes, so with T threads the call takes
// about work / T + (T - 1) / 2 starts: least at T = sqrt(2 work / start).
// Joining costs a wake-up of each worker on top (10 to 80 us on this VM), so
// below four starts (100 us) even two threads did not pay: 50 us of work took
// 49 us on one thread and 75 us on two, 100 us 102 and 92.  The same runs
// found the model's T best or within noise of it at 200, 1000 and 3000 us
// (3, 8 and 15 threads).  1 to limit.
static inline int32_t threads_worth(double single_thread_ns, int32_t limit)
{
    if (!(single_thread_ns >= 4 * worker_start_ns))
        return 1;
    const double best = std::floor(std::sqrt(2 * single_thread_ns / worker_start_ns));
    return best >= double(limit) ? limit : int32_t(best);
}

// threads_worth under this call's limit, which is read only for work that
// two threads pay for: where the variable is unset the limit costs a system
// call, which a small call never makes.
static inline int32_t threads_for(double single_thread_ns)
{
    const int32_t worth = threads_worth(single_thread_ns, most_threads);
    if (worth < 2)
        return 1;
    const int32_t limit = thread_limit();
    return worth < limit ? worth : limit;
}

// ---- handing out work ---------------------------------------------------------

// Units [0, end) handed out `chunk` at a time to whichever worker asks next.
struct work_queue {
    std::atomic<int64_t> next;
    int64_t end;
    int64_t chunk;
};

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

// ---- running the workers --------------------------------------------------------

// One worker's share: task(context, worker), worker 0 being the calling
// thread and the others numbered in the order they were started.
using worker_task = void (*)(void *context, int32_t worker);

struct worker_start {
    worker_task task;
    void *context;
    int32_t worker;
};

static inline void *run_started_worker(void *start)
{
    const worker_start *s = static_cast<const worker_start *>(start);
    s->task(s->context, s->worker);
    return nullptr;
}

// Starting a thread can fail for want of resources; a test build of an
// extension (TEST_THREAD_START_FAILURES) fails every start of a call after
// the number that this variable allows, so that such calls can be checked.
#if defined(TEST_THREAD_START_FAILURES)
static const char allowed_starts_variable[] = "NEARCODES_TEST_ALLOWED_THREAD_STARTS";
#endif

// A test build (TEST_PLAN_REPORT) tells the test program how many threads
// each start of workers asks for, the calling thread included, so that a
// test can check what the plan decided and what the starts did with it
// whatever the machine's load makes of the timings the plan rests on.  The
// program defines the function; in a host that does not, nothing is told.
#if defined(TEST_PLAN_REPORT)
extern "C" void nearcodes_test_workers_asked(int32_t threads) __attribute__((weak));
#endif

static inline int start_thread(pthread_t *thread, const pthread_attr_t *attr, worker_start *start,
                               int32_t started)
{
#if defined(TEST_THREAD_START_FAILURES)
    const char *allowed = std::getenv(allowed_starts_variable);
    if (allowed != nullptr && started >= std::atoi(allowed))
        return EAGAIN;
#else
    (void)started;
#endif
    return pthread_create(thread, attr, run_started_worker, start);
}

// Runs task on up to num_threads threads, the calling thread among them, and
// returns once every one has finished: how many ran.  Threads that cannot be
// started are left out; the calling thread always runs, so the work is done
// whatever the system allows.
static inline int32_t run_workers(int32_t num_threads, worker_task task, void *context)
{
    if (num_threads > most_threads)
        num_threads = most_threads;
#if defined(TEST_PLAN_REPORT)
    if (nearcodes_test_workers_asked != nullptr)
        nearcodes_test_workers_asked(num_threads < 1 ? 1 : num_threads);
#endif
    pthread_t threads[most_threads];
    worker_start starts[most_threads];
    int32_t started = 0;
    if (num_threads > 1) {
        pthread_attr_t attr;
        const bool have_attr = pthread_attr_init(&attr) == 0;
        if (have_attr)
            pthread_attr_setstacksize(&attr, worker_stack_bytes);
        while (started + 1 < num_threads) {
            starts[started] = worker_start{task, context, started + 1};
            if (start_thread(&threads[started], have_attr ? &attr : nullptr, &starts[started],
                             started) != 0)
                break;
            ++started;
        }
        if (have_attr)
            pthread_attr_destroy(&attr);
    }
    task(context, 0);
    for (int32_t t = 0; t < started; ++t)
        pthread_join(threads[t], nullptr);
    return started + 1;
}

#endif  // THREADS_H
