#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Icon buttons: the button's text is one Font Awesome code point, drawn at height 20 in
// the icon typeface, with no background at all.
class FontAwesomeButtonStyle : public juce::LookAndFeel_V4
{
public:
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
};

// An icon button with a red "!" badge in its top-right corner.
class FontAwesomeButtonStyleAlert : public FontAwesomeButtonStyle
{
public:
    void drawButtonText (juce::Graphics&, juce::TextButton&,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};

// The channel strips' sliders: a thick rounded track and a large accent-coloured thumb.
class SliderStyle : public juce::LookAndFeel_V4
{
public:
    SliderStyle();

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
    int getSliderThumbRadius (juce::Slider&) override;
};
