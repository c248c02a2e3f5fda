#pragma once
// Programmer errors in the kernel stand-in (misuse of its API) stop the program at once, in
// every build type. Input from devices or user space never reaches an assertion.

#include <cstdio>
#include <cstdlib>

#define KERN_ASSERT(condition)                                                                   \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: kernel assertion failed: %s\n", __FILE__, __LINE__,      \
                         #condition);                                                            \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
