// The commands against the device simulator, which decodes them on its own.
#include "device/DeviceCommands.h"
#include "tests/device/PtyPeer.h"
#include "tests/operations/WholeTrackAudio.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace device_testing;
using reference::TrackAudio;

namespace
{
using Clock = std::chrono::steady_clock;

// True when name is one of names; used to check that a vanished device's port is gone from
// listSerialPorts.
bool contains (const std::vector<std::string>& names, const std::string& name)
{
    return std::find (names.begin(), names.end(), name) != names.end();
}

class SimulatedDeviceTest : public ::testing::Test
{
protected:
    // Gives each test its own data folder; the simulator is given the parent of portsFolder(), so
    // the simulator and the library share one folder for the test.
    ScopedDataFolder data;

    // Options for a simulator on COM<com>; the 300 ms reboot delay keeps mode changes short, and
    // tests that need a bootloader or other firmware change their copy.
    devicesim::Options options (int com = 3)
    {
        devicesim::Options o;
        o.dataFolder = data.portsFolder().parent_path();
        o.comNumber = com;
        o.rebootDelay = 300ms;
        return o;
    }

    // A failed open is reported with the port's name as a non-fatal failure, and the port is
    // returned anyway, so the test goes on to its next checks.
    static std::unique_ptr<SerialPort> openPort (const std::string& name)
    {
        auto port = std::make_unique<SerialPort> (name);
        EXPECT_EQ (port->open(), DeviceResult::ok) << name;
        return port;
    }

