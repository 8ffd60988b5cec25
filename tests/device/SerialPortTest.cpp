#include "tests/device/PtyPeer.h"
#include "device/SerialPort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

using namespace device_testing;

namespace
{
class SerialPortTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;

    // A pseudo-terminal linked as COM7 with a port opened on it.
    std::unique_ptr<PtyPeer> peer = std::make_unique<PtyPeer>();
    std::unique_ptr<InputWatch> input; // opened by openPort, before the port
    std::unique_ptr<SerialPort> port;

    void openPort (const std::string& name = "COM7")
    {
        peer->linkAs (data.portsFolder(), name);
        input = std::make_unique<InputWatch> (*peer);
        port = std::make_unique<SerialPort> (name);
        ASSERT_EQ (port->open(), DeviceResult::ok);
    }

    static double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
};

// Writes to the line until it takes no more while nobody reads the far end; how many bytes
// it took.
std::size_t fillLine (PtyPeer& peer)
{
    const int filler = ::open (peer.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (filler < 0)
        return 0;
    termios raw {};
    ::tcgetattr (filler, &raw);
    ::cfmakeraw (&raw);
    ::tcsetattr (filler, TCSANOW, &raw);
    // The line moves bytes on in the background, so it is full only once writes stay refused.
    std::size_t taken = 0;
    const Bytes block (1024, 0x55);
    for (int refusals = 0; refusals < 5;)
    {
        if (const auto n = ::write (filler, block.data(), block.size()); n > 0)
        {
            taken += static_cast<std::size_t> (n);
            refusals = 0;
        }
        else
        {
            ++refusals;
            std::this_thread::sleep_for (40ms);
        }
    }
    ::close (filler);
    return taken;
}
} // namespace

TEST_F (SerialPortTest, ListsDefinedPortsInNumericOrderAndOnlyValidNames)
{
    PtyPeer com1, com3, com12, com0, com129, padded;
    com12.linkAs (data.portsFolder(), "COM12");
    com1.linkAs (data.portsFolder(), "COM1");
    com3.linkAs (data.portsFolder(), "COM3");
    com0.linkAs (data.portsFolder(), "COM0");
    com129.linkAs (data.portsFolder(), "COM129");
    padded.linkAs (data.portsFolder(), "COM05");
    // An entry whose target is gone is not listed.
    std::filesystem::create_symlink (data.portsFolder() / "gone", data.portsFolder() / "COM2");
    std::filesystem::create_symlink (data.portsFolder() / "nothing", data.portsFolder() / "COM4");

    EXPECT_EQ (listSerialPorts(), (std::vector<std::string> { "COM1", "COM3", "COM12" }));
}

// The automatic mapping to /dev/ttyACM* and /dev/ttyUSB*: it computes paths and opens
// nothing. The other tests run with the mapping off, as the suites' mains set
// KOLVEX_PORTS_FOLDER_ONLY=1 (the listing with it on is in SerialListingTest.cpp).
TEST (SerialPortNames, MapToTheirDevicePathsUnlessOnlyThePortsFolderCounts)
{
    ScopedDataFolder data;
    std::filesystem::create_symlink ("/dev/null", data.portsFolder() / "COM65");
    const auto entry = data.portsFolder() / "COM65";
    const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> cases {
        { "COM1", "/dev/ttyACM0" },   { "COM9", "/dev/ttyACM8" },    { "COM10", "/dev/ttyACM9" },
        { "COM64", "/dev/ttyACM63" }, { "COM66", "/dev/ttyUSB1" },   { "COM128", "/dev/ttyUSB63" },
        { "COM65", entry },           { "COM0", std::nullopt },      { "COM129", std::nullopt },
        { "COM01", std::nullopt },    { "com1", std::nullopt },      { "COM", std::nullopt },
        { "COM1 ", std::nullopt },    { "COM-1", std::nullopt },     { "../COM1", std::nullopt },
        { "COM1/../../x", std::nullopt },
    };
    const auto expectMapping = [&cases, &entry] (bool automatic)
    {
        for (const auto& [name, path] : cases)
        {
            const auto mapped = platform::serialDevicePath (name);
            if (path && (automatic || *path == entry))
                EXPECT_EQ (mapped, *path) << name;
            else
                EXPECT_FALSE (mapped.has_value()) << name;
        }
    };

    ASSERT_STREQ (std::getenv (platform::portsFolderOnlyVariable), "1") << "the suite's main turns the mapping off";
    expectMapping (false);
    for (int number = 1; number <= 128; ++number)
    {
        const auto name = "COM" + std::to_string (number);
        EXPECT_EQ (platform::serialDevicePath (name).has_value(), number == 65) << name;
    }

    const std::vector<std::optional<std::string>> otherValues { std::nullopt, "0", "" };
    for (const auto& value : otherValues)
    {
        SCOPED_TRACE (value.value_or ("unset"));
        const testing_support::ScopedEnvironment mapping (platform::portsFolderOnlyVariable, value);
        expectMapping (true);
    }
    expectMapping (false);
}

