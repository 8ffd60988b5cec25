#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The application's colours, named for what they paint. Not for static initialisers of
// other files: these are made when the program starts.
namespace Palette
{
inline const juce::Colour background { 0xff181818 };     // the main window and the dialogs' content
inline const juce::Colour panel { 0xff202020 };          // channel strips, a hovered file row
inline const juce::Colour menuBackground { 0xff222222 };
inline const juce::Colour menuHover { 0xff000000 };      // the entry under the pointer
inline const juce::Colour folderLine { 0xff303030 };     // the line down an open folder's files
inline const juce::Colour grey { 0xff808080 };           // secondary text, dividers, the dialog frame
inline const juce::Colour hintGrey { 0xff999999 };       // empty editors' hints, the register button at rest
inline const juce::Colour accent { 0xfff73858 };         // slider thumbs, the register button when it can be used
inline const juce::Colour accentRing { 0xffa5263d };     // round the slider thumb
inline const juce::Colour sliderTrack { 0xff373737 };
inline const juce::Colour sliderFill { 0xff6d6d6d };
inline const juce::Colour go { 0xff24c964 };             // the sync and update buttons
inline const juce::Colour goPressed { 0xff0da448 };
inline const juce::Colour notConnected { 0xffb33053 };   // the sync button without a device
inline const juce::Colour badge { 0xffff0000 };          // the alert badge's disc
inline const juce::Colour badgeText { 0xffffffff };
} // namespace Palette

// Font Awesome code points of the icons that buttons show.
namespace Icon
{
inline constexpr juce::juce_wchar play = 0xf04b;
inline constexpr juce::juce_wchar remove = 0xf00d; // also closes the menu
inline constexpr juce::juce_wchar confirm = 0xf00c;
inline constexpr juce::juce_wchar rename = 0xf040;
inline constexpr juce::juce_wchar firmware = 0xf019;
inline constexpr juce::juce_wchar folderOpen = 0xf07c; // also adds a folder
inline constexpr juce::juce_wchar folderClosed = 0xf07b;
inline constexpr juce::juce_wchar menu = 0xf0c9;
} // namespace Icon

// The text of an icon button: the icon's code point alone.
juce::String iconText (juce::juce_wchar icon);

// A coloured text button: its colour, and the colour while it is on. The version-4 look
// draws a text button's outline in the combo-box outline colour, so that is set too.
void setButtonColours (juce::TextButton& button, juce::Colour colour, juce::Colour onColour);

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
