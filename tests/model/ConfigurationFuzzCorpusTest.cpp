// The fuzz target's seeds go through its oracle in every test run, with the ordinary
// compiler and under the sanitizers.

#include "tests/model/ModelTestSupport.h"
#include "tests/model/RoundTripOracle.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST (ConfigurationFuzzCorpus, SeedsKeepTheRoundTrip)
{
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator (KOLVEX_FUZZ_CORPUS))
    {
        SCOPED_TRACE (entry.path().filename().string());
        const auto input = model_testing::readBytes (entry.path());
        EXPECT_EQ (model_testing::checkFileText (input), "");
        EXPECT_EQ (model_testing::checkGeneratedState (reinterpret_cast<const uint8_t*> (input.data()), input.size()), "");
        ++seeds;
    }
    EXPECT_GT (seeds, 0);
}
