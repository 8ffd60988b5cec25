/*
 * Tests how a configuration is saved to and loaded from its JSON file: exact aligned layout,
 * string escaping, float formatting, round trips, and what happens with malformed, mistyped,
 * unwritable, linked or locked files. The fixture gives each test a temporary folder, a target
 * path two folders deep, and the path where a file that cannot be parsed is copied aside. Its
 * helpers write raw text and load it, build defaults with fixed identities, save and read the text
 * back, and list the folder sorted. Most tests loop over a case table under SCOPED_TRACE and reset
 * the folder or start from fresh defaults per case so files from one case cannot affect the next.
 * Permission, lock and ordinary-user tests change the umask, fork a child that holds a lock, or
 * run a save in a child process.
 */
#include "model/Configuration.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/ChildRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace model_testing;
namespace fs = std::filesystem;

namespace
{
// Fixed identities make the saved text predictable byte for byte; both are 36 characters, the
// length expectDefaults checks for generated ones.
const std::string machineId = "0123abcd-4567-89ef-0011-223344556677";
const std::string userId = "fedcba98-7654-3210-ffee-ddccbbaa9988";

// Per-test fixture; every path below lives inside the test's own temporary folder.
class ConfigurationFile : public ::testing::Test
{
protected:
    testing_support::TemporaryFolder folder;
    // The file sits in a subfolder that does not exist at first, so tests can check that load and
    // save create it.
    fs::path path = folder.path() / "Kolvex" / "configuration.json";
    // The name the tests expect an unparseable file to be copied to; a second such file gets "-2"
    // appended instead.
    fs::path unreadableCopy = folder.path() / "Kolvex" / "configuration.json.unreadable";

    // Loads `text` as the file's content.
    std::shared_ptr<Configuration> loadText (const std::string& text)
    {
        // The parent must exist before the bytes are written, since the test's raw text, not a
        // saved configuration, is what load then reads.
        fs::create_directories (path.parent_path());
        writeBytes (path, text);
        return Configuration::load (path);
    }

    // A default configuration with fixed identities.
    std::shared_ptr<Configuration> fixedDefaults()
    {
        // A path with no file behind it yields the defaults, whose identities are new on every
        // load, so they are overwritten to make output comparable.
        auto configuration = Configuration::load (folder.path() / "none" / "configuration.json");
        configuration->machineUuid = machineId;
        configuration->userUuid = userId;
        return configuration;
    }

    // EXPECT rather than ASSERT lets a failed save still return the file's current text for the
    // caller's comparison to report.
    std::string savedText (std::shared_ptr<Configuration> configuration)
    {
        EXPECT_TRUE (Configuration::save (path, std::move (configuration)));
        return readBytes (path);
    }

    // Sorted because directory iteration order is unspecified; tests compare against sorted
    // expected lists to prove no temporary or extra file remains.
    std::vector<std::string> filesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator (path.parent_path()))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        return names;
    }
};

// Checks the defaults without fixed identities: only their length and that the two differ, since
// each load generates new ones.
void expectDefaults (const Configuration& c)
{
    EXPECT_EQ (c.machineUuid.size(), 36u);
    EXPECT_EQ (c.userUuid.size(), 36u);
    EXPECT_NE (c.machineUuid, c.userUuid);
    EXPECT_EQ (c.firstName, "");
    EXPECT_EQ (c.lastName, "");
    EXPECT_EQ (c.email, "");
    EXPECT_FALSE (c.deviceConnected);
    EXPECT_FALSE (c.telemetryOptIn);
    EXPECT_EQ (c.releaseChannel, "STABLE");
    EXPECT_EQ (c.currentScene, 1);
    EXPECT_TRUE (c.directories.empty());
    // Every scene must have an empty name and no sample on any of its three channels.
    for (const auto& scene : c.scenes)
    {
        EXPECT_EQ (scene.name, "");
        EXPECT_FALSE (scene.channelPad1 || scene.channelPad2 || scene.channelSensor);
    }
}

// The default arguments (100, 10, 10, 1.0) are the values the tests expect written for an
// unspecified channel and read for a channel that gives only a file path.
Channel makeChannel (std::string filePath, std::string name, float volume = 100.0f, int32_t threshold = 10,
                     int32_t sensitivity = 10, float gain = 1.0f)
{
    Channel channel;
    channel.filePath = std::move (filePath);
    channel.name = std::move (name);
    channel.volume = volume;
    channel.threshold = threshold;
    channel.sensitivity = sensitivity;
    channel.gain = gain;
    return channel;
}
} // namespace

// Compares the whole saved default file, so any change to key order, spacing or separators fails
// here.
TEST_F (ConfigurationFile, DefaultConfigurationIsWrittenByteForByte)
{
    std::string expected = "{\n"
                           "\t\"machineUuid\":     \"0123abcd-4567-89ef-0011-223344556677\",\n"
                           "\t\"userUuid\":        \"fedcba98-7654-3210-ffee-ddccbbaa9988\",\n"
                           "\t\"firstName\":       \"\",\n"
                           "\t\"lastName\":        \"\",\n"
                           "\t\"email\":           \"\",\n"
                           "\t\"deviceConnected\": false,\n"
                           "\t\"telemetryOptIn\":  false,\n"
                           "\t\"releaseChannel\":  \"STABLE\",\n"
                           "\t\"currentScene\":    1,\n"
                           "\t\"directories\":     [ ],\n";
    // Twenty scene objects follow the root members, numbered from one; only the last has no
    // trailing comma.
    for (int n = 1; n <= 20; ++n)
    {
        const auto key = "\"scene" + std::to_string (n) + "\":";
        // Values start in one column: "scene1": is 9 characters plus 10 spaces, "scene10": is 10
        // plus 9, both 19, the same as "machineUuid": (14) plus 5 spaces.
        expected += "\t" + key + std::string (n < 10 ? 10 : 9, ' ') + "{\n"
                    + "\t\t\"name\": \"\"\n"
                    + "\t}" + (n < 20 ? ",\n" : "\n");
    }
    // The file ends with a newline after the closing brace.
    expected += "}\n";

    EXPECT_EQ (savedText (fixedDefaults()), expected);
}

