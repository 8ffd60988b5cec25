/*
 * Supplies the look-and-feel pieces the pages use: an icon button style, an alert variant that
 * adds a badge, and a slider style with a thick rounded track and a large round thumb. Under the
 * icon button style every font resolves to the icon typeface. An icon reaches a button as a
 * one-character string from iconText, which the style then draws at 20 pixels with no background.
 */
#include "ui/Styles.h"

#include "ui/Typefaces.h"

juce::String iconText (juce::juce_wchar icon)
{
    return juce::String::charToString (icon);
}

void setButtonColours (juce::TextButton& button, juce::Colour colour, juce::Colour onColour)
{
    button.setColour (juce::TextButton::buttonColourId, colour);
    button.setColour (juce::ComboBox::outlineColourId, colour);
    button.setColour (juce::TextButton::buttonOnColourId, onColour);
}

juce::Typeface::Ptr FontAwesomeButtonStyle::getTypefaceForFont (const juce::Font&)
{
    // Whatever font a component asks for, text drawn under this style comes out in the icon
    // typeface.
    return getFontAwesomeTypeface().getTypefacePtr();
}

// Left empty so that the button shows only its glyph, with no fill or outline.
void FontAwesomeButtonStyle::drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool)
{
}

juce::Font FontAwesomeButtonStyle::getTextButtonFont (juce::TextButton&, int)
{
    return getFontAwesomeTypeface().withHeight (20.0f);
}

