// kolvex-devicesim: a simulated PrynTrigger on a pseudo-terminal, beside the application.
// Prints one JSON object per line for everything it receives and does.

#include "platform/DataFolder.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
const char* const usage = R"(usage: kolvex-devicesim [options]

  --data-folder DIR      folder whose ports/ receives the link COMn
                         (default: Kolvex's, $XDG_CONFIG_HOME/PrynTrigger/Kolvex
                          when it is absolute, else ~/.config/PrynTrigger/Kolvex)
  --com N                COM number (default 1)
  --mode MODE            application (default) or bootloader
  --version MAJOR.MINOR  firmware version reported (default 1.3)
  --image-size N         firmware image size reported (default 0)
  --checksum N           firmware checksum reported, decimal or 0x... (default 0)
  --reboot-delay MS      time away after enterBootloader/startNewFirmware (default 500)
  --bootloader-com N     COM number in the bootloader (default: the same)
  --silent               answer nothing at all (an unrelated serial device)
  --no-firmware-info     answer everything but the firmware information request
  --fault FAULT          inject a fault; may be repeated. FAULT is comma-separated
                         key=value pairs:
                           kind=no-reply|wrong-code|corrupt-checksum|stall|noise|
                                payload-size|raw|vanish|late   (required)
                           command=0x1100   matching command code (default: any)
                           nth=N            first matching command that fails (default 1)
                           times=K          how many in a row fail; 0 = all (default 1)
                           reply=0x2001     wrong-code: the code sent instead
                           bytes=N          stall: bytes sent; payload-size: payload size
                           hex=00FF...      noise: bytes sent before; raw: reply sent instead
                           delay=MS         the reply comes this late (any kind; late
                                            needs it); the device is busy meanwhile
  --help                 this text

While it runs, lines on standard input control it: "unplug", "plug", "plug N", "quit".
SIGINT or SIGTERM stop it; the link is removed on the way out.
)";

// Reads an unsigned number in the base its prefix gives, so "0x1100" is 4352, "010" is 8 and "42"
// is 42, and rejects it unless every character was used and the value is at most max: "12abc"
// stops after 2 of 5 characters and throws. std::stoul itself throws when no digits can be read,
// so every failure surfaces as an exception that the caller prints.
unsigned long parseNumber (const std::string& text, unsigned long max)
{
    std::size_t used = 0;
    const unsigned long value = std::stoul (text, &used, 0);
    if (used != text.size() || value > max)
        throw std::invalid_argument ("bad number: " + text);
    return value;
}

// Two hex digits make one byte, read through parseNumber with a forced "0x" prefix: "00FF" gives {
// 0x00, 0xFF }, and an odd length such as "0FF" is refused before any digit is read.
std::vector<std::uint8_t> parseHex (const std::string& text)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument ("hex needs an even number of digits: " + text);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back (static_cast<std::uint8_t> (parseNumber ("0x" + text.substr (i, 2), 0xFF)));
    return bytes;
}