// Index 2 is written as "scene3": scene keys are one-based.
TEST_F (ConfigurationFile, SceneAndChannelObjectsAlignTheirOwnValues)
{
    auto configuration = fixedDefaults();
    auto& scene = configuration->scenes[2];
    scene.name = "Kit";
    scene.channelPad1 = makeChannel ("/s/kick.wav", "Kick", 80.5f, -3, 200, 2.0f);
    scene.channelPad2 = makeChannel ("", "not stored"); // an empty path is no sample
    scene.channelSensor = makeChannel ("/s/hat.wav", "Hat");

    // Inside a scene, keys pad to the widest present key ("channelSensor": plus one space); inside
    // a channel, to "sensitivity": plus one space. channelPad2 is absent because its path is
    // empty.
    const std::string expected = "\t\"scene3\":          {\n"
                                 "\t\t\"name\":          \"Kit\",\n"
                                 "\t\t\"channelPad1\":   {\n"
                                 "\t\t\t\"filePath\":    \"/s/kick.wav\",\n"
                                 "\t\t\t\"name\":        \"Kick\",\n"
                                 "\t\t\t\"volume\":      80.5,\n"
                                 "\t\t\t\"threshold\":   -3,\n"
                                 "\t\t\t\"sensitivity\": 200,\n"
                                 "\t\t\t\"gain\":        2.0\n"
                                 "\t\t},\n"
                                 "\t\t\"channelSensor\": {\n"
                                 "\t\t\t\"filePath\":    \"/s/hat.wav\",\n"
                                 "\t\t\t\"name\":        \"Hat\",\n"
                                 "\t\t\t\"volume\":      100.0,\n"
                                 "\t\t\t\"threshold\":   10,\n"
                                 "\t\t\t\"sensitivity\": 10,\n"
                                 "\t\t\t\"gain\":        1.0\n"
                                 "\t\t}\n"
                                 "\t},\n"
                                 "\t\"scene4\":          {\n";
    // Searches for the fragment rather than comparing the whole file, and prints the file on
    // failure.
    EXPECT_NE (savedText (configuration).find (expected), std::string::npos) << readBytes (path);
}

TEST_F (ConfigurationFile, FolderListsBreakOntoLinesAtTheirBorders)
{
    // One list of folders, with the exact text expected between the key and the next member.
    struct Case
    {
        const char* what;
        std::vector<std::string> folders;
        std::string written;
    };
    const std::string f15 = "/home/u/samples";     // 15 bytes
    const std::string f16 = "/home/u/samples1";    // 16 bytes
    const std::string f12 = "/home/u/kits";        // 12 bytes
    const std::string f11 = "/home/u/kit";         // 11 bytes
    const std::string quotes = "/a\"b\"c\"d\"e\"f\"g"; // 15 bytes, 21 once escaped
    const std::string utf8 = "/m\xc3\xbcsik/\xc3\xa9t\xc3\xa9s";   // 14 bytes, 11 characters

    // Each number in parentheses is the sum over paths of byte length plus four: 3 × (15 + 4) = 57
    // and 4 × (10 + 4) = 56 stay on one line, 60 and 64 break onto one path per line, and five
    // short paths break too.
    const std::vector<Case> cases = {
        { "none", {}, "[ ]" },
        { "one", { "/x" }, "[ \"/x\" ]" },
        { "three of 15 (57)", { f15, f15, f15 }, "[ \"" + f15 + "\", \"" + f15 + "\", \"" + f15 + "\" ]" },
        { "three of 16 (60)", { f16, f16, f16 },
          "[\n\t\t\"" + f16 + "\",\n\t\t\"" + f16 + "\",\n\t\t\"" + f16 + "\"\n\t]" },
        { "four of 10 (56)", { "/home/u/ab", "/home/u/cd", "/home/u/ef", "/home/u/gh" },
          "[ \"/home/u/ab\", \"/home/u/cd\", \"/home/u/ef\", \"/home/u/gh\" ]" },
        { "four of 11 (60)", { f11, f11, f11, f11 },
          "[\n\t\t\"" + f11 + "\",\n\t\t\"" + f11 + "\",\n\t\t\"" + f11 + "\",\n\t\t\"" + f11 + "\"\n\t]" },
        { "four of 12 (64)", { f12, f12, f12, f12 },
          "[\n\t\t\"" + f12 + "\",\n\t\t\"" + f12 + "\",\n\t\t\"" + f12 + "\",\n\t\t\"" + f12 + "\"\n\t]" },
        { "five short", { "/a", "/b", "/c", "/d", "/e" }, "[\n\t\t\"/a\",\n\t\t\"/b\",\n\t\t\"/c\",\n\t\t\"/d\",\n\t\t\"/e\"\n\t]" },
        { "lengths before escaping", { quotes, quotes, quotes },
          "[ \"/a\\\"b\\\"c\\\"d\\\"e\\\"f\\\"g\", \"/a\\\"b\\\"c\\\"d\\\"e\\\"f\\\"g\", \"/a\\\"b\\\"c\\\"d\\\"e\\\"f\\\"g\" ]" },
        { "lengths in bytes", { utf8, utf8, utf8, "/abc" },
          "[\n\t\t\"" + utf8 + "\",\n\t\t\"" + utf8 + "\",\n\t\t\"" + utf8 + "\",\n\t\t\"/abc\"\n\t]" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto configuration = fixedDefaults();
        configuration->directories = c.folders;
        const auto text = savedText (configuration);
        // Anchoring on the following "scene1" key proves the list ends exactly there, with a
        // broken list closing on a line indented one tab.
        const std::string expected = "\t\"directories\":     " + c.written + ",\n\t\"scene1\":";
        EXPECT_NE (text.find (expected), std::string::npos) << text.substr (0, 600);
        // Both layouts must read back to the same folders in order.
        EXPECT_EQ (Configuration::load (path)->directories, c.folders);
    }
}

// Only quote, backslash, NUL and bytes below 0x20 are escaped; 0x7f, bytes above it and the slash
// are written unchanged.
TEST_F (ConfigurationFile, StringEscapesLeaveHighBytesUnchanged)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "plain", "\"plain\"" },
        { "say \"hi\"", "\"say \\\"hi\\\"\"" },
        { "C:\\Samples\\", "\"C:\\\\Samples\\\\\"" },
        { std::string ("a\0b", 3), "\"a\\0b\"" },
        { "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"" },
        { "\x01\x1b\x1f", "\"\\u0001\\u001b\\u001f\"" },
        { "\x7f", "\"\x7f\"" },
        { "\x80\xff", "\"\x80\xff\"" },
        { "/", "\"/\"" },
        { "caf\xc3\xa9", "\"caf\xc3\xa9\"" },
    };
    for (const auto& [value, written] : cases)
    {
        SCOPED_TRACE (written);
        auto configuration = fixedDefaults();
        configuration->firstName = value;
        const auto text = savedText (configuration);
        // Matching the key padding and the trailing comma checks the whole value and nothing after
        // it.
        EXPECT_NE (text.find ("\t\"firstName\":       " + written + ",\n"), std::string::npos) << text.substr (0, 300);
    }
}

