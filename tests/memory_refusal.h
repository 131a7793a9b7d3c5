// What the stand-in tests of every extension share about a call that
// cannot fit: the variable that sets the memory bound of a test build, and
// the refusal's text as the user reads it, written here from its wording
// (the figures in GB, with as many decimals as tell the need from the bound).
#ifndef TESTS_MEMORY_REFUSAL_H
#define TESTS_MEMORY_REFUSAL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

const char memory_bound_variable[] = "NEARCODES_TEST_MEMORY_BOUND";

inline void set_memory_bound(uint64_t bytes)
{
    setenv(memory_bound_variable, std::to_string(bytes).c_str(), 1);
}

inline void unset_memory_bound()
{
    unsetenv(memory_bound_variable);
}

// need and bound in GB (10^9 bytes), one decimal, or more until they differ.
inline std::string gb_text(uint64_t bytes, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, double(bytes) / 1e9);
    return text;
}

inline std::string memory_refusal(const std::string &asked, uint64_t need, uint64_t bound,
                                  const std::string &ask_less)
{
    int decimals = 1;
    while (decimals < 9 && gb_text(need, decimals) == gb_text(bound, decimals))
        ++decimals;
    return asked + " needs " + gb_text(need, decimals) + " GB, more than the " +
           gb_text(bound, decimals) + " GB of memory that this process may use. " + ask_less;
}

#endif  // TESTS_MEMORY_REFUSAL_H
