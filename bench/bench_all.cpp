// Runs the benchmark cases (all of them, or those named on the command line:
// bitgap, query, build, merge, knn, eval, pool, with words that narrow them down), prints a table per case and one "ratio NAME = VALUE"
// line per comparison, then how the ratios stand against the targets.  Exits
// non-zero if any timed answer was wrong.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

void bench_bitgap();
void bench_query();
void bench_build();
void bench_merge();
void bench_knn();
void bench_eval();
int eval_memory_child();
void bench_pool();

namespace {

struct bench_case {
    const char *name;
    void (*run)();
};

const bench_case bench_cases[] = {
    {"bitgap", bench_bitgap},
    {"query", bench_query},
    {"build", bench_build},
    {"merge", bench_merge},
    {"knn", bench_knn},
    {"eval", bench_eval},
    {"pool", bench_pool},
};

// A target: the ratio must reach the bound (bounds below 1 say "within
// 1/bound of the peer").
struct target {
    const char *ratio;
    double bound;
};

const target targets[] = {
    // Small calls: no thread count chosen far slower than the best one.
    {"knn_m20_n2e4_q50_k10_threads_vs_best", 0.9},
    {"knn_m20_n2e4_q50_k10_threads_vs_t1", 3},
    {"knn_m16_n2e4_q50_k100_r40_threads_vs_best", 0.9},
    {"knn_m8_n1e5_q10_k10_threads_vs_best", 0.9},
    {"bitgap_m8_n2e5_threads_vs_best", 0.9},
    {"nearcodes_m8_n1e6_r2_b100_threads_vs_best", 0.9},
    {"bitgap_m4_n1e5_vs_table", 4},      {"bitgap_m4_n1e7_vs_table", 4},
    {"bitgap_m8_n1e5_vs_table", 4},      {"bitgap_m8_n1e7_vs_table", 4},
    {"bitgap_m8_n1e5_vs_faiss", 1.2},    {"bitgap_m8_n1e7_vs_faiss", 1.8},
    {"bitgap_m16_n1e5_vs_faiss", 1.2},   {"bitgap_m16_n1e7_vs_faiss", 1.2},
    {"bitgap_m32_n1e5_vs_faiss", 1.2},   {"bitgap_m32_n1e7_vs_faiss", 1.2},
    {"bitgap_m4_n1e7_vs_floor", 0.5},    {"bitgap_m8_n1e7_vs_floor", 0.5},
    {"bitgap_m16_n1e7_vs_floor", 0.5},   {"bitgap_m32_n1e7_vs_floor", 0.5},
    {"nearcodes_m4_n1e6_r1_vs_walk", 3}, {"nearcodes_m4_n1e6_r2_vs_walk", 3},
    {"nearcodes_m4_n1e6_r3_vs_walk", 3}, {"nearcodes_m8_n1e6_r1_vs_walk", 3},
    {"nearcodes_m8_n1e6_r2_vs_walk", 3}, {"nearcodes_m4_n1e6_r2_vs_hash", 1.5},
    {"nearcodes_m4_n1e6_r2_vs_scan", 20},
    {"nearcodes_m8_n1e6_r2_vs_multihash", 2},
    {"nearcodes_m8_n1e6_r2_clustered_vs_multihash", 2},
    {"nearcodes_m8_n1e6_r1_vs_multihash", 1.5},
    {"nearcodes_m4_n1e6_r3_vs_multihash", 2},
    {"nearcodes_m4_n1e6_r1_fresh_vs_hash", 1.5},
    {"nearcodes_m8_n1e6_r2_fresh_vs_multihash", 2},
    {"nearcodes_m8_n1e6_r2_c100_vs_hash", 5},
    {"nearcodes_m8_n1e6_r2_c100_vs_walk", 10},
    {"nearcodes_m8_n1e6_r3_c100_vs_multihash", 5},
    {"build_n1e6_vs_floor", 0.85},
    {"merge_m8_n1e6_r2_s4_vs_query", 1},
    {"knn_m8_n1e6_q1e4_k10_threads_vs_faiss_threads", 3},
    {"knn_m8_n1e6_q1e4_k10_t1_vs_faiss_t1", 3},
    {"knn_m16_n1e6_q1e3_k10_threads_vs_faiss_threads", 3},
    {"knn_m32_n1e6_q1e3_k100_threads_vs_faiss_threads", 2},
    {"knn_m12_n1e6_q1e3_k10_threads_vs_faiss_threads", 4},
    {"knn_m8_n1e7_q1_k10_threads_vs_floor", 0.7},
    {"knn_m8_n1e6_q1e4_k10_threads_vs_floor", 0.6},
    {"knn_m8_n6e4_q1e3_full_threads_vs_faiss_threads", 10},
    {"knn_m16_n1e6_q1e3_r2_threads_vs_faiss_flat_range_threads", 2},
    {"eval_m8_n128503_q5000_c100_threads_vs_numpy", 100},
    {"eval_m8_n128503_q5000_c100_t1_vs_numpy", 10},
    {"eval_m8_n128503_q5000_c100_threads_vs_floor", 0.5},
    {"eval_m16_n193734_q2100_l21_threads_vs_numpy", 100},
    {"eval_m16_n193734_q2100_l21_threads_vs_floor", 0.4},
    {"eval_m8_n128503_q5000_c100_average_vs_stable", 0.8},
    {"eval_m8_n128503_q5000_c100_memory_budget_vs_peak", 1},
    {"eval_m8_n2e4_q50_c10_threads_vs_best", 0.9},
};

// Every ratio of this pattern must reach the bound: nothing slower than the
// plain walk, within noise.
struct pattern_target {
    const char *prefix;
    const char *suffix;
    double bound;
};

const pattern_target pattern_targets[] = {
    {"nearcodes_", "_vs_walk", 0.95},
};

std::string cpu_model()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

void print_target(const std::string &ratio, double bound)
{
    const double value = ratio_value(ratio);
    if (value < 0)
        std::printf("target %s >= %.2f: not measured\n", ratio.c_str(), bound);
    else
        std::printf("target %s >= %.2f: %s (%.2f)\n", ratio.c_str(), bound,
                    value >= bound ? "met" : "NOT MET", value);
}

// Targets of the threaded figures, which scale with T.
void print_thread_targets()
{
    const double t = bench_threads();
    const std::pair<const char *, double> scaled[] = {
        {"nearcodes_m8_n1e6_r2_b1e5_threads_vs_t1", 0.6 * t},
        {"nearcodes_m4_n1e6_r2_b1e5_threads_vs_t1", 0.6 * t},
        {"nearcodes_m8_n1e6_r2_b1e5_threads_vs_multihash_threads", 2},
        {"nearcodes_m8_n1e6_r1_b1e5_threads_vs_multihash_threads", 1.5},
        {"nearcodes_m4_n1e6_r2_b1e5_threads_vs_hash_threads", 3},
        {"nearcodes_m8_n1e6_r2_b10_threads_vs_t1", 0.95},
        {"bitgap_m8_n1e4_threads_vs_t1", 0.95},
        {"bitgap_m8_n1e7_threads_vs_t1", std::min(4.0, 0.4 * t)},
        {"build_n1e6_threads_vs_t1", std::min(2.5, std::max(1.0, 0.3 * t))},
        {"build_n1e7_threads_vs_t1", std::min(3.0, std::max(1.0, 0.3 * t))},
        {"build_n1e8_scaling", 0.7},
        // FAISS answers one test code on one thread; ours uses every core.
        {"knn_m8_n1e7_q1_k10_threads_vs_faiss_threads", std::max(3.0, std::min(10.0, 0.7 * t))},
        {"nearcodes_m8_n1e6_r2_b1e5_threads_vs_result_floor", 0.8},
        {"bitgap_m8_n1e7_threads_vs_floor", 0.8},
        {"eval_m8_n1e7_q1_c100_threads_vs_t1", std::min(8.0, 0.5 * t)},
    };
    for (const auto &s : scaled)
        print_target(s.first, s.second);
    // FAISS's add runs on one thread whatever T is; the target asks for
    // eight threads or more.
    if (t >= 8)
        print_target("build_n1e6_threads_vs_faiss", 1.5);
    for (const std::string &name : ratio_names("bitgap_", "_vs_best_forced"))
        print_target(name, 0.95);
}

void print_targets()
{
    std::printf("\n== targets ==\n");
    for (const target &t : targets)
        print_target(t.ratio, t.bound);
    print_thread_targets();
    for (const pattern_target &t : pattern_targets)
        for (const std::string &name : ratio_names(t.prefix, t.suffix))
            print_target(name, t.bound);
}

}  // namespace

