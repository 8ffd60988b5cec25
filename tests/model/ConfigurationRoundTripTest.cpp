// Every configuration that save can write loads back as the same state, and saving that
// again writes the same bytes.

#include "model/Configuration.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/model/RandomConfiguration.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace model_testing;
namespace fs = std::filesystem;

namespace
{
// Reads a decimal number from the environment, using the fallback when the variable is unset or
// empty; text that is not a number yields 0.
unsigned long environmentNumber (const char* name, unsigned long fallback)
{
    const char* value = std::getenv (name);
    return value != nullptr && *value != '\0' ? std::strtoul (value, nullptr, 10) : fallback;
}
} // namespace

TEST (ConfigurationRoundTrip, RandomStatesLoadBackBitForBitAndSaveToTheSameBytes)
{
    // KOLVEX_ROUND_TRIP_SEED repeats a failing run; KOLVEX_ROUND_TRIP_STATES runs longer.
    const auto seed = static_cast<uint32_t> (environmentNumber ("KOLVEX_ROUND_TRIP_SEED", std::random_device {}()));
    const auto states = environmentNumber ("KOLVEX_ROUND_TRIP_STATES", 3000);
    SCOPED_TRACE ("KOLVEX_ROUND_TRIP_SEED=" + std::to_string (seed));

    // A fixed seed makes the same sequence of states, so a reported seed reproduces a failure.
    std::mt19937 random (seed);
    auto next = [&random] { return static_cast<uint32_t> (random()); };
    RandomConfigurationMaker<decltype (next)> maker (next);

    testing_support::TemporaryFolder folder;
    const auto path = folder.path() / "configuration.json";
    // The test treats a file at this path, named after the configuration with ".unreadable"
    // appended, as a sign that load refused what save wrote.
    auto unreadable = path;
    unreadable += ".unreadable";

    for (unsigned long state = 0; state < states; ++state)
    {
        SCOPED_TRACE ("state " + std::to_string (state));
        const auto original = maker.make();
        ASSERT_TRUE (Configuration::save (path, original));
        const auto written = readBytes (path);

        const auto loaded = Configuration::load (path);
        ASSERT_FALSE (fs::exists (unreadable)) << "load rejected what save wrote:\n" << written;
        ASSERT_EQ (firstDifference (*loaded, *original), "") << written;

        // Saving the loaded state again must give byte-identical text, so save output depends only
        // on the state and not on how it was built.
        ASSERT_TRUE (Configuration::save (path, loaded));
        ASSERT_EQ (readBytes (path), written);
    }
}
