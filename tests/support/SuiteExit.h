#pragma once

#include <gtest/gtest.h>

namespace testing_support
{
// What a suite's main returns: RUN_ALL_TESTS's result, or the exit code by which CTest tells
// a skip (SKIP_RETURN_CODE in tests/CMakeLists.txt) when nothing failed and a test skipped.
// A skip is then never counted as a pass.
inline int suiteExitCode (int result)
{
    const bool skipped = ::testing::UnitTest::GetInstance()->skipped_test_count() > 0;
    return result == 0 && skipped ? KOLVEX_TEST_SKIPPED_EXIT_CODE : result;
}
} // namespace testing_support
