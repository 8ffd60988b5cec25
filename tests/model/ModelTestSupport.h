/*
 * Helpers for the model tests: raw byte file writing and reading, permission bits, and gtest
 * checks that compare two Configuration values field by field. expectSameConfiguration walks the
 * top-level fields and then each scene of the expected value. Each channel goes to
 * expectSameChannel, which labels its failures with the scene and channel through SCOPED_TRACE.
 * Volume and gain are compared by their bits, so a change of zero's sign or of a NaN's payload
 * shows up.
 */
#pragma once

#include "model/Configuration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace model_testing
{
inline void writeBytes (const std::filesystem::path& path, const std::string& bytes)
{
    // Truncating means a shorter write leaves no tail of an older file, and binary mode keeps
    // newline bytes as they are.
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
    // A fatal assertion in a void helper ends only this helper; the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE (out.good()) << path;
}

inline std::string readBytes (const std::filesystem::path& path)
{
    std::string content;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    if (std::FILE* file = std::fopen (path.c_str(), "rb"))
    {
        char buffer[4096];
        size_t count = 0;
        // Reads in 4096-byte chunks until fread returns 0, at end of file or on a read error.
        while ((count = std::fread (buffer, 1, sizeof (buffer), file)) > 0)
            content.append (buffer, count);
        std::fclose (file);
    }
    return content;
}

// The permission bits of what is at the path (links not followed); 0 when nothing is there.
inline unsigned permissionsOf (const std::filesystem::path& path)
{
    struct stat info {};
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; for
    // example, a regular file with mode 0100644 gives 0644.
    return ::lstat (path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
}

// Floats compared by their bits, so that -0.0 and 0.0 differ.
inline bool sameFloat (float a, float b)
{
    // 0.0f has the bits 0x00000000 and -0.0f has 0x80000000, so they differ here even though ==
    // calls them equal; two NaNs with the same bits match here.
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}

inline void expectSameChannel (const std::optional<Channel>& actual, const std::optional<Channel>& expected,
                               const std::string& where)
{
    SCOPED_TRACE (where);
    // Stops before the dereferences below when only one side holds a channel.
    ASSERT_EQ (actual.has_value(), expected.has_value());
    if (! expected)
        return;
    EXPECT_EQ (actual->filePath, expected->filePath);
    EXPECT_EQ (actual->name, expected->name);
    EXPECT_TRUE (sameFloat (actual->volume, expected->volume)) << actual->volume << " vs " << expected->volume;
    EXPECT_EQ (actual->threshold, expected->threshold);
    EXPECT_EQ (actual->sensitivity, expected->sensitivity);
    EXPECT_TRUE (sameFloat (actual->gain, expected->gain)) << actual->gain << " vs " << expected->gain;
}

inline void expectSameConfiguration (const Configuration& actual, const Configuration& expected)
{
    EXPECT_EQ (actual.machineUuid, expected.machineUuid);
    EXPECT_EQ (actual.userUuid, expected.userUuid);
    EXPECT_EQ (actual.firstName, expected.firstName);
    EXPECT_EQ (actual.lastName, expected.lastName);
    EXPECT_EQ (actual.email, expected.email);
    EXPECT_EQ (actual.deviceConnected, expected.deviceConnected);
    EXPECT_EQ (actual.telemetryOptIn, expected.telemetryOptIn);
    EXPECT_EQ (actual.releaseChannel, expected.releaseChannel);
    EXPECT_EQ (actual.currentScene, expected.currentScene);
    EXPECT_EQ (actual.directories, expected.directories);
    for (size_t i = 0; i < expected.scenes.size(); ++i)
    {
        // Labels are 1-based, so the first scene reports as "scene1".
        const auto where = "scene" + std::to_string (i + 1);
        EXPECT_EQ (actual.scenes[i].name, expected.scenes[i].name) << where;
        expectSameChannel (actual.scenes[i].channelPad1, expected.scenes[i].channelPad1, where + ".channelPad1");
        expectSameChannel (actual.scenes[i].channelPad2, expected.scenes[i].channelPad2, where + ".channelPad2");
        expectSameChannel (actual.scenes[i].channelSensor, expected.scenes[i].channelSensor, where + ".channelSensor");
    }
}
} // namespace model_testing