int main(int argc, char **argv)
{
    // The evaluator's memory figure runs in a fresh copy of this program.
    if (argc == 2 && std::strcmp(argv[1], "--eval-memory-child") == 0)
        return eval_memory_child();
    // Every figure runs on one thread, ours and the peers', unless its name
    // says threads: those cases switch to T and back.
    use_threads(1);
    // Case names pick the cases; any other word picks the query, build and
    // merge cases whose ratio stem contains it (m8_n1e6, clustered, ...).
    std::vector<std::string> filters;
    int named_cases = 0;
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const bench_case &c : bench_cases)
            known = known || std::strcmp(argv[i], c.name) == 0;
        if (known)
            ++named_cases;
        else
            filters.push_back(argv[i]);
    }
    set_case_filters(filters);
    std::printf("machine: %s, %u logical CPUs; every contender single-threaded but in "
                "the figures named threads\n",
                cpu_model().c_str(), std::thread::hardware_concurrency());
    std::printf("threads %d\n", bench_threads());
    std::fflush(stdout);

    for (const bench_case &c : bench_cases) {
        bool wanted = named_cases == 0;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || std::strcmp(argv[i], c.name) == 0;
        if (!wanted)
            continue;
        const double start = now_seconds();
        c.run();
        std::printf("(%s took %.0f s)\n", c.name, now_seconds() - start);
        std::fflush(stdout);
    }
    print_targets();

    if (wrong_answers() > 0) {
        std::printf("\n%d WRONG ANSWERS\n", wrong_answers());
        return 1;
    }
    std::printf("\nall timed answers checked and right\n");
    return 0;
}
