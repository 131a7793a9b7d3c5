// Runs the benchmark cases (all of them, or those named on the command line:
// bitgap, query, build), prints a table per case and one "ratio NAME = VALUE"
// line per comparison, then how the ratios stand against the targets.  Exits
// non-zero if any timed answer was wrong.
#include <omp.h>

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

namespace {

struct bench_case {
    const char *name;
    void (*run)();
};

const bench_case bench_cases[] = {
    {"bitgap", bench_bitgap},
    {"query", bench_query},
    {"build", bench_build},
};

// A target: the ratio must reach the bound (bounds below 1 say "within
// 1/bound of the peer").
struct target {
    const char *ratio;
    double bound;
};

const target targets[] = {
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
    {"nearcodes_m4_n1e6_r2_vs_scan", 20}, {"build_n1e6_vs_floor", 1 / 1.5},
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

void print_targets()
{
    std::printf("\n== targets ==\n");
    for (const target &t : targets) {
        const double value = ratio_value(t.ratio);
        if (value < 0)
            std::printf("target %s >= %.2f: not measured\n", t.ratio, t.bound);
        else
            std::printf("target %s >= %.2f: %s (%.2f)\n", t.ratio, t.bound,
                        value >= t.bound ? "met" : "NOT MET", value);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Every peer runs on one thread, as the extensions do.
    omp_set_num_threads(1);
    for (int i = 1; i < argc; ++i) {
        bool known = false;
        for (const bench_case &c : bench_cases)
            known = known || std::strcmp(argv[i], c.name) == 0;
        if (!known) {
            std::fprintf(stderr, "usage: bench_all [bitgap] [query] [build]\n");
            return 2;
        }
    }
    std::printf("machine: %s, %u logical CPUs; every contender single-threaded\n",
                cpu_model().c_str(), std::thread::hardware_concurrency());
    std::fflush(stdout);

    for (const bench_case &c : bench_cases) {
        bool wanted = argc < 2;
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