TEST_F (SerialPortTest, OpenFailsForUndefinedAndNonPortNames)
{
    for (const auto* name : { "COM7", "COM0", "COM200", "", "ports/../COM7" })
    {
        SerialPort unknown (name);
        EXPECT_EQ (unknown.open(), DeviceResult::notOpen) << name;
        EXPECT_EQ (unknown.close(), DeviceResult::notOpen) << name;
    }
}

TEST_F (SerialPortTest, APortIsHeldExclusivelyUntilClosed)
{
    openPort();
    SerialPort second ("COM7");
    EXPECT_EQ (second.open(), DeviceResult::notOpen);
    EXPECT_EQ (port->open(), DeviceResult::notOpen) << "opening an open port again";

    // Someone outside the program cannot take it over either.
    const int other = ::open (peer->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0)
    {
        EXPECT_NE (::flock (other, LOCK_EX | LOCK_NB), 0);
        ::close (other);
    }

    EXPECT_EQ (port->close(), DeviceResult::ok);
    EXPECT_EQ (port->close(), DeviceResult::notOpen);
    EXPECT_EQ (second.open(), DeviceResult::ok);
}

TEST_F (SerialPortTest, ADeviceThatIsNotATerminalCannotBeConfigured)
{
    // /dev/null opens but has no line settings to read.
    std::filesystem::create_symlink ("/dev/null", data.portsFolder() / "COM2");
    SerialPort notATerminal ("COM2");
    EXPECT_EQ (notATerminal.open(), DeviceResult::getCommStateFailed);
    EXPECT_EQ (notATerminal.close(), DeviceResult::notOpen);
}