    // Deterministic samples between 0 and scale: value i is scale times ((i * 37) mod 101) / 100.
    // For example, i = 3 gives 111 mod 101 = 10, so 0.1 * scale.
    static std::vector<float> wave (std::size_t n, float scale)
    {
        std::vector<float> values (n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = scale * static_cast<float> ((i * 37) % 101) / 100.0f;
        return values;
    }
};
} // namespace

// One simulator per mode, on COM3 and COM4, both alive at once; probeDevice must report the mode
// each one answers with.
TEST_F (SimulatedDeviceTest, ProbeTellsTheMode)
{
    auto bootOptions = options (4);
    bootOptions.mode = devicesim::Mode::bootloader;
    devicesim::Simulator application (options (3)), bootloader (bootOptions);

    for (const auto& [name, expected] : { std::pair { "COM3", DeviceResponse::applicationMode },
                                          std::pair { "COM4", DeviceResponse::bootloaderMode } })
    {
        auto port = openPort (name);
        uint16_t response = 0;
        EXPECT_EQ (probeDevice (*port, response), DeviceResult::ok) << name;
        EXPECT_EQ (response, expected) << name;
    }
}

TEST_F (SimulatedDeviceTest, TracksAndSceneArriveAsSent)
{
    devicesim::Simulator device (options());
    auto port = openPort ("COM3");

    // Track 57 is empty, 58 holds one frame, 59 holds 2049 frames and so needs a second chunk, and
    // 60 has channels of unequal length (3 and 5).
    const std::vector<TrackAudio> tracks {
        { 57, {}, {} },
        { 58, wave (1, 0.5f), wave (1, -0.5f) },
        { 59, wave (2049, 1.0f), wave (2049, -0.75f) },
        { 60, wave (3, 0.25f), wave (5, 0.125f) },
    };
    // The third name is longer than fifteen characters and arrives cut to its first fifteen; the
    // empty name must come back empty.
    const std::vector<std::string> names { "", "Snare", "A name longer than fifteen", "Hat" };
    for (std::size_t t = 0; t < tracks.size(); ++t)
    {
        uint32_t frameCount = 0, crc = 0;
        // streamAudio reports the frame count and CRC it sent, and pushTrackData announces exactly
        // those, so the record matches the audio the device assembled.
        ASSERT_EQ (reference::streamAudio (*port, tracks[t], frameCount, crc), DeviceResult::ok);
        ASSERT_EQ (pushTrackData (*port, { tracks[t].id, frameCount, crc, names[t] }), DeviceResult::ok);
    }
    // Scene 19 with three channel entries whose byte fields include 0, 1 and 255 and whose gains
    // run from 0.25 to 3.5; each must come back unchanged.
    SceneData scene { 19, "Chorus", { { { 57, 10, 200, 1.0f }, { 58, 0, 1, 0.25f }, { 59, 255, 255, 3.5f } } } };
    ASSERT_EQ (pushSceneData (*port, scene), DeviceResult::ok);

    const auto received = device.tracks();
    ASSERT_EQ (received.size(), tracks.size());
    // Chunk positions the device records for each track: none for the empty track, 0 for the short
    // ones, and 0 then 32 for the 2049-frame track.
    const std::vector<std::vector<uint32_t>> positions { {}, { 0 }, { 0, 32 }, { 0 } };
    for (std::size_t t = 0; t < tracks.size(); ++t)
    {
        const auto& r = received[t];
        // Only frames present in both channels count, so track 60 yields 3 frames and its longer
        // right channel is cut.
        const auto frames = std::min (tracks[t].left.size(), tracks[t].right.size());
        EXPECT_EQ (r.id, tracks[t].id);
        EXPECT_EQ (r.frameCount, frames);
        EXPECT_TRUE (r.crcMatches()) << t;
        EXPECT_EQ (r.chunkPositions, positions[t]) << t;
        EXPECT_TRUE (r.paddingIsZero) << t;
        EXPECT_TRUE (r.nameFieldValid) << t;
        EXPECT_EQ (r.name, names[t].substr (0, 15));
        EXPECT_EQ (r.left, std::vector<float> (tracks[t].left.begin(), tracks[t].left.begin() + static_cast<std::ptrdiff_t> (frames)));
        EXPECT_EQ (r.right, std::vector<float> (tracks[t].right.begin(), tracks[t].right.begin() + static_cast<std::ptrdiff_t> (frames)));
    }

    const auto scenes = device.scenes();
    ASSERT_EQ (scenes.size(), 1u);
    EXPECT_EQ (scenes[0].index, 19);
    EXPECT_EQ (scenes[0].name, "Chorus");
    for (std::size_t c = 0; c < 3; ++c)
    {
        EXPECT_EQ (scenes[0].entries[c].trackId, scene.channels[c].trackId);
        EXPECT_EQ (scenes[0].entries[c].threshold, scene.channels[c].threshold);
        EXPECT_EQ (scenes[0].entries[c].sensitivity, scene.channels[c].sensitivity);
        EXPECT_EQ (scenes[0].entries[c].gain, scene.channels[c].gain);
    }
    // Not one frame of the whole exchange may have been dropped by the simulator's decoder.
    EXPECT_EQ (device.rejectedFrames(), 0u);
}

TEST_F (SimulatedDeviceTest, FaultyRepliesGiveTheirResults)
{
    using devicesim::Fault;
    devicesim::Simulator device (options());
    auto port = openPort ("COM3");
    const TrackAudio audio { 1, wave (5000, 1.0f), wave (5000, 1.0f) };
    uint32_t frameCount = 0, crc = 0;

    // The second audio chunk is answered with code 0x2001. 5000 frames need three chunks, so a
    // count of 2 shows streamAudio stops at the refusal.
    device.addFault (Fault::wrongCode (DeviceCommand::audioData, 0x2001).onNth (2));
    EXPECT_EQ (reference::streamAudio (*port, audio, frameCount, crc), DeviceResult::badFrame);
    EXPECT_EQ (device.commandCount (DeviceCommand::audioData), 2u) << "no chunk after the refused one";

    device.clearFaults();
    device.addFault (Fault::noiseBefore (DeviceCommand::probe, { 0x00, 0xFF, 0x67, 0x11 }));
    uint16_t response = 0;
    EXPECT_EQ (probeDevice (*port, response), DeviceResult::badFrame) << "0x67 0x11 breaks the sync word";
    device.clearFaults();
    // 0x13 cannot begin the sync word, so the four noise bytes are skipped and the probe reply
    // behind them is read.
    device.addFault (Fault::noiseBefore (DeviceCommand::probe, { 0x00, 0xFF, 0x13, 0x11 }));
    EXPECT_EQ (probeDevice (*port, response), DeviceResult::ok);
    EXPECT_EQ (response, DeviceResponse::applicationMode);

    FirmwareInfo info { 7, 7, 7, 7 };
    device.clearFaults();
    // A reply with a corrupted checksum gives crcMismatch, not badFrame.
    device.addFault (Fault::corruptChecksum (DeviceCommand::firmwareInfo));
    EXPECT_EQ (requestFirmwareInfo (*port, info), DeviceResult::crcMismatch);
    // The firmware-information payload is accepted only at exactly 508 bytes; one byte short or
    // long gives a bad frame.
    for (const auto& [size, result] : { std::pair { 507, DeviceResult::badFrame }, std::pair { 509, DeviceResult::badFrame },
                                        std::pair { 508, DeviceResult::ok } })
    {
        device.clearFaults();
        device.addFault (Fault::payloadSize (DeviceCommand::firmwareInfo, static_cast<std::size_t> (size)));
        EXPECT_EQ (requestFirmwareInfo (*port, info), result) << size;
    }
    // 1.3 comes from the one accepted reply, the 508-byte case, and replaces the 7s that info was
    // filled with.
    EXPECT_EQ (info.versionMajor, 1);
    EXPECT_EQ (info.versionMinor, 3);

    device.clearFaults();
    // The track-data reply stops after 4 bytes, so the library runs into its time-out waiting for
    // the rest.
    device.addFault (Fault::stallAfter (DeviceCommand::trackData, 4));
    const auto start = Clock::now();
    EXPECT_EQ (pushTrackData (*port, { 1, 0, 0, "x" }), DeviceResult::timeout);
    const double seconds = std::chrono::duration<double> (Clock::now() - start).count();
    EXPECT_GE (seconds, 0.95);
    // A second for the first missing byte. One more second of waiting (a time-out for the
    // next missing byte as well, a second search, the command tried again) makes two; 1.8 s
    // leaves a loaded machine 800 ms.
    EXPECT_LT (seconds, 1.8);
}

TEST_F (SimulatedDeviceTest, ADeviceThatVanishesMidTrackFailsTheRead)
{
    devicesim::Simulator device (options());
    auto port = openPort ("COM3");
    // The device vanishes on receiving the second audio chunk; 9000 frames would take five chunks.
    device.addFault (devicesim::Fault::vanish (DeviceCommand::audioData).onNth (2));
    const TrackAudio audio { 1, wave (9000, 1.0f), wave (9000, 1.0f) };
    uint32_t frameCount = 0, crc = 0;
    // Timed from when the device has the chunk it vanishes with (seen from here, so never
    // before it): the read of the reply that cannot come fails then, rather than waiting out
    // the second of its time-out.
    std::atomic<Clock::rep> vanishedAt { 0 };
    // The watcher records the moment the simulator has counted the second chunk. It stores a raw
    // steady-clock count in an atomic so the main thread can read it after join; 0 means that
    // never happened within 10 s.
    std::thread watcher ([&] {
        if (device.waitUntil ([&] { return device.commandCount (DeviceCommand::audioData) >= 2; }, 10s))
            vanishedAt = Clock::now().time_since_epoch().count();
    });
    EXPECT_EQ (reference::streamAudio (*port, audio, frameCount, crc), DeviceResult::readFailed);
    const auto returnedAt = Clock::now();
    watcher.join();
    ASSERT_NE (vanishedAt.load(), 0) << "the device never had the chunk it vanishes with";
    // Rebuilds the time point from that count to measure how long the read took to fail after the
    // device had the chunk.
    const double secondsAfterVanishing
        = std::chrono::duration<double> (returnedAt - Clock::time_point (Clock::duration (vanishedAt.load()))).count();
    EXPECT_LT (secondsAfterVanishing, 0.8);
    // After vanishing, the simulator unplugs itself, so its port drops out of the port list.
    EXPECT_TRUE (device.waitUntil ([&] { return ! device.isPlugged(); }, 1s));
    EXPECT_FALSE (contains (listSerialPorts(), "COM3"));
}

TEST_F (SimulatedDeviceTest, FirmwareUpdateRoundTrip)
{
    // Firmware 1.1 before the update; the bootloader appears on COM9, while the application uses
    // COM3.
    auto o = options (3);
    o.firmware = { 1, 1, 100, 0x1111 };
    o.bootloaderComNumber = 9;
    devicesim::Simulator device (o);

    {
        // The port is closed at the end of this block, before the test waits for the device to
        // come back as COM9.
        auto port = openPort ("COM3");
        EXPECT_EQ (enterBootloader (*port), DeviceResult::ok);
    }
    ASSERT_TRUE (device.waitUntil ([&] { return device.portName() == "COM9"; }, 3s));
    EXPECT_EQ (device.mode(), devicesim::Mode::bootloader);

    // A 20000-byte image holding (i * 13 + 5) mod 256 goes out in 8192-byte blocks at offsets 0,
    // 8192 and 16384, the last holding 3616 bytes.
    std::vector<uint8_t> image (20000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t> (i * 13 + 5);
    // The header announces version 1.3 with the image's size and CRC-32, which the simulator
    // checks the received image against.
    const FirmwareInfo header { 1, 3, static_cast<uint32_t> (image.size()), crc32 (image) };
    {
        auto port = openPort ("COM9");
        uint16_t response = 0;
        ASSERT_EQ (probeDevice (*port, response), DeviceResult::ok);
        EXPECT_EQ (response, DeviceResponse::bootloaderMode);
        ASSERT_EQ (startFirmwareTransfer (*port, header), DeviceResult::ok);
        for (std::size_t offset = 0; offset < image.size(); offset += 8192)
        {
            const std::vector<uint8_t> block (image.begin() + static_cast<std::ptrdiff_t> (offset),
                                              image.begin() + static_cast<std::ptrdiff_t> (std::min (offset + 8192, image.size())));
            ASSERT_EQ (sendFirmwareBlock (*port, static_cast<uint32_t> (offset), block), DeviceResult::ok);
        }
        ASSERT_EQ (confirmFirmwareTransfer (*port), DeviceResult::ok);
        EXPECT_EQ (startNewFirmware (*port), DeviceResult::ok);
    }
    // After startNewFirmware the device reboots into the application on COM3.
    ASSERT_TRUE (device.waitUntil ([&] { return device.portName() == "COM3"; }, 3s));
    EXPECT_EQ (device.mode(), devicesim::Mode::application);

    const auto transfers = device.firmwareTransfers();
    ASSERT_EQ (transfers.size(), 1u);
    EXPECT_TRUE (transfers[0].headerChecksumOk);
    EXPECT_TRUE (transfers[0].headerZeroFilled);
    EXPECT_TRUE (transfers[0].imageChecksumMatches);
    EXPECT_TRUE (transfers[0].confirmed);
    EXPECT_EQ (transfers[0].blockOffsets, (std::vector<uint32_t> { 0, 8192, 16384 }));

    // Firmware information read now reports the header that was sent, not the 1.1 the simulator
    // started with.
    auto port = openPort (device.portName());
    FirmwareInfo info;
    ASSERT_EQ (requestFirmwareInfo (*port, info), DeviceResult::ok);
    EXPECT_EQ (info.versionMajor, 1);
    EXPECT_EQ (info.versionMinor, 3);
    EXPECT_EQ (info.imageSize, image.size());
    EXPECT_EQ (info.checksum, crc32 (image));
}
