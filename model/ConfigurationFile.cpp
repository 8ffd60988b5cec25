// Reading and writing configuration.json.

#include "model/Configuration.h"
#include "model/ConfigurationText.h"
#include "model/FileAccess.h"
#include "model/JsonDocument.h"
#include "model/JsonLayout.h"

#include <cmath>

// Sets the private fields of a configuration, which only load may set.
class ConfigurationFileAccess
{
public:
    // Records why this configuration must never replace its file; store quotes the reason in the
    // error it throws when the configuration leaves its file untouched.
    static void leaveUntouched (Configuration& configuration, std::string because)
    {
        configuration.untouchedBecause = std::move (because);
    }

    // Read by store to build its refusal message.
    static const std::string& untouchedBecause (const Configuration& configuration)
    {
        return configuration.untouchedBecause;
    }

    // Set by FileReader::read when an identity had to be generated. Cleared by
    // loadStartingConfiguration only after its save returned.
    static void setFirstWriteDue (Configuration& configuration, bool due) { configuration.firstWriteDue = due; }
};

namespace fs = std::filesystem;
using configuration_json::JsonValue;
using configuration_json::LayoutNode;

namespace
{
// Parallel to channelMembers: index c names the key and the Scene member of the same channel. Both
// the reader and the writer walk c from 0 to 2 over the two arrays.
const char* const channelKeys[] = { "channelPad1", "channelPad2", "channelSensor" };

std::optional<Channel> Scene::*const channelMembers[] = { &Scene::channelPad1, &Scene::channelPad2,
                                                          &Scene::channelSensor };

// Scenes are numbered from 1 in the file: index 0 gives "scene1", and the last index gives "scene"
// followed by numScenes.
std::string sceneKey (int index)
{
    return "scene" + std::to_string (index + 1);
}

// The folder of the path: the path without its last component.
void createFolderOf (const fs::path& path)
{
    // For a bare file name the parent path is empty, and createFolders then makes nothing.
    configuration_file::createFolders (path.parent_path());
}

// Gives the "found" part of error messages; numbers keep their text as it stood in the file, so
// 1e400 is shown as written.
std::string describe (const JsonValue& value)
{
    switch (value.type)
    {
        case JsonValue::Type::null:     return "null";
        case JsonValue::Type::boolean:  return value.boolean ? "true" : "false";
        case JsonValue::Type::integer:  return "the integer " + value.text;
        case JsonValue::Type::floating: return "the floating-point number " + value.text;
        case JsonValue::Type::string:   return "a string";
        case JsonValue::Type::array:    return "an array";
        case JsonValue::Type::object:   return "an object";
    }
    // Reached only for a type value outside the listed enumerators.
    return "an unknown value";
}

// Reads the members of a parsed file into a configuration under the type rules; a value of
// the wrong type throws a ConfigurationError that names the file, the key and both types.
class FileReader
{
public:
    explicit FileReader (const fs::path& filePath) : path (filePath) {}

