#pragma once

#include "platform/DataFolder.h" // homeFolder

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

// File names are bytes, and names from disks of older systems are often not UTF-8 (a
// Latin-1 "Caf\xe9"). JUCE 7.0.5 reads its strings as UTF-8 throughout: the forms of
// juce::String that take no length size their copy by decoding and then copy up to the
// NUL, so a lead byte without its continuation bytes (Latin-1 a grave before a letter) or a
// stray 0x80 makes them write past their allocation; File::getFileName, getChildFile, the
// directory iterators, getCurrentWorkingDirectory and the home folder all use such forms,
// and comparisons stop early at the same bytes. So a path reaches JUCE only as a byte-exact
// string made with its length, carried (copied, opened, handed on) but never cut, searched,
// compared or shown by JUCE; everything that looks inside a path works on its bytes here.
namespace platform
{
// A JUCE string holding exactly these bytes (up to the first NUL), for carrying a path.
juce::String stringFromBytes (std::string_view bytes);
// The bytes of a JUCE string (up to its first NUL); a path's bytes as they were put in.
std::string bytesOf (const juce::String& text);
std::string bytesOf (const juce::File& file);

// Whether the path is absolute as JUCE takes it: it starts with "/" or "~".
bool isAbsolutePath (std::string_view path);

// The file at the path, as File::getCurrentWorkingDirectory().getChildFile gives it for a
// path in UTF-8: a relative path is taken from the working directory and "~" or "~name"
// from the home folder (homeFolder); "." and ".." elements and doubled or trailing separators are
// resolved. An empty path (or one that starts with a NUL) gives File().
juce::File fileFromBytes (std::string_view path);

// The last element of a path.
std::string_view fileNameOf (std::string_view path);
// The last element without its extension (from its last "."); a name whose only dot is its
// first character (".hits") stays whole.
std::string_view nameWithoutExtension (std::string_view path);
// Whether the path ends with the extension (".wav"), its ASCII letters in either case.
bool hasExtension (std::string_view path, std::string_view extension);

// Valid UTF-8 as it is, and U+FFFD for each byte that is not part of valid UTF-8: text from
// outside as it is shown, and as it is sent where UTF-8 is required.
std::string withInvalidUtf8Replaced (std::string_view bytes);

// Text for the screen: up to the first NUL, with invalid UTF-8 replaced as above. For
// display only: paths keep their bytes so that the file can be opened.
juce::String displayableText (std::string_view bytes);

// Orders two paths as text without regard to case: character by character after JUCE's own
// case folding, a byte that is not part of valid UTF-8 counting as the Latin-1 character it
// most likely is. 0 for paths that differ only in case. For valid UTF-8 this is JUCE's
// compareIgnoreCase.
int compareIgnoringCase (std::string_view a, std::string_view b);
} // namespace platform
