// libFuzzer target for reading configuration.json, with the round trip as its oracle:
// whatever load makes of the input must survive save and load unchanged. The same bytes
// also serve as random words for a configuration that is saved and loaded.

#include "tests/model/RoundTripOracle.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string_view input (reinterpret_cast<const char*> (data), size);
    for (const auto& problem : { model_testing::checkFileText (input), model_testing::checkGeneratedState (data, size) })
    {
        if (! problem.empty())
        {
            std::fprintf (stderr, "round trip broken: %s\n", problem.c_str());
            std::abort();
        }
    }
    return 0;
}