    // A missing key takes its default, while a present key of the wrong type throws through
    // wrongType. Fields assigned before that throw stay assigned in the configuration.
    void read (const JsonValue& root, Configuration& configuration) const
    {
        if (root.type != JsonValue::Type::object)
            throw ConfigurationError ("The configuration file " + path.string()
                                          + " must hold an object, but it holds " + describe (root) + ".",
                                      "", "an object", describe (root));

        const auto machineUuid = readString (root, "", "machineUuid", std::nullopt);
        // Example: a file with machineUuid but no userUuid keeps the machine's identity, gets a
        // new user identity, and marks the first write as due.
        configuration.machineUuid = machineUuid ? *machineUuid : generateUuid();
        const auto userUuid = readString (root, "", "userUuid", std::nullopt);
        configuration.userUuid = userUuid ? *userUuid : generateUuid();
        // Identities the file does not hold would be made anew at every start until saved.
        ConfigurationFileAccess::setFirstWriteDue (configuration, ! machineUuid || ! userUuid);
        configuration.firstName = readString (root, "", "firstName", "").value();
        configuration.lastName = readString (root, "", "lastName", "").value();
        configuration.email = readString (root, "", "email", "").value();
        configuration.deviceConnected = readBoolean (root, "", "deviceConnected", false);
        configuration.telemetryOptIn = readBoolean (root, "", "telemetryOptIn", false);
        configuration.releaseChannel = readString (root, "", "releaseChannel", "STABLE").value();
        // Taken as it stands; nothing here checks it against numScenes.
        configuration.currentScene = readInteger (root, "", "currentScene", 1);

        // Another type than an array means no folders, not an error.
        if (const auto* folders = root.find ("directories"); folders && folders->type == JsonValue::Type::array)
        {
            // Every element must be a string; the first one that is not throws with its index in
            // the key, for example "directories[2]".
            for (size_t i = 0; i < folders->elements.size(); ++i)
            {
                const auto& element = folders->elements[i];
                if (element.type != JsonValue::Type::string)
                    wrongType ("directories[" + std::to_string (i) + "]", "a string", element);
                configuration.directories.push_back (element.text);
            }
        }

        for (int i = 0; i < Configuration::numScenes; ++i)
        {
            const auto key = sceneKey (i);
            const auto* scene = root.find (key);
            // Another type than an object gives a default scene, not an error.
            configuration.scenes[static_cast<size_t> (i)] =
                (scene && scene->type == JsonValue::Type::object) ? readScene (*scene, key + ".") : Scene {};
        }
    }

private:
    // A reference: the reader must not outlive the path it was given, which read ensures by using
    // it only as a temporary.
    const fs::path& path;

    // The key is the dotted path from the root, for example "scene2.channelPad1.volume", so the
    // user can find the value in the file.
    [[noreturn]] void wrongType (const std::string& key, const std::string& expected, const JsonValue& found) const
    {
        const auto foundText = describe (found);
        throw ConfigurationError ("The configuration file " + path.string() + " cannot be used: \"" + key
                                      + "\" must be " + expected + ", but it is " + foundText + ".",
                                  key, expected, foundText);
    }

    // A nullopt fallback lets the caller tell a missing key from a present one, which the
    // identities need. With a string fallback the result always has a value, so value() cannot
    // throw.
    std::optional<std::string> readString (const JsonValue& object, const std::string& prefix, const char* key,
                                           std::optional<std::string> fallback) const
    {
        const auto* value = object.find (key);
        if (value == nullptr)
            return fallback;
        if (value->type != JsonValue::Type::string)
            wrongType (prefix + key, "a string", *value);
        return value->text;
    }

    bool readBoolean (const JsonValue& object, const std::string& prefix, const char* key, bool fallback) const
    {
        const auto* value = object.find (key);
        if (value == nullptr)
            return fallback;
        if (value->type != JsonValue::Type::boolean)
            wrongType (prefix + key, "true or false", *value);
        return value->boolean;
    }

    // The integer check comes first, so 2.5 is reported as not an integer. An integer outside 32
    // bits, such as 3000000000, has no int32 and is reported with the range.
    int32_t readInteger (const JsonValue& object, const std::string& prefix, const char* key, int32_t fallback) const
    {
        const auto* value = object.find (key);
        if (value == nullptr)
            return fallback;
        if (value->type != JsonValue::Type::integer)
            wrongType (prefix + key, "an integer", *value);
        if (! value->int32)
            wrongType (prefix + key, "an integer from -2147483648 to 2147483647", *value);
        return *value->int32;
    }

    // Accepts an integer as well, so "volume": 1 reads as 1.0f. 1e39 is refused here rather than
    // becoming infinite.
    float readFloat (const JsonValue& object, const std::string& prefix, const char* key, float fallback) const
    {
        const auto* value = object.find (key);
        if (value == nullptr)
            return fallback;
        if (value->type != JsonValue::Type::integer && value->type != JsonValue::Type::floating)
            wrongType (prefix + key, "a number", *value);
        // A value beyond the float range would become infinite, which save cannot write.
        const auto nearest = configuration_json::nearestFloat (value->number);
        if (! nearest)
            wrongType (prefix + key, "a number within the 32-bit float range", *value);
        return *nearest;
    }