// Each float is written in the fewest digits that read back to the same float, with ".0" added to
// whole numbers and an exponent with at least two digits for very small values.
TEST_F (ConfigurationFile, FloatsAreWrittenInTheirShortestFaithfulForm)
{
    const std::vector<std::pair<float, std::string>> cases = {
        { 100.0f, "100.0" },
        { 33.3f, "33.3" },
        { 0.12345679f, "0.12345679" }, // "%g" would read back as another float
        { 2.0f, "2.0" },
        { -0.0f, "-0.0" },
        { 0.0f, "0.0" },
        { -2.5f, "-2.5" },
        { 1.5e-7f, "1.5e-07" },
        { 1e-30f, "1e-30" },
        { 1000000.5f, "1000000.5" }, // "%g" gives 1e+06
        { 1e20f, "100000002004087734272.0" },
        { 103.217316f, "103.217316" }, // "%.8g" gives 103.21732, one step away
        { 1.00000012f, "1.0000001" },  // "%.8g" is enough: not 1.00000012
        { std::numeric_limits<float>::denorm_min(), "1.4013e-45" },
        { -std::numeric_limits<float>::min(), "-1.1754944e-38" },
        { std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.0" },
    };
    for (const auto& [value, written] : cases)
    {
        SCOPED_TRACE (written);
        auto configuration = fixedDefaults();
        // Volume and gain get the same value so both are checked in one save: volume is followed
        // by a comma, gain is the last member and is not.
        configuration->scenes[0].channelPad1 = makeChannel ("/a.wav", "a", value, 10, 10, value);
        const auto text = savedText (configuration);
        EXPECT_NE (text.find ("\t\t\t\"volume\":      " + written + ",\n"), std::string::npos) << text.substr (0, 900);
        EXPECT_NE (text.find ("\t\t\t\"gain\":        " + written + "\n"), std::string::npos);

        // Loading the text must give back exactly the float that was written.
        const auto loaded = Configuration::load (path);
        ASSERT_TRUE (loaded->scenes[0].channelPad1);
        EXPECT_TRUE (sameFloat (loaded->scenes[0].channelPad1->volume, value));
        EXPECT_TRUE (sameFloat (loaded->scenes[0].channelPad1->gain, value));
    }
}

// A non-finite volume or gain makes save throw a ConfigurationError naming the member's dotted
// key, and leaves the existing file and folder untouched.
TEST_F (ConfigurationFile, NonFiniteVolumeOrGainFailsBeforeTheFileIsTouched)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::tuple<float, float, std::string>> cases = {
        { inf, 1.0f, "scene5.channelPad2.volume" },
        { -inf, 1.0f, "scene5.channelPad2.volume" },
        { nan, 1.0f, "scene5.channelPad2.volume" },
        { 100.0f, inf, "scene5.channelPad2.gain" },
        { 100.0f, nan, "scene5.channelPad2.gain" },
    };

    // A known file is saved first so every case can prove it was not changed or replaced.
    ASSERT_TRUE (Configuration::save (path, fixedDefaults()));
    const auto before = readBytes (path);

    for (const auto& [volume, gain, key] : cases)
    {
        SCOPED_TRACE (key);
        auto configuration = fixedDefaults();
        // A changed name would show in the file if any part of the failed save reached it.
        configuration->firstName = "changed";
        // scenes[4] is reported as scene5, since keys are one-based.
        configuration->scenes[4].channelPad2 = makeChannel ("/b.wav", "b", volume, 10, 10, gain);
        try
        {
            Configuration::save (path, configuration);
            ADD_FAILURE() << "save succeeded";
        }
        catch (const ConfigurationError& error)
        {
            EXPECT_EQ (error.key(), key);
            EXPECT_NE (std::string (error.what()).find (key), std::string::npos) << error.what();
        }
        EXPECT_EQ (readBytes (path), before);
        // No temporary file may remain after the failed save.
        EXPECT_EQ (filesInFolder(), std::vector<std::string> { "configuration.json" });
    }
}

// Text that is not strict JSON loads as the defaults; the file stays as it was and a byte-for-byte
// copy is kept beside it.
TEST_F (ConfigurationFile, NonStrictFilesGiveTheDefaultsAndAreKept)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "line comment", "{\"firstName\": \"a\" // who\n}" },
        { "block comment", "/* saved */ {\"firstName\": \"a\"}" },
        { "trailing comma in an object", "{\"firstName\": \"a\",}" },
        { "trailing comma in an array", "{\"directories\": [\"/a\",]}" },
        { "NaN", "{\"scene1\": {\"channelPad1\": {\"filePath\": \"/a\", \"volume\": NaN}}}" },
        { "infinity", "{\"scene1\": {\"channelPad1\": {\"filePath\": \"/a\", \"gain\": Infinity}}}" },
        { "minus infinity", "{\"scene1\": {\"channelPad1\": {\"filePath\": \"/a\", \"gain\": -Infinity}}}" },
        { "leading plus", "{\"currentScene\": +3}" },
        { "raw tab in a string", "{\"firstName\": \"a\tb\"}" },
        { "raw line feed in a string", "{\"firstName\": \"a\nb\"}" },
        { "raw control byte in a string", "{\"firstName\": \"a\x01" "b\"}" },
        { "key twice in the root", "{\"firstName\": \"a\", \"firstName\": \"b\"}" },
        { "key twice in a scene", "{\"scene1\": {\"name\": \"a\", \"name\": \"b\"}}" },
        { "key twice deep in an ignored member", "{\"extra\": {\"x\": {\"y\": {\"z\": 1, \"z\": 2}}}}" },
        { "white space only", " \n\t\n" },
        { "two values", "{} {}" },
        { "single quotes", "{'firstName': 'a'}" },
        { "unquoted key", "{firstName: \"a\"}" },
        { "cut short", "{\"firstName\": \"a\", \"scene1\": {\"name\": \"x\"" },
        { "raw NUL in a string", std::string ("{\"firstName\": \"a\0b\"}", 20) },
        { "unknown escape", "{\"firstName\": \"\\x41\"}" },
        { "lone low surrogate", "{\"firstName\": \"\\udc00\"}" },
        { "a byte above 0x7f outside a string", "{\"firstName\": \"a\"}\xe9" },
        { "a key without quotes in Latin-1", "{\xe9: \"a\"}" },
        { "number beyond double range", "{\"currentScene\": 1e400}" },
    };

    for (const auto& [what, text] : cases)
    {
        SCOPED_TRACE (what);
        // Removing the previous case's copy lets each case's copy take the plain name rather than
        // the "-2" form.
        fs::remove (unreadableCopy);
        const auto configuration = loadText (text);
        expectDefaults (*configuration);
        EXPECT_EQ (readBytes (path), text) << "the file itself stays as it is";
        ASSERT_TRUE (fs::exists (unreadableCopy));
        EXPECT_EQ (readBytes (unreadableCopy), text);
    }
}

TEST_F (ConfigurationFile, LenientButStrictFormsAreRead)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "space before colon", "{\"firstName\" : \"a\"}" },
        { "no white space", "{\"firstName\":\"a\",\"directories\":[]}" },
        { "free indentation and CRLF", "\r\n  {\r\n\"firstName\":\r\n     \"a\"\r\n}\r\n\r\n" },
        { "escapes", "{\"firstName\": \"\\u0061\"}" },
    };
    for (const auto& [what, text] : cases)
    {
        SCOPED_TRACE (what);
        EXPECT_EQ (loadText (text)->firstName, "a");
        EXPECT_FALSE (fs::exists (unreadableCopy));
    }
}

// A missing file gives the defaults, creates the folder but writes no file; an empty file gives
// the defaults without a copy.
TEST_F (ConfigurationFile, MissingOrEmptyFileGivesTheDefaultsWithoutACopy)
{
    auto missing = Configuration::load (path);
    expectDefaults (*missing);
    EXPECT_TRUE (fs::is_directory (path.parent_path())) << "load creates the folder";
    EXPECT_FALSE (fs::exists (path)) << "load writes nothing";

    // An empty file is treated like a missing one, unlike white space only, which is kept aside as
    // unreadable.
    expectDefaults (*loadText (""));
    EXPECT_FALSE (fs::exists (unreadableCopy));

    // A second load gives other identities: they are new each time.
    EXPECT_NE (Configuration::load (path)->machineUuid, missing->machineUuid);
}

