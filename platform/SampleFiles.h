#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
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

// Opens a stream on a file; nullptr when it cannot.
using StreamOpener = std::function<std::unique_ptr<juce::InputStream> (const juce::File&)>;

// As AudioFormatManager::createReaderFor (file): each registered format that takes the
// file's extension, in order, is given a stream from open until one makes a reader of it;
// but the extension is matched on the path's bytes. Without an opener the stream is
// File::createInputStream's.
std::unique_ptr<juce::AudioFormatReader> createReaderFor (juce::AudioFormatManager& formats, const juce::File& file,
                                                         const StreamOpener& open = {});
} // namespace platform
