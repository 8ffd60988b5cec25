#include "device/DeviceFrame.h"
#include "tests/device/PtyPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace device_testing;

namespace
{
class DeviceFrameTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
    PtyPeer peer;
    std::unique_ptr<InputWatch> input; // opened before the port
    std::unique_ptr<SerialPort> port;

    void SetUp() override
    {
        peer.linkAs (data.portsFolder(), "COM5");
        input = std::make_unique<InputWatch> (peer);
        port = std::make_unique<SerialPort> ("COM5");
        ASSERT_EQ (port->open(), DeviceResult::ok);
    }

    // What remains after a reader has finished: the next byte, or nothing.
    std::optional<uint8_t> nextByte()
    {
        uint8_t byte = 0;
        if (port->readByte (byte) != DeviceResult::ok)
            return std::nullopt;
        return byte;
    }

    static Bytes concat (std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const auto& part : parts)
            all.insert (all.end(), part.begin(), part.end());
        return all;
    }
};

Bytes text (const std::string& s)
{
    return Bytes (s.begin(), s.end());
}
} // namespace

TEST (Crc32, MatchesTheStandardCheckValues)
{
    EXPECT_EQ (crc32 (text ("123456789")), 0xCBF43926u);
    EXPECT_EQ (crc32 ({}), 0u);
    EXPECT_EQ (crc32 (text ("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    Bytes large (100000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<uint8_t> (i * 31 + (i >> 8));
    EXPECT_EQ (crc32 (large), referenceCrc (large));
}

TEST (Crc32, ContinuesAndCombinesRunsOfAnyLength)
{
    Bytes bytes (70000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t> ((i * 2654435761u) >> 13);

    // Lengths around the widths that fast checksums work in, and an audio chunk's sizes.
    for (const std::size_t first : { 0, 1, 3, 7, 8, 15, 16, 17, 63, 64, 65, 255, 256, 257, 1000, 16384 })
        for (const std::size_t second : { 0, 1, 5, 16, 31, 64, 127, 4096, 16384, 16392, 53000 })
        {
            SCOPED_TRACE (std::to_string (first) + " + " + std::to_string (second));
            const Bytes a (bytes.begin(), bytes.begin() + (std::ptrdiff_t) first);
            const Bytes b (bytes.begin() + (std::ptrdiff_t) first, bytes.begin() + (std::ptrdiff_t) (first + second));
            Bytes both = a;
            both.insert (both.end(), b.begin(), b.end());

            EXPECT_EQ (crc32 (a), referenceCrc (a));
            EXPECT_EQ (crc32 (crc32 (a), b.data(), b.size()), referenceCrc (both));
            EXPECT_EQ (crc32Combine (crc32 (a), crc32 (b), b.size()), referenceCrc (both));
        }

    // Nothing more leaves a checksum as it is, whatever the pointer.
    EXPECT_EQ (crc32 (0xCBF43926u, nullptr, 0), 0xCBF43926u);
}

TEST_F (DeviceFrameTest, ACommandIsTheBareEightByteHeader)
{
    ASSERT_EQ (sendCommand (*port, 0x4000), DeviceResult::ok);
    EXPECT_EQ (peer.receiveUntilQuiet(), (Bytes { 0x67, 0x45, 0x23, 0x01, 0x00, 0x40, 0x00, 0x00 }));
}

TEST_F (DeviceFrameTest, AFrameCarriesItsPayloadAndTheChecksumLowByteFirst)
{
    Bytes payload (28);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t> (0xF0 - i);
    ASSERT_EQ (sendFrame (*port, 0x1101, payload), DeviceResult::ok);

    const auto sent = peer.receiveUntilQuiet();
    ASSERT_EQ (sent.size(), 40u);
    EXPECT_EQ (Bytes (sent.begin(), sent.begin() + 8), (Bytes { 0x67, 0x45, 0x23, 0x01, 0x01, 0x11, 0x1C, 0x00 }));
    EXPECT_EQ (Bytes (sent.begin() + 8, sent.begin() + 36), payload);
    const uint32_t crc = referenceCrc (payload);
    EXPECT_EQ (Bytes (sent.begin() + 36, sent.end()),
               (Bytes { static_cast<uint8_t> (crc), static_cast<uint8_t> (crc >> 8),
                        static_cast<uint8_t> (crc >> 16), static_cast<uint8_t> (crc >> 24) }));
}

TEST_F (DeviceFrameTest, PayloadsThatDoNotFitTheFrameFormat)
{
    // Too long for the 16-bit length: nothing is sent rather than a frame with a wrong length.
    EXPECT_EQ (sendFrame (*port, 0x1100, Bytes (65536, 1)), DeviceResult::writeFailed);
    // Without payload a frame has no checksum.
    EXPECT_EQ (sendFrame (*port, 0x3002, {}), DeviceResult::ok);
    EXPECT_EQ (peer.receiveUntilQuiet(), (Bytes { 0x67, 0x45, 0x23, 0x01, 0x02, 0x30, 0x00, 0x00 }));

    // The largest payload goes out whole.
    std::thread device ([this] { EXPECT_EQ (peer.receive (65535 + 12, 10s).size(), 65535u + 12); });
    EXPECT_EQ (sendFrame (*port, 0x1100, Bytes (65535, 2)), DeviceResult::ok);
    device.join();
}

TEST_F (DeviceFrameTest, WritersOnAClosedPortReportNotOpen)
{
    port->close();
    EXPECT_EQ (sendCommand (*port, 0x4000), DeviceResult::notOpen);
    EXPECT_EQ (sendFrame (*port, 0x1101, Bytes (28)), DeviceResult::notOpen);
    uint16_t code = 0x1234;
    Bytes payload;
    EXPECT_EQ (readStatus (*port, code), DeviceResult::notOpen);
    EXPECT_EQ (code, 0);
    EXPECT_EQ (readFrame (*port, code, payload, 28), DeviceResult::notOpen);
}

TEST_F (DeviceFrameTest, AStatusReplyIsExactlyEightBytes)
{
    peer.send ({ 0x67, 0x45, 0x23, 0x01, 0x00, 0x20, 0x00, 0x00, 0xAB });
    uint16_t code = 0;
    EXPECT_EQ (readStatus (*port, code), DeviceResult::ok);
    EXPECT_EQ (code, 0x2000);
    EXPECT_EQ (nextByte(), 0xAB);
}

TEST_F (DeviceFrameTest, BytesBeyondAReplyAreDroppedWhenTheInputIsEmptied)
{
    // Everything has arrived before the reader starts. A few trailing bytes the port may
    // take in along with the reply; of many, most stay with the system. Emptying the input
    // drops them all.
    for (const int trailingReplies : { 1, 100 })
    {
        SCOPED_TRACE (std::to_string (trailingReplies) + " trailing replies");
        Bytes sent = statusBytes (0x2000);
        for (int trailing = 0; trailing < trailingReplies; ++trailing)
            sent = concat ({ sent, statusBytes (0x5001) });
        peer.send (sent);
        ASSERT_TRUE (input->waitUntilWaiting (sent.size()));
        uint16_t code = 0;
        ASSERT_EQ (readStatus (*port, code), DeviceResult::ok);
        EXPECT_EQ (code, 0x2000);
        EXPECT_EQ (port->flushInput(), DeviceResult::ok);
        EXPECT_EQ (input->waiting(), 0);

        peer.send ({ 0x67, 0x45, 0x23, 0x01, 0x00, 0x50, 0x00, 0x00 });
        ASSERT_EQ (readStatus (*port, code), DeviceResult::ok);
        EXPECT_EQ (code, 0x5000);
    }
}

TEST_F (DeviceFrameTest, NoiseBeforeAReplyIsSkipped)
{
    const std::vector<Bytes> noises { { 0x00, 0xFF }, { 0x45, 0x23, 0x01, 0x00 }, Bytes (3000, 0x13) };
    for (const auto& noise : noises)
    {
        peer.send (concat ({ noise, statusBytes (0x5001) }));
        uint16_t code = 0;
        EXPECT_EQ (readStatus (*port, code), DeviceResult::ok);
        EXPECT_EQ (code, 0x5001);
    }

    const Bytes payload { 0x11, 0x13, 0x67, 0x45, 0x23, 0x01, 0x0D, 0x0A };
    peer.send (concat ({ { 0x00, 0xFF }, frameBytes (0x2000, payload) }));
    uint16_t code = 0;
    Bytes received;
    EXPECT_EQ (readFrame (*port, code, received, payload.size()), DeviceResult::ok);
    EXPECT_EQ (code, 0x2000);
    EXPECT_EQ (received, payload);
}

TEST_F (DeviceFrameTest, ABrokenSyncWordEndsTheReaderWithoutASecondSearch)
{
    for (int reader = 0; reader < 2; ++reader)
    {
        peer.send (concat ({ { 0x67, 0x12 }, statusBytes (0x2000) }));
        uint16_t code = 0x7777;
        Bytes payload;
        const int result = reader == 0 ? readStatus (*port, code) : readFrame (*port, code, payload, 0);
        EXPECT_EQ (result, DeviceResult::badFrame);
        EXPECT_EQ (code, 0);
        EXPECT_EQ (nextByte(), 0x67) << "the second 0x67 is left for the next reader";
        port->flushInput();
    }
}

TEST_F (DeviceFrameTest, AChangedChecksumByteIsAMismatch)
{
    const Bytes payload { 1, 2, 3, 4, 5 };
    auto frame = frameBytes (0x2000, payload);
    frame.back() ^= 0x01;
    peer.send (frame);
    uint16_t code = 0;
    Bytes received;
    EXPECT_EQ (readFrame (*port, code, received, payload.size()), DeviceResult::crcMismatch);
    EXPECT_EQ (received, payload);
}

TEST_F (DeviceFrameTest, AFrameWithoutPayloadStillNeedsFourChecksumBytes)
{
    peer.send (concat ({ frameBytes (0x2000, {}, 0u), { 0x42 } }));
    uint16_t code = 0;
    Bytes received { 9, 9 };
    EXPECT_EQ (readFrame (*port, code, received, 0), DeviceResult::ok);
    EXPECT_TRUE (received.empty());
    EXPECT_EQ (nextByte(), 0x42);

    peer.send (statusBytes (0x2000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (readFrame (*port, code, received, 0), DeviceResult::timeout);
    EXPECT_GE (std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F (DeviceFrameTest, AReplyThatStallsTimesOutAboutOneSecondAfterItsLastByte)
{
    for (int reader = 0; reader < 2; ++reader)
    {
        // Timed from before the device's first bytes: the fourth comes 500 ms after them at
        // the earliest, the time-out a second after that.
        const auto start = std::chrono::steady_clock::now();
        std::thread device ([this]
        {
            peer.send ({ 0x67, 0x45 });
            std::this_thread::sleep_for (500ms);
            peer.send ({ 0x23, 0x01 });
        });
        uint16_t code = 0;
        Bytes payload;
        const int result = reader == 0 ? readStatus (*port, code) : readFrame (*port, code, payload, 0);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        device.join();
        EXPECT_EQ (result, DeviceResult::timeout);
        EXPECT_GE (elapsed, 1450) << "the time-out counts from the fourth byte";
        // One more second of waiting (a time-out for the next missing byte as well, or a
        // second search for the sync word) makes 2.5 s; 2.3 s leaves a loaded machine 800 ms.
        EXPECT_LT (elapsed, 2300);
    }
}

TEST_F (DeviceFrameTest, APayloadAndItsChecksumHaveOneTimeOutForTheirWholeLength)
{
    // A firmware information reply of 508 payload bytes: 512 bytes after the head, given
    // 512 + 1,000 ms together. Dribbled at a pace where every byte comes well within a
    // second of the one before, it is read when it comes in time and ends with -6 at its
    // time-out when it does not, rather than after minutes.
    Bytes payload (508);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t> (i * 13 + 7);
    const auto frame = frameBytes (0x2000, payload);
    const auto headBytes = std::size_t { 8 };

    struct Case
    {
        const char* name;
        std::size_t bytesPerStep;
        std::chrono::milliseconds step;
        int expected;
    };
    const Case cases[] = {
        // In four steps: even a busy machine's late wake-ups cannot spread them over 1.5 s.
        { "in time: 128 bytes every 50 ms", 128, 50ms, DeviceResult::ok },
        { "too slow: 2 bytes every 400 ms", 2, 400ms, DeviceResult::timeout },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::atomic<bool> stop { false };
        std::atomic<long long> restStartedAt { 0 };
        std::thread device ([&] {
            // Before the head goes out: the reader's wait for the rest begins after it.
            restStartedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            peer.send (Bytes (frame.begin(), frame.begin() + (std::ptrdiff_t) headBytes));
            for (std::size_t at = headBytes; at < frame.size() && ! stop; at += c.bytesPerStep)
            {
                const auto end = std::min (at + c.bytesPerStep, frame.size());
                peer.send (Bytes (frame.begin() + (std::ptrdiff_t) at, frame.begin() + (std::ptrdiff_t) end));
                std::this_thread::sleep_for (c.step);
            }
        });
        auto reading = std::async (std::launch::async, [this, firmwareInfoLength = payload.size()] {
            uint16_t code = 0;
            Bytes received;
            const int result = readFrame (*port, code, received, firmwareInfoLength);
            return std::pair { result, std::chrono::steady_clock::now() };
        });
        // The old reader took minutes here: give it a deadline of its own.
        const bool returned = reading.wait_for (10s) == std::future_status::ready;
        stop = true;
        device.join();
        const auto [result, end] = reading.get();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (
                                 end - std::chrono::steady_clock::time_point (std::chrono::steady_clock::duration (restStartedAt.load())))
                                 .count();
        EXPECT_TRUE (returned) << "a slow reply held the reader";
        EXPECT_EQ (result, c.expected);
        if (c.expected == DeviceResult::timeout)
        {
            // The whole of the 512 + 1,000 ms: a time-out without the 1 ms a byte ends
            // before 1.45 s. A time-out for each byte would let this reply go on for
            // minutes (the watchdog above), and one of a second more passes 2.3 s, which
            // leaves a loaded machine 800 ms. (The millisecond a byte: the next test.)
            EXPECT_GE (elapsed, 1450);
            EXPECT_LT (elapsed, 2300);
        }
        // The slow case comes last: what its device sent after the time-out stays unread.
    }
}

TEST_F (DeviceFrameTest, ADeviceThatStopsMidPayloadTimesOutWhenTheRestIsDue)
{
    // Head, length 3,000 and 40 payload bytes, then nothing: the reader gives up when the
    // read of the 3,004 bytes of payload and checksum has had its time-out, 1,000 ms and a
    // millisecond for each byte still to come (2,964 or, when the port had not taken the 40
    // in yet, up to 3,004). A long payload, so that the millisecond a byte shows.
    const auto frame = frameBytes (0x2000, Bytes (3000, 0x5a));
    peer.send (Bytes (frame.begin(), frame.begin() + 48));
    uint16_t code = 0;
    Bytes received;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (readFrame (*port, code, received, 3000), DeviceResult::timeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    // A time-out without the millisecond a byte (or with half of it) ends before 3.9 s. A
    // reader that went on after a missing byte's time-out would wait a second for each of
    // the 2,964 missing bytes, and a time-out of two milliseconds a byte or of a second
    // more passes 4.8 s, which leaves a loaded machine 800 ms.
    EXPECT_GE (elapsed, 3900);
    EXPECT_LT (elapsed, 4800);
}

TEST_F (DeviceFrameTest, AReplyCutShortByAVanishedDeviceIsAReadFailure)
{
    peer.send ({ 0x67, 0x45, 0x23 });
    ASSERT_TRUE (input->waitUntilWaiting (3)); // the device goes in the middle of its reply
    peer.hangUp();
    uint16_t code = 0;
    EXPECT_EQ (readStatus (*port, code), DeviceResult::readFailed);
}

TEST (FrameReaderOnAChatteringLine, TheSyncWordSearchEndsOneSecondAfterItBegan)
{
    // A GPS receiver's sentences every 100 ms, and a board that prints a line a little less
    // often than once a second: every byte comes within the byte time-out, none is 0x67.
    // And a line that falls silent (one sentence an hour): the first byte's time-out.
    for (const auto period : { 100ms, 900ms, 3600000ms })
    {
        for (const bool withPayload : { false, true })
        {
            ScopedDataFolder data;
            ChatteringLine line (period);
            line.peer().linkAs (data.portsFolder(), "COM1");
            SerialPort port ("COM1");
            ASSERT_EQ (port.open(), DeviceResult::ok);
            // Begin just after a sentence: with 900 ms the next one comes within the first
            // second, the one after it only later.
            uint8_t first = 0;
            ASSERT_EQ (port.readByte (first), DeviceResult::ok);
            port.flushInput();

            auto reading = std::async (std::launch::async, [&port, withPayload] {
                const auto start = std::chrono::steady_clock::now();
                uint16_t code = 0;
                Bytes payload;
                const int result = withPayload ? readFrame (port, code, payload, 508) : readStatus (port, code);
                return std::pair { result, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count() };
            });
            const bool returned = reading.wait_for (5s) == std::future_status::ready;
            line.stop(); // a reader that would search for ever ends once the line falls silent
            const auto [result, seconds] = reading.get();
            const auto name = std::to_string (period.count()) + " ms, " + (withPayload ? "readFrame" : "readStatus");
            EXPECT_TRUE (returned) << name << ": the search went on while the line talked";
            EXPECT_EQ (result, DeviceResult::timeout) << name;
            EXPECT_GE (seconds, 0.95) << name;
            // A search that waited for the line to pause would go on for as long as it talks
            // (until the watchdog stops it after 5 s), and one given twice its second passes
            // 1.8 s, which leaves a loaded machine 800 ms.
            EXPECT_LT (seconds, 1.8) << name;
        }
    }
}