// A second unreadable file must not overwrite the first copy; it is kept under the copy's name
// with "-2" appended.
TEST_F (ConfigurationFile, AnotherUnreadableFileIsKeptBesideTheFirst)
{
    loadText ("{ first");
    loadText ("{ second");
    EXPECT_EQ (readBytes (unreadableCopy), "{ first");
    EXPECT_EQ (readBytes (unreadableCopy.string() + "-2"), "{ second");
}

// A start that could not use the file, or found none, writes what it starts with at once:
// a run that then ends without a save (killed, the power gone) neither keeps the same file
// aside again nor makes other identities at the next start. A file that gave everything is
// not written.
TEST_F (ConfigurationFile, AStartWritesWhatTheFileDidNotGiveAtOnce)
{
    // Per kind of file on disk, what three starts in a row are expected to report and keep.
    struct Case
    {
        const char* what;
        std::optional<std::string> file;
        bool kept;        // as configuration.json.unreadable
        bool told;        // loadError at the first start
        std::string firstName; // what the starts keep
    };
    // A file that already supplies both fixed identities and a name; it must be left byte for byte
    // as it is.
    const std::string complete = "{ \"machineUuid\": \"" + machineId + "\", \"userUuid\": \"" + userId
                                 + "\",\n  \"firstName\": \"Ada\" }";
    // A file of the wrong type is both reported and kept aside and its name dropped, while a parse
    // error is kept aside silently; a file without identities keeps its name and gains new
    // identities.
    const std::vector<Case> cases = {
        { "no file", std::nullopt, false, false, "" },
        { "an empty file", "", false, false, "" },
        { "a file that is not JSON", "{\"firstName\": \"Ada\",}", true, false, "" },
        { "a value of the wrong type", R"({"firstName": "Ada", "currentScene": "three"})", true, true, "" },
        { "a file without identities", R"({"firstName": "Ada"})", false, false, "Ada" },
        { "a file with both identities", complete, false, false, "Ada" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case starts from an empty folder so copies and written files from earlier cases
        // cannot count.
        fs::remove_all (path.parent_path());
        fs::create_directories (path.parent_path());
        if (c.file)
            writeBytes (path, *c.file);

        std::string machine, user;
        // Three starts with no save between them: identities must equal those of the first start,
        // which proves the first start wrote them.
        for (int run = 1; run <= 3; ++run)
        {
            // Each run is killed before any save of its own.
            SCOPED_TRACE ("start " + std::to_string (run));
            const auto start = loadStartingConfiguration (path);
            // The error and the kept copy are reported only at the first start; later starts read
            // the file the first start wrote.
            EXPECT_EQ (start.loadError.has_value(), c.told && run == 1) << start.loadError.value_or ("");
            // keptAs is an empty path when nothing was copied aside.
            EXPECT_EQ (start.keptAs, c.kept && run == 1 ? unreadableCopy : fs::path());
            EXPECT_FALSE (start.configuration->awaitsFirstWrite());
            EXPECT_EQ (start.configuration->firstName, c.firstName);
            if (run == 1)
            {
                machine = start.configuration->machineUuid;
                user = start.configuration->userUuid;
            }
            EXPECT_EQ (start.configuration->machineUuid, machine);
            EXPECT_EQ (start.configuration->userUuid, user);
        }
        // A file that gave everything must not be rewritten, even to reformat it.
        if (c.file == complete)
        {
            EXPECT_EQ (readBytes (path), complete) << "written although it gave everything";
        }
        std::vector<std::string> expected { "configuration.json" };
        if (c.kept)
        {
            expected.push_back ("configuration.json.unreadable");
            EXPECT_EQ (readBytes (unreadableCopy), *c.file);
        }
        // Three starts still leave exactly one copy at most, so the unreadable file is kept aside
        // only once.
        EXPECT_EQ (filesInFolder(), expected);
    }
}

// The file holds the user's name, e-mail and the identity from which the web service login
// is derived: what saving and loading create is the user's alone, from the moment it is
// created, even under the widest umask. What exists keeps its mode.
TEST_F (ConfigurationFile, WhatTheProgramCreatesIsTheUsersAlone)
{
    // An action run under its own root and the octal modes expected afterwards for paths relative
    // to that root.
    struct Case
    {
        const char* what;
        std::function<void (const fs::path& root)> act;
        std::vector<std::pair<std::string, unsigned>> modes; // relative to its root
    };
    const auto inKolvex = [] (const fs::path& root) { return root / "config" / "PrynTrigger" / "Kolvex"; };
    // Every folder and file that save or load creates gets mode 0700 or 0600; an existing folder
    // (0750) and file (0640) keep theirs, and a copy kept aside is 0600 whatever the original's
    // mode.
    const std::vector<Case> cases = {
        { "a new file in folders that are not there yet",
          [&] (const fs::path& root) { ASSERT_TRUE (Configuration::save (inKolvex (root) / "configuration.json", fixedDefaults())); },
          { { "config", 0700 }, { "config/PrynTrigger", 0700 }, { "config/PrynTrigger/Kolvex", 0700 },
            { "config/PrynTrigger/Kolvex/configuration.json", 0600 } } },
        { "the folders a load makes", [&] (const fs::path& root) { Configuration::load (inKolvex (root) / "configuration.json"); },
          { { "config", 0700 }, { "config/PrynTrigger/Kolvex", 0700 } } },
        { "an existing file and folder",
          [&] (const fs::path& root) {
              fs::create_directories (inKolvex (root));
              ::chmod (inKolvex (root).c_str(), 0750);
              writeBytes (inKolvex (root) / "configuration.json", "{}");
              ::chmod ((inKolvex (root) / "configuration.json").c_str(), 0640);
              ASSERT_TRUE (Configuration::save (inKolvex (root) / "configuration.json", fixedDefaults()));
          },
          { { "config/PrynTrigger/Kolvex", 0750 }, { "config/PrynTrigger/Kolvex/configuration.json", 0640 } } },
        { "a group-readable file kept aside",
          [&] (const fs::path& root) {
              fs::create_directories (inKolvex (root));
              writeBytes (inKolvex (root) / "configuration.json", "{ not JSON");
              ::chmod ((inKolvex (root) / "configuration.json").c_str(), 0640);
              ASSERT_FALSE (loadStartingConfiguration (inKolvex (root) / "configuration.json").keptAs.empty());
          },
          { { "config/PrynTrigger/Kolvex/configuration.json.unreadable", 0600 },
            { "config/PrynTrigger/Kolvex/configuration.json", 0640 } } },
    };

    // With umask 0 any mode wider than 0700 or 0600 that the code requests would show; the old
    // mask is restored after the loop.
    const auto oldMask = ::umask (0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets a root named after it, so no case finds folders another created.
        const auto root = folder.path() / "umask 0" / c.what;
        fs::create_directories (root);
        c.act (root);
        for (const auto& [name, mode] : c.modes)
            EXPECT_EQ (permissionsOf (root / name), mode) << name;
    }
    ::umask (oldMask);
}

// A value of the wrong type makes load throw a ConfigurationError carrying the dotted key, the
// expected type and a description of what was found, all repeated in its message with the file
// path.
TEST_F (ConfigurationFile, WrongTypesFailWithTheKeyAndBothTypes)
{
    struct Case
    {
        std::string text;
        std::string key, expected, found;
    };
    // Wraps one member in a channel that has a file path, so the channel counts as a sample and
    // its members are checked.
    const auto inChannel = [] (const std::string& member) {
        return "{\"scene1\": {\"channelPad1\": {\"filePath\": \"/a.wav\", " + member + "}}}";
    };
    // Integers must be written without a fraction or exponent (10.0 and 1e1 fail), integers must
    // fit in 32 bits, a float must fit the float range, and elements and the root report keys like
    // "directories[1]" and "".
    const std::vector<Case> cases = {
        { inChannel ("\"threshold\": 10.0"), "scene1.channelPad1.threshold", "an integer", "the floating-point number 10.0" },
        { inChannel ("\"sensitivity\": [[1]]"), "scene1.channelPad1.sensitivity", "an integer", "an array" },
        { inChannel ("\"gain\": \"1\""), "scene1.channelPad1.gain", "a number", "a string" },
        { inChannel ("\"volume\": 1e39"), "scene1.channelPad1.volume", "a number within the 32-bit float range", "1e39" },
        { inChannel ("\"name\": null"), "scene1.channelPad1.name", "a string", "null" },
        { "{\"directories\": [\"/a\", 3, \"/b\"]}", "directories[1]", "a string", "the integer 3" },
        { "{\"currentScene\": 2147483648}", "currentScene", "an integer from -2147483648 to 2147483647", "2147483648" },
        { "{\"currentScene\": -2147483649}", "currentScene", "an integer from -2147483648 to 2147483647", "-2147483649" },
        { "{\"currentScene\": 99999999999999999999999}", "currentScene", "an integer from -2147483648 to 2147483647",
          "the integer 99999999999999999999999" },
        { "{\"currentScene\": 1e1}", "currentScene", "an integer", "the floating-point number 1e1" },
        { "{\"deviceConnected\": \"true\"}", "deviceConnected", "true or false", "a string" },
        { "{\"telemetryOptIn\": 1}", "telemetryOptIn", "true or false", "the integer 1" },
        { "{\"email\": false}", "email", "a string", "false" },
        { "{\"scene2\": {\"name\": {}}}", "scene2.name", "a string", "an object" },
        { "[]", "", "an object", "an array" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        try
        {
            loadText (c.text);
            ADD_FAILURE() << "load succeeded";
        }
        catch (const ConfigurationError& error)
        {
            const std::string message = error.what();
            EXPECT_EQ (error.key(), c.key);
            EXPECT_EQ (error.expected(), c.expected);
            // found is matched as a substring, so the expectation need only hold the distinctive
            // part.
            EXPECT_NE (error.found().find (c.found), std::string::npos) << error.found();
            for (const auto& part : { c.key, c.expected, c.found, path.string() })
                EXPECT_NE (message.find (part), std::string::npos) << message << "\nlacks: " << part;
        }
        // Type errors throw instead of copying the file aside, unlike text that is not strict
        // JSON.
        EXPECT_FALSE (fs::exists (unreadableCopy)) << "a file of the wrong types is not unreadable";
    }
}

// Shows where the reader is lenient: integers are accepted for floats, and scenes or folder lists
// that are not of the expected kind are ignored rather than rejected.
TEST_F (ConfigurationFile, LooseTypesThatAreReadOrIgnored)
{
    const auto numbers = loadText ("{\"currentScene\": -2147483648, \"scene1\": {\"channelPad1\": {\"filePath\": \"/a\","
                                 " \"volume\": 75, \"gain\": 99999999999999999999, \"threshold\": 2147483647,"
                                 " \"sensitivity\": -0}}}");
    EXPECT_EQ (numbers->currentScene, std::numeric_limits<int32_t>::min());
    ASSERT_TRUE (numbers->scenes[0].channelPad1);
    EXPECT_EQ (numbers->scenes[0].channelPad1->volume, 75.0f);
    // An integer past the 32-bit range is accepted for a float member and rounds to 1e20f, though
    // the same would be rejected for an integer member.
    EXPECT_EQ (numbers->scenes[0].channelPad1->gain, 1e20f);
    EXPECT_EQ (numbers->scenes[0].channelPad1->threshold, std::numeric_limits<int32_t>::max());
    // "-0" is an integer and reads as 0.
    EXPECT_EQ (numbers->scenes[0].channelPad1->sensitivity, 0);

    // Scenes given as a string, array or null are ignored and stay at their defaults, while scenes
    // on either side of them are read.
    const auto scenes = loadText ("{\"scene6\": {\"name\": \"six\"}, \"scene7\": \"seven\", \"scene8\": [1],"
                                " \"scene9\": null, \"scene10\": {\"name\": \"ten\"}}");
    EXPECT_EQ (scenes->scenes[5].name, "six");
    EXPECT_EQ (scenes->scenes[6].name, "");
    EXPECT_EQ (scenes->scenes[7].name, "");
    EXPECT_EQ (scenes->scenes[8].name, "");
    EXPECT_EQ (scenes->scenes[9].name, "ten");

    // directories that is not an array gives an empty list, whereas an array holding a non-string
    // element is a type error.
    EXPECT_TRUE (loadText ("{\"directories\": {\"a\": \"/x\"}}")->directories.empty());
    EXPECT_TRUE (loadText ("{\"directories\": \"/x\"}")->directories.empty());
}

// The comment below states the rule; scene1 and scene2's channelPad1 show each way a channel is
// not a sample, even with members of wrong types.
TEST_F (ConfigurationFile, ChannelsWithoutAPathOrNameAreReadAsTheRulesSay)
{
    // Only an object with a non-empty filePath string is a sample; its other members are
    // then not looked at. Unknown members are ignored whatever they hold.
    const auto configuration = loadText ("{\"scene1\": {"
                                         "\"channelPad1\": {\"name\": \"no path\", \"volume\": 50},"
                                         "\"channelPad2\": {\"filePath\": \"\", \"threshold\": \"x\"},"
                                         "\"channelSensor\": {\"filePath\": 7, \"gain\": []}},"
                                         "\"scene2\": {\"channelPad1\": \"/a.wav\","
                                         "\"channelSensor\": {\"filePath\": \"/b.wav\"}},"
                                         "\"unknown\": {\"deep\": [true, {\"x\": null}]}}");
    EXPECT_FALSE (configuration->scenes[0].channelPad1);
    EXPECT_FALSE (configuration->scenes[0].channelPad2);
    EXPECT_FALSE (configuration->scenes[0].channelSensor);
    EXPECT_FALSE (configuration->scenes[1].channelPad1);
    // A sample with only a path is read with the name "Unnamed" and makeChannel's default volume,
    // threshold, sensitivity and gain.
    expectSameChannel (configuration->scenes[1].channelSensor, makeChannel ("/b.wav", "Unnamed"), "scene2.channelSensor");
}

TEST_F (ConfigurationFile, FullyPopulatedConfigurationSurvivesSaveAndLoad)
{
    // Starts from a plain Configuration rather than a load, so every field is set here.
    auto original = std::make_shared<Configuration>();
    original->machineUuid = machineId;
    original->userUuid = userId;
    original->firstName = "Zo\xc3\xab";
    original->lastName = "\xe5\xb1\xb1\xe7\x94\xb0 \"Q\" O'Neil";
    original->email = "zoe+kit@example.org";
    original->deviceConnected = true;
    original->telemetryOptIn = true;
    original->releaseChannel = "BETA";
    original->currentScene = 17;
    original->directories = { "/home/z/Samples", "C:\\Users\\Zo\xc3\xab\\Kits", "/tmp/with \"quotes\"",
                              "/tmp/tab\there", "/tmp/\x7f", "/home/z/\xf0\x9f\xa5\x81 drums" };

    // Seven volumes and six gains cycle with k at different periods, so channels get varied pairs
    // including negative zero and extreme magnitudes.
    const float volumes[] = { 100.0f, 33.3f, 0.12345679f, 0.0f, 200.0f, -0.0f, 1e-30f };
    const float gains[] = { 1.0f, 2.0f, 0.5f, 1e20f, 0.1f, 7.25f };
    // k numbers the channels across every scene in order, making each path and name unique.
    int k = 0;
    for (size_t s = 0; s < original->scenes.size(); ++s)
    {
        auto& scene = original->scenes[s];
        scene.name = "Sc\xc3\xa8ne " + std::to_string (s + 1) + (s % 3 == 0 ? " \"live\"" : "");
        for (auto* channel : { &scene.channelPad1, &scene.channelPad2, &scene.channelSensor })
        {
            const auto n = std::to_string (k);
            *channel = makeChannel ("/home/z/Samples/\"" + n + "\"\\\xc3\xa9t\xc3\xa9 " + n + ".wav",
                                    "Tr\xc3\xa4" "ck " + n, volumes[k % 7], k % 5 == 0 ? -2147483647 - 1 : k,
                                    k % 4 == 0 ? 2147483647 : 255 - k, gains[k % 6]);
            ++k;
        }
    }

    // Saving then loading must give back every field unchanged.
    ASSERT_TRUE (Configuration::save (path, original));
    const auto firstText = readBytes (path);
    const auto loaded = Configuration::load (path);
    expectSameConfiguration (*loaded, *original);

    // Writing what was read gives the same text again.
    ASSERT_TRUE (Configuration::save (path, loaded));
    EXPECT_EQ (readBytes (path), firstText);
}

// A null configuration makes save return false, but only after the folder has been created; no
// file appears.
TEST_F (ConfigurationFile, EmptyPointerIsNotSaved)
{
    EXPECT_FALSE (Configuration::save (path, nullptr));
    EXPECT_TRUE (fs::is_directory (path.parent_path())) << "the folder is created first";
    EXPECT_FALSE (fs::exists (path));
}

TEST_F (ConfigurationFile, UnwritableTargetFailsNamingThePathAndKeepsTheFolderClean)
{
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        unsigned long long room; // the size a file may grow to while saving; 0: no bound
    };
    // The second case saves a real file first, then limits file size so the next write fails
    // partway.
    const std::vector<Case> cases = {
        { "a folder where the file should be", [&] { fs::create_directories (path); }, 0 },
        // The temporary file exists when the write fails: it must go, with its copy of the data.
        { "a disk that fills up while the file is written", [&] { ASSERT_TRUE (Configuration::save (path, fixedDefaults())); }, 64 },
    };
    // Describes the target as either a folder or its bytes, so the check works for both cases.
    const auto state = [this] { return fs::is_directory (path) ? std::string ("a folder") : readBytes (path); };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (path.parent_path());
        fs::create_directories (path.parent_path());
        c.prepare();
        const auto before = state();
        auto changed = fixedDefaults();
        changed->firstName = "changed";
        try
        {
            // The size limit lives inside the try block, so it is lifted before the folder is
            // checked.
            std::optional<testing_support::ScopedFileSizeLimit> full;
            if (c.room != 0)
                full.emplace (c.room);
            Configuration::save (path, changed);
            ADD_FAILURE() << "save succeeded";
        }
        catch (const fs::filesystem_error& error)
        {
            // The error must name the target path and carry a non-zero error code.
            EXPECT_NE (std::string (error.what()).find (path.string()), std::string::npos) << error.what();
            EXPECT_TRUE (error.code()) << error.what();
        }
        // The failed save leaves only the target: no temporary file remains with its copy of the
        // data.
        EXPECT_EQ (filesInFolder(), std::vector<std::string> { "configuration.json" });
        EXPECT_EQ (state(), before);
    }
}

