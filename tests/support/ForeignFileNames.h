#pragma once

// File names as disks from older systems hold them: Latin-1 or Windows-1252 bytes that are
// not UTF-8. The names are long on purpose: a string copy that runs past its allocation by
// the rest of a short name stays inside the allocator's padding and goes unnoticed.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support
{
struct ForeignFileName
{
    const char* what;
    std::string name;  // the file name's bytes
    std::string title; // the row's title in UTF-8: no extension, "_" as spaces, U+FFFD per stray byte
};

inline const std::vector<ForeignFileName>& foreignFileNames()
{
    static const std::string r = "\xef\xbf\xbd"; // U+FFFD
    static const std::vector<ForeignFileName> names {
        { "a lead byte whose own bits are zero (Latin-1 a grave) before ASCII",
          "A\xe0_very_long_latin1_name_of_a_sample_file.wav", "A" + r + " very long latin1 name of a sample file" },
        { "Latin-1 capital A grave first",
          "\xc0_la_carte_capital_a_grave_at_the_start_of_the_name.wav",
          r + " la carte capital a grave at the start of the name" },
        { "a stray continuation byte (the euro sign of Windows-1252)",
          "Euro_\x80_sign_from_a_windows_1252_disk_in_a_long_name.wav",
          "Euro " + r + " sign from a windows 1252 disk in a long name" },
        { "overlong forms",
          "overlong_\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf_sequences_in_a_long_name.wav",
          "overlong " + r + r + r + r + r + r + r + r + r + r + r + r + r + r + r + r + " sequences in a long name" },
        { "a lone 0xFF, upper-case extension",
          "lone_\xff_byte_in_the_middle_of_a_long_sample_name.WAV", "lone " + r + " byte in the middle of a long sample name" },
        { "Latin-1 eth (a four-byte lead) and u acute",
          "Gu\xf0r\xfan_icelandic_eth_before_ascii_letters_in_a_long_name.wav",
          "Gu" + r + "r" + r + "n icelandic eth before ascii letters in a long name" },
        { "a lead byte right before the extension",
          "lead_byte_right_before_the_extension_of_a_long_name_\xe0.wav",
          "lead byte right before the extension of a long name " + r },
        { "a three-byte lead with one wrong continuation byte",
          "Three\xe0\x80_byte_lead_with_one_continuation_byte_in_a_long_name.wav",
          "Three" + r + r + " byte lead with one continuation byte in a long name" },
        { "Latin-1 e acute", "Caf\xe9_snare_from_an_old_disk_with_a_long_name.wav",
          "Caf" + r + " snare from an old disk with a long name" },
    };
    return names;
}

// The table's names in the order the library lists them: by name ignoring case, a stray
// byte counting as the Latin-1 letter it most likely is.
inline const std::vector<std::string>& foreignFileNamesInListingOrder()
{
    static const std::vector<std::string> order {
        "A\xe0_very_long_latin1_name_of_a_sample_file.wav",
        "Caf\xe9_snare_from_an_old_disk_with_a_long_name.wav",
        "Euro_\x80_sign_from_a_windows_1252_disk_in_a_long_name.wav",
        "Gu\xf0r\xfan_icelandic_eth_before_ascii_letters_in_a_long_name.wav",
        "lead_byte_right_before_the_extension_of_a_long_name_\xe0.wav",
        "lone_\xff_byte_in_the_middle_of_a_long_sample_name.WAV",
        "overlong_\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf\xc1\xbf_sequences_in_a_long_name.wav",
        "Three\xe0\x80_byte_lead_with_one_continuation_byte_in_a_long_name.wav",
        "\xc0_la_carte_capital_a_grave_at_the_start_of_the_name.wav",
    };
    return order;
}

// A folder name that ends in a lead byte: the label must not read past it.
inline const std::string foreignFolderName = "Biblioth\xe8que_\xe0";
inline const std::string foreignFolderLabel = "Biblioth\xef\xbf\xbdque_\xef\xbf\xbd";

// Moves a file written under a plain name to the given name in the same folder; returns the
// new path. Writers and readers in tests can then use plain names.
inline std::filesystem::path renamedTo (const std::filesystem::path& written, const std::string& name)
{
    const auto target = written.parent_path() / name;
    std::filesystem::rename (written, target);
    return target;
}
} // namespace testing_support
