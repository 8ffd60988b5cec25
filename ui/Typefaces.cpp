/*
 * Makes the application's typefaces from font data embedded in the program, each created on first
 * use in a function-local static and shared by every later caller; the icon typeface stays private
 * and is handed out only as a font of height 14.
 */
#include "ui/Typefaces.h"

#include "KolvexResources.h"

namespace
{
// Function-local statics: the first caller creates, concurrent callers wait for it.
const juce::Typeface::Ptr& iconTypeface()
{
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor (
        KolvexResources::FontAwesome_otf, (size_t) KolvexResources::FontAwesome_otfSize);
    return typeface;
}
} // namespace

juce::Typeface::Ptr getBoldTypeface()
{
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor (
        KolvexResources::Poppins_700Bold_ttf, (size_t) KolvexResources::Poppins_700Bold_ttfSize);
    return typeface;
}

juce::Typeface::Ptr getRegularTypeface()
{
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor (
        KolvexResources::Poppins_400Regular_ttf, (size_t) KolvexResources::Poppins_400Regular_ttfSize);
    return typeface;
}

juce::Font getFontAwesomeTypeface()
{
    // Callers needing another height change it on the returned font.
    return juce::Font (iconTypeface()).withHeight (14.0f);
}
