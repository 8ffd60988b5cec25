/*
 * Drives the device simulator from inside the test process. Each test builds a Simulator whose
 * data folder is a fresh temporary folder, opens its link ports/COMn with RawClient, writes frames
 * built byte by byte and compares the raw bytes that come back. The test then checks the
 * simulator's record of what it decoded (commands, tracks, scenes, firmware transfers, rejected
 * frames, bytes received) against what was sent. Faults go in through Options or addFault before
 * the command they shape. Where no reply may come, waitUntil polls the simulator's state instead,
 * because the command can still be on its way through a slow machine.
 */
#include "tests/devicesim/RawClient.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

using namespace devicesim_test;
using devicesim::Fault;
using devicesim::Mode;
namespace fs = std::filesystem;
namespace cmd = devicesim::command;

namespace
{
// Each frame is the four bytes 0x67 0x45 0x23 0x01, a little-endian 16-bit code and a
// little-endian 16-bit payload length. These four frames have no payload, so they are 8 bytes with
// no checksum: the application reply carries code 0x5001 and the bootloader reply 0x5000.
const Bytes ack { 0x67, 0x45, 0x23, 0x01, 0x00, 0x20, 0x00, 0x00 };
const Bytes applicationReply { 0x67, 0x45, 0x23, 0x01, 0x01, 0x50, 0x00, 0x00 };
const Bytes bootloaderReply { 0x67, 0x45, 0x23, 0x01, 0x00, 0x50, 0x00, 0x00 };
const Bytes probe { 0x67, 0x45, 0x23, 0x01, 0x00, 0x40, 0x00, 0x00 };
constexpr auto silence = 150ms; // how long a test listens for a reply that must not come

// A folder made by mkdtemp and removed with everything in it; the error_code overload keeps a
// failed removal from throwing out of the destructor.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "devicesim-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("mkdtemp failed");
        path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::remove_all (path, ignored);
    }
    fs::path path;
};

// symlink_status does not follow the link, so a link whose target is gone still counts as
// existing.
bool linkExists (const fs::path& link) { return fs::is_symlink (fs::symlink_status (link)); }

class DeviceSimulatorTest : public ::testing::Test
{
protected:
    // Options for a simulator on COM<com> in this test's folder; every other field keeps the
    // simulator's default.
    devicesim::Options options (int com = 1)
    {
        devicesim::Options o;
        o.dataFolder = folder.path;
        o.comNumber = com;
        return o;
    }

    // The link the simulator makes for COM<com>, under the ports folder of the data folder.
    fs::path port (int com) const { return folder.path / "ports" / ("COM" + std::to_string (com)); }

    TemporaryFolder folder;
};

// Builds one audio-data frame: the track id and position, then exactly 2048 frames of interleaved
// little-endian floats starting at frame first, with zeros past the end of either channel. For
// example, a one-frame track gives its frame followed by 2047 zero frames.
Bytes audioChunk (std::int32_t id, std::uint32_t position, const std::vector<float>& left, const std::vector<float>& right, std::size_t first)
{
    Bytes payload;
    le32 (payload, static_cast<std::uint32_t> (id));
    le32 (payload, position);
    for (std::size_t i = first; i < first + 2048; ++i)
    {
        leFloat (payload, i < left.size() ? left[i] : 0.0f);
        leFloat (payload, i < right.size() ? right[i] : 0.0f);
    }
    return frame (cmd::audioData, payload);
}

// A track-data frame: id, frame count and CRC as 32-bit little-endian numbers, then the 16-byte
// name field from text16, so 28 payload bytes in all (the 27-byte case below is one short).
Bytes trackRecord (std::int32_t id, std::uint32_t frames, std::uint32_t crc, const std::string& name)
{
    Bytes payload;
    le32 (payload, static_cast<std::uint32_t> (id));
    le32 (payload, frames);
    le32 (payload, crc);
    text16 (payload, name);
    return frame (cmd::trackData, payload);
}

// The bytes a track's CRC is computed over: each frame's left float, then its right float, for as
// many frames as left has.
Bytes interleaved (const std::vector<float>& left, const std::vector<float>& right)
{
    Bytes bytes;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        leFloat (bytes, left[i]);
        leFloat (bytes, right[i]);
    }
    return bytes;
}

// The firmware-information reply as the simulator must send it: version, size and checksum,
// zero-filled to 508 payload bytes and framed with code 0x2000, giving 8 + 508 + 4 = 520 bytes.
Bytes firmwareInfoReply (std::uint16_t major, std::uint16_t minor, std::uint32_t size, std::uint32_t checksum)
{
    Bytes payload;
    le16 (payload, major);
    le16 (payload, minor);
    le32 (payload, size);
    le32 (payload, checksum);
    payload.resize (508, 0);
    Bytes reply = frame (0x2000, payload);
    return reply;
}
} // namespace

