#pragma once

#include "tests/support/WindowTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace juce
{
// Readable values in failure messages.
inline void PrintTo (const Rectangle<int>& rectangle, std::ostream* out) { *out << rectangle.toString(); }
inline void PrintTo (const String& text, std::ostream* out) { *out << '"' << text << '"'; }
inline void PrintTo (const File& file, std::ostream* out) { *out << file.getFullPathName(); }
} // namespace juce

namespace library_testing
{
using namespace std::chrono_literals;
using testing_support::pumpMessages;
using testing_support::pumpPostedMessages;
using testing_support::pumpUntil;
using testing_support::childrenOfType;

// Every component of the type below the parent, depth first in child order (a folder row
// keeps its file rows in blocks).
template <typename Type>
std::vector<Type*> descendantsOfType (juce::Component& parent)
{
    std::vector<Type*> found;
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<Type*> (child))
            found.push_back (typed);
        else
            for (auto* below : descendantsOfType<Type> (*child))
                found.push_back (below);
    }
    return found;
}

// The child text button showing this glyph; a test that finds none fails.
inline juce::TextButton* buttonWithGlyph (juce::Component& parent, juce::juce_wchar glyph)
{
    for (auto* button : childrenOfType<juce::TextButton> (parent))
        if (button->getButtonText() == juce::String::charToString (glyph))
            return button;
    throw std::runtime_error ("no button with glyph " + juce::String::toHexString ((int) glyph).toStdString());
}

inline juce::Label* labelWithText (juce::Component& parent, const juce::String& text)
{
    for (auto* label : childrenOfType<juce::Label> (parent))
        if (label->getText() == text)
            return label;
    throw std::runtime_error ("no label reading " + text.toStdString());
}

inline std::vector<juce::String> labelTexts (juce::Component& parent)
{
    std::vector<juce::String> texts;
    for (auto* label : childrenOfType<juce::Label> (parent))
        texts.push_back (label->getText());
    return texts;
}

inline juce::Image render (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

inline bool near (juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance && a.getAlpha() > 240;
}

inline juce::MouseEvent mouseEventFor (juce::Component& component, juce::Point<float> position = {})
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, &component, &component, now, position, now, 1, false);
}

// A short 16-bit mono sample, with an "INAM" title when one is given.
inline void writeSample (const juce::File& file, const juce::String& title = {})
{
    testing_support::writeWav (file, 44100.0, { testing_support::sine (441, 44100.0, 440.0) }, title);
}

// The folder, made anew.
inline juce::File createdFolder (const juce::File& folder)
{
    if (! folder.createDirectory())
        throw std::runtime_error ("cannot create " + folder.getFullPathName().toStdString());
    return folder;
}

// The file at a path given as bytes (which need not be UTF-8), made without the framework
// reading the path as text.
inline juce::File fileAtBytes (const std::string& path)
{
    return juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (path.data(), (int) path.size()));
}

inline juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

using WorkingDirectory = testing_support::ScopedWorkingDirectory;
} // namespace library_testing
