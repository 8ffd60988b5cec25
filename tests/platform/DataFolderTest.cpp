#include "platform/DataFolder.h"
#include "platform/HostName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <unistd.h>

using testing_support::ScopedEnvironment;

TEST (DataFolder, FollowsXdgConfigHomeElseTheHomeFolder)
{
    testing_support::TemporaryFolder home, config;
    ScopedEnvironment homeVariable ("HOME", home.path().string());

    struct Case
    {
        std::optional<std::string> xdgConfigHome;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        { config.path().string(), config.path() / "PrynTrigger" / "Kolvex" },
        { std::nullopt, home.path() / ".config" / "PrynTrigger" / "Kolvex" },
        { std::string(), home.path() / ".config" / "PrynTrigger" / "Kolvex" },
        { std::string ("relative/dir"), home.path() / ".config" / "PrynTrigger" / "Kolvex" },
    };
    for (const auto& c : cases)
    {
        ScopedEnvironment xdg ("XDG_CONFIG_HOME", c.xdgConfigHome);
        EXPECT_EQ (platform::dataFolder(), c.expected) << c.xdgConfigHome.value_or ("(unset)");
        EXPECT_EQ (platform::configurationPath(), c.expected / "configuration.json");
        EXPECT_EQ (platform::portsFolder(), c.expected / "ports");
    }
}

TEST (DataFolder, AHomeFolderNamedInLatin1KeepsItsBytes)
{
    testing_support::TemporaryFolder temporary;
    const auto home = temporary.path() / "Andr\xe0_home_folder_named_on_an_older_system_with_a_long_name";
    ScopedEnvironment homeVariable ("HOME", home.string());
    ScopedEnvironment xdg ("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ (platform::dataFolder().string(), (home / ".config" / "PrynTrigger" / "Kolvex").string());
}

TEST (HostName, IsTheSystemsHostName)
{
    char expected[256] = {};
    ASSERT_EQ (gethostname (expected, sizeof (expected) - 1), 0);
    EXPECT_EQ (platform::hostName(), std::string (expected));
    EXPECT_FALSE (platform::hostName().empty());
}
