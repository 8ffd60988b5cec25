// The committed pictures: the layout scales them by their size, so a rerun of the
// picture generator must keep sizes and an alpha channel.
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Holds the fields read from a PNG's IHDR chunk; valid stays false, and the rest zero, when the
// file is missing, too short or not a PNG.
struct PngHeader
{
    bool valid = false;
    juce::uint32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
};

PngHeader readPngHeader (const juce::File& file)
{
    juce::MemoryBlock data;
    PngHeader header;
    // 33 bytes cover the 8-byte signature, the 4-byte chunk length, the 4-byte type, 13 bytes of
    // IHDR data and its 4-byte CRC.
    if (! file.loadFileAsData (data) || data.getSize() < 33)
        return header;
    const auto* bytes = static_cast<const juce::uint8*> (data.getData());
    static const juce::uint8 signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    // Bytes 8 to 11 hold the chunk length and are skipped; PNG requires IHDR to be the first
    // chunk.
    if (std::memcmp (bytes, signature, 8) != 0 || std::memcmp (bytes + 12, "IHDR", 4) != 0)
        return header;
    header.valid = true;
    header.width = juce::ByteOrder::bigEndianInt (bytes + 16);
    header.height = juce::ByteOrder::bigEndianInt (bytes + 20);
    header.bitDepth = bytes[24];
    header.colourType = bytes[25];
    return header;
}
} // namespace

TEST (ResourcePictures, KeepTheirSizesAndAlphaChannel)
{
    // PNG colour type 6 is truecolour with alpha; with bit depth 8 that is 8 bits per channel.
    constexpr int rgba = 6;
    const struct { const char* name; juce::uint32 width, height; } pictures[] = {
        { "header.png", 750, 180 },
        { "connect.png", 541, 542 },
        { "icon.png", 256, 256 },
    };

    for (const auto& picture : pictures)
    {
        SCOPED_TRACE (picture.name);
        const auto header = readPngHeader (juce::File (KOLVEX_RESOURCES_DIR).getChildFile (picture.name));
        // ASSERT returns from the test body, so one unreadable picture ends the whole loop.
        ASSERT_TRUE (header.valid);
        EXPECT_EQ (header.width, picture.width);
        EXPECT_EQ (header.height, picture.height);
        EXPECT_EQ (header.bitDepth, 8);
        EXPECT_EQ (header.colourType, rgba);
    }
}
