/*
 * Bytes collects the output in order: text appends a four-character chunk id, and little or big
 * append an integer of a given byte width. pcmFile uses these to lay out the header for each
 * Container, then appends the samples in that container's byte order. The three-argument overload
 * derives an honest claim from the samples, so a test can set an honest file beside one that
 * claims more. stereoTones supplies the samples, and write puts the bytes on disk.
 */
#pragma once

// 16-bit PCM sample files written byte by byte, so that their headers can claim more audio
// than they hold: a recorder that was interrupted leaves its data size at 0xFFFFFFFF, and an
// RF64 header can claim terabytes.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace damaged_samples
{
enum class Container
{
    wav,
    rf64,
    aiff
};

// RF64 shares the .wav extension; only AIFF gets its own.
inline const char* extension (Container container)
{
    return container == Container::aiff ? ".aiff" : ".wav";
}

class Bytes
{
public:
    // Expects at least four characters and writes no terminator.
    void text (const char* fourCharacters)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back ((uint8_t) fourCharacters[i]);
    }

    // Least significant byte first: little (0x1234, 2) appends 0x34 then 0x12, and any bytes above
    // size are dropped.
    void little (uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            data.push_back ((uint8_t) (value >> (8 * i)));
    }

    // Most significant byte first: big (0x1234, 2) appends 0x12 then 0x34.
    void big (uint64_t value, int size)
    {
        for (int i = size; --i >= 0;)
            data.push_back ((uint8_t) (value >> (8 * i)));
    }

    std::vector<uint8_t> data;
};

// A claim too large for a 32-bit field becomes 0xFFFFFFFF, the value an interrupted recorder
// leaves.
inline uint32_t clamp32 (uint64_t value)
{
    return (uint32_t) std::min<uint64_t> (value, 0xFFFFFFFFu);
}

// A file of the given interleaved samples whose header claims claimedDataBytes of audio.
inline std::vector<uint8_t> pcmFile (Container container, int numChannels, int sampleRate,
                                     const std::vector<int16_t>& interleaved, uint64_t claimedDataBytes)
{
    // Bytes per frame at 16 bits: 4 for stereo.
    const auto blockAlign = (uint64_t) numChannels * 2;
    Bytes out;
    // The 16-byte fmt chunk shared by WAV and RF64; its byte rate is rate times blockAlign, so
    // 176400 for 44100 Hz stereo.
    const auto format = [&] {
        out.text ("fmt ");
        out.little (16, 4);
        out.little (1, 2); // PCM
        out.little ((uint64_t) numChannels, 2);
        out.little ((uint64_t) sampleRate, 4);
        out.little ((uint64_t) sampleRate * blockAlign, 4);
        out.little (blockAlign, 2);
        out.little (16, 2);
    };

    switch (container)
    {
        case Container::wav:
            out.text ("RIFF");
            // 36 counts WAVE (4), the fmt chunk (8 + 16) and the data header (8).
            out.little (clamp32 (36 + claimedDataBytes), 4);
            out.text ("WAVE");
            format();
            out.text ("data");
            out.little (clamp32 (claimedDataBytes), 4);
            break;

        case Container::rf64:
            out.text ("RF64");
            // Both 32-bit sizes are 0xFFFFFFFF, so a reader must take the real sizes from ds64.
            out.little (0xFFFFFFFF, 4);
            out.text ("WAVE");
            out.text ("ds64");
            out.little (28, 4);
            // 72 counts WAVE (4), the ds64 chunk (8 + 28), fmt (24) and the data header (8).
            out.little (72 + claimedDataBytes, 8); // RIFF size
            out.little (claimedDataBytes, 8);      // data size
            out.little (claimedDataBytes / blockAlign, 8);
            out.little (0, 4);                     // no table
            format();
            out.text ("data");
            out.little (0xFFFFFFFF, 4);
            break;

        case Container::aiff:
        {
            out.text ("FORM");
            // 46 counts AIFF (4), COMM (8 + 18), the SSND header (8) and its offset and block size
            // (8).
            out.big (clamp32 (46 + claimedDataBytes), 4);
            out.text ("AIFF");
            out.text ("COMM");
            out.big (18, 4);
            out.big ((uint64_t) numChannels, 2);
            out.big (clamp32 (claimedDataBytes / blockAlign), 4);
            out.big (16, 2);
            // The rate as an 80-bit extended float.
            int exponent = 0;
            // Ends at floor (log2 (rate)): for 44100, 2 << 15 is 65536, which exceeds it, so
            // exponent is 15 and the stored value is 16398.
            while ((2 << exponent) <= sampleRate)
                ++exponent;
            out.big ((uint64_t) (16383 + exponent), 2);
            // Moves the rate's top bit to bit 63, the explicit integer bit of the mantissa: 44100
            // << 48.
            out.big ((uint64_t) sampleRate << (63 - exponent), 8);
            out.text ("SSND");
            out.big (clamp32 (8 + claimedDataBytes), 4);
            out.big (0, 4); // offset
            out.big (0, 4); // block size
            break;
        }
    }

    // Only the given samples follow, whatever the header claimed; AIFF stores them big-endian, WAV
    // and RF64 little-endian.
    for (const auto sample : interleaved)
    {
        if (container == Container::aiff)
            out.big ((uint16_t) sample, 2);
        else
            out.little ((uint16_t) sample, 2);
    }
    return out.data;
}

// The same file with an honest header.
inline std::vector<uint8_t> pcmFile (Container container, int numChannels, int sampleRate,
                                     const std::vector<int16_t>& interleaved)
{
    // Two bytes per value: 1000 stereo frames are 2000 values, which claim 4000 bytes.
    return pcmFile (container, numChannels, sampleRate, interleaved, interleaved.size() * 2);
}

// numFrames frames of two different sines, interleaved.
inline std::vector<int16_t> stereoTones (int numFrames, int sampleRate)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < numFrames; ++i)
    {
        // Both channels are taken at the same instant, 330 Hz in the first and 510 Hz in the
        // second, each below full scale.
        const double t = (double) i / sampleRate;
        samples.push_back ((int16_t) (12000.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t)));
        samples.push_back ((int16_t) (9000.0 * std::sin (2.0 * juce::MathConstants<double>::pi * 510.0 * t)));
    }
    return samples;
}

inline bool write (const juce::File& file, const std::vector<uint8_t>& bytes)
{
    // True when the bytes replaced the file's content.
    return file.replaceWithData (bytes.data(), bytes.size());
}
} // namespace damaged_samples
