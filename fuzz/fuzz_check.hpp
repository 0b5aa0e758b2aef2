// The fuzz targets' assertion: names the failed condition before aborting, so
// a finding says what broke (assert() would vanish under NDEBUG).
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
