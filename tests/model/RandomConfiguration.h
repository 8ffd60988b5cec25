#pragma once

#include "model/Configuration.h"
#include "model/Utf8.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace model_testing
{
// Makes configurations from any source of 32-bit words (a seeded generator in the property
// test, the fuzzer's bytes in the fuzz target): strings of every byte 0x00 to 0xFF, broken
// and valid UTF-8, the bytes the writer escapes; floats of every finite bit pattern;
// extreme integers. Everything save can write, nothing it refuses.
template <typename Next>
class RandomConfigurationMaker
{
public:
    explicit RandomConfigurationMaker (Next& source) : next (source) {}

    std::shared_ptr<Configuration> make()
    {
        auto configuration = std::make_shared<Configuration>();
        configuration->machineUuid = bytes();
        configuration->userUuid = bytes();
        configuration->firstName = bytes();
        configuration->lastName = bytes();
        configuration->email = bytes();
        configuration->deviceConnected = (next() & 1) != 0;
        configuration->telemetryOptIn = (next() & 1) != 0;
        configuration->releaseChannel = bytes();
        configuration->currentScene = integer();

        const auto folders = next() % 4 == 0 ? next() % 12 : next() % 5;
        for (uint32_t i = 0; i < folders; ++i)
            configuration->directories.push_back (bytes());

        for (auto& scene : configuration->scenes)
        {
            scene.name = bytes();
            for (auto* channel : { &scene.channelPad1, &scene.channelPad2, &scene.channelSensor })
            {
                if (next() % 3 == 0)
                    continue;
                Channel c;
                c.filePath = bytes(); // may be empty: such a channel is not stored
                c.name = bytes();
                c.volume = finiteFloat();
                c.threshold = integer();
                c.sensitivity = integer();
                c.gain = finiteFloat();
                *channel = std::move (c);
            }
        }
        return configuration;
    }

    std::string bytes()
    {
        static const unsigned char tricky[] = { '"', '\\', 0x00, '\b', '\t', '\n', '\f', '\r', 0x01, 0x1f, 0x7f, 0x80,
                                                0xbf, 0xc0, 0xc3, 0xe9, 0xed, 0xf4, 0xf5, 0xff, '0', 'u', '/', ' ' };
        const auto choice = next() % 16;
        const uint32_t length = choice == 0 ? 0 : choice < 12 ? next() % 16 : choice < 15 ? next() % 80 : next() % 400;
        const auto style = next() % 4;

        std::string text;
        for (uint32_t i = 0; i < length; ++i)
        {
            switch (style == 3 ? next() % 3 : style)
            {
                case 0:  text += static_cast<char> (next() & 0xff); break;
                case 1:  text += static_cast<char> (tricky[next() % sizeof (tricky)]); break;
                default:
                {
                    auto codePoint = next() % 0x110000;
                    if (codePoint >= 0xd800 && codePoint <= 0xdfff)
                        codePoint -= 0x800; // surrogates have no UTF-8 form
                    utf8::append (text, codePoint);
                    break;
                }
            }
        }
        return text;
    }

    float finiteFloat()
    {
        static const float special[] = { 0.0f, -0.0f, 1.0f, 100.0f, 33.3f, 0.12345679f, 103.217316f,
                                         std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                         std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                                         -std::numeric_limits<float>::denorm_min(), 16777217.0f, 8388607.5f };
        uint32_t bits = 0;
        switch (next() % 8)
        {
            case 4: return special[next() % (sizeof (special) / sizeof (special[0]))];
            case 5: return static_cast<float> (next() % 20001) / 100.0f; // slider steps
            case 6: return static_cast<float> (static_cast<int32_t> (next())); // whole numbers
            case 7: // the smallest and largest exponents
            {
                static const uint32_t exponents[] = { 0, 1, 2, 126, 127, 150, 252, 253, 254 };
                bits = (next() & 0x807fffffu) | (exponents[next() % 9] << 23);
                break;
            }
            default: bits = next(); break;
        }
        float value = 0.0f;
        std::memcpy (&value, &bits, sizeof (value));
        if (! std::isfinite (value))
        {
            bits ^= 0x40000000u; // exponent 255 becomes 127
            std::memcpy (&value, &bits, sizeof (value));
        }
        return value;
    }

    int32_t integer()
    {
        static const int32_t extreme[] = { std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                           std::numeric_limits<int32_t>::min() + 1, 0, -1, 1, 10, 19, 20, 21, 255, 256 };
        if (next() % 4 == 0)
            return extreme[next() % (sizeof (extreme) / sizeof (extreme[0]))];
        return static_cast<int32_t> (next());
    }

private:
    Next& next;
};

// The first field in which `loaded` differs from the state that `saved` stands for (a
// channel with an empty path stands for no channel), strings byte for byte and floats bit
// for bit; empty when there is none.
std::string firstDifference (const Configuration& loaded, const Configuration& saved);
} // namespace model_testing