//==============================================================================
TEST_F (DeviceSimulatorTest, ProbeIsAnsweredWithTheModeExactly)
{
    // The application runs on COM1 and the bootloader on COM2; each simulator lives for only one
    // pass of the loop.
    for (const auto& [mode, expected] : { std::pair { Mode::application, applicationReply }, std::pair { Mode::bootloader, bootloaderReply } })
    {
        auto o = options (mode == Mode::application ? 1 : 2);
        o.mode = mode;
        devicesim::Simulator device (o);
        EXPECT_EQ (device.portName(), mode == Mode::application ? "COM1" : "COM2");

        RawClient client (port (o.comNumber));
        client.write (probe);
        EXPECT_EQ (client.reply (8), expected) << devicesim::toString (mode); // and nothing after it
        // The probe is the only command logged.
        EXPECT_EQ (device.commands(), std::vector<std::uint16_t> { cmd::probe });
    }
}

TEST_F (DeviceSimulatorTest, FirmwareInformationReplyCarriesTheConfiguredHeader)
{
    auto o = options();
    o.firmware = { 1, 2, 0x12345, 0xCAFEBABE };
    devicesim::Simulator device (o);
    RawClient client (port (1));

    // Code 0x3005 with no payload, the request for firmware information.
    client.write ({ 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 });
    const Bytes reply = client.reply (520);

    ASSERT_EQ (reply.size(), 520u);
    // Code 0x2000 with length 0x01FC = 508, then major 1, minor 2, size 0x12345 and checksum
    // 0xCAFEBABE, each little-endian.
    const Bytes head { 0x67, 0x45, 0x23, 0x01, 0x00, 0x20, 0xFC, 0x01,
                       0x01, 0x00, 0x02, 0x00, 0x45, 0x23, 0x01, 0x00, 0xBE, 0xBA, 0xFE, 0xCA };
    EXPECT_EQ (Bytes (reply.begin(), reply.begin() + 20), head);
    EXPECT_EQ (reply, firmwareInfoReply (1, 2, 0x12345, 0xCAFEBABE)); // zeros, then the payload's CRC-32
}

TEST_F (DeviceSimulatorTest, FrameHelpersWriteTheWireFormat)
{
    // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9, and the CRC of no
    // bytes is 0.
    EXPECT_EQ (devicesim::crc32 (Bytes { '1', '2', '3', '4', '5', '6', '7', '8', '9' }), 0xCBF43926u);
    EXPECT_EQ (devicesim::crc32 (Bytes {}), 0u);
    EXPECT_EQ (devicesim::makeFrame (cmd::probe), probe);
    const Bytes payload (28, 0xA5);
    EXPECT_EQ (devicesim::makeFrame (cmd::trackData, payload), frame (cmd::trackData, payload));
}

TEST_F (DeviceSimulatorTest, FramesInPiecesAndAfterNoiseAreAnswered)
{
    // The pieces of a frame are one frame however long a loaded machine takes between them.
    auto o = options();
    // A gap this long never runs out during the test, so only the bytes themselves decide where
    // frames begin and end.
    o.frameGap = 60s;
    devicesim::Simulator device (o);
    RawClient client (port (1));

    // Noise, a false start of the sync word, then a probe in three pieces, each taken in
    // before the next is sent.
    std::size_t sent = 0;
    // The first piece is noise 0x00 0xFF, then a 0x67 followed by a wrong byte, then the first two
    // bytes of the probe; the other two pieces complete the probe.
    for (const Bytes& piece : { Bytes { 0x00, 0xFF, 0x67, 0x12, 0x67, 0x45 }, Bytes { 0x23, 0x01, 0x00 }, Bytes { 0x40, 0x00, 0x00 } })
    {
        client.write (piece);
        sent += piece.size();
        // Waiting until the simulator has counted every byte sent so far makes each piece a
        // separate read on its side.
        ASSERT_TRUE (device.waitUntil ([&] { return device.bytesReceived() == sent; }, 3s));
    }
    EXPECT_EQ (client.reply (8), applicationReply);

    // A frame with a wrong checksum is dropped unanswered.
    Bytes bad = trackRecord (1, 0, 0, "x");
    // Flipping a bit in the last byte, which belongs to the checksum, makes the frame fail its
    // check.
    bad.back() ^= 0x01;
    client.write (bad);
    EXPECT_TRUE (client.read (1, silence).empty());
    EXPECT_TRUE (device.waitUntil ([&] { return device.rejectedFrames() == 1u; }, 3s));

    // Noise that looks like a header swallows the probe after it as its payload and
    // checksum; the checksum fails, and the search goes on inside what it swallowed.
    Bytes falseHeader { 0x67, 0x45, 0x23, 0x01, 0x99, 0x99, 0x04, 0x00 };
    falseHeader.insert (falseHeader.end(), probe.begin(), probe.end());
    client.write (falseHeader);
    EXPECT_EQ (client.reply (8), applicationReply);

    EXPECT_EQ (device.commands(), (std::vector<std::uint16_t> { cmd::probe, cmd::probe }));
    // The dropped track record must leave no track behind.
    EXPECT_EQ (device.trackCount(), 0u);
}

