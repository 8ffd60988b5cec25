/*
 * Moves path bytes into and out of JUCE strings and files without JUCE decoding them, and does all
 * looking inside a path (names, extensions, case-blind order) on the bytes here. stringFromBytes
 * keeps a path's bytes and builds the string with its length. displayableText swaps invalid UTF-8
 * for U+FFFD through withInvalidUtf8Replaced, for the screen only. fileFromBytes resolves the home
 * folder, the working directory and dot elements on bytes, and hands only the finished path to
 * JUCE. compareIgnoringCase walks both texts with takeCharacter, which uses utf8::sequenceLength
 * to find whole sequences.
 */
#include "platform/PathBytes.h"

#include "model/Utf8.h"

#include <filesystem>
#include <system_error>

#include <pwd.h>

namespace platform
{
namespace
{
std::string_view upToNul (std::string_view bytes)
{
    return bytes.substr (0, bytes.find ('\0'));
}

// "." and ".." elements and empty ones resolved, without a trailing separator; a path
// taken from the root even when it does not start with "/" (an empty or relative home).
std::string withoutDotsAndDoubledSeparators (const std::string& path)
{
    // The leading "/" roots every path, so ".." never climbs past the root: "a/../../b" becomes
    // "/b".
    auto normal = std::filesystem::path ("/" + path).lexically_normal().native();
    // It keeps a trailing separator, and a path of separators alone as it is.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// The code point of the character at the start of the text, a byte that does not begin a
// valid sequence counting as the Latin-1 character of that value; advances past it.
juce::juce_wchar takeCharacter (std::string_view text, size_t& position)
{
    // ASCII bytes are their own code point and need no sequence lookup.
    if (static_cast<unsigned char> (text[position]) < 0x80)
        return (juce::juce_wchar) text[position++];
    const auto rest = text.substr (position);
    const auto length = utf8::sequenceLength (rest);
    const auto byte = [&rest] (size_t k) { return (juce::juce_wchar) static_cast<unsigned char> (rest[k]); };
    // A byte that starts no valid sequence is taken alone as its Latin-1 value: 0xE9 gives U+00E9.
    if (length <= 1)
    {
        ++position;
        return byte (0);
    }
    position += length;
    if (length == 2)
        return ((byte (0) & 0x1f) << 6) | (byte (1) & 0x3f);
    if (length == 3)
        return ((byte (0) & 0x0f) << 12) | ((byte (1) & 0x3f) << 6) | (byte (2) & 0x3f);
    return ((byte (0) & 0x07) << 18) | ((byte (1) & 0x3f) << 12) | ((byte (2) & 0x3f) << 6) | (byte (3) & 0x3f);
}
} // namespace

juce::String stringFromBytes (std::string_view bytes)
{
    const auto text = upToNul (bytes);
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

std::string bytesOf (const juce::String& text)
{
    return text.toStdString();
}

std::string bytesOf (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

bool isAbsolutePath (std::string_view path)
{
    return ! path.empty() && (path[0] == '/' || path[0] == '~');
}

juce::File fileFromBytes (std::string_view bytes)
{
    // Bytes after a NUL are ignored, so "\0abc" counts as empty.
    const auto path = upToNul (bytes);
    if (path.empty())
        return {};

    std::string full;
    if (path[0] == '/')
    {
        full = path;
    }
    else if (path[0] == '~')
    {
        // npos becomes the end, so "~bob/x" gives user "bob" and rest "/x", and "~" alone gives an
        // empty user and an empty rest.
        const auto slash = std::min (path.find ('/'), path.size());
        const auto user = path.substr (1, slash - 1);
        std::string home;
        if (user.empty())
            home = homeFolder();
        else if (const auto* entry = ::getpwnam (std::string (user).c_str()))
            home = entry->pw_dir;
        else
            return juce::File::createFileWithoutCheckingPath (stringFromBytes (path)); // as JUCE leaves it
        full = home + std::string (path.substr (slash));
    }
    else
    {
        std::error_code error;
        const auto workingDirectory = std::filesystem::current_path (error);
        // Without a readable working directory a relative path gives File().
        if (error)
            return {};
        full = workingDirectory.native() + "/" + std::string (path);
    }
    return juce::File::createFileWithoutCheckingPath (stringFromBytes (withoutDotsAndDoubledSeparators (full)));
}

std::string_view fileNameOf (std::string_view path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string_view::npos ? path : path.substr (slash + 1);
}

std::string_view nameWithoutExtension (std::string_view path)
{
    const auto name = fileNameOf (path);
    const auto dot = name.rfind ('.');
    // A dot at position 0 keeps ".hits" whole, and "a.tar.gz" gives "a.tar".
    return dot == std::string_view::npos || dot == 0 ? name : name.substr (0, dot);
}

bool hasExtension (std::string_view path, std::string_view extension)
{
    // An extension longer than the path cannot match.
    if (path.size() < extension.size())
        return false;
    const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; };
    const auto end = path.substr (path.size() - extension.size());
    for (size_t i = 0; i < end.size(); ++i)
        if (lower (end[i]) != lower (extension[i]))
            return false;
    return true;
}

std::string withInvalidUtf8Replaced (std::string_view bytes)
{
    std::string text;
    text.reserve (bytes.size());
    for (size_t i = 0; i < bytes.size();)
    {
        // Each invalid byte is replaced on its own: "Caf\xe9" gives "Caf" followed by U+FFFD.
        if (const auto length = utf8::sequenceLength (bytes.substr (i)); length > 0)
        {
            text.append (bytes.data() + i, length);
            i += length;
        }
        else
        {
            text += "\xef\xbf\xbd"; // U+FFFD REPLACEMENT CHARACTER
            ++i;
        }
    }
    return text;
}

juce::String displayableText (std::string_view bytes)
{
    const auto shown = withInvalidUtf8Replaced (upToNul (bytes));
    return juce::String::fromUTF8 (shown.data(), (int) shown.size());
}

int compareIgnoringCase (std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
    {
        const auto left = takeCharacter (a, i);
        const auto right = takeCharacter (b, j);
        // Equal code points skip case folding.
        if (left == right)
            continue;
        const auto upperLeft = juce::CharacterFunctions::toUpperCase (left);
        const auto upperRight = juce::CharacterFunctions::toUpperCase (right);
        if (upperLeft != upperRight)
            return upperLeft < upperRight ? -1 : 1;
    }
    // When one text runs out first, the longer one sorts after: "ab" against "abc" gives -1.
    return (i < a.size() ? 1 : 0) - (j < b.size() ? 1 : 0);
}
} // namespace platform
