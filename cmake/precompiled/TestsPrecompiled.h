// The test programs' precompiled header: the areas' one and GoogleTest.
#include "SourcesPrecompiled.h"

#ifdef __cplusplus
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#endif
