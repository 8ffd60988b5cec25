#pragma once

#include <juce_graphics/juce_graphics.h>

// The application's shared typefaces, each made once per process from the embedded font
// data (safe to call from any thread). Components make their fonts from these at the
// height they want.
juce::Typeface::Ptr getBoldTypeface();    // Poppins Bold
juce::Typeface::Ptr getRegularTypeface(); // Poppins Regular

// A font of height 14 on the icon typeface (Font Awesome 4.4).
juce::Font getFontAwesomeTypeface();
