// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

// A failed property: say which and stop, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