    // A channel key holding a non-object, or an object without a non-empty string filePath, is
    // skipped silently, so that channel stays empty. Only the scene name and the channel values
    // are checked for type.
    Scene readScene (const JsonValue& object, const std::string& prefix) const
    {
        Scene scene;
        scene.name = readString (object, prefix, "name", "").value();
        for (size_t c = 0; c < 3; ++c)
        {
            const auto* channel = object.find (channelKeys[c]);
            if (channel == nullptr || channel->type != JsonValue::Type::object)
                continue;
            const auto* filePath = channel->find ("filePath");
            // Only an object with a non-empty filePath holds a sample; anything else is none.
            if (filePath == nullptr || filePath->type != JsonValue::Type::string || filePath->text.empty())
                continue;
            scene.*channelMembers[c] = readChannel (*channel, prefix + channelKeys[c] + ".");
        }
        return scene;
    }

    // Precondition: filePath exists and is a string, as readScene has checked. Each missing value
    // keeps the default the Channel was constructed with.
    Channel readChannel (const JsonValue& object, const std::string& prefix) const
    {
        Channel channel;
        channel.filePath = object.find ("filePath")->text;
        channel.name = readString (object, prefix, "name", "Unnamed").value();
        channel.volume = readFloat (object, prefix, "volume", channel.volume);
        channel.threshold = readInteger (object, prefix, "threshold", channel.threshold);
        channel.sensitivity = readInteger (object, prefix, "sensitivity", channel.sensitivity);
        channel.gain = readFloat (object, prefix, "gain", channel.gain);
        return channel;
    }
};

// Called for each channel that will be written; a NaN gain in the second pad of the first scene
// throws with the key "scene1.channelPad2.gain" and "not a number".
void checkFinite (float value, int sceneIndex, const char* channelKey, const char* field, const fs::path& path)
{
    if (std::isfinite (value))
        return;
    const auto key = sceneKey (sceneIndex) + "." + channelKey + "." + field;
    const auto found = std::isnan (value) ? std::string ("not a number") : std::string (value > 0 ? "infinite" : "minus infinite");
    throw ConfigurationError ("The configuration cannot be saved to " + path.string() + ": \"" + key
                                  + "\" must be a finite number, but it is " + found + ".",
                              key, "a finite number", found);
}

// Writes all six fields, whether or not they differ from the defaults.
LayoutNode channelNode (const Channel& channel)
{
    auto node = LayoutNode::object();
    node.add ("filePath", LayoutNode::text (channel.filePath));
    node.add ("name", LayoutNode::text (channel.name));
    node.add ("volume", LayoutNode::floating (channel.volume));
    node.add ("threshold", LayoutNode::integer (channel.threshold));
    node.add ("sensitivity", LayoutNode::integer (channel.sensitivity));
    node.add ("gain", LayoutNode::floating (channel.gain));
    return node;
}

// Throws before anything is serialized, so a non-finite value never yields partial text.
LayoutNode rootNode (const Configuration& configuration, const fs::path& path)
{
    auto root = LayoutNode::object();
    root.add ("machineUuid", LayoutNode::text (configuration.machineUuid));
    root.add ("userUuid", LayoutNode::text (configuration.userUuid));
    root.add ("firstName", LayoutNode::text (configuration.firstName));
    root.add ("lastName", LayoutNode::text (configuration.lastName));
    root.add ("email", LayoutNode::text (configuration.email));
    root.add ("deviceConnected", LayoutNode::boolean (configuration.deviceConnected));
    root.add ("telemetryOptIn", LayoutNode::boolean (configuration.telemetryOptIn));
    root.add ("releaseChannel", LayoutNode::text (configuration.releaseChannel));
    root.add ("currentScene", LayoutNode::integer (configuration.currentScene));
    root.add ("directories", LayoutNode::stringArray (configuration.directories));

    for (int i = 0; i < Configuration::numScenes; ++i)
    {
        const auto& scene = configuration.scenes[static_cast<size_t> (i)];
        auto node = LayoutNode::object();
        node.add ("name", LayoutNode::text (scene.name));
        for (size_t c = 0; c < 3; ++c)
        {
            const auto& channel = scene.*channelMembers[c];
            // A channel with an empty filePath is left out; readScene would read it back as no
            // channel anyway, so a save and load cycle keeps the same scenes.
            if (! channel || channel->filePath.empty())
                continue;
            checkFinite (channel->volume, i, channelKeys[c], "volume", path);
            checkFinite (channel->gain, i, channelKeys[c], "gain", path);
            node.add (channelKeys[c], channelNode (*channel));
        }
        root.add (sceneKey (i), std::move (node));
    }
    return root;
}
} // namespace