TEST_F (DeviceSimulatorTest, AFrameThatStopsHalfWayIsGivenUpAfterTheGap)
{
    auto o = options();
    o.frameGap = 300ms;
    devicesim::Simulator device (o);
    RawClient client (port (1));

    // The probe behind half a track record is taken for the rest of the record until the
    // line has been quiet for the gap; then the record is given up and the probe answered.
    const Bytes whole = trackRecord (2, 0, 0, "y");
    const auto start = std::chrono::steady_clock::now();
    client.write (Bytes (whole.begin(), whole.begin() + 20));
    client.write (probe);
    EXPECT_EQ (client.read (8, 10000ms), applicationReply);
    EXPECT_GE (std::chrono::steady_clock::now() - start, 300ms) << "given up before the gap";
    EXPECT_EQ (device.commands(), std::vector<std::uint16_t> { cmd::probe });
    EXPECT_EQ (device.trackCount(), 0u);
}

TEST_F (DeviceSimulatorTest, APacedReplyComesAByteAtATimeUntilThePortIsClosed)
{
    devicesim::Simulator device (options());
    // The probe's reply with code 0x2001, which the paced fault sends one byte every 100 ms.
    const Bytes wrong { 0x67, 0x45, 0x23, 0x01, 0x01, 0x20, 0x00, 0x00 };
    const auto pacedFault = Fault::wrongCode (cmd::probe, 0x2001).paced (100ms);
    {
        RawClient client (port (1));
        device.addFault (pacedFault);
        const auto start = std::chrono::steady_clock::now();
        client.write (probe);
        Bytes reply;
        for (std::size_t i = 0; i < wrong.size(); ++i)
        {
            const Bytes byte = client.read (1, 3000ms);
            ASSERT_EQ (byte.size(), 1u) << i;
            reply.push_back (byte[0]);
        }
        EXPECT_EQ (reply, wrong);
        // Eight bytes with 100 ms between them make seven gaps, so at least 700 ms.
        EXPECT_GE (std::chrono::steady_clock::now() - start, 700ms) << "not a period between the bytes";

        // Busy meanwhile: a probe sent during the paced reply is answered after it.
        device.addFault (pacedFault);
        client.write (probe);
        // Only the first byte of this paced reply is read before the next probe goes out.
        EXPECT_EQ (client.read (1, 3000ms), Bytes (1, 0x67));
        client.write (probe);
        Bytes both (wrong.begin() + 1, wrong.end());
        both.insert (both.end(), applicationReply.begin(), applicationReply.end());
        // The 7 bytes left of the paced reply come first, then the second probe's normal 8-byte
        // reply: 15 bytes in that order.
        EXPECT_EQ (client.reply (both.size()), both);

        device.addFault (pacedFault);
        client.write (probe);
        // This reply is still unfinished when the client closes at the end of the block.
        EXPECT_EQ (client.read (1, 3000ms), Bytes (1, 0x67));
    }
    // Closed half-way: the rest of the reply is dropped, and the device answers at once
    // (a byte of the rest would come before the reply, or right behind it).
    RawClient client (port (1));
    client.write (probe);
    EXPECT_EQ (client.reply (8), applicationReply);
    // Three paced probes, the one sent during a paced reply, and the last one make 5.
    EXPECT_EQ (device.commandCount (cmd::probe), 5u);
}