// A regular file where the folder should be makes both load and save throw filesystem_error when
// creating the folder.
TEST_F (ConfigurationFile, FolderThatCannotBeCreatedFailsBothWays)
{
    writeBytes (folder.path() / "Kolvex", "a file, not a folder");
    EXPECT_THROW (Configuration::load (path), fs::filesystem_error);
    EXPECT_THROW (Configuration::save (path, fixedDefaults()), fs::filesystem_error);
}

// Saving through a symbolic link writes the linked file, keeps the link a link, keeps the target's
// 0640 mode, and leaves nothing extra beside the link.
TEST_F (ConfigurationFile, ReplacingKeepsALinkAndThePermissions)
{
    const auto real = folder.path() / "elsewhere" / "real.json";
    fs::create_directories (real.parent_path());
    fs::create_directories (path.parent_path());
    writeBytes (real, "{}");
    ASSERT_EQ (::chmod (real.c_str(), 0640), 0);
    fs::create_symlink (real, path);

    auto configuration = fixedDefaults();
    configuration->firstName = "linked";
    ASSERT_TRUE (Configuration::save (path, configuration));

    EXPECT_TRUE (fs::is_symlink (fs::symlink_status (path)));
    EXPECT_EQ (Configuration::load (real)->firstName, "linked");
    EXPECT_EQ (fs::status (real).permissions() & fs::perms::all,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ (filesInFolder(), std::vector<std::string> { "configuration.json" });
}

// A million nested arrays in an ignored member must be skipped without recursing once per level,
// and the member after them still read.
TEST_F (ConfigurationFile, DeeplyNestedUnknownMemberDoesNotExhaustTheStack)
{
    const int depth = 1000000;
    const auto configuration = loadText ("{\"unknown\": " + std::string (depth, '[') + std::string (depth, ']')
                                         + ", \"firstName\": \"still read\"}");
    EXPECT_EQ (configuration->firstName, "still read");
}

// Whatever bytes a string holds, the written file must parse as strict JSON, load back equal, and
// save again to the same text.
TEST_F (ConfigurationFile, EveryByteTheWriterWritesInAStringLoadsBack)
{
    // Names from disks of older systems (Latin-1), broken or overlong sequences, and NUL,
    // which the writer writes as "\0".
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "Latin-1 file name", "/home/z/Samples/Caf\xe9_snare.wav" },
        { "lone continuation byte", "a\x80" "b" },
        { "cut-off sequence at the end", "drum\xe2\x82" },
        { "overlong slash", "/a\xc0\xaf" "b" },
        { "encoded surrogate", "\xed\xa0\x80" },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80" },
        { "bytes never in UTF-8", "\xfe\xff\xc1" },
        { "NUL alone", std::string (1, '\0') },
        { "NUL before a digit", std::string ("a\0" "1", 3) },
        { "NUL before u0000", std::string ("\0u0000", 6) },
        { "everything at once", std::string ("\"\\\0\x01\x7f\x80\xe9\xff/\t", 10) },
    };
    for (const auto& [what, value] : cases)
    {
        SCOPED_TRACE (what);
        auto original = fixedDefaults();
        original->firstName = value;
        original->releaseChannel = value;
        // The value appears twice around a plain path so list separators and element boundaries
        // are checked too.
        original->directories = { value, "/plain", value };
        // Index 19 is the last of the twenty scenes.
        original->scenes[19].name = value;
        // The value serves as file path and name; being non-empty, it makes the channel a sample.
        original->scenes[19].channelSensor = makeChannel (value, value, 50.0f);
        const auto text = savedText (original);

        const auto loaded = Configuration::load (path);
        // No copy may be made: the writer's output must always parse.
        EXPECT_FALSE (fs::exists (unreadableCopy)) << text.substr (0, 300);
        expectSameConfiguration (*loaded, *original);
        ASSERT_TRUE (Configuration::save (path, loaded));
        EXPECT_EQ (readBytes (path), text);
    }
}

