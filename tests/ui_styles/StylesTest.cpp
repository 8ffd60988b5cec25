/*
 * Pixel tests for the shared typeface getters and the look-and-feel classes. Each rendering test
 * attaches a style to a JUCE component, sizes it, takes a snapshot with render, and then checks
 * single pixels or counts the pixels in a rectangle that match a predicate with countPixels. near
 * compares colours channel by channel within a tolerance and also requires the pixel to be close
 * to opaque. The concurrency test runs its first calls in a separate death-test process, so it
 * sees the typeface getters before anything has been created. Each test detaches its style from
 * the component at the end.
 */
#include "ui/Styles.h"
#include "ui/Typefaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace
{
juce::Image render (juce::Component& component)
{
    // The snapshot is taken at scale 1.0, so image coordinates match component coordinates
    // exactly; the true flag asks for child components to be painted as well.
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

int countPixels (const juce::Image& image, juce::Rectangle<int> area, std::function<bool (juce::Colour)> predicate)
{
    // The area is walked row by row and every pixel is tested once. For example, { 25, 0, 30, 80 }
    // visits x from 25 to 54 and y from 0 to 79, which is 2400 pixels.
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (predicate (image.getPixelAt (x, y)))
                ++count;
    return count;
}

bool near (juce::Colour a, juce::Colour b, int tolerance = 8)
{
    // Each of the three colour channels may differ by at most tolerance. Alpha above 240 is also
    // required, so transparent pixels and faint anti-aliased edges never count as a match. For
    // example, 0xff6d6d6d against 0xff737373 differs by 6 per channel and matches at the default
    // tolerance of 8.
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance && a.getAlpha() > 240;
}
} // namespace

// The first calls of a process: run in a process of its own (the test program started
// again for this test alone), whatever ran before in this one.
TEST (Typefaces, ConcurrentFirstCallsMakeOneTypeface)
{
    // The threadsafe style starts the test program again for the child process instead of forking
    // this one. The child therefore runs with only its own threads and with no typeface created
    // yet.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const auto firstCallsAtOnce = [] {
        constexpr std::size_t callers = 8;
        std::vector<std::thread> threads;
        std::vector<juce::Typeface*> seen (callers);
        // ready works as a spin barrier. Each thread increments it and then yields until all 8
        // have arrived, so their first calls to getRegularTypeface start as close together as
        // possible.
        std::atomic<std::size_t> ready { 0 };
        for (std::size_t i = 0; i < callers; ++i)
            threads.emplace_back ([&seen, &ready, i] {
                // All together, so that they overlap in the first call.
                ++ready;
                while (ready < callers)
                    std::this_thread::yield();
                seen[i] = getRegularTypeface().get();
            });
        for (auto& thread : threads)
            thread.join();
        // The set removes duplicate pointers. A count of 1 means every thread received the same
        // typeface object.
        const auto distinct = std::set<juce::Typeface*> (seen.begin(), seen.end()).size();
        std::fprintf (stderr, "typefaces made: %zu, first %s\n", distinct, seen.front() == nullptr ? "null" : "set");
        std::fflush (stderr);
        // _Exit ends the child at once, without destructors or atexit handlers. Only the exit code
        // and the line on stderr go back to EXPECT_EXIT.
        std::_Exit (distinct == 1 && seen.front() != nullptr ? 0 : 1);
    };
    // The last argument is a regular expression matched against the child's stderr. It is the line
    // printed just before _Exit.
    EXPECT_EXIT (firstCallsAtOnce(), ::testing::ExitedWithCode (0), "typefaces made: 1, first set");
}

TEST (Typefaces, RepeatedCallsShareOneTypeface)
{
    // Two calls returning the same pointer show that the typeface is created once and then shared.
    EXPECT_EQ (getBoldTypeface().get(), getBoldTypeface().get());
    EXPECT_EQ (getFontAwesomeTypeface().getTypefacePtr().get(), getFontAwesomeTypeface().getTypefacePtr().get());
    EXPECT_EQ (getBoldTypeface()->getName(), "Poppins");
    EXPECT_EQ (getRegularTypeface()->getName(), "Poppins");
    // One family: only the style tells the two apart.
    EXPECT_EQ (getBoldTypeface()->getStyle(), "Bold");
    EXPECT_EQ (getRegularTypeface()->getStyle(), "Regular");
    EXPECT_EQ (getFontAwesomeTypeface().getTypefacePtr()->getName(), "FontAwesome");
    // getFontAwesomeTypeface returns a font rather than a typeface, and that font's height is
    // fixed at 14.
    EXPECT_FLOAT_EQ (getFontAwesomeTypeface().getHeight(), 14.0f);
}

