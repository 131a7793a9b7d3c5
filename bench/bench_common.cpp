// Shared benchmark plumbing: clock, statistics, ratio lines, wrong-answer
// count, memory figures, random codes and the loaded extensions.
#include "bench_common.h"

#include <omp.h>

#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sstream>

namespace {

// Page size and the slot array's addressable range, for memory estimates.
constexpr size_t page_bytes = 4096;
constexpr size_t addressable_slots = 805306457;

// The ratios printed so far, by name, for the summary of targets.
std::map<std::string, double> printed_ratios;
int wrong_answer_count = 0;
// Loaded once: the stand-in loads each library on its first call.
standin::extension *bitgap_ext = nullptr;
standin::extension *nearcodes_ext = nullptr;

}  // namespace

// Counts from an arbitrary start, so only the difference of two calls means anything; the steady
// clock keeps that difference unaffected by changes to the wall clock.
double now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Takes a copy to sort, so the caller's figures stay in run order, which ratios() relies on to
// pair them. An even count averages the middle two: {3, 1, 2, 10} gives 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Divides run by run, so slow drift of the machine largely cancels within a pair. For seconds, a
// value above 1 means ours took less time. Runs past the shorter list are dropped.
std::vector<double> ratios(const std::vector<double> &peer, const std::vector<double> &ours)
{
    std::vector<double> out;
    for (size_t i = 0; i < peer.size() && i < ours.size(); ++i)
        out.push_back(peer[i] / ours[i]);
    return out;
}

// The extensions' own default, so that T is the count a call would use.
int bench_threads()
{
    return affinity_cpu_count();
}

// Sets the count both in the environment and in OpenMP's own setting for later parallel regions of
// the calling thread. Both outlast the call, so a case that needs another count must set it again.
void use_threads(int t)
{
    setenv("NEARCODES_THREADS", std::to_string(t).c_str(), 1);
    omp_set_num_threads(t);
}

// Short form of a size for case and ratio names: 1000000 gives "1e6" and 80000 gives "8e4".
// Filters are matched against these names, so a change here changes which words select a case.
std::string power_of_ten(size_t n)
{
    int exponent = 0;
    size_t rest = n;
    // The first test also ends the loop for 0, which would otherwise divide by ten forever.
    while (rest >= 10 && rest % 10 == 0) {
        rest /= 10;
        ++exponent;
    }
    // 1500 stops at 15, so it is written out in full, as is a number without a trailing zero.
    if (rest >= 10 || exponent == 0)
        return std::to_string(n);
    return std::to_string(rest) + "e" + std::to_string(exponent);
}

std::vector<std::string> ratio_names(const std::string &prefix, const std::string &suffix)
{
    std::vector<std::string> names;
    for (const auto &entry : printed_ratios) {
        const std::string &name = entry.first;
        // The length test keeps prefix and suffix from overlapping within a name, and the
        // subtraction below from wrapping around.
        if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    return names;
}

void print_ratio(const std::string &name, double value)
{
    printed_ratios[name] = value;
    std::printf("ratio %s = %.2f\n", name.c_str(), value);
    std::fflush(stdout);
}

// Returns -1 for a ratio that was not printed, for instance because its case was filtered out.
double ratio_value(const std::string &name)
{
    auto found = printed_ratios.find(name);
    return found == printed_ratios.end() ? -1 : found->second;
}

// Counts and reports, but does not stop the run; the caller decides whether to go on.
void wrong_answer(const std::string &what)
{
    ++wrong_answer_count;
    std::fprintf(stderr, "WRONG ANSWER: %s\n", what.c_str());
}

int wrong_answers()
{
    return wrong_answer_count;
}

size_t status_bytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The colon must follow at once, or "Cpus_allowed" would also match "Cpus_allowed_list".
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            std::istringstream value(line.substr(length + 1));
            size_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

bool reset_peak_resident()
{
    // "5" resets the peak resident set size (Linux 4.0 and later).
    std::ofstream clear_refs("/proc/self/clear_refs");
    // The flush makes the write happen here, so the stream state returned below tells whether the
    // kernel accepted it.
    clear_refs << "5" << std::flush;
    return bool(clear_refs);
}

// A running total for the whole process; callers subtract two readings.
long minor_faults()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

size_t available_bytes()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    size_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib) {
        // Drops the rest of the line, usually " kB"; left in place, it would be read as the next
        // name and end the loop early.
        std::getline(meminfo, unit);
        if (name == "MemAvailable:")
            return kib * 1024;
    }
    return 0;
}