// The \0 escape is accepted in root strings, list elements, scene names and channel paths.
TEST_F (ConfigurationFile, NulEscapeIsReadWhereverAStringMayStand)
{
    const auto configuration = loadText ("{\"firstName\": \"a\\0b\", \"lastName\": \"\\0\", \"email\": \"\\01\","
                                         " \"directories\": [\"\\0\\u0000\"],"
                                         " \"scene2\": {\"name\": \"\\0\", \"channelPad2\": {\"filePath\": \"\\0\"}}}");
    EXPECT_EQ (configuration->firstName, std::string ("a\0b", 3));
    EXPECT_EQ (configuration->lastName, std::string (1, '\0'));
    EXPECT_EQ (configuration->email, std::string ("\0" "1", 2));
    EXPECT_EQ (configuration->directories, std::vector<std::string> { std::string (2, '\0') });
    EXPECT_EQ (configuration->scenes[1].name, std::string (1, '\0'));
    ASSERT_TRUE (configuration->scenes[1].channelPad2);
    EXPECT_EQ (configuration->scenes[1].channelPad2->filePath, std::string (1, '\0'));
    EXPECT_FALSE (fs::exists (unreadableCopy));
}

// A float member accepts any number that rounds to a finite float; a number that would round to
// infinity is a type error, while a tiny one underflows to signed zero.
TEST_F (ConfigurationFile, FloatsUpToTheEdgeOfTheFloatRangeLoad)
{
    const float largest = std::numeric_limits<float>::max();
    struct Case
    {
        const char* written;
        std::optional<float> loaded; // nothing: a type error
    };
    const Case cases[] = {
        { "3.4028235e38", largest },
        { "-3.4028235e38", -largest },
        { "3.4028234663852886e38", largest },
        { "340282346638528859811704183484516925440.0", largest },
        { "3.4028235677973362e38", largest }, // the last double that still rounds to the largest float
        { "340282356779733661637539395458142568448", std::nullopt }, // halfway to 2^128 rounds to infinity
        { "3.4028236e38", std::nullopt },
        { "-3.5e38", std::nullopt },
        { "1e39", std::nullopt },
        { "1e-50", 0.0f },
        { "-1e-50", -0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.written);
        const auto text = std::string ("{\"scene1\": {\"channelPad1\": {\"filePath\": \"/a.wav\", \"gain\": ") + c.written + "}}}";
        // No expected value means the load must throw ConfigurationError.
        if (! c.loaded)
        {
            EXPECT_THROW (loadText (text), ConfigurationError);
            continue;
        }
        const auto configuration = loadText (text);
        ASSERT_TRUE (configuration->scenes[0].channelPad1);
        EXPECT_TRUE (sameFloat (configuration->scenes[0].channelPad1->gain, *c.loaded))
            << configuration->scenes[0].channelPad1->gain;
    }
}

