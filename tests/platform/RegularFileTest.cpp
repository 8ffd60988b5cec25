#include "platform/RegularFile.h"
#include "platform/RegularFileDescriptor.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        EXPECT_EQ (platform::readRegularFile (root / name).has_value(), regular) << name;
    }
}

// The one rule under the sample streams, the firmware read and configuration.json: what it
// refuses, and why, is what the configuration tells the user.
TEST (RegularFile, TheDescriptorRuleSaysWhyItRefuses)
{
    using Refusal = platform::RegularFileRefusal;
    testing_support::TemporaryFolder folder;
    const auto& root = folder.path();
    std::ofstream (root / "ten") << "0123456789";
    fs::create_directory (root / "folder");
    ASSERT_EQ (::mkfifo ((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink (root / "ten", root / "link");
    fs::create_symlink ("/dev/null", root / "device");
    fs::create_symlink (root / "missing", root / "dangling");

    struct Case
    {
        const char* name;
        std::uintmax_t largest;
        Refusal refusal;
        int error;
        mode_t type;
    };
    const Case cases[] = {
        { "ten", 10, Refusal::none, 0, S_IFREG },
        { "link", 10, Refusal::none, 0, S_IFREG },
        { "ten", 9, Refusal::tooLarge, 0, S_IFREG },
        { "folder", 1u << 20, Refusal::notRegular, 0, S_IFDIR },
        { "pipe", 1u << 20, Refusal::notRegular, 0, S_IFIFO },
        { "device", 1u << 20, Refusal::notRegular, 0, S_IFCHR },
        { "dangling", 1u << 20, Refusal::cannotOpen, ENOENT, 0 },
        { "ten/below", 1u << 20, Refusal::cannotOpen, ENOTDIR, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto opening = platform::openRegularDescriptor ((root / c.name).c_str(), c.largest);
        EXPECT_EQ (opening.refusal, c.refusal);
        if (c.refusal == Refusal::cannotOpen)
            EXPECT_EQ (opening.error, c.error);
        else
            EXPECT_EQ (opening.info.st_mode & S_IFMT, c.type);
        EXPECT_EQ (opening.descriptor >= 0, c.refusal == Refusal::none);
        if (opening.descriptor < 0)
            continue;

        // A descriptor of its own, read like any file's: not left non-blocking, closed on exec.
        EXPECT_EQ (::fcntl (opening.descriptor, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE (::fcntl (opening.descriptor, F_GETFD) & FD_CLOEXEC, 0);
        char bytes[16] {};
        EXPECT_EQ (::read (opening.descriptor, bytes, sizeof (bytes)), 10);
        ::close (opening.descriptor);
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