TEST_F (DeviceSimulatorTest, TracksAreAssembledFromTheirChunksAndChecked)
{
    devicesim::Simulator device (options());
    RawClient client (port (1));

    // 2049 frames need two chunks: frames 0 to 2047, then frame 2048 followed by 2047 zero frames.
    std::vector<float> left (2049), right (2049);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = 0.001f * static_cast<float> (i);
        right[i] = -static_cast<float> (i);
    }
    // The CRC covers the real frames only, not the zero padding of the last chunk.
    const std::uint32_t crc = zlibCrc (interleaved (left, right));

    // Track 7: two chunks (positions 0 and 32) after a first attempt that was abandoned.
    EXPECT_EQ (client.exchange (audioChunk (7, 0, right, left, 0)), ack);
    // This chunk at position 0 replaces the swapped one, so the track's channels come out as left
    // and right.
    EXPECT_EQ (client.exchange (audioChunk (7, 0, left, right, 0)), ack);
    EXPECT_EQ (client.exchange (audioChunk (7, 32, left, right, 2048)), ack);
    EXPECT_EQ (client.exchange (trackRecord (7, 2049, crc, "Snare drum hit no. 5")), ack);
    // Track 8: one frame, announced with a wrong CRC. Track 9: empty.
    EXPECT_EQ (client.exchange (audioChunk (8, 0, { 0.5f }, { 0.25f }, 0)), ack);
    // 0x12345678 is not the CRC of the one frame, so crcMatches must be false while computedCrc
    // holds the real value.
    EXPECT_EQ (client.exchange (trackRecord (8, 1, 0x12345678, "")), ack);
    EXPECT_EQ (client.exchange (trackRecord (9, 0, 0, "Empty")), ack);

    const auto tracks = device.tracks();
    ASSERT_EQ (tracks.size(), 3u);

    EXPECT_EQ (tracks[0].id, 7);
    EXPECT_EQ (tracks[0].frameCount, 2049u);
    EXPECT_EQ (tracks[0].chunkPositions, (std::vector<std::uint32_t> { 0, 32 }));
    EXPECT_EQ (tracks[0].computedCrc, crc);
    EXPECT_TRUE (tracks[0].crcMatches());
    EXPECT_TRUE (tracks[0].paddingIsZero);
    EXPECT_EQ (tracks[0].name, "Snare drum hit "); // 15 bytes and the closing zero
    EXPECT_TRUE (tracks[0].nameFieldValid);
    EXPECT_EQ (tracks[0].left, left);
    EXPECT_EQ (tracks[0].right, right);

    EXPECT_EQ (tracks[1].id, 8);
    EXPECT_EQ (tracks[1].computedCrc, zlibCrc (interleaved ({ 0.5f }, { 0.25f })));
    EXPECT_FALSE (tracks[1].crcMatches());
    EXPECT_EQ (tracks[1].name, "");

    EXPECT_EQ (tracks[2].id, 9);
    EXPECT_TRUE (tracks[2].chunkPositions.empty());
    // With no audio the computed CRC is 0, which matches the announced 0.
    EXPECT_EQ (tracks[2].computedCrc, 0u);
    EXPECT_TRUE (tracks[2].crcMatches());
}

TEST_F (DeviceSimulatorTest, BadTextFieldsAndPaddingAreFlagged)
{
    devicesim::Simulator device (options());
    RawClient client (port (1));

    // Audio beyond the announced frame count, and a name field without its closing zero.
    EXPECT_EQ (client.exchange (audioChunk (3, 0, { 1.0f, 2.0f }, { 3.0f, 4.0f }, 0)), ack);
    Bytes payload;
    le32 (payload, 3);
    le32 (payload, 1);
    // The CRC covers only the announced frame, so it still matches.
    le32 (payload, zlibCrc (interleaved ({ 1.0f }, { 3.0f })));
    // 16 'A's fill the name field with no closing zero, and the name is still reported as all 16
    // bytes.
    payload.insert (payload.end(), 16, 'A');
    EXPECT_EQ (client.exchange (frame (cmd::trackData, payload)), ack);

    const auto tracks = device.tracks();
    ASSERT_EQ (tracks.size(), 1u);
    EXPECT_TRUE (tracks[0].crcMatches());
    EXPECT_FALSE (tracks[0].paddingIsZero);
    EXPECT_FALSE (tracks[0].nameFieldValid);
    EXPECT_EQ (tracks[0].name, std::string (16, 'A'));
}

