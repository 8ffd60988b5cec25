/*
 * Tests the device command functions (probe, audio chunks, track and scene records, firmware
 * transfer) against a ScriptedDevice reached through a pseudo-terminal linked as COM9. Each test
 * calls start with a script that turns each frame the device receives, and its index, into a reply
 * or into no reply. The test then runs commands through the SerialPort and checks both the
 * DeviceResult and the frames the device recorded. The senders table runs every audio test twice:
 * once through the reference that sends a whole track, and once through a stream fed 700 frames at
 * a time. InputWatch lets a test plant unasked bytes and see them waiting in the port's input
 * before a command runs.
 */
#include "device/DeviceCommands.h"
#include "tests/device/PtyPeer.h"
#include "tests/operations/WholeTrackAudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>

using namespace device_testing;

namespace
{
// The default script answers every frame, whatever its content or index, with an acknowledgement
// status reply.
std::optional<Bytes> acknowledgeAll (const Frame&, std::size_t)
{
    return statusBytes (DeviceResponse::ack);
}

// A scripted device linked as COM9 and a port opened on it.
class DeviceCommandsTest : public ::testing::Test
{
protected:
    // Its ports folder is where the device's peer is linked under the name that SerialPort opens.
    ScopedDataFolder data;
    std::unique_ptr<ScriptedDevice> device;
    std::unique_ptr<SerialPort> port;
    // Opened before the port: tells how many bytes wait in the port's input.
    std::unique_ptr<InputWatch> input;

    // A test may call start several times. The port and the watch of the earlier device are
    // dropped before the device is replaced, so neither of them outlives the device it was opened
    // on.
    void start (ScriptedDevice::Script script = acknowledgeAll)
    {
        port.reset();
        input.reset();
        device = std::make_unique<ScriptedDevice> (std::move (script));
        device->peer().linkAs (data.portsFolder(), "COM9");
        input = std::make_unique<InputWatch> (device->peer());
        port = std::make_unique<SerialPort> ("COM9");
        ASSERT_EQ (port->open(), DeviceResult::ok);
    }

    // The device sends bytes that no command asked for (a reply that came too late); returns
    // once they wait in the port's input.
    void sendUnasked (const Bytes& bytes)
    {
        device->peer().send (bytes);
        // Waiting until the bytes sit in the port's input keeps the command that follows from
        // racing the planted reply.
        ASSERT_TRUE (input->waitUntilWaiting (bytes.size()));
    }