// Builds one Fault from the comma-separated items of a --fault value, starting from Fault's
// defaults (nth 1, times 1, any command), so "kind=stall,command=0x1101,bytes=3" changes only
// kind, command and byteCount.
devicesim::Fault parseFault (const std::string& text)
{
    using devicesim::Fault;
    Fault fault;
    bool haveKind = false;
    std::stringstream items (text);
    std::string item;
    while (std::getline (items, item, ','))
    {
        const auto equals = item.find ('=');
        if (equals == std::string::npos)
            throw std::invalid_argument ("fault item without '=': " + item);
        const std::string key = item.substr (0, equals);
        const std::string value = item.substr (equals + 1);
        if (key == "kind")
        {
            // Maps the command-line spellings onto the kinds; the short names "stall", "noise" and
            // "raw" stand for stallAfter, noiseBefore and rawReply.
            static const std::pair<const char*, Fault::Kind> kinds[] = {
                { "no-reply", Fault::Kind::noReply },         { "wrong-code", Fault::Kind::wrongCode },
                { "corrupt-checksum", Fault::Kind::corruptChecksum }, { "stall", Fault::Kind::stallAfter },
                { "noise", Fault::Kind::noiseBefore },        { "payload-size", Fault::Kind::payloadSize },
                { "raw", Fault::Kind::rawReply },             { "vanish", Fault::Kind::vanish },
                { "late", Fault::Kind::late },
            };
            // Reset for each kind item, so when kind appears twice the last one decides, and an
            // unknown second kind throws even after a good first one.
            haveKind = false;
            // The names are distinct, so at most one entry matches and the loop needs no break.
            for (const auto& [name, kind] : kinds)
                if (value == name)
                {
                    fault.kind = kind;
                    haveKind = true;
                }
            if (! haveKind)
                throw std::invalid_argument ("unknown fault kind: " + value);
        }
        else if (key == "command")
            fault.command = static_cast<std::uint16_t> (parseNumber (value, 0xFFFF));
        else if (key == "nth")
            fault.nth = static_cast<int> (parseNumber (value, 1000000));
        else if (key == "times")
            fault.times = static_cast<int> (parseNumber (value, 1000000));
        else if (key == "reply")
            fault.replyCode = static_cast<std::uint16_t> (parseNumber (value, 0xFFFF));
        else if (key == "bytes")
            fault.byteCount = parseNumber (value, 0xFFFFFF);
        else if (key == "hex")
            fault.bytes = parseHex (value);
        else if (key == "delay")
            fault.delay = std::chrono::milliseconds (static_cast<long> (parseNumber (value, 3600000)));
        else
            throw std::invalid_argument ("unknown fault key: " + key);
    }
    // kind has no default worth keeping: without a kind item the fault is refused rather than left
    // as noReply.
    if (! haveKind)
        throw std::invalid_argument ("fault without kind: " + text);
    // Every other kind takes delay as optional, but a late fault with a zero delay would be an
    // unchanged reply, so it is refused here.
    if (fault.kind == Fault::Kind::late && fault.delay.count() == 0)
        throw std::invalid_argument ("a late fault needs delay=MS: " + text);
    return fault;
}

// Writes the message as a JSON error event on standard output, the same stream the simulator logs
// to, so a reader of that stream sees errors in line with the events. Quotes and backslashes are
// escaped and bytes below 0x20 are dropped, which keeps the object on one line.
void printError (const std::string& message)
{
    std::string escaped;
    for (const char c : message)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        if (static_cast<unsigned char> (c) >= 0x20)
            escaped += c;
    }
    std::cout << R"({"event":"error","message":")" << escaped << "\"}" << std::endl;
}