namespace
{
// Holds a file locked from another process, as a save in progress holds its temporary file.
class LockHolder
{
public:
    // Forks a child that opens the file, takes an exclusive flock, reports through the ready pipe
    // and then blocks on the release pipe until the parent lets go.
    explicit LockHolder (const fs::path& file)
    {
        int ready[2];
        EXPECT_EQ (::pipe (ready), 0);
        EXPECT_EQ (::pipe (release), 0);
        child = ::fork();
        if (child == 0)
        {
            ::close (ready[0]);
            ::close (release[1]);
            // If the open or the lock fails the child exits without writing, so the parent's read
            // gets end of file and locked stays false.
            const int fd = ::open (file.c_str(), O_RDONLY);
            if (fd < 0 || ::flock (fd, LOCK_EX) != 0)
                ::_exit (1);
            ::write (ready[1], "x", 1);
            char c;
            ::read (release[0], &c, 1); // returns when the holder lets go
            ::_exit (0);
        }
        ::close (ready[1]);
        ::close (release[0]);
        char c = 0;
        // locked is true only when the child sent its byte, meaning it holds the lock.
        locked = ::read (ready[0], &c, 1) == 1;
        ::close (ready[0]);
    }

    // Closing the release pipe's write end ends the child's blocking read; the child exits,
    // dropping the lock, and waitpid reaps it.
    ~LockHolder()
    {
        ::close (release[1]);
        int status = 0;
        ::waitpid (child, &status, 0);
    }

    // Tests assert this before relying on the lock.
    bool locked = false;

private:
    pid_t child = -1;
    // The parent keeps only the write end, release[1], open until the destructor.
    int release[2] = { -1, -1 };
};

// Sets the file's modification time five minutes back, so it looks left over from an earlier save
// rather than just started.
void makeOld (const fs::path& file)
{
    fs::last_write_time (file, fs::file_time_type::clock::now() - std::chrono::minutes (5));
}
} // namespace