// Expected memory touched when inserts fall on random slots: of P pages, k inserts touch about P *
// (1 - exp(-k / P)). Here P is about 1.57 million, so 10^6 inserts touch some 740,000 pages, about
// 3.03 GB.
size_t touched_slot_bytes(size_t inserts)
{
    const double pages = double(addressable_slots) * sizeof(void *) / page_bytes;
    const double touched = pages * (1 - std::exp(-double(inserts) / pages));
    return size_t(touched * page_bytes);
}

std::vector<uint8_t> random_codes(std::mt19937_64 &rng, size_t m, size_t n)
{
    std::vector<uint8_t> codes(m * n);
    size_t i = 0;
    for (; i + 8 <= codes.size(); i += 8) {
        const uint64_t word = rng();
        std::memcpy(&codes[i], &word, 8);
    }
    // A tail shorter than 8 bytes takes one draw per byte.
    for (; i < codes.size(); ++i)
        codes[i] = uint8_t(rng());
    return codes;
}

std::vector<uint8_t> clustered_codes(std::mt19937_64 &rng, size_t m, size_t n, size_t centres,
                                     int max_flips)
{
    const std::vector<uint8_t> centre_codes = random_codes(rng, m, centres);
    return codes_around(rng, centre_codes, m, n, max_flips);
}

// Bits are drawn with replacement, so a repeated bit flips back: max_flips bounds the distance
// from the centre but is not always reached. A nonzero m needs at least one whole centre code.
std::vector<uint8_t> codes_around(std::mt19937_64 &rng, const std::vector<uint8_t> &centre_codes,
                                  size_t m, size_t n, int max_flips)
{
    const size_t centres = m > 0 ? centre_codes.size() / m : 1;
    std::vector<uint8_t> codes(m * n);
    for (size_t c = 0; c < n; ++c) {
        uint8_t *code = &codes[c * m];
        std::memcpy(code, &centre_codes[(rng() % centres) * m], m);
        const int flips = int(rng() % unsigned(max_flips + 1));
        for (int f = 0; f < flips && m > 0; ++f) {
            const unsigned bit = unsigned(rng() % (8 * m));
            code[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
    }
    return codes;
}

namespace {
std::vector<std::string> case_filters;
}

void set_case_filters(const std::vector<std::string> &filters)
{
    case_filters = filters;
}

bool case_wanted(const std::string &stem)
{
    if (case_filters.empty())
        return true;
    for (const std::string &f : case_filters)
        if (stem.find(f) != std::string::npos)
            return true;
    return false;
}

// Unlike case_wanted(), false when no filters are set, so a costly case runs only on request.
bool case_named(const std::string &stem)
{
    for (const std::string &f : case_filters)
        if (stem.find(f) != std::string::npos)
            return true;
    return false;
}

std::vector<uint8_t> near_queries(std::mt19937_64 &rng, const std::vector<uint8_t> &train,
                                  size_t m, size_t nq, int max_flips)
{
    // One query in ten is a random code, which mostly finds nothing.
    constexpr unsigned random_share = 10;
    const size_t n = train.size() / m;
    // Every query starts out random, so those skipped below need no further work.
    std::vector<uint8_t> queries = random_codes(rng, m, nq);
    for (size_t q = 0; q < nq; ++q) {
        if (rng() % random_share == 0)
            continue;
        uint8_t *code = &queries[q * m];
        std::memcpy(code, &train[(rng() % n) * m], m);
        const int flips = int(rng() % unsigned(max_flips + 1));
        std::vector<unsigned> flipped;
        // Redraws repeated bits, so the query ends exactly `flips` bits from its training code.
        // max_flips must not exceed 8 * m, or this loop might never end.
        while (int(flipped.size()) < flips) {
            const unsigned bit = unsigned(rng() % (8 * m));
            if (std::find(flipped.begin(), flipped.end(), bit) != flipped.end())
                continue;
            flipped.push_back(bit);
            code[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
    }
    return queries;
}

standin::extension *bitgap_extension()
{
    if (!bitgap_ext)
        bitgap_ext = standin::load_extension(std::string(MEXA64_DIR) + "/bitgap.mexa64");
    return bitgap_ext;
}

standin::extension *nearcodes_extension()
{
    if (!nearcodes_ext)
        nearcodes_ext = standin::load_extension(std::string(MEXA64_DIR) + "/nearcodes.mexa64");
    return nearcodes_ext;
}

// Asks for one output and hands its ownership to the caller. A failed call is counted as a wrong
// answer and gives null, which callers must check; the printed text is passed on in either case.
standin::array_ptr call_one(standin::extension *ext, const std::vector<const mxArray *> &inputs,
                            std::string *printed)
{
    standin::call_result result = standin::call(ext, 1, inputs);
    if (printed)
        *printed = result.printed;
    if (!result.ok || result.outputs.empty() || !result.outputs[0]) {
        wrong_answer("call refused: " + result.error);
        return nullptr;
    }
    return std::move(result.outputs[0]);
}