TEST_F (DeviceSimulatorTest, SceneRecordsAreDecoded)
{
    devicesim::Simulator device (options());
    RawClient client (port (1));

    Bytes payload;
    le32 (payload, 19);
    // 16 characters; the field keeps 15 and the closing zero, as the expected "Twentieth scene"
    // shows.
    text16 (payload, "Twentieth scene!");
    // Each entry goes out as 8 bytes: a 16-bit track id, a threshold byte, a sensitivity byte,
    // then the gain float.
    const std::tuple<std::uint16_t, std::uint8_t, std::uint8_t, float> entries[] = {
        { 57, 44, 10, 1.5f }, { 58, 255, 0, -0.25f }, { 59, 0, 200, 0.0f }
    };
    for (const auto& [trackId, threshold, sensitivity, gain] : entries)
    {
        le16 (payload, trackId);
        payload.push_back (threshold);
        payload.push_back (sensitivity);
        leFloat (payload, gain);
    }
    EXPECT_EQ (client.exchange (frame (cmd::sceneData, payload)), ack);

    const auto scenes = device.scenes();
    ASSERT_EQ (scenes.size(), 1u);
    EXPECT_EQ (scenes[0].index, 19);
    EXPECT_EQ (scenes[0].name, "Twentieth scene");
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (scenes[0].entries[i].trackId, std::get<0> (entries[i])) << i;
        EXPECT_EQ (scenes[0].entries[i].threshold, std::get<1> (entries[i])) << i;
        EXPECT_EQ (scenes[0].entries[i].sensitivity, std::get<2> (entries[i])) << i;
        EXPECT_EQ (scenes[0].entries[i].gain, std::get<3> (entries[i])) << i;
    }
}

TEST_F (DeviceSimulatorTest, PayloadOfTheWrongSizeIsRejected)
{
    devicesim::Simulator device (options());
    RawClient client (port (1));
    // A track-data payload one byte short of its 28 is rejected unanswered and never logged as a
    // command.
    client.write (frame (cmd::trackData, Bytes (27, 0)));
    EXPECT_TRUE (client.read (1, silence).empty());
    EXPECT_TRUE (device.waitUntil ([&] { return device.rejectedFrames() == 1u; }, 3s));
    EXPECT_TRUE (device.commands().empty());
}