TEST (FontAwesomeButtonStyle, DrawsTheGlyphAtHeightTwentyWithoutBackground)
{
    FontAwesomeButtonStyle style;
    juce::TextButton button;
    button.setLookAndFeel (&style);
    // The button's text is the single character with this code point.
    button.setButtonText (juce::String::charToString ((juce::juce_wchar) 0xf019));
    // Every background and outline colour is set to green, so any background or outline drawing
    // would show up as greenish pixels in the snapshot.
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::green);
    button.setColour (juce::TextButton::buttonOnColourId, juce::Colours::green);
    button.setColour (juce::ComboBox::outlineColourId, juce::Colours::green);
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);

    for (int height : { 30, 80 })
    {
        button.setSize (80, height);
        // The font height stays at 20 whether the button is 30 or 80 pixels tall.
        EXPECT_FLOAT_EQ (style.getTextButtonFont (button, height).getHeight(), 20.0f);
    }

    for (auto state : { juce::Button::buttonNormal, juce::Button::buttonOver, juce::Button::buttonDown })
    {
        button.setState (state);
        const auto image = render (button);
        // A pixel counts as greenish only when its green exceeds its red by more than 40. White
        // text has equal channels and transparent areas have zero alpha, so neither counts.
        const auto greenish = [] (juce::Colour c) { return c.getGreen() > c.getRed() + 40 && c.getAlpha() > 0; };
        EXPECT_EQ (countPixels (image, image.getBounds(), greenish), 0) << "state " << (int) state;
        // The glyph itself is there, in the middle.
        const auto white = [] (juce::Colour c) { return c.getAlpha() > 200 && c.getBrightness() > 0.9f; };
        // The middle band spans x 25 to 54 of the 80-pixel-wide button and must hold the glyph.
        // The left strip, x 0 to 19, must stay free of white, which shows the glyph is centred
        // rather than drawn from the left edge.
        EXPECT_GT (countPixels (image, { 25, 0, 30, 80 }, white), 20);
        EXPECT_EQ (countPixels (image, { 0, 0, 20, 80 }, white), 0);
    }
    button.setLookAndFeel (nullptr);
}

TEST (FontAwesomeButtonStyleAlert, DrawsARedDiscWithAWhiteMarkInTheCorner)
{
    FontAwesomeButtonStyleAlert style;
    juce::TextButton button;
    button.setLookAndFeel (&style);
    button.setSize (40, 40);
    const auto image = render (button);
    const auto red = [] (juce::Colour c) { return near (c, juce::Colour (0xffff0000), 30); };
    // Low saturation keeps pink anti-aliased pixels, where the white mark meets the red disc, out
    // of the white count.
    const auto white = [] (juce::Colour c) { return c.getAlpha() > 200 && c.getBrightness() > 0.9f && c.getSaturation() < 0.2f; };

    // The disc: 14 pixels across, centred at (23, 13).
    for (auto [x, y] : { std::pair { 17, 13 }, std::pair { 29, 13 }, std::pair { 23, 7 }, std::pair { 23, 19 } })
        EXPECT_TRUE (red (image.getPixelAt (x, y))) << x << "," << y;
    // The box { 16, 6, 15, 15 } covers x and y from 16..30 by 6..20, which encloses a disc of
    // radius 7 centred at (23, 13). Equal counts over the whole image and over the box mean no red
    // pixel lies outside the disc.
    EXPECT_EQ (countPixels (image, { 0, 0, 40, 40 }, red), countPixels (image, { 16, 6, 15, 15 }, red));
    // A full disc of radius 7 has about 154 pixels, so requiring more than 80 leaves room for
    // anti-aliasing.
    EXPECT_GT (countPixels (image, { 16, 6, 15, 15 }, red), 80);

    // The "!": white, centred in the square (13, 3) - (33, 23), standing on the disc.
    EXPECT_GT (countPixels (image, { 13, 3, 20, 20 }, white), 8);
    // All the white pixels in the image must fall inside the 20 by 20 square.
    EXPECT_EQ (countPixels (image, { 0, 0, 40, 40 }, white), countPixels (image, { 13, 3, 20, 20 }, white));
    // One of the three pixels around x = 23 on row 10 must be white, which allows the mark to land
    // one pixel to either side.
    EXPECT_TRUE (white (image.getPixelAt (23, 10)) || white (image.getPixelAt (22, 10)) || white (image.getPixelAt (24, 10)));
    button.setLookAndFeel (nullptr);
}

