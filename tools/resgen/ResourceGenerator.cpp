// Draws the application's own pictures: the word mark (header.png), the onboarding
// picture of a cable (connect.png) and the application icon (icon.png).
//
// The pictures are committed; this program is run by hand when one of them should change:
//
//     cmake --build build --target kolvex_resgen
//     build/tools/resgen/kolvex_resgen [repository-root]
//
// The repository root defaults to the source tree the program was built from. The
// pictures go to <root>/ui/resources; the fonts come from the pinned npm packages in
// <root>/node_modules (scripts/setup.sh installs them). Look at the results before
// committing them: the font renderer of the machine shapes the word mark.

#include <juce_graphics/juce_graphics.h>

#include <iostream>
#include <tuple>

namespace
{
const juce::Colour accent { 0xfff73858 };

juce::Typeface::Ptr loadTypeface (const juce::File& file)
{
    juce::MemoryBlock data;
    if (! file.loadFileAsData (data) || data.isEmpty())
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
}

// The outline of a line of text with its baseline at y = 0, moved so that its ink
// starts at x = 0.
juce::Path textOutline (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    juce::Path path;
    glyphs.createPath (path);
    path.applyTransform (juce::AffineTransform::translation (-path.getBounds().getX(), 0.0f));
    return path;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);
    if (! stream.openedOk())
        return false;
    juce::PNGImageFormat png;
    return png.writeImageToStream (image, stream) && stream.getStatus().wasOk();
}

// The word mark. It is shown scaled down to about half its size in a 90-pixel-high
// header on a dark background, left-aligned, so the letters are large and heavy and the
// tag beside them is bold enough to survive the scaling.
juce::Image drawHeader (const juce::Typeface::Ptr& bold)
{
    const int width = 750, height = 180;
    const float capHeightWanted = 92.0f, margin = 4.0f;

    // Poppins' capitals are 0.7 of the font's em; measure rather than assume.
    juce::Font probe = juce::Font (bold).withHeight (100.0f).withExtraKerningFactor (0.04f);
    const float capHeight100 = textOutline (probe, "H").getBounds().getHeight();

    juce::Font wordFont = probe.withHeight (100.0f * capHeightWanted / capHeight100);
    juce::Font tagFont = juce::Font (bold).withHeight (wordFont.getHeight() * 0.36f)
                             .withExtraKerningFactor (0.02f);

    juce::Path word = textOutline (wordFont, "KOLVEX");
    juce::Path tag = textOutline (tagFont, "beta");

    const auto wordBounds = word.getBounds();   // top is the capitals' top, bottom the baseline
    const auto tagBounds = tag.getBounds();
    const float gap = wordFont.getHeight() * 0.09f;

    // Everything centred vertically on the capitals; the tag sits at the capitals' top.
    const float top = (float) height * 0.5f - wordBounds.getHeight() * 0.5f;
    word.applyTransform (juce::AffineTransform::translation (margin, top - wordBounds.getY()));
    tag.applyTransform (juce::AffineTransform::translation (margin + wordBounds.getWidth() + gap,
                                                            top - tagBounds.getY()));

    if (tag.getBounds().getRight() > (float) width - margin)
        std::cerr << "warning: the word mark is wider than the picture\n";

    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::white);
    g.fillPath (word);
    g.setColour (accent);
    g.fillPath (tag);
    return image;
}

// One plug, drawn pointing up with the tip of its metal connector at the origin; the
// cable enters it from below, at y = cableEntry.
constexpr float cableEntry = 236.0f;

void drawPlug (juce::Graphics& g, const juce::AffineTransform& placement)
{
    const juce::Colour outline = juce::Colours::white;
    const float line = 10.0f;

    auto fillAndOutline = [&] (juce::Path path, juce::Colour fill)
    {
        path.applyTransform (placement);
        g.setColour (fill);
        g.fillPath (path);
        g.setColour (outline);
        g.strokePath (path, juce::PathStrokeType (line, juce::PathStrokeType::curved));
    };

    // Metal connector with its two shield holes.
    juce::Path connector;
    connector.addRoundedRectangle (-36.0f, 0.0f, 72.0f, 78.0f, 5.0f);
    fillAndOutline (connector, juce::Colour (0xffb4b4b4));

    juce::Path holes;
    holes.addRoundedRectangle (-20.0f, 18.0f, 13.0f, 15.0f, 2.0f);
    holes.addRoundedRectangle (7.0f, 18.0f, 13.0f, 15.0f, 2.0f);
    holes.applyTransform (placement);
    g.setColour (juce::Colour (0xff4a4a4a));
    g.fillPath (holes);

    // Strain relief between body and cable.
    juce::Path boot;
    boot.startNewSubPath (-30.0f, 196.0f);
    boot.lineTo (30.0f, 196.0f);
    boot.lineTo (22.0f, cableEntry + 6.0f);
    boot.lineTo (-22.0f, cableEntry + 6.0f);
    boot.closeSubPath();
    fillAndOutline (boot, juce::Colour (0xff6a6a6a));

    // Body with a few grip ridges.
    juce::Path body;
    body.addRoundedRectangle (-50.0f, 78.0f, 100.0f, 120.0f, 16.0f);
    fillAndOutline (body, juce::Colour (0xff8c8c8c));

    juce::Path ridges;
    for (float y : { 150.0f, 166.0f, 182.0f })
    {
        ridges.startNewSubPath (-24.0f, y);
        ridges.lineTo (24.0f, y);
    }
    ridges.applyTransform (placement);
    g.setColour (juce::Colours::white.withAlpha (0.55f));
    g.strokePath (ridges, juce::PathStrokeType (5.0f, juce::PathStrokeType::curved,
                                                juce::PathStrokeType::rounded));
}