TEST_F (SerialPortTest, OpenSetsRawEightNOneAt38400AndKeepsHardwareFlowControl)
{
    // Start from a line with hardware flow control on and every cooked-mode flag set.
    termios before {};
    ASSERT_EQ (::tcgetattr (peer->masterFd(), &before), 0);
    before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    before.c_iflag |= IXON | ICRNL | ISTRIP;
    ASSERT_EQ (::tcsetattr (peer->masterFd(), TCSANOW, &before), 0);

    openPort();

    termios after {};
    ASSERT_EQ (::tcgetattr (peer->masterFd(), &after), 0);
    EXPECT_EQ (::cfgetispeed (&after), static_cast<speed_t> (B38400));
    EXPECT_EQ (::cfgetospeed (&after), static_cast<speed_t> (B38400));
    EXPECT_EQ (after.c_cflag & CSIZE, static_cast<tcflag_t> (CS8));
    EXPECT_EQ (after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ (after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t> (CLOCAL | CREAD));
    EXPECT_NE (after.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ (after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ (after.c_oflag & OPOST, 0u);
    EXPECT_EQ (after.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INLCR | IGNCR), 0u);
}

TEST_F (SerialPortTest, EveryByteValuePassesUnchangedBothWays)
{
    openPort();
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back (static_cast<uint8_t> (i));

    ASSERT_EQ (port->write (all), DeviceResult::ok);
    EXPECT_EQ (peer->receive (all.size()), all);

    peer->send (all);
    Bytes back (all.size());
    ASSERT_EQ (port->read (back.data(), static_cast<int> (back.size())), DeviceResult::ok);
    EXPECT_EQ (back, all);
    EXPECT_TRUE (peer->receiveUntilQuiet (100ms).empty()) << "nothing is echoed";
}

TEST_F (SerialPortTest, OperationsOnAPortThatIsNotOpen)
{
    peer->linkAs (data.portsFolder(), "COM7");
    SerialPort closed ("COM7");
    uint8_t byte = 0x5a;
    Bytes buffer (4);
    EXPECT_EQ (closed.write ({ 1, 2, 3 }), DeviceResult::notOpen);
    EXPECT_EQ (closed.readByte (byte), DeviceResult::notOpen);
    EXPECT_EQ (byte, 0x5a);
    EXPECT_EQ (closed.read (buffer.data(), 4), DeviceResult::notOpen);
    EXPECT_EQ (closed.flushInput(), DeviceResult::writeFailed);
    EXPECT_EQ (closed.close(), DeviceResult::notOpen);
    EXPECT_TRUE (peer->receiveUntilQuiet (50ms).empty());
}

TEST_F (SerialPortTest, ReadByteTimesOutAfterAboutOneSecond)
{
    openPort();
    uint8_t byte = 0x5a;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (port->readByte (byte), DeviceResult::timeout);
    EXPECT_GE (secondsSince (start), 0.95);
    // A read without a time-out would wait for ever; 1.8 s also fails a time-out of twice
    // the second, and leaves a loaded machine 800 ms.
    EXPECT_LT (secondsSince (start), 1.8);
    EXPECT_EQ (byte, 0x5a);
}

TEST_F (SerialPortTest, AReadWaitsForItsTotalTimeNotPerByte)
{
    openPort();

    // Gaps between bytes do not matter while the total stays within n + 1000 ms.
    std::thread slowDevice ([this]
    {
        for (uint8_t b : { 1, 2, 3 })
        {
            peer->send ({ b });
            std::this_thread::sleep_for (300ms);
        }
    });
    Bytes three (3);
    EXPECT_EQ (port->read (three.data(), 3), DeviceResult::ok);
    EXPECT_EQ (three, (Bytes { 1, 2, 3 }));
    slowDevice.join();

    // Two bytes asked: the second comes after the total time (1,002 ms), though within a
    // second of the first. The device keeps its time from the moment the read waits, so
    // that however late the read starts, the second byte cannot come in time.
    const int reader = testing_support::currentThreadId();
    std::thread lateDevice ([this, reader]
    {
        std::set<long> waits { SYS_ppoll };
#if defined(SYS_poll)
        waits.insert (SYS_poll);
#endif
        const bool waiting = testing_support::waitForSystemCall ({ reader }, waits, 10s);
        const auto readStarted = std::chrono::steady_clock::now();
        std::this_thread::sleep_until (readStarted + 200ms);
        peer->send ({ 7 });
        std::this_thread::sleep_until (readStarted + 1150ms);
        peer->send ({ 8 });
        EXPECT_TRUE (waiting) << "the read never waited";
    });
    Bytes two { 0, 0 };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (port->read (two.data(), 2), DeviceResult::timeout) << "the read waited for the second byte";
    EXPECT_GE (secondsSince (start), 0.95);
    EXPECT_EQ (two[0], 7) << "what did arrive stays in the buffer";
    lateDevice.join();
}

TEST_F (SerialPortTest, FlushInputEmptiesEverythingWaiting)
{
    openPort();
    EXPECT_EQ (port->flushInput(), DeviceResult::ok) << "nothing waiting";

    Bytes waiting (600);
    for (std::size_t i = 0; i < waiting.size(); ++i)
        waiting[i] = static_cast<uint8_t> (i * 7);
    peer->send (waiting);
    ASSERT_TRUE (input->waitUntilWaiting (waiting.size()));

    EXPECT_EQ (port->flushInput(), DeviceResult::ok);
    peer->send ({ 0xa5 });
    uint8_t next = 0;
    ASSERT_EQ (port->readByte (next), DeviceResult::ok);
    EXPECT_EQ (next, 0xa5);
}

TEST_F (SerialPortTest, AVanishedDeviceMakesReadsFailRatherThanWait)
{
    openPort();
    peer->hangUp();
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (port->readByte (byte), DeviceResult::readFailed);
    // Waiting for the time-out instead costs the second of a one-byte read; the call itself
    // takes microseconds.
    EXPECT_LT (secondsSince (start), 0.8);
    // And a read whose time-out is a minute: waiting for it shows at once.
    Bytes many (60000);
    const auto longStart = std::chrono::steady_clock::now();
    EXPECT_EQ (port->read (many.data(), static_cast<int> (many.size())), DeviceResult::readFailed);
    EXPECT_LT (secondsSince (longStart), 30.0);
    EXPECT_EQ (port->write ({ 1, 2, 3 }), DeviceResult::writeFailed);
    EXPECT_EQ (port->flushInput(), DeviceResult::writeFailed);
    EXPECT_EQ (port->close(), DeviceResult::ok);
}

TEST_F (SerialPortTest, AWriteThatCannotGoOutFailsAfterItsTime)
{
    peer->linkAs (data.portsFolder(), "COM7");
    ASSERT_GT (fillLine (*peer), 0u);

    port = std::make_unique<SerialPort> ("COM7");
    ASSERT_EQ (port->open(), DeviceResult::ok);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (port->write (Bytes (200, 0xaa)), DeviceResult::writeFailed);
    EXPECT_GE (secondsSince (start), 0.28);
    // A write without a time-out waits for ever on a line nobody reads, one that gave each
    // byte 100 ms of its own 20 s, and one of a second in place of the 100 ms (or 5 ms a
    // byte) passes 1.1 s: twice the 300 ms and 500 ms more for a loaded machine.
    EXPECT_LT (secondsSince (start), 1.1);
}

TEST_F (SerialPortTest, ClosingAfterAWriteThatDidNotFinishDiscardsTheUnsentBytes)
{
    // A device that stops reading: a serial driver would hold the close until the bytes had
    // gone out (30 s by default). A write that finished keeps every byte.
    for (const bool finished : { true, false })
    {
        peer = std::make_unique<PtyPeer>();
        std::filesystem::remove (data.portsFolder() / "COM7");
        peer->linkAs (data.portsFolder(), "COM7");
        std::size_t queued = 0;
        if (! finished)
            queued = fillLine (*peer);

        port = std::make_unique<SerialPort> ("COM7");
        ASSERT_EQ (port->open(), DeviceResult::ok);
        const Bytes frame (2000, 0x5a);
        EXPECT_EQ (port->write (frame), finished ? DeviceResult::ok : DeviceResult::writeFailed);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ (port->close(), DeviceResult::ok);
        // A close that waited for the bytes to go out would take the driver's 30 s.
        EXPECT_LT (secondsSince (start), 10.0);

        const auto arrived = peer->receiveUntilQuiet().size();
        if (finished)
            EXPECT_EQ (arrived, frame.size());
        else
            EXPECT_LT (arrived, queued / 2) << "of " << queued << " bytes queued, the line still passed on " << arrived;
    }
}

TEST_F (SerialPortTest, BytesThatHaveArrivedAreTakenEvenOnceTheWaitIsOver)
{
    peer->linkAs (data.portsFolder(), "COM7");
    // A second descriptor on the line, opened before the port holds it, to see what waits.
    const int observer = ::open (peer->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE (observer, 0);
    port = std::make_unique<SerialPort> ("COM7");
    ASSERT_EQ (port->open(), DeviceResult::ok);
    ASSERT_EQ (port->flushInput(), DeviceResult::ok) << "nothing waiting: the next byte is awaited";

    peer->send ({ 0x67, 0x45 });
    EXPECT_TRUE (testing_support::waitFor ([observer] {
        int waiting = 0;
        return ::ioctl (observer, FIONREAD, &waiting) == 0 && waiting == 2;
    }));
    const auto over = std::chrono::steady_clock::now() - 1ms;
    uint8_t byte = 0;
    EXPECT_EQ (port->readByte (byte, over), DeviceResult::ok);
    EXPECT_EQ (byte, 0x67);
    EXPECT_EQ (port->readByte (byte, over), DeviceResult::ok);
    EXPECT_EQ (byte, 0x45);
    EXPECT_EQ (port->readByte (byte, over), DeviceResult::timeout);
    ::close (observer);
}
