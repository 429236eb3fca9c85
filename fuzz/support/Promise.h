#pragma once

// The promises a harness checks of the parser it drives. A broken promise is reported with its text and the
// harness aborts, which libFuzzer records as a crash together with the input that caused it.

#include <cstdio>
#include <cstdlib>

#define NIMBRET_PROMISE(condition)                                                               \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)
