#pragma once

#include "platform/RegularFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Samples found and opened by the bytes of their paths (see PathBytes.h): names that are
// not UTF-8 are listed, opened and read like any other.
namespace platform
{
// The samples of a library folder: the regular files (after following symbolic links)
// directly inside it whose names end in ".wav" in any case, hidden ones included, as full
// paths, ordered by compareIgnoringCase and, when that finds no difference, by their bytes.
// Empty for a missing folder or anything that is not a folder.
std::vector<std::string> listSampleFiles (std::string_view folder);

// The sample that a channel's stored path names, as the bytes of that path: nothing for an
// empty path, or a relative one, which would be looked up in whatever the working directory
// happens to be.
std::optional<juce::File> sampleFileAt (std::string_view path);

// As AudioFormatManager::createReaderFor (file): each registered format that takes the
// file's extension, in order, is given a stream on the file until one makes a reader of it;
// but the extension is matched on the path's bytes, and only a regular file is opened
// (openRegularFile): nothing waits on a named pipe or a terminal, nor opens a device. Every
// sample is opened here. With readAheadBytes, the stream reads that much at a time. No call
// to the file waits longer than the waits allow: when the system fails a call, the file
// is cut short or a call takes too long (see RegularFileStream), no reader is made and
// readFailed, when given, is set; it is cleared otherwise.
std::unique_ptr<juce::AudioFormatReader> createReaderFor (juce::AudioFormatManager& formats, const juce::File& file,
                                                         int readAheadBytes = 0, const FileWaits& waits = FileWaits(),
                                                         bool* readFailed = nullptr);
} // namespace platform
