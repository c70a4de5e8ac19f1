/*
 * Exports kBuildNumber, taken from NORVANE_BUILD_NUMBER, or 1 when the build doesn't set it.
 */
#include "common/utils/feature_flags.h"

#ifndef NORVANE_BUILD_NUMBER
#define NORVANE_BUILD_NUMBER 1
#endif

static_assert(NORVANE_BUILD_NUMBER >= 0, "the build number is non-negative");
extern const int kBuildNumber = NORVANE_BUILD_NUMBER;