// A cable with a plug at each end: the plugs point away from each other, the cable
// swings between them in an S.
juce::Image drawConnect()
{
    const int width = 541, height = 542;
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);

    const float leftX = 150.0f, rightX = 391.0f;
    const float tipMargin = 22.0f;

    // Left plug points down with its tip near the bottom; right plug points up.
    const auto leftPlug = juce::AffineTransform::rotation (juce::MathConstants<float>::pi)
                              .translated (leftX, (float) height - tipMargin);
    const auto rightPlug = juce::AffineTransform::translation (rightX, tipMargin);

    const juce::Point<float> leftEnd { leftX, (float) height - tipMargin - cableEntry };
    const juce::Point<float> rightEnd { rightX, tipMargin + cableEntry };

    juce::Path cable;
    cable.startNewSubPath (leftEnd.translated (0.0f, 20.0f));
    cable.lineTo (leftEnd);
    cable.cubicTo (leftEnd.translated (0.0f, -250.0f), rightEnd.translated (0.0f, 250.0f), rightEnd);
    cable.lineTo (rightEnd.translated (0.0f, -20.0f));

    // Drawn as a hollow tube: the outline of a thick stroke, itself stroked in white.
    juce::Path tube;
    juce::PathStrokeType (34.0f, juce::PathStrokeType::curved, juce::PathStrokeType::butt)
        .createStrokedPath (tube, cable);
    g.setColour (juce::Colour (0xff303030));
    g.fillPath (tube);
    g.setColour (juce::Colours::white);
    g.strokePath (tube, juce::PathStrokeType (10.0f, juce::PathStrokeType::curved));

    drawPlug (g, leftPlug);
    drawPlug (g, rightPlug);
    return image;
}

// The application icon: a struck trigger pad in the accent colour on a dark rounded
// square.
juce::Image drawIcon()
{
    const int size = 256;
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);

    const auto square = juce::Rectangle<float> (0.0f, 0.0f, (float) size, (float) size).reduced (10.0f);
    const float corner = 54.0f;
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2c2c2c), square.getCentreX(), square.getY(),
                                             juce::Colour (0xff141414), square.getCentreX(), square.getBottom(),
                                             false));
    g.fillRoundedRectangle (square, corner);
    g.setColour (juce::Colours::white.withAlpha (0.08f));
    g.drawRoundedRectangle (square.reduced (1.0f), corner - 1.0f, 2.0f);

    const juce::Point<float> centre = square.getCentre();

    // Waves of the hit on both sides of the pad.
    const float halfSpan = juce::degreesToRadians (38.0f);
    for (auto [radius, thickness, alpha] : { std::tuple { 78.0f, 10.0f, 0.9f },
                                             std::tuple { 98.0f, 8.0f, 0.45f } })
    {
        juce::Path waves;
        for (float direction : { juce::MathConstants<float>::halfPi, -juce::MathConstants<float>::halfPi })
            waves.addCentredArc (centre.x, centre.y, radius, radius, 0.0f,
                                 direction - halfSpan, direction + halfSpan, true);
        g.setColour (accent.withAlpha (alpha));
        g.strokePath (waves, juce::PathStrokeType (thickness, juce::PathStrokeType::curved,
                                                   juce::PathStrokeType::rounded));
    }

    // The pad: a darker rim around a head lit from the top left.
    g.setColour (accent.darker (0.45f));
    g.fillEllipse (juce::Rectangle<float> (116.0f, 116.0f).withCentre (centre));
    const auto head = juce::Rectangle<float> (94.0f, 94.0f).withCentre (centre);
    g.setGradientFill (juce::ColourGradient (accent.brighter (0.25f), head.getX() + head.getWidth() * 0.3f,
                                             head.getY() + head.getHeight() * 0.25f,
                                             accent.darker (0.1f), head.getRight(), head.getBottom(), true));
    g.fillEllipse (head);
    return image;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::File root (argc > 1 ? juce::File::getCurrentWorkingDirectory().getChildFile (argv[1])
                                    : juce::File (KOLVEX_SOURCE_DIR));
    const auto fonts = root.getChildFile ("node_modules/@expo-google-fonts/poppins");
    const auto output = root.getChildFile ("ui/resources");

    auto bold = loadTypeface (fonts.getChildFile ("700Bold/Poppins_700Bold.ttf"));
    if (bold == nullptr)
    {
        std::cerr << "cannot load Poppins Bold from " << fonts.getFullPathName() << " (run scripts/setup.sh)\n";
        return 1;
    }
    if (! output.isDirectory())
    {
        std::cerr << output.getFullPathName() << " is not a folder\n";
        return 1;
    }

    const std::pair<const char*, juce::Image> pictures[] = {
        { "header.png", drawHeader (bold) },
        { "connect.png", drawConnect() },
        { "icon.png", drawIcon() },
    };

    for (const auto& [name, image] : pictures)
    {
        const auto file = output.getChildFile (name);
        if (! writePng (image, file))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
        std::cout << "wrote " << file.getFullPathName() << " (" << image.getWidth() << " x "
                  << image.getHeight() << ")\n";
    }
    return 0;
}
