// Fatal assertions for conditions that must never fail. Unlike assert(), the checked
// expression is always evaluated, also in builds with NDEBUG.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FATAL_ASSERT(expr)                                                                       \
    do {                                                                                         \
        if (!(expr)) {                                                                           \
            fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, \
                    #expr);                                                                      \
            abort();                                                                             \
        }                                                                                        \
    } while (0)