TEST (SliderStyle, VerticalSliderHasAThickTrackAndALargeThumb)
{
    SliderStyle style;
    juce::Slider slider (juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&style);
    slider.setRange (0.0, 100.0);
    slider.setValue (50.0, juce::dontSendNotification);
    slider.setSize (80, 400);
    // The thumb radius is fixed at 30 for this slider.
    EXPECT_EQ (style.getSliderThumbRadius (slider), 30);

    const auto image = render (slider);
    const int centre = 40;
    // getPositionOfValue gives the thumb centre's y in component coordinates, rounded to the
    // nearest pixel so it can be used as an image row.
    const int thumbY = (int) std::lround (slider.getPositionOfValue (50.0));

    const juce::Colour background (0xff373737), filled (0xff6d6d6d), thumb (0xfff73858), ring (0xffa5263d);
    // Sampling 60 pixels above and below the thumb centre keeps the samples well clear of the
    // thumb.
    const int above = thumbY - 60, below = thumbY + 60;
    // 25 pixels thick, centred.
    EXPECT_TRUE (near (image.getPixelAt (centre - 11, above), background));
    EXPECT_TRUE (near (image.getPixelAt (centre + 11, above), background));
    EXPECT_EQ (image.getPixelAt (centre - 14, above).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (centre + 14, above).getAlpha(), 0);
    // The filled part runs from the bottom up to the thumb.
    EXPECT_TRUE (near (image.getPixelAt (centre, below), filled));
    EXPECT_TRUE (near (image.getPixelAt (centre - 11, below), filled));
    // The thumb: a 30-pixel disc with a 2-pixel ring.
    EXPECT_TRUE (near (image.getPixelAt (centre, thumbY), thumb));
    EXPECT_TRUE (near (image.getPixelAt (centre + 10, thumbY), thumb));
    EXPECT_TRUE (near (image.getPixelAt (centre + 15, thumbY), ring, 40));
    EXPECT_FALSE (near (image.getPixelAt (centre + 18, thumbY), thumb));
    slider.setLookAndFeel (nullptr);
}

TEST (SliderStyle, TwoValueSliderShowsPointersButNoRoundThumb)
{
    SliderStyle style;
    juce::Slider slider (juce::Slider::TwoValueVertical, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&style);
    slider.setRange (0.0, 100.0);
    // A minimum of 20 and a maximum of 80 place the two pointers well apart on the track.
    slider.setMinAndMaxValues (20.0, 80.0, juce::dontSendNotification);
    slider.setSize (80, 400);

    const auto image = render (slider);
    const auto accent = [] (juce::Colour c) { return near (c, juce::Colour (0xfff73858), 20); };
    const int accentPixels = countPixels (image, image.getBounds(), accent);
    EXPECT_GT (accentPixels, 10);  // the two pointers
    EXPECT_LT (accentPixels, 400); // far less than a 30-pixel disc (about 700)
    slider.setLookAndFeel (nullptr);
}

TEST (SliderStyle, BarSliderFillsOneRectangleInTheTrackColour)
{
    SliderStyle style;
    juce::Slider slider (juce::Slider::LinearBar, juce::Slider::NoTextBox);
    slider.setLookAndFeel (&style);
    slider.setRange (0.0, 100.0);
    slider.setValue (50.0, juce::dontSendNotification);
    slider.setSize (200, 40);
    const auto image = render (slider);
    // At the value 50 the bar fills the left half of the 200-pixel width. x = 20 lies inside the
    // filled part and x = 180 lies beyond it.
    EXPECT_TRUE (near (image.getPixelAt (20, 20), juce::Colour (0xff6d6d6d)));
    EXPECT_FALSE (near (image.getPixelAt (180, 20), juce::Colour (0xff6d6d6d)));
    slider.setLookAndFeel (nullptr);
}