// Handles one line of standard input; false to quit.
bool control (devicesim::Simulator& simulator, const std::string& line)
{
    // Only the first word picks the action; for "plug" the second word is the COM number, and any
    // further words are ignored. A bad number or a failing plug throws to the caller.
    std::stringstream words (line);
    std::string word;
    words >> word;
    if (word == "quit")
        return false;
    if (word == "unplug")
        simulator.unplug();
    else if (word == "plug")
    {
        std::string number;
        if (words >> number)
            simulator.plug (static_cast<int> (parseNumber (number, 1000000)));
        else
            simulator.plug();
    }
    else if (! word.empty())
        printError ("unknown input: " + word + " (unplug, plug [N], quit)");
    // Blank lines fall through to here and are accepted silently.
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    devicesim::Options options;
    // Events go to standard output; the stream outlives the simulator because both live for the
    // whole of main.
    options.log = &std::cout;

    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            // Consumes the next argument by advancing i, so the outer loop skips the value; a
            // trailing option without its value throws.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument (arg + " needs a value");
                return argv[++i];
            };
            // --help ends the run at once with status 0, but options before it have already been
            // parsed and can still fail.
            if (arg == "--help" || arg == "-h")
            {
                std::cout << usage;
                return 0;
            }
            if (arg == "--data-folder")
                options.dataFolder = value();
            else if (arg == "--com")
                options.comNumber = static_cast<int> (parseNumber (value(), 1000000));
            else if (arg == "--mode")
            {
                const auto mode = value();
                if (mode == "application")
                    options.mode = devicesim::Mode::application;
                else if (mode == "bootloader")
                    options.mode = devicesim::Mode::bootloader;
                else
                    throw std::invalid_argument ("unknown mode: " + mode);
            }
            else if (arg == "--version")
            {
                const auto version = value();
                const auto dot = version.find ('.');
                if (dot == std::string::npos)
                    throw std::invalid_argument ("version must be MAJOR.MINOR: " + version);
                options.firmware.versionMajor = static_cast<std::uint16_t> (parseNumber (version.substr (0, dot), 0xFFFF));
                options.firmware.versionMinor = static_cast<std::uint16_t> (parseNumber (version.substr (dot + 1), 0xFFFF));
            }
            else if (arg == "--image-size")
                options.firmware.imageSize = static_cast<std::uint32_t> (parseNumber (value(), 0xFFFFFFFF));
            else if (arg == "--checksum")
                options.firmware.checksum = static_cast<std::uint32_t> (parseNumber (value(), 0xFFFFFFFF));
            else if (arg == "--reboot-delay")
                options.rebootDelay = std::chrono::milliseconds (parseNumber (value(), 3600000));
            else if (arg == "--bootloader-com")
                options.bootloaderComNumber = static_cast<int> (parseNumber (value(), 1000000));
            else if (arg == "--silent")
                options.answerProbe = false;
            else if (arg == "--no-firmware-info")
                options.answerFirmwareInfo = false;
            else if (arg == "--fault")
                options.faults.push_back (parseFault (value()));
            else
                throw std::invalid_argument ("unknown option: " + arg);
        }
        // An empty folder means the application's own data folder, the default described in the
        // usage text.
        if (options.dataFolder.empty())
            options.dataFolder = platform::dataFolder(); // where Kolvex looks

        // The signals arrive through a descriptor, so that the simulator's destructor
        // runs on the way out and removes the link.
        sigset_t stopSignals;
        // Blocking SIGINT and SIGTERM in this thread stops them from killing the process; they
        // then become readable on the descriptor made next.
        sigemptyset (&stopSignals);
        sigaddset (&stopSignals, SIGINT);
        sigaddset (&stopSignals, SIGTERM);
        if (pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr) != 0)
            throw std::runtime_error ("cannot block the stop signals");
        const int signals = signalfd (-1, &stopSignals, SFD_CLOEXEC);
        if (signals < 0)
            throw std::runtime_error (std::string ("signalfd: ") + std::strerror (errno));

        // Constructed after the mask, so its thread inherits it.
        devicesim::Simulator simulator (options);

        // Goes false once standard input reports end or an error, after which only the signal
        // descriptor is polled.
        bool readInput = true;
        // Holds bytes read past the last newline until the rest of the line arrives, since one
        // read can carry part of a line or several lines.
        std::string pending;
        for (;;)
        {
            // Rebuilt on every pass so that revents from the previous poll never carry over.
            pollfd fds[2] = { { signals, POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
            if (::poll (fds, readInput ? 2 : 1, -1) < 0 && errno != EINTR)
                break;
            // A pending signal wins over input that arrived in the same wake-up; the signal is not
            // read from the descriptor, since the process leaves.
            if (fds[0].revents & POLLIN)
                break;
            if (readInput && (fds[1].revents & (POLLIN | POLLHUP)))
            {
                char buffer[256];
                // End of input (n == 0), for example when standard input is /dev/null or a closed
                // pipe, is not an error: the simulator keeps running until a signal comes.
                const auto n = ::read (STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0)
                {
                    readInput = false; // no console: run until a signal comes
                    continue;
                }
                pending.append (buffer, static_cast<std::size_t> (n));
                bool quit = false;
                // Takes complete lines one at a time; after "quit" the remaining lines are left
                // unprocessed.
                for (auto end = pending.find ('\n'); end != std::string::npos && ! quit; end = pending.find ('\n'))
                {
                    const std::string line = pending.substr (0, end);
                    pending.erase (0, end + 1);
                    // A failing line is reported as an error event and the loop goes on, so a typo
                    // on the console does not stop the simulator.
                    try
                    {
                        quit = ! control (simulator, line);
                    }
                    catch (const std::exception& e)
                    {
                        printError (e.what());
                    }
                }
                // Leaving the loop ends the try block, and with it the simulator's lifetime, so
                // its destructor removes the link before main returns.
                if (quit)
                    break;
            }
        }
        ::close (signals);
    }
    catch (const std::exception& e)
    {
        // Errors from the arguments, from the signal setup or from the Simulator constructor land
        // here and end the run with status 2, reported both as a JSON event and as plain text on
        // standard error.
        printError (e.what());
        std::cerr << "kolvex-devicesim: " << e.what() << " (--help lists the options)\n";
        return 2;
    }
    // Reached after a signal, a "quit" line or a failed poll, with the simulator already
    // destroyed.
    return 0;
}
