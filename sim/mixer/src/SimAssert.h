#pragma once
// Programmer errors in the simulator (bad knobs, bad profiles, out-of-range helper calls) stop
// the program at once, in every build type. Input from the bus never reaches an assertion: it
// gets a response code.

#include <cstdio>
#include <cstdlib>

#define SIM_ASSERT(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: simulator assertion failed: %s\n", __FILE__, __LINE__,   \
                         #condition);                                                            \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