void FontAwesomeButtonStyleAlert::drawButtonText (juce::Graphics& g, juce::TextButton& button,
                                                  bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    FontAwesomeButtonStyle::drawButtonText (g, button, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    const auto width = (float) button.getWidth();

    // A thick stroke round a small ellipse gives a filled disc 14 pixels across.
    g.setColour (Palette::badge);
    // The stroke reaches 4 pixels beyond each side of the 6-pixel box. For a 50-pixel button the
    // disc spans x 26 to 40 and y 6 to 20, centred at (33, 13).
    g.drawEllipse ({ width - 20.0f, 10.0f, 6.0f, 6.0f }, 8.0f);

    g.setColour (Palette::badgeText);
    g.setFont (juce::Font (getBoldTypeface()).withHeight (18.0f));
    // This 20-pixel box is centred on the disc's centre, (width - 17, 13), so the mark sits inside
    // the disc.
    g.drawText ("!", juce::Rectangle<float> (width - 27.0f, 3.0f, 20.0f, 20.0f), juce::Justification::centred, false);
}

SliderStyle::SliderStyle()
{
    setColour (juce::Slider::backgroundColourId, Palette::sliderTrack);
    setColour (juce::Slider::thumbColourId, Palette::accent);
    setColour (juce::Slider::trackColourId, Palette::sliderFill);
    setColour (juce::Slider::rotarySliderOutlineColourId, Palette::accent);
}

int SliderStyle::getSliderThumbRadius (juce::Slider&)
{
    // This is the room the framework keeps for the thumb; the thumb drawn below is 30 pixels
    // across.
    return 30;
}

void SliderStyle::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPos, float minSliderPos, float maxSliderPos,
                                    juce::Slider::SliderStyle style, juce::Slider& slider)
{
    using juce::Point;

    const auto fx = (float) x, fy = (float) y, fw = (float) width, fh = (float) height;
    const bool horizontal = slider.isHorizontal();

    // A bar slider gets only a fill. A horizontal one fills from its left edge to the value, and a
    // vertical one from the value down to the bottom, each inset by half a pixel.
    if (slider.isBar())
    {
        g.setColour (slider.findColour (juce::Slider::trackColourId));
        g.fillRect (horizontal ? juce::Rectangle<float> (fx, fy + 0.5f, sliderPos - fx, fh - 1.0f)
                               : juce::Rectangle<float> (fx + 0.5f, sliderPos, fw - 1.0f, fy + fh - sliderPos));
        return;
    }

    const bool isTwoValue = style == juce::Slider::TwoValueVertical || style == juce::Slider::TwoValueHorizontal;
    const bool isThreeValue = style == juce::Slider::ThreeValueVertical || style == juce::Slider::ThreeValueHorizontal;

    // The track is drawn thick whatever the slider's size; only the pointers keep the
    // framework's proportions.
    constexpr float trackThickness = 25.0f;
    // The rounded caps reach half the thickness, 12.5 pixels, past each end of the track.
    const juce::PathStrokeType trackStroke (trackThickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    const Point<float> startPoint = horizontal ? Point<float> (fx, fy + fh * 0.5f) : Point<float> (fx + fw * 0.5f, fy + fh);
    const Point<float> endPoint = horizontal ? Point<float> (fx + fw, fy + fh * 0.5f) : Point<float> (fx + fw * 0.5f, fy);

    juce::Path backgroundTrack;
    backgroundTrack.startNewSubPath (startPoint);
    backgroundTrack.lineTo (endPoint);
    g.setColour (slider.findColour (juce::Slider::backgroundColourId));
    g.strokePath (backgroundTrack, trackStroke);

    Point<float> minPoint, maxPoint, thumbPoint;
    if (isTwoValue || isThreeValue)
    {
        minPoint = horizontal ? Point<float> (minSliderPos, fh * 0.5f) : Point<float> (fw * 0.5f, minSliderPos);
        maxPoint = horizontal ? Point<float> (maxSliderPos, fh * 0.5f) : Point<float> (fw * 0.5f, maxSliderPos);
        thumbPoint = horizontal ? Point<float> (sliderPos, fh * 0.5f) : Point<float> (fw * 0.5f, sliderPos);
    }
    else
    {
        // A single-value slider fills from the track's start to the value, and its thumb sits at
        // the end of the fill.
        minPoint = startPoint;
        maxPoint = horizontal ? Point<float> (sliderPos, fy + fh * 0.5f) : Point<float> (fx + fw * 0.5f, sliderPos);
        thumbPoint = maxPoint;
    }

    juce::Path valueTrack;
    valueTrack.startNewSubPath (minPoint);
    // A three-value slider fills from the minimum to the middle value, and a two-value slider
    // between its two bounds, where it draws no thumb.
    valueTrack.lineTo (isThreeValue ? thumbPoint : maxPoint);
    g.setColour (slider.findColour (juce::Slider::trackColourId));
    g.strokePath (valueTrack, trackStroke);

    if (! isTwoValue)
    {
        // The thumb is a 30-pixel disc centred on the value, with a 2-pixel ring.
        const juce::Rectangle<float> thumb (thumbPoint.x - 15.0f, thumbPoint.y - 15.0f, 30.0f, 30.0f);
        g.setColour (Palette::accent);
        g.fillEllipse (thumb);
        g.setColour (Palette::accentRing);
        g.drawEllipse (thumb, 2.0f);
    }

    if (isTwoValue || isThreeValue)
    {
        const float across = horizontal ? fh : fw;
        // Pointers shrink on narrow sliders. An across of 40 gives t = 6, and an across of 16
        // gives t = 4. s comes out equal to t, because a quarter of across is below 0.4 of it.
        const float t = juce::jmin (6.0f, across * 0.25f);
        const float s = juce::jmin (t, across * 0.4f);
        const auto pointerColour = slider.findColour (juce::Slider::thumbColourId);

        if (horizontal)
        {
            // Each pointer is 2t square, placed at its bound and clamped so that it stays within
            // the slider's extent across the track.
            drawPointer (g, minSliderPos - s, juce::jmax (0.0f, fy + fh * 0.5f - 2.0f * t), 2.0f * t, pointerColour, 2);
            drawPointer (g, maxSliderPos - t, juce::jmin (fy + fh - 2.0f * t, fy + fh * 0.5f), 2.0f * t, pointerColour, 4);
        }
        else
        {
            drawPointer (g, juce::jmax (0.0f, fx + fw * 0.5f - 2.0f * t), minSliderPos - t, 2.0f * t, pointerColour, 1);
            drawPointer (g, juce::jmin (fx + fw - 2.0f * t, fx + fw * 0.5f), maxSliderPos - s, 2.0f * t, pointerColour, 3);
        }
    }
}