// A file made read-only is not replaced: the save in an unprivileged child must fail with EACCES
// naming the path, and leave contents, mode and folder unchanged.
TEST_F (ConfigurationFile, WriteProtectedFileIsNotReplacedForAnOrdinaryUser)
{
    auto original = fixedDefaults();
    original->firstName = "kept";
    ASSERT_TRUE (Configuration::save (path, original));
    const auto before = readBytes (path);

    // When running as root, the folder and file are handed to the unprivileged system account, so
    // the child's failure comes from the file's mode rather than from ownership.
    const passwd* nobody = ::getpwnam ("nobody");
    if (::geteuid() == 0 && nobody != nullptr)
    {
        // The unprivileged user needs its own folder on a path it can walk.
        ASSERT_EQ (::chmod (folder.path().c_str(), 0711), 0);
        ASSERT_EQ (::chown (path.parent_path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ (::chown (path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Read-only for everyone, including the owner.
    ASSERT_EQ (::chmod (path.c_str(), 0444), 0);

    auto changed = fixedDefaults();
    changed->firstName = "changed";
    testing_support::ChildOptions asOrdinaryUser;
    asOrdinaryUser.unprivileged = true;
    // The save runs in a child without privileges; the child reports back a string, either success
    // or the error's code and message.
    const auto run = testing_support::runInChild (asOrdinaryUser, [&] () -> std::string {
        try
        {
            Configuration::save (path, changed);
            return "saved";
        }
        catch (const fs::filesystem_error& error)
        {
            return std::to_string (error.code().value()) + " " + error.what();
        }
    });
    // The test is skipped, not failed, if the child cannot drop privileges.
    if (run.setUpFailed)
        GTEST_SKIP() << "cannot run as an ordinary user: " << run.output;
    ASSERT_TRUE (run.ran) << run.output;

    // rfind at position 0 checks that the output starts with the EACCES number.
    EXPECT_EQ (run.output.rfind (std::to_string (EACCES) + " ", 0), 0u) << run.output;
    EXPECT_NE (run.output.find (path.string()), std::string::npos) << run.output;
    EXPECT_NE (run.output.find (std::strerror (EACCES)), std::string::npos) << run.output;
    EXPECT_EQ (readBytes (path), before);
    // The mode must still be 0444: the save must not alter permissions to get its way.
    EXPECT_EQ (fs::status (path).permissions() & fs::perms::all,
               fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ (filesInFolder(), std::vector<std::string> { "configuration.json" });
}

// A link whose target does not exist yet is written through, even over a chain or a relative
// target; if the target's folder is missing, the save fails naming the path with ENOENT and
// creates nothing.
TEST_F (ConfigurationFile, DanglingLinkIsWrittenThroughOrFailsNamingThePath)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links; // name in the folder -> target
        std::optional<std::string> writtenFile;                 // relative to the test folder
    };
    // A relative target is resolved from the link's own folder, so "../elsewhere" points into the
    // test folder's "elsewhere".
    const std::vector<Case> cases = {
        { "absolute target in an existing folder", { { "configuration.json", (folder.path() / "elsewhere/real.json").string() } },
          "elsewhere/real.json" },
        { "relative target", { { "configuration.json", "../elsewhere/relative.json" } }, "elsewhere/relative.json" },
        { "chain of links", { { "configuration.json", "second" }, { "second", "../elsewhere/chained.json" } },
          "elsewhere/chained.json" },
        { "target in a missing folder", { { "configuration.json", (folder.path() / "missing/real.json").string() } },
          std::nullopt },
    };
    // Created once for all cases; each case writes a differently named file there.
    fs::create_directories (folder.path() / "elsewhere");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case rebuilds the link folder so earlier links and written files are gone.
        fs::remove_all (path.parent_path());
        fs::create_directories (path.parent_path());
        for (const auto& [name, target] : c.links)
            fs::create_symlink (target, path.parent_path() / name);

        auto configuration = fixedDefaults();
        configuration->firstName = c.what;
        if (c.writtenFile)
        {
            ASSERT_TRUE (Configuration::save (path, configuration));
            EXPECT_EQ (Configuration::load (folder.path() / *c.writtenFile)->firstName, c.what);
            // Loading through the link must read what was just written to its target.
            EXPECT_EQ (Configuration::load (path)->firstName, c.what);
        }
        else
        {
            try
            {
                Configuration::save (path, configuration);
                ADD_FAILURE() << "save succeeded";
            }
            catch (const fs::filesystem_error& error)
            {
                EXPECT_NE (std::string (error.what()).find (path.string()), std::string::npos) << error.what();
                EXPECT_EQ (error.code(), std::errc::no_such_file_or_directory) << error.what();
            }
        }
        // Whether the save worked or failed, each link must still be a link with its original
        // target text.
        for (const auto& [name, target] : c.links)
        {
            EXPECT_TRUE (fs::is_symlink (fs::symlink_status (path.parent_path() / name))) << name;
            EXPECT_EQ (fs::read_symlink (path.parent_path() / name).string(), target);
        }
        // One entry per link means no temporary file was left beside them.
        EXPECT_EQ (filesInFolder().size(), c.links.size()) << "no temporary file is left";
    }
    EXPECT_FALSE (fs::exists (folder.path() / "missing"));
}

// A successful save removes aged temporary files of its own naming pattern, but keeps fresh ones,
// locked ones and any other name; a failing save removes nothing.
TEST_F (ConfigurationFile, StaleTemporaryFilesGoWhenASaveSucceeds)
{
    ASSERT_TRUE (Configuration::save (path, fixedDefaults()));
    const auto inFolder = [this] (const std::string& name) { return path.parent_path() / name; };

    // Temporary names here are the file name, ".tmp-" and twelve lowercase hex digits.
    const std::string stale = "configuration.json.tmp-0123456789ab";     // a killed save, minutes ago
    const std::string staleToo = "configuration.json.tmp-ffffffffffff";
    const std::string fresh = "configuration.json.tmp-aaaaaaaaaaaa";     // may be a save just starting
    const std::string busy = "configuration.json.tmp-bbbbbbbbbbbb";      // a save in progress, however slow
    // These are kept: a suffix that is not hex, another base name, the unreadable copy, and
    // uppercase hex.
    const std::vector<std::string> unrelated = { "configuration.json.tmp-notes", "other.json.tmp-0123456789ab",
                                                 "configuration.json.unreadable", "configuration.json.tmp-0123456789AB" };
    for (const auto& name : { stale, staleToo, fresh, busy })
        writeBytes (inFolder (name), "{ \"firstName\": \"a copy of personal data\" }");
    for (const auto& name : unrelated)
        writeBytes (inFolder (name), "not ours");
    // fresh is left with its current time, so only its age keeps it.
    for (const auto& name : { stale, staleToo, busy })
        makeOld (inFolder (name));
    for (const auto& name : unrelated)
        makeOld (inFolder (name));

    // The lock is held until the test ends, so busy is locked during both saves.
    const LockHolder runningSave (inFolder (busy));
    ASSERT_TRUE (runningSave.locked);

    // A save that fails removes nothing.
    auto broken = fixedDefaults();
    broken->scenes[0].channelPad1 = makeChannel ("/a.wav", "a", std::numeric_limits<float>::quiet_NaN());
    EXPECT_THROW (Configuration::save (path, broken), ConfigurationError);
    EXPECT_TRUE (fs::exists (inFolder (stale)));

    ASSERT_TRUE (Configuration::save (path, fixedDefaults()));
    auto expected = unrelated;
    // Only stale and staleToo, old, unlocked and matching the pattern, are expected to be gone.
    expected.insert (expected.end(), { "configuration.json", fresh, busy });
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (filesInFolder(), expected);
}
