#include "platform/RegularFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;

TEST (RegularFile, OnlyRegularFilesOpenAndNothingWaits)
{
    testing_support::TemporaryFolder folder;
    const auto& root = folder.path();
    std::ofstream (root / "sample.wav") << "RIFF";
    fs::create_directory (root / "folder.wav");
    ASSERT_EQ (::mkfifo ((root / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink (root / "sample.wav", root / "link.wav");
    fs::create_symlink ("/dev/null", root / "device.wav");
    fs::create_symlink (root / "pipe.wav", root / "pipe-link.wav");
    fs::create_symlink (root / "missing.wav", root / "dangling.wav");

    const std::pair<const char*, bool> cases[] = {
        { "sample.wav", true },   { "link.wav", true },          { "folder.wav", false }, { "pipe.wav", false },
        { "device.wav", false },  { "pipe-link.wav", false },    { "dangling.wav", false }, { "missing.wav", false },
    };
    for (const auto& [name, regular] : cases)
    {
        const juce::File file ((root / name).string());
        EXPECT_EQ (platform::isRegularFile (file), regular) << name;
        EXPECT_EQ (platform::openRegularFile (file) != nullptr, regular) << name;
    }
}

TEST (RegularFile, StreamReadsSeeksAndEndsLikeTheFile)
{
    testing_support::TemporaryFolder folder;
    std::string bytes;
    for (int i = 0; i < 100000; ++i)
        bytes += (char) (i * 7);
    std::ofstream (folder.path() / "data.bin", std::ios::binary) << bytes;

    auto stream = platform::openRegularFile (juce::File ((folder.path() / "data.bin").string()));
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (stream->getTotalLength(), 100000);

    juce::MemoryBlock read;
    stream->readIntoMemoryBlock (read);
    EXPECT_EQ (std::string (static_cast<const char*> (read.getData()), read.getSize()), bytes);
    EXPECT_TRUE (stream->isExhausted());

    char some[10] {};
    ASSERT_TRUE (stream->setPosition (99995));
    EXPECT_EQ (stream->read (some, 10), 5);
    EXPECT_EQ (std::string (some, 5), bytes.substr (99995));
    ASSERT_TRUE (stream->setPosition (12));
    EXPECT_EQ (stream->getPosition(), 12);
    EXPECT_EQ (stream->read (some, 10), 10);
    EXPECT_EQ (std::string (some, 10), bytes.substr (12, 10));
    EXPECT_FALSE (stream->isExhausted());
}
