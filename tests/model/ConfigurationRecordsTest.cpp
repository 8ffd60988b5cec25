/*
 * Checks the configuration model's small records and helpers. generateUuid gives lowercase hex in
 * the 8-4-4-4-12 shape, and generateRandomHex gives two digits for each byte. A new Configuration
 * holds no identities and no channels. Move-assigning a Scene replaces all three optional
 * channels, even with empty ones. The fork check needs the parent and the child each to call
 * generateUuid after the fork, so both draw from the system's source separately.
 */
#include "model/Configuration.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST (ConfigurationRecords, UuidHasItsShape)
{
    const auto uuid = generateUuid();
    ASSERT_EQ (uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i)
    {
        // The dashes sit after 8, 4, 4 and 4 hex digits, so at indexes 8, 13, 18 and 23; the
        // remaining 32 characters must be hex digits.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ (uuid[i], '-');
        else
            EXPECT_NE (std::string ("0123456789abcdef").find (uuid[i]), std::string::npos);
    }
}

TEST (ConfigurationRecords, RandomHexHasTwoDigitsPerByte)
{
    EXPECT_EQ (generateRandomHex (0), "");
    // Over many bytes, some fall below 16 and must still give two digits.
    const auto hex = generateRandomHex (4096);
    // 4096 bytes at two digits each give 8192 characters, so a byte below 16 that dropped its
    // leading zero would show up here.
    ASSERT_EQ (hex.size(), 8192u);
    EXPECT_EQ (hex.find_first_not_of ("0123456789abcdef"), std::string::npos);
    EXPECT_NE (generateUuid(), generateUuid());

    // Every byte comes from the system's random source, not from a generator that carries on
    // in the process: a copy of the process (or a start from the same seed) makes other ones.
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        const auto uuid = generateUuid();
        ::_exit (::write (fds[1], uuid.data(), uuid.size()) == static_cast<ssize_t> (uuid.size()) ? 0 : 1);
    }
    ::close (fds[1]);
    const auto here = generateUuid();
    // Holds exactly the 36 characters with no terminator, so it is compared through an explicit
    // length.
    char there[36] = {};
    EXPECT_EQ (::read (fds[0], there, sizeof (there)), static_cast<ssize_t> (sizeof (there)));
    ::close (fds[0]);
    int status = 0;
    ::waitpid (child, &status, 0);
    EXPECT_NE (std::string (there, sizeof (there)), here);
}

TEST (ConfigurationRecords, NewConfigurationHoldsNoIdentitiesYet)
{
    const auto configuration = std::make_shared<Configuration>();
    EXPECT_EQ (configuration->machineUuid, "");
    EXPECT_EQ (configuration->userUuid, "");
    EXPECT_EQ (configuration->releaseChannel, "") << "only load fills in STABLE";
    EXPECT_EQ (configuration->currentScene, 1);
    for (const auto& scene : configuration->scenes)
        EXPECT_FALSE (scene.channelPad1 || scene.channelPad2 || scene.channelSensor);
}

TEST (ConfigurationRecords, MoveAssigningASceneReplacesEveryChannel)
{
    Scene target;
    target.name = "old";
    target.channelPad1 = Channel();
    target.channelPad2 = Channel();
    target.channelSensor = Channel();

    Scene empty;
    empty.name = "new";
    // The moved-from scene has no channels, so all three filled ones in the target must become
    // empty rather than be kept.
    target = std::move (empty);
    EXPECT_EQ (target.name, "new");
    EXPECT_FALSE (target.channelPad1 || target.channelPad2 || target.channelSensor);

    Scene withSensor;
    withSensor.channelSensor = Channel();
    withSensor.channelSensor->filePath = "/a.wav";
    target = std::move (withSensor);
    ASSERT_TRUE (target.channelSensor);
    EXPECT_EQ (target.channelSensor->filePath, "/a.wav");
    EXPECT_FALSE (target.channelPad1);
}