namespace configuration_text
{
// Builds the whole layout first, so a ConfigurationError from checkFinite leaves nothing to store.
std::string write (const Configuration& configuration, const fs::path& path)
{
    return configuration_json::writeLayout (rootNode (configuration, path));
}

// Text that does not parse is read as an empty object, giving defaults and fresh identities, and
// false is returned. Text that parses but holds a wrong type throws instead.
bool read (std::string_view text, Configuration& configuration, const fs::path& path)
{
    const auto root = configuration_json::parseStrict (text);
    JsonValue empty;
    empty.type = JsonValue::Type::object;
    FileReader (path).read (root ? *root : empty, configuration);
    return root.has_value();
}
} // namespace configuration_text

namespace configuration_text
{
// The folder is made before the refusal is checked. The refusal carries operation_not_permitted
// and the reason recorded by leaveUntouched.
void store (const fs::path& path, const Configuration& configuration, std::string_view text)
{
    createFolderOf (path);
    if (configuration.leavesFileUntouched())
        throw fs::filesystem_error ("cannot save the configuration: the file is left untouched, since it "
                                        + ConfigurationFileAccess::untouchedBecause (configuration),
                                    path, std::make_error_code (std::errc::operation_not_permitted));
    configuration_file::replaceFile (path, text);
}
} // namespace configuration_text

namespace
{
// What load found and did, for the one who tells the user.
struct LoadReport
{
    // Either the bytes read, or the problem that stopped the read, with missing set only for a
    // file that is absent.
    configuration_file::FileContent file;
    std::string notUsed;  // why the file was not used, as a sentence; empty when it was
    // Empty unless keepCopy succeeded.
    fs::path keptAs;      // where its bytes were kept
    // The reason keepCopy failed; empty otherwise.
    std::string keepError;
};

// aboutFile("/a/c.json", "is not valid JSON") gives "The configuration file /a/c.json is not valid
// JSON."
std::string aboutFile (const fs::path& path, const std::string& problem)
{
    return "The configuration file " + path.string() + " " + problem + ".";
}

// The next save would replace a file that load did not use: its bytes are kept under a new
// name first. When they cannot be, the file stays as it is for good: the configuration
// that stands in for it never saves.
void keepOrLeaveUntouched (const fs::path& path, Configuration& configuration, LoadReport& report)
{
    const auto& file = report.file;
    // A file whose bytes could not be read (not regular, too large, unreadable) cannot be copied,
    // so its own problem becomes the reason to leave it untouched.
    if (! file.bytes)
    {
        ConfigurationFileAccess::leaveUntouched (configuration, file.problem);
        return;
    }
    // Success returns before leaveUntouched; both catches fall through to it with keepError set.
    try
    {
        report.keptAs = configuration_file::keepCopy (path, *file.bytes);
        return;
    }
    catch (const fs::filesystem_error& error)
    {
        report.keepError = error.code().message();
    }
    catch (const std::exception& error)
    {
        report.keepError = error.what();
    }
    ConfigurationFileAccess::leaveUntouched (configuration, "could not be kept: " + report.keepError);
}

// Handles four outcomes. A missing file gives defaults silently, and so does an empty one, which
// is neither reported nor copied. A file that is not JSON or cannot be read is reported and kept,
// or else left untouched. A wrong type throws out of here to the caller.
std::shared_ptr<Configuration> loadFile (const fs::path& path, LoadReport& report)
{
    createFolderOf (path);

    auto configuration = std::make_shared<Configuration>();
    // The same mutex that save and the saver's currentText take, held for the whole fill.
    const std::lock_guard<std::recursive_mutex> lock (configuration->mutex);
    report.file = configuration_file::readRegularFile (path);
    const auto& file = report.file;
    if (! file.bytes)
    {
        // Empty text: defaults with fresh identities, so a first write becomes due.
        configuration_text::read ({}, *configuration, path);
        // missing holds only for ENOENT or ENOTDIR; any other failure is a file that exists and
        // must be protected.
        if (! file.missing)
        {
            report.notUsed = aboutFile (path, file.problem);
            keepOrLeaveUntouched (path, *configuration, report);
        }
        return configuration;
    }
    // An empty file fails to parse but is not reported: it holds nothing worth keeping.
    if (! configuration_text::read (*file.bytes, *configuration, path) && ! file.bytes->empty())
    {
        report.notUsed = aboutFile (path, "is not valid JSON");
        keepOrLeaveUntouched (path, *configuration, report);
    }
    return configuration;
}

// The defaults, as load gives them for a missing file.
std::shared_ptr<Configuration> makeDefaults()
{
    // The empty path only appears in messages, and empty text cannot reach a wrong-type error, so
    // this does not throw from reading.
    auto configuration = std::make_shared<Configuration>();
    configuration_text::read ({}, *configuration, {});
    return configuration;
}
} // namespace