    // The frames the device has received, once there are at least the given number.
    std::vector<Frame> received (std::size_t count)
    {
        // EXPECT rather than ASSERT: on a time-out it still returns what arrived, so the caller's
        // size check reports the shortfall.
        EXPECT_TRUE (waitFor ([this, count] { return device->frames().size() >= count; }, 10s))
            << "only " << device->frames().size() << " of " << count << " frames arrived";
        return device->frames();
    }
};

// Gives the float's bits low byte first, the order in which the frames carry samples and gains.
// For example, 1.0f (bits 0x3F800000) gives 00 00 80 3F.
Bytes floatBytes (float value)
{
    uint32_t bits = 0;
    std::memcpy (&bits, &value, 4);
    return { static_cast<uint8_t> (bits), static_cast<uint8_t> (bits >> 8),
             static_cast<uint8_t> (bits >> 16), static_cast<uint8_t> (bits >> 24) };
}

// A 16-byte text field holds at most 15 characters, so its last byte stays 0. For example, "Kick
// drum with a long name" keeps only "Kick drum with ".
Bytes textField (const std::string& text)
{
    Bytes field (16, 0);
    std::copy_n (text.begin(), std::min<std::size_t> (text.size(), 15), field.begin());
    return field;
}

// Values 0.25 apart, so swapped or misplaced samples show. For example, ramp (3, -1.0f) gives -1,
// -0.75 and -0.5.
std::vector<float> ramp (std::size_t n, float start)
{
    std::vector<float> values (n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = start + static_cast<float> (i) * 0.25f;
    return values;
}

using reference::TrackAudio;
using Sender = std::function<int (SerialPort&, const TrackAudio&, uint32_t&, uint32_t&)>;

// The two ways of sending a track: the reference, which sends it whole, and the stream
// that the synchronisation sends, from a source that hands out its frames in pieces that do
// not line up with the chunks.
const std::vector<std::pair<const char*, Sender>> senders {
    { "whole track", reference::pushAudioData },
    { "streamed", [] (SerialPort& to, const TrackAudio& audio, uint32_t& frameCount, uint32_t& crc) {
          // 700 is passed on as the piece size. Its multiples do not line up with the 2048-frame
          // chunks, so pieces straddle chunk boundaries.
          return reference::streamAudio (to, audio, frameCount, crc, 700);
      } },
};
} // namespace

TEST_F (DeviceCommandsTest, ProbeEmptiesStaleInputAndHandsBackTheReplyCode)
{
    // The device answers in application mode. A stale bootloader-mode reply is planted first, and
    // probe must drop it instead of reporting it.
    start ([] (const Frame&, std::size_t) { return std::optional<Bytes> (statusBytes (DeviceResponse::applicationMode)); });
    sendUnasked (statusBytes (DeviceResponse::bootloaderMode)); // left over from an earlier exchange

    uint16_t response = 0;
    EXPECT_EQ (probeDevice (*port, response), DeviceResult::ok);
    EXPECT_EQ (response, DeviceResponse::applicationMode);
    const auto frames = received (1);
    ASSERT_EQ (frames.size(), 1u);
    // The probe frame is eight bytes: the fixed head, the command code low byte first, and a
    // payload length of zero.
    EXPECT_EQ (frames[0].raw, (Bytes { 0x67, 0x45, 0x23, 0x01, 0x00, 0x40, 0x00, 0x00 }));
}

TEST_F (DeviceCommandsTest, ProbeOnAPortThatFailedToOpen)
{
    // No link named COM33 exists in the ports folder, so the open fails and probe reports the same
    // notOpen.
    SerialPort missing ("COM33");
    EXPECT_EQ (missing.open(), DeviceResult::notOpen);
    uint16_t response = 0;
    EXPECT_EQ (probeDevice (missing, response), DeviceResult::notOpen);
}

TEST_F (DeviceCommandsTest, AudioIsSentInWholeChunksOfInterleavedFrames)
{
    struct Case
    {
        std::size_t left, right, chunks;
    };
    // A chunk holds 2048 frames of 8 bytes. Only the shorter channel's length is sent: 3/5 sends 3
    // frames in one chunk. 5000/4097 sends 4097 frames, which makes 2048 + 2048 + 1, three chunks.
    // 0/0 sends none.
    const std::vector<Case> cases { { 0, 0, 0 }, { 1, 1, 1 }, { 2048, 2048, 1 }, { 2049, 2049, 2 }, { 3, 5, 1 }, { 5000, 4097, 3 } };

    start();
    // The device is not restarted between cases, so its frame list keeps growing; seen marks where
    // this case's chunks begin.
    std::size_t seen = 0;
    for (const auto& [name, send] : senders)
    {
        SCOPED_TRACE (name);
        for (const auto& c : cases)
        {
            TrackAudio audio;
            audio.id = 41;
            audio.left = ramp (c.left, -1.0f);
            audio.right = ramp (c.right, 0.5f);
            // Starting at 99 shows that both outputs are written, even with 0 for an empty track.
            uint32_t frameCount = 99, crc = 99;
            ASSERT_EQ (send (*port, audio, frameCount, crc), DeviceResult::ok) << c.left;

            const std::size_t n = std::min (c.left, c.right);
            Bytes interleaved;
            for (std::size_t i = 0; i < n; ++i)
            {
                const auto l = floatBytes (audio.left[i]), r = floatBytes (audio.right[i]);
                interleaved.insert (interleaved.end(), l.begin(), l.end());
                interleaved.insert (interleaved.end(), r.begin(), r.end());
            }
            EXPECT_EQ (frameCount, n);
            // The checksum covers only the n interleaved frames, not the zero padding of the last
            // chunk.
            EXPECT_EQ (crc, referenceCrc (interleaved)) << "checksum of the sent samples without padding";

            const auto frames = received (seen + c.chunks);
            ASSERT_EQ (frames.size() - seen, c.chunks) << c.left << " / " << c.right;
            Bytes samples;
            for (std::size_t k = 0; k < c.chunks; ++k)
            {
                const auto& chunk = frames[seen + k];
                EXPECT_EQ (chunk.code, DeviceCommand::audioData);
                // 8 bytes of track id and position, then 16384 bytes of samples.
                ASSERT_EQ (chunk.payload.size(), 16392u);
                EXPECT_EQ (chunk.checksum, referenceCrc (chunk.payload));
                EXPECT_EQ (little32 (chunk.payload, 0), 41u);
                // The second field grows by 32 per chunk: 0, 32, 64.
                EXPECT_EQ (little32 (chunk.payload, 4), 32u * k);
                samples.insert (samples.end(), chunk.payload.begin() + 8, chunk.payload.end());
            }
            seen = frames.size();
            // The last chunk is zero-filled. For example, 4097 frames give 32776 bytes of samples,
            // padded to 3 × 16384 = 49152.
            interleaved.resize (c.chunks * 16384, 0);
            EXPECT_EQ (samples, interleaved) << "samples in order, silence after the last";
        }
    }
}

TEST_F (DeviceCommandsTest, AChunkAnsweredWithAnotherCodeStopsTheTrack)
{
    // The whole track is counted before anything is sent; the stream counts what it took.
    const std::uint32_t counted[] = { 5000, 2048 };
    for (std::size_t s = 0; s < senders.size(); ++s)
    {
        SCOPED_TRACE (senders[s].first);
        port.reset();
        start ([] (const Frame&, std::size_t) { return std::optional<Bytes> (statusBytes (0x2001)); });
        TrackAudio audio { 3, ramp (5000, 0.0f), ramp (5000, 0.0f) };
        uint32_t frameCount = 0, crc = 0;
        EXPECT_EQ (senders[s].second (*port, audio, frameCount, crc), DeviceResult::badFrame);
        // One frame only: the sender stops at the first refusal and sends no further chunk.
        EXPECT_EQ (received (1).size(), 1u);
        EXPECT_EQ (frameCount, counted[s]);
    }
}

TEST_F (DeviceCommandsTest, AnUnansweredChunkTimesOut)
{
    for (const auto& [name, send] : senders)
    {
        SCOPED_TRACE (name);
        port.reset();
        // A script returning no bytes leaves the device silent, and the sender gives up with
        // timeout.
        start ([] (const Frame&, std::size_t) { return std::optional<Bytes>(); });
        TrackAudio audio { 3, ramp (10, 0.0f), ramp (10, 0.0f) };
        uint32_t frameCount = 0, crc = 0;
        EXPECT_EQ (send (*port, audio, frameCount, crc), DeviceResult::timeout);
    }
}

TEST_F (DeviceCommandsTest, AnAudioChunkIsAnsweredOnlyByItsOwnReply)
{
    // The device refuses audio. An acknowledgement that belongs to no chunk waits in the
    // input when a chunk goes out: left over from before the track, or a second reply to the
    // chunk before. Either way the chunk is refused.
    const Bytes ack = statusBytes (DeviceResponse::ack), refusal = statusBytes (0x2001);
    for (const auto& [name, send] : senders)
    {
        SCOPED_TRACE (name);
        uint32_t frameCount = 0, crc = 0;

        // The scripts run on the device's thread: they keep copies of what they send.
        start ([refusal] (const Frame&, std::size_t) { return std::optional<Bytes> (refusal); });
        sendUnasked (ack);
        // 100 frames make one chunk. Had the planted acknowledgement been taken as its reply, the
        // track would have ended ok.
        EXPECT_EQ (send (*port, { 5, ramp (100, 0.0f), ramp (100, 0.0f) }, frameCount, crc), DeviceResult::badFrame)
            << "a reply left over from before the track";
        EXPECT_EQ (received (1).size(), 1u);
        port.reset();

        // The first chunk's acknowledgement comes twice, in one piece.
        start ([ack, refusal] (const Frame&, std::size_t index) {
            auto reply = index == 0 ? ack : refusal;
            if (index == 0)
                reply.insert (reply.end(), ack.begin(), ack.end());
            return std::optional<Bytes> (reply);
        });
        // 4096 frames make exactly two chunks. If the second chunk accepted the doubled
        // acknowledgement, the track would end ok instead of refused.
        EXPECT_EQ (send (*port, { 6, ramp (4096, 0.0f), ramp (4096, 0.0f) }, frameCount, crc), DeviceResult::badFrame)
            << "a second reply to the chunk before";
        EXPECT_EQ (received (2).size(), 2u);
        port.reset();
    }
}

TEST_F (DeviceCommandsTest, StreamedAudioGoesOutAsTheWholeTrackWould)
{
    start();
    // Sizes around the chunk boundaries, including an empty track.
    for (const std::size_t n : { 0, 1, 2047, 2048, 2049, 4096, 5000 })
    {
        SCOPED_TRACE (n);
        const TrackAudio audio { 41, ramp (n, -1.0f), ramp (n, 0.5f) };
        const auto before = device->frames().size();
        uint32_t wholeCount = 0, wholeCrc = 0;
        ASSERT_EQ (reference::pushAudioData (*port, audio, wholeCount, wholeCrc), DeviceResult::ok);
        const auto middle = device->frames().size();

        // The source hands out its frames in pieces that do not line up with the chunks.
        std::size_t given = 0;
        uint32_t streamedCount = 99, streamedCrc = 99;
        ASSERT_EQ (pushAudioStream (*port, 41, reference::framesOf (audio, given, 700), streamedCount, streamedCrc),
                   DeviceResult::ok);
        EXPECT_EQ (streamedCount, wholeCount);
        EXPECT_EQ (streamedCrc, wholeCrc);

        // Every frame acknowledged has been received.
        const auto frames = device->frames();
        // Both ways send the same number of chunks, and each pair is byte for byte the same.
        ASSERT_EQ (frames.size() - middle, middle - before);
        for (std::size_t k = 0; k < middle - before; ++k)
            EXPECT_EQ (frames[middle + k].raw, frames[before + k].raw) << "chunk " << k;
    }
}

TEST_F (DeviceCommandsTest, AStreamedChunkAnsweredWithAnotherCodeStopsTheTrack)
{
    // The first chunk is answered with 0x2000, which the stream accepts and goes on from. The
    // second chunk is refused.
    start ([] (const Frame&, std::size_t index) { return std::optional<Bytes> (statusBytes (index == 0 ? 0x2000 : 0x2001)); });
    const TrackAudio audio { 3, ramp (10000, 0.0f), ramp (10000, 0.0f) };
    std::size_t given = 0;
    uint32_t frameCount = 0, crc = 0;
    EXPECT_EQ (pushAudioStream (*port, 3, reference::framesOf (audio, given), frameCount, crc), DeviceResult::badFrame);
    EXPECT_EQ (device->frames().size(), 2u);
    // 4096 is two chunks' worth: the source was drained just far enough to fill the chunk that
    // failed.
    EXPECT_EQ (given, 4096u) << "nothing is taken from the source after the failing chunk";
    EXPECT_EQ (frameCount, 4096u);
}

TEST_F (DeviceCommandsTest, TrackAndSceneRecordsHaveTheirLayouts)
{
    start();
    EXPECT_EQ (pushTrackData (*port, { 7, 3000, 0xDEADBEEF, "Kick drum with a long name" }), DeviceResult::ok);
    EXPECT_EQ (pushTrackData (*port, { 8, 0, 0, "" }), DeviceResult::ok);

    SceneData scene;
    scene.index = 19;
    scene.name = "Verse";
    scene.channels[0] = { 57, 10, 12, 1.0f };
    scene.channels[1] = { 58, 255, 0, 0.5f };
    scene.channels[2] = { 59, 1, 2, -2.25f };
    EXPECT_EQ (pushSceneData (*port, scene), DeviceResult::ok);

    const auto frames = received (3);
    ASSERT_EQ (frames.size(), 3u);

    // The track payload has the id and 3000 (0x0BB8) as four bytes each low byte first, then the
    // checksum, then the name's 16-byte field: 28 bytes in all.
    Bytes track { 7, 0, 0, 0, 0xB8, 0x0B, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE };
    const std::string first15 = "Kick drum with ";
    track.insert (track.end(), first15.begin(), first15.end());
    track.push_back (0); // the 16th byte of a text field is always 0
    EXPECT_EQ (frames[0].code, DeviceCommand::trackData);
    EXPECT_EQ (frames[0].payload, track);

    // An empty name still fills its 16 bytes with zeros, keeping the record at 28 bytes.
    Bytes empty { 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    empty.resize (28, 0);
    EXPECT_EQ (frames[1].payload, empty);

    // The scene payload is the 4-byte index, the 16-byte name, then 8 bytes per channel: two of
    // track id, threshold, sensitivity and the float gain. That gives 4 + 16 + 3 × 8 = 44.
    Bytes expected { 19, 0, 0, 0 };
    const auto sceneName = textField ("Verse");
    expected.insert (expected.end(), sceneName.begin(), sceneName.end());
    for (const auto& channel : scene.channels)
    {
        expected.push_back (static_cast<uint8_t> (channel.trackId));
        expected.push_back (static_cast<uint8_t> (channel.trackId >> 8));
        expected.push_back (channel.threshold);
        expected.push_back (channel.sensitivity);
        const auto gain = floatBytes (channel.gain);
        expected.insert (expected.end(), gain.begin(), gain.end());
    }
    EXPECT_EQ (frames[2].code, DeviceCommand::sceneData);
    EXPECT_EQ (frames[2].payload, expected);
    EXPECT_EQ (frames[2].payload.size(), 44u);
}

TEST_F (DeviceCommandsTest, RecordsRequireTheAcknowledgementCode)
{
    start ([] (const Frame& frame, std::size_t) -> std::optional<Bytes>
    {
        // Track records get an application-mode status and everything else gets 0x2000. The track
        // record must refuse its reply, while the scene record accepts it.
        return statusBytes (frame.code == DeviceCommand::trackData ? DeviceResponse::applicationMode : 0x2000);
    });
    EXPECT_EQ (pushTrackData (*port, { 1, 0, 0, "x" }), DeviceResult::badFrame);
    EXPECT_EQ (pushSceneData (*port, {}), DeviceResult::ok);
}

// Every command that requires an acknowledgement, as a step of a transfer makes it.
const std::vector<std::pair<const char*, std::function<int (SerialPort&)>>> acknowledgedSenders {
    { "track record", [] (SerialPort& to) { return pushTrackData (to, { 1, 0, 0, "x" }); } },
    { "scene record", [] (SerialPort& to) { return pushSceneData (to, {}); } },
    { "firmware header", [] (SerialPort& to) { return startFirmwareTransfer (to, { 1, 3, 100, 0x1234 }); } },
    { "firmware block", [] (SerialPort& to) { return sendFirmwareBlock (to, 0, Bytes (100, 0x42)); } },
    { "transfer confirmation", [] (SerialPort& to) { return confirmFirmwareTransfer (to); } },
};

TEST_F (DeviceCommandsTest, AcknowledgedCommandsAreNotAnsweredByAStaleAcknowledgement)
{
    // The device refuses every command; an acknowledgement that came late for an earlier
    // command waits in the input when each is sent. (Audio chunks: AnAudioChunkIsAnswered-
    // OnlyByItsOwnReply.)
    start ([] (const Frame&, std::size_t) { return std::optional<Bytes> (statusBytes (0x2001)); });
    for (const auto& [name, send] : acknowledgedSenders)
    {
        // A stale acknowledgement waits in the input before each command. Each command's own reply
        // is the refusal, so it must return badFrame.
        sendUnasked (statusBytes (DeviceResponse::ack));
        EXPECT_EQ (send (*port), DeviceResult::badFrame) << name;
    }
}

TEST_F (DeviceCommandsTest, AReplyAnnouncingAnotherLengthIsRefusedAtItsHead)
{
    // A broken device or adapter: each reply's head announces a payload that the command
    // does not expect (65,535 bytes, say), and a few bytes follow. Each command refuses the
    // reply as soon as its head is in (-7) and reads nothing after it: waiting for the
    // announced payload would hold it for over a minute, and a status reply's payload would
    // be taken for the next reply.
    struct Case
    {
        std::string name;
        std::function<int (SerialPort&)> command;
        uint16_t replyCode;
        uint16_t announced;
    };
    // A status reply normally announces no payload. The probe cases announce 65535 or 1 byte. The
    // firmware-information case announces 509, one more than the 508 it needs.
    std::vector<Case> cases {
        { "probe", [] (SerialPort& to) { uint16_t r = 0; return probeDevice (to, r); }, DeviceResponse::applicationMode, 65535 },
        { "probe, 1 byte", [] (SerialPort& to) { uint16_t r = 0; return probeDevice (to, r); }, DeviceResponse::bootloaderMode, 1 },
        { "audio chunk", [] (SerialPort& to) {
              const TrackAudio audio { 2, ramp (10, 0.0f), ramp (10, 0.0f) };
              uint32_t frameCount = 0, crc = 0;
              return reference::streamAudio (to, audio, frameCount, crc);
          }, DeviceResponse::ack, 65535 },
        { "firmware information", [] (SerialPort& to) { FirmwareInfo info; return requestFirmwareInfo (to, info); },
          DeviceResponse::ack, 65535 },
        { "firmware information, 509 bytes", [] (SerialPort& to) { FirmwareInfo info; return requestFirmwareInfo (to, info); },
          DeviceResponse::ack, 509 },
    };
    // Every acknowledged command is also checked against a head announcing 65535 bytes.
    for (const auto& [name, send] : acknowledgedSenders)
        cases.push_back ({ name, send, DeviceResponse::ack, 65535 });

    // These bytes follow each reply's head. The first of them must still be unread once the
    // command returns.
    const Bytes following { 0xA1, 0xA2, 0xA3, 0xA4 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The script refers to the current case. start is called for each case, so every device
        // answers with its own case's head.
        start ([&c, &following] (const Frame&, std::size_t) -> std::optional<Bytes> {
            Bytes reply { 0x67, 0x45, 0x23, 0x01, static_cast<uint8_t> (c.replyCode), static_cast<uint8_t> (c.replyCode >> 8),
                          static_cast<uint8_t> (c.announced), static_cast<uint8_t> (c.announced >> 8) };
            reply.insert (reply.end(), following.begin(), following.end());
            return reply;
        });
        // The command runs on another thread so that a reader stuck waiting for the announced
        // bytes can be noticed and cut off.
        auto sending = std::async (std::launch::async, [&c, this] { return c.command (*port); });
        // A refusal takes milliseconds; a reader that waited for the announced payload would
        // take 66 s before its time-out.
        const bool returned = sending.wait_for (10s) == std::future_status::ready;
        if (! returned)
            device->peer().hangUp(); // lets it end, so that the test fails instead of hanging
        // get is reached either way. After the hang-up the command ends with whatever it returns.
        const int result = sending.get();
        ASSERT_TRUE (returned) << "the command waited for the announced payload";
        EXPECT_EQ (result, DeviceResult::badFrame);
        EXPECT_EQ (received (1).size(), 1u);
        uint8_t next = 0;
        // The port's next byte must be the first following byte: the command consumed only the
        // eight-byte head.
        EXPECT_EQ (port->readByte (next), DeviceResult::ok);
        EXPECT_EQ (next, following[0]) << "bytes after the reply's head were read";
    }
}

TEST_F (DeviceCommandsTest, BootloaderCommandsReadNoReply)
{
    // A device that would answer both: a command that read a reply would take the answer
    // from the input (or, from a real device that answers neither, wait a second for it).
    start ([] (const Frame& frame, std::size_t) -> std::optional<Bytes> {
        return statusBytes (frame.code == DeviceCommand::enterBootloader ? DeviceResponse::bootloaderMode
                                                                         : DeviceResponse::applicationMode);
    });
    EXPECT_EQ (enterBootloader (*port), DeviceResult::ok);
    // The device's 8-byte answer must still be waiting, unread by enterBootloader.
    EXPECT_TRUE (input->waitUntilWaiting (8)) << "the answer to the first command was read";
    EXPECT_EQ (startNewFirmware (*port), DeviceResult::ok);
    EXPECT_TRUE (input->waitUntilWaiting (8)) << "the answer to the second command was read";
    uint16_t code = 0;
    // Application mode means the bootloader-mode answer was emptied from the input before the
    // second command went out.
    EXPECT_EQ (readStatus (*port, code), DeviceResult::ok);
    EXPECT_EQ (code, DeviceResponse::applicationMode) << "the first answer was not dropped before the second command";

    const auto frames = received (2);
    ASSERT_EQ (frames.size(), 2u);
    EXPECT_EQ (frames[0].raw, (Bytes { 0x67, 0x45, 0x23, 0x01, 0x00, 0x30, 0x00, 0x00 }));
    EXPECT_EQ (frames[1].raw, (Bytes { 0x67, 0x45, 0x23, 0x01, 0x01, 0x30, 0x00, 0x00 }));
}

TEST_F (DeviceCommandsTest, FirmwareTransferFrames)
{
    start();
    // Version 1.3, size 123456 (0x0001E240, sent as 40 E2 01 00), and a 32-bit checksum.
    const FirmwareInfo header { 1, 3, 123456, 0xA1B2C3D4 };
    EXPECT_EQ (startFirmwareTransfer (*port, header), DeviceResult::ok);

    Bytes shortBlock (100);
    for (std::size_t i = 0; i < shortBlock.size(); ++i)
        shortBlock[i] = static_cast<uint8_t> (i + 1);
    Bytes longBlock (9000, 0x5A);
    // The 0x01 marks the last byte that fits in a block. The 9000 bytes are cut to 8192 exactly
    // there.
    longBlock[8191] = 0x01;
    EXPECT_EQ (sendFirmwareBlock (*port, 8192, shortBlock), DeviceResult::ok);
    EXPECT_EQ (sendFirmwareBlock (*port, 0x01020304, longBlock), DeviceResult::ok);
    EXPECT_EQ (confirmFirmwareTransfer (*port), DeviceResult::ok);

    const auto frames = received (4);
    ASSERT_EQ (frames.size(), 4u);

    const auto& head = frames[0].payload;
    EXPECT_EQ (frames[0].code, DeviceCommand::firmwareHeader);
    // 12 bytes of fields, 496 zero bytes, and a checksum over the first 508 bytes, all in a
    // 512-byte header.
    ASSERT_EQ (head.size(), 512u);
    EXPECT_EQ (Bytes (head.begin(), head.begin() + 12),
               (Bytes { 0x01, 0x00, 0x03, 0x00, 0x40, 0xE2, 0x01, 0x00, 0xD4, 0xC3, 0xB2, 0xA1 }));
    EXPECT_EQ (Bytes (head.begin() + 12, head.begin() + 508), Bytes (496, 0));
    EXPECT_EQ (little32 (head, 508), referenceCrc (Bytes (head.begin(), head.begin() + 508)));

    EXPECT_EQ (frames[1].code, DeviceCommand::firmwareBlock);
    // A 4-byte block address, then 8192 data bytes. The 100-byte block is followed by 8092 zeros.
    ASSERT_EQ (frames[1].payload.size(), 8196u);
    EXPECT_EQ (little32 (frames[1].payload, 0), 8192u);
    EXPECT_EQ (Bytes (frames[1].payload.begin() + 4, frames[1].payload.begin() + 104), shortBlock);
    EXPECT_EQ (Bytes (frames[1].payload.begin() + 104, frames[1].payload.end()), Bytes (8092, 0));

    ASSERT_EQ (frames[2].payload.size(), 8196u);
    EXPECT_EQ (little32 (frames[2].payload, 0), 0x01020304u);
    EXPECT_EQ (Bytes (frames[2].payload.begin() + 4, frames[2].payload.end()),
               Bytes (longBlock.begin(), longBlock.begin() + 8192));

    // The confirmation is a bare head with no payload.
    EXPECT_EQ (frames[3].raw, (Bytes { 0x67, 0x45, 0x23, 0x01, 0x02, 0x30, 0x00, 0x00 }));
}

TEST_F (DeviceCommandsTest, FirmwareInformationNeedsExactly508CheckedBytes)
{
    // A 512-byte image whose first 12 bytes hold the fields. Each case sends only its first c.size
    // bytes, with a matching checksum.
    Bytes info (512, 0xEE);
    const Bytes head { 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x13, 0x11, 0x67, 0x45 };
    std::copy (head.begin(), head.end(), info.begin());

    struct Case
    {
        std::size_t size;
        uint16_t code;
        bool corrupt;
        int result;
    };
    // Any length but 508 is refused, and so is a flipped payload bit. The reply code is not
    // checked: 0x7777 still gives ok.
    const std::vector<Case> cases {
        { 507, 0x2000, false, DeviceResult::badFrame },
        { 509, 0x2000, false, DeviceResult::badFrame },
        { 0, 0x2000, false, DeviceResult::badFrame },
        { 508, 0x2000, true, DeviceResult::crcMismatch },
        { 508, 0x2000, false, DeviceResult::ok },
        { 508, 0x7777, false, DeviceResult::ok },
    };
    for (const auto& c : cases)
    {
        start ([&] (const Frame& frame, std::size_t) -> std::optional<Bytes>
        {
            if (frame.code != DeviceCommand::firmwareInfo)
                return std::nullopt;
            const Bytes payload (info.begin(), info.begin() + static_cast<std::ptrdiff_t> (c.size));
            auto reply = frameBytes (c.code, payload, referenceCrc (payload));
            if (c.corrupt)
                reply[20] ^= 0x40;
            return reply;
        });

        FirmwareInfo result { 9, 9, 9, 9 };
        EXPECT_EQ (requestFirmwareInfo (*port, result), c.result) << c.size;
        if (c.result == DeviceResult::ok)
        {
            EXPECT_EQ (result.versionMajor, 1);
            EXPECT_EQ (result.versionMinor, 2);
            // The field bytes 00 00 01 00 read low byte first give 65536. Likewise 13 11 67 45
            // give 0x45671113 below.
            EXPECT_EQ (result.imageSize, 65536u);
            EXPECT_EQ (result.checksum, 0x45671113u);
        }
        else
        {
            // On a refused reply the output keeps the 9s it came with.
            EXPECT_EQ (result.versionMajor, 9) << "left unchanged";
            EXPECT_EQ (result.checksum, 9u);
        }
        const auto frames = received (1);
        ASSERT_FALSE (frames.empty());
        EXPECT_EQ (frames[0].raw, (Bytes { 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 }));
        port.reset();
        // The device, whose script refers to the loop's case, goes before the next case replaces
        // it.
        device.reset();
    }
}