//==============================================================================
TEST_F (DeviceSimulatorTest, FirmwareUpdateRoundTripThroughTheBootloader)
{
    auto o = options (2);
    o.firmware = { 1, 1, 100, 0xAAAA5555 };
    o.rebootDelay = 150ms;
    o.bootloaderComNumber = 5;
    devicesim::Simulator device (o);

    {
        RawClient client (port (2));
        EXPECT_EQ (client.exchange (probe), applicationReply);
        // Code 0x3000 with no payload: the device sends nothing and drops the line, then comes
        // back in the bootloader.
        client.write ({ 0x67, 0x45, 0x23, 0x01, 0x00, 0x30, 0x00, 0x00 });
        EXPECT_TRUE (client.read (1, 1000ms).empty()); // no reply: the line goes away
        EXPECT_TRUE (client.hungUp);
    }
    EXPECT_FALSE (linkExists (port (2)));
    // The mode has already changed, but the new link appears only after the reboot delay, hence
    // the wait below.
    EXPECT_EQ (device.mode(), Mode::bootloader);
    ASSERT_TRUE (device.waitUntil ([&] { return linkExists (port (5)); }, 2s));
    EXPECT_EQ (device.portName(), "COM5");
    EXPECT_FALSE (linkExists (port (2)));

    Bytes image (9000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t> (i * 7);
    {
        RawClient client (port (5));
        EXPECT_EQ (client.exchange (probe), bootloaderReply);

        // The header payload is version 1.3, the image size and the image CRC, zero-filled to 508
        // bytes and followed by the CRC-32 of those 508 bytes: 512 bytes.
        Bytes header;
        le16 (header, 1);
        le16 (header, 3);
        le32 (header, static_cast<std::uint32_t> (image.size()));
        le32 (header, zlibCrc (image));
        header.resize (508, 0);
        le32 (header, zlibCrc (header));
        EXPECT_EQ (client.exchange (frame (cmd::firmwareHeader, header)), ack);

        // Each block carries its offset and 8192 bytes, zero past the end of the image, so the
        // 9000 bytes go out at offsets 0 and 8192.
        for (std::uint32_t offset = 0; offset < image.size(); offset += 8192)
        {
            Bytes block;
            le32 (block, offset);
            for (std::size_t i = 0; i < 8192; ++i)
                block.push_back (offset + i < image.size() ? image[offset + i] : 0);
            EXPECT_EQ (client.exchange (frame (cmd::firmwareBlock, block)), ack);
        }
        // Code 0x3002 is acknowledged and marks the transfer confirmed; code 0x3001 then gets no
        // reply, and the device restarts in the application on COM2.
        EXPECT_EQ (client.exchange ({ 0x67, 0x45, 0x23, 0x01, 0x02, 0x30, 0x00, 0x00 }), ack);
        client.write ({ 0x67, 0x45, 0x23, 0x01, 0x01, 0x30, 0x00, 0x00 });
        EXPECT_TRUE (client.read (1, 1000ms).empty());
    }
    ASSERT_TRUE (device.waitUntil ([&] { return linkExists (port (2)); }, 2s));
    EXPECT_FALSE (linkExists (port (5)));
    EXPECT_EQ (device.mode(), Mode::application);

    RawClient client (port (2));
    EXPECT_EQ (client.exchange (probe), applicationReply);
    client.write ({ 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 });
    // The application now reports the header that was sent: version 1.3, size 9000 and the image's
    // CRC.
    EXPECT_EQ (client.read (520), firmwareInfoReply (1, 3, 9000, zlibCrc (image)));

    const auto transfers = device.firmwareTransfers();
    ASSERT_EQ (transfers.size(), 1u);
    ASSERT_TRUE (transfers[0].header.has_value());
    EXPECT_EQ (*transfers[0].header, (devicesim::FirmwareInfo { 1, 3, 9000, zlibCrc (image) }));
    EXPECT_TRUE (transfers[0].headerChecksumOk);
    EXPECT_EQ (transfers[0].mode, Mode::bootloader);
    EXPECT_EQ (transfers[0].blockOffsets, (std::vector<std::uint32_t> { 0, 8192 }));
    EXPECT_TRUE (transfers[0].imageChecksumMatches);
    EXPECT_TRUE (transfers[0].confirmed);
    EXPECT_TRUE (transfers[0].started);
}

TEST_F (DeviceSimulatorTest, ImageWithAMissingBlockDoesNotMatch)
{
    // The last block missing; and the middle one, whose bytes are all zero, so that only
    // the blocks' coverage tells (the device's memory reads zero where nothing came).
    struct Case
    {
        const char* name;
        Bytes image;
        std::vector<std::uint32_t> sent;
    };
    // 24576 bytes of 0x11, with the middle 8192 set to zero.
    Bytes threeBlocks (3 * 8192, 0x11);
    std::fill (threeBlocks.begin() + 8192, threeBlocks.begin() + 16384, 0);
    const Case cases[] = {
        { "the last", Bytes (8193, 0x11), { 0 } },
        { "the middle", threeBlocks, { 0, 16384 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        devicesim::Simulator device (options());
        RawClient client (port (1));
        Bytes header;
        le16 (header, 1);
        le16 (header, 3);
        le32 (header, static_cast<std::uint32_t> (c.image.size()));
        le32 (header, zlibCrc (c.image));
        header.resize (508, 0);
        le32 (header, zlibCrc (header) ^ 1); // and a header checksum that is off
        EXPECT_EQ (client.exchange (frame (cmd::firmwareHeader, header)), ack);
        for (const auto offset : c.sent)
        {
            Bytes block;
            le32 (block, offset);
            for (std::size_t i = 0; i < 8192; ++i)
                block.push_back (offset + i < c.image.size() ? c.image[offset + i] : 0);
            EXPECT_EQ (client.exchange (frame (cmd::firmwareBlock, block)), ack);
        }

        const auto transfers = device.firmwareTransfers();
        ASSERT_EQ (transfers.size(), 1u);
        // The header with a checksum that is off was still acknowledged above, but it is recorded
        // as failing.
        EXPECT_FALSE (transfers[0].headerChecksumOk);
        EXPECT_FALSE (transfers[0].imageChecksumMatches);
    }
}

//==============================================================================
TEST_F (DeviceSimulatorTest, FaultsShapeTheRepliesOfMatchingCommands)
{
    struct Case
    {
        const char* name;
        Fault fault;
        std::vector<Bytes> replies; // to three probes in a row
    };
    // The first 4 bytes of the normal reply, where stallAfter stops.
    const Bytes stalled (applicationReply.begin(), applicationReply.begin() + 4);
    const Bytes wrong { 0x67, 0x45, 0x23, 0x01, 0x01, 0x20, 0x00, 0x00 };
    Bytes noisy { 0x00, 0xFF };
    noisy.insert (noisy.end(), applicationReply.begin(), applicationReply.end());
    // The case built with command 0 still silences the probes from the second on, as its expected
    // replies show.
    const Case cases[] = {
        { "wrong code on the 2nd", Fault::wrongCode (cmd::probe, 0x2001).onNth (2), { applicationReply, wrong, applicationReply } },
        { "no reply twice", Fault::noReply (cmd::probe).repeated (2), { {}, {}, applicationReply } },
        { "no reply for ever from the 2nd", Fault::noReply (0).onNth (2).repeated (0), { applicationReply, {}, {} } },
        { "stall after 4 bytes", Fault::stallAfter (cmd::probe, 4), { stalled, applicationReply, applicationReply } },
        { "noise before", Fault::noiseBefore (cmd::probe, { 0x00, 0xFF }), { noisy, applicationReply, applicationReply } },
        { "raw reply", Fault::rawReply (cmd::probe, { 0x67, 0x12 }), { { 0x67, 0x12 }, applicationReply, applicationReply } },
        { "another command's fault", Fault::noReply (cmd::audioData), { applicationReply, applicationReply, applicationReply } },
    };

    for (const auto& c : cases)
    {
        auto o = options();
        o.faults = { c.fault };
        // A fresh simulator for each case, so one case's faults and counts do not carry over.
        devicesim::Simulator device (o);
        RawClient client (port (1));
        for (std::size_t i = 0; i < c.replies.size(); ++i)
        {
            client.write (probe);
            EXPECT_EQ (client.reply (c.replies[i].size()), c.replies[i]) << c.name << ", probe " << i + 1;
        }
        // A probe that gets no reply may still be on its way through a slow machine.
        EXPECT_TRUE (device.waitUntil ([&] { return device.commandCount (cmd::probe) == 3u; }, 3s)) << c.name;
    }
}

TEST_F (DeviceSimulatorTest, ALateReplyHoldsBackTheRepliesBehindIt)
{
    const Bytes wrong { 0x67, 0x45, 0x23, 0x01, 0x01, 0x20, 0x00, 0x00 };
    // late delays the normal reply by 600 ms; wrongCode with after delays a wrong reply by the
    // same amount.
    for (const auto& [fault, first] : { std::pair { Fault::late (cmd::probe, 600ms), applicationReply },
                                        std::pair { Fault::wrongCode (cmd::probe, 0x2001).after (600ms), wrong } })
    {
        auto o = options();
        o.faults = { fault };
        devicesim::Simulator device (o);
        RawClient client (port (1));
        // The second probe goes right behind the first: it arrives while the device is busy.
        const auto start = std::chrono::steady_clock::now();
        client.write (probe);
        client.write (probe);

        // The late reply, not before its time, then the second one right behind it: both
        // there at once.
        Bytes both = first;
        both.insert (both.end(), applicationReply.begin(), applicationReply.end());
        // The first byte may not come before 600 ms have passed.
        EXPECT_EQ (client.read (1, 5000ms), Bytes (1, 0x67));
        EXPECT_GE (std::chrono::steady_clock::now() - start, 600ms) << "answered before its time";
        int waiting = 0;
        EXPECT_EQ (::ioctl (client.descriptor(), FIONREAD, &waiting), 0);
        // The two replies are 16 bytes; one has been read, so all 15 others must already be
        // waiting, which shows they went out together.
        EXPECT_EQ (waiting, 15) << "the replies went out in separate writes";
        EXPECT_EQ (client.reply (15), Bytes (both.begin() + 1, both.end()));
        EXPECT_EQ (device.commandCount (cmd::probe), 2u);
    }
}

TEST_F (DeviceSimulatorTest, FirmwareInformationFaults)
{
    // The reply with version 1.3 and zero size and checksum, as the simulator gives it with the
    // default options.
    const Bytes good = firmwareInfoReply (1, 3, 0, 0);
    Bytes corrupted = good;
    ASSERT_EQ (corrupted.size(), 520u); // header, 508 payload bytes, checksum
    // Flips every bit of the last checksum byte.
    corrupted.back() ^= 0xFF;
    Bytes payload (good.begin() + 8, good.end() - 4);
    // The payload is cut to 507 bytes and framed again, so its length field and checksum fit the
    // shorter payload: 519 bytes.
    payload.resize (507);
    const Bytes shorter = frame (0x2000, payload);

    for (const auto& [fault, expected] : { std::pair { Fault::corruptChecksum (cmd::firmwareInfo), corrupted },
                                           std::pair { Fault::payloadSize (cmd::firmwareInfo, 507), shorter } })
    {
        devicesim::Simulator device (options());
        device.addFault (fault);
        RawClient client (port (1));
        client.write ({ 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 });
        // In the payloadSize case only 519 bytes come, and those are what reply returns.
        EXPECT_EQ (client.reply (520), expected);
    }
}

TEST_F (DeviceSimulatorTest, VanishingInTheMiddleOfATransfer)
{
    devicesim::Simulator device (options (4));
    // The simulator vanishes on the second audio chunk, before answering it.
    device.addFault (Fault::vanish (cmd::audioData).onNth (2));
    {
        RawClient client (port (4));
        EXPECT_EQ (client.exchange (audioChunk (0, 0, { 1.0f }, { 1.0f }, 0)), ack);
        // Position 32, starting at frame 2048, with empty channels: a chunk of 2048 zero frames.
        client.write (audioChunk (0, 32, {}, {}, 2048));
        EXPECT_TRUE (client.read (1, 1000ms).empty());
        EXPECT_TRUE (client.hungUp);
    }
    EXPECT_FALSE (device.isPlugged());
    EXPECT_FALSE (linkExists (port (4)));
    EXPECT_EQ (device.portName(), "");

    // plug() with no number links the device under COM4 again.
    device.plug();
    ASSERT_TRUE (linkExists (port (4)));
    RawClient client (port (4));
    EXPECT_EQ (client.exchange (probe), applicationReply);
    // The chunk it vanished with was logged, ahead of the probe sent after the replug.
    EXPECT_EQ (device.commands(), (std::vector<std::uint16_t> { cmd::audioData, cmd::audioData, cmd::probe }));
}

TEST_F (DeviceSimulatorTest, SilentDeviceAndDeviceWithoutFirmwareInformation)
{
    auto silentOptions = options (1);
    // The silent device logs a probe but never answers it; the quiet one answers probes but not
    // the firmware-information request.
    silentOptions.answerProbe = false;
    devicesim::Simulator silent (silentOptions);
    auto quietOptions = options (2);
    quietOptions.answerFirmwareInfo = false;
    devicesim::Simulator quiet (quietOptions);

    RawClient toSilent (port (1));
    toSilent.write (probe);
    EXPECT_TRUE (toSilent.read (1, silence).empty());
    EXPECT_TRUE (silent.waitUntil ([&] { return silent.commandCount (cmd::probe) == 1u; }, 3s)); // heard, not answered

    RawClient toQuiet (port (2));
    EXPECT_EQ (toQuiet.exchange (probe), applicationReply);
    toQuiet.write ({ 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 });
    EXPECT_TRUE (toQuiet.read (1, silence).empty());
}

//==============================================================================
TEST_F (DeviceSimulatorTest, UnplugAndPlugMoveTheLink)
{
    // Held in an optional so the simulator can be destroyed partway through the test.
    std::optional<devicesim::Simulator> device (std::in_place, options (3));
    device->unplug();
    EXPECT_FALSE (linkExists (port (3)));
    // plug(12) links the device under a new name, after unplug has already removed the COM3 link.
    device->plug (12);
    EXPECT_TRUE (linkExists (port (12)));
    EXPECT_EQ (device->portName(), "COM12");
    {
        RawClient client (port (12));
        EXPECT_EQ (client.exchange (probe), applicationReply);
    }
    // Destroying the simulator removes its link and leaves the ports folder empty.
    device.reset();
    EXPECT_FALSE (linkExists (port (12)));
    EXPECT_TRUE (fs::is_empty (folder.path / "ports"));
}

TEST_F (DeviceSimulatorTest, StaleLinkIsReplacedButAForeignEntryIsNot)
{
    // A dangling link at COM1 and a regular file at COM2.
    fs::create_directories (folder.path / "ports");
    fs::create_symlink (folder.path / "gone", port (1));
    { std::ofstream (port (2)) << "not ours"; }

    devicesim::Simulator device (options (1));
    // The stale link is replaced by one that points to the simulator's own terminal.
    EXPECT_EQ (fs::read_symlink (port (1)), fs::path (device.ttyPath()));
    // The regular file is not a link, so it is left alone and the simulator refuses to start on
    // it.
    EXPECT_THROW (devicesim::Simulator { options (2) }, std::runtime_error);
    EXPECT_TRUE (fs::is_regular_file (port (2)));
}

TEST_F (DeviceSimulatorTest, ClosingThePortLeavesItOpenableForEveryone)
{
    devicesim::Simulator device (options());
    {
        RawClient client (port (1)); // takes the exclusive flag
        EXPECT_EQ (client.exchange (probe), applicationReply);
    }
    // Without the simulator's help the flag would outlive the close (the simulator holds
    // the terminal open) and refuse the next open to anyone but root.
    const auto exclusive = [&] {
        // Opens the port here and asks with TIOCGEXCL whether the exclusive flag is set; flag
        // stays -1 if the ioctl fails.
        const int fd = ::open (port (1).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int flag = -1;
        ::ioctl (fd, TIOCGEXCL, &flag);
        ::close (fd);
        return flag;
    };
    // The flag must be cleared within a second of the client closing.
    EXPECT_TRUE (device.waitUntil ([&] { return exclusive() == 0; }, 1s));
}