// Discards the report: the caller hears nothing of a kept copy, and a wrong-type error propagates.
std::shared_ptr<Configuration> Configuration::load (const fs::path& path)
{
    LoadReport report;
    return loadFile (path, report);
}

// Does not let a load error escape. The message goes to loadError, the configuration falls back to
// defaults, and the file is kept or left untouched, so a later save replaces it only after its
// bytes have been copied.
StartingConfiguration loadStartingConfiguration (const fs::path& path)
{
    StartingConfiguration start;
    LoadReport report;
    try
    {
        start.configuration = loadFile (path, report);
    }
    catch (const std::exception& error)
    {
        start.loadError = error.what();
        start.configuration = makeDefaults();
        // The bytes that failed, read again only when load failed before it read them.
        if (! report.file.bytes)
            report.file = configuration_file::readRegularFile (path);
        if (! report.file.missing)
            keepOrLeaveUntouched (path, *start.configuration, report);
    }

    // A file that is merely not JSON was kept without a word; one left untouched is told.
    if (start.configuration->leavesFileUntouched())
    {
        // An exception's message takes precedence over notUsed.
        if (! start.loadError)
            start.loadError = report.notUsed;
    }
    else if (start.configuration->awaitsFirstWrite())
    {
        // Saved here so new identities reach the disk before the run goes on; the flag is cleared
        // only after save returned.
        try
        {
            Configuration::save (path, start.configuration);
            ConfigurationFileAccess::setFirstWriteDue (*start.configuration, false);
        }
        catch (const std::exception&)
        {
            // Still due: the run's saver writes it, and tells of a failure.
        }
    }
    // Copied on every path; both are empty when nothing was kept.
    start.keptAs = report.keptAs;
    start.keepError = report.keepError;
    return start;
}

// Returns false only for a null configuration, after making the folder. Otherwise it returns true
// or throws: ConfigurationError from write, filesystem_error from store.
bool Configuration::save (const fs::path& path, std::shared_ptr<Configuration> configuration)
{
    createFolderOf (path);
    if (configuration == nullptr)
        return false;

    const std::lock_guard<std::recursive_mutex> lock (configuration->mutex);
    // write runs before store, so a non-finite value throws before the file is touched.
    configuration_text::store (path, *configuration, configuration_text::write (*configuration, path));
    return true;
}
