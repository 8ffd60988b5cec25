#include "ui/FileItemComponent.h"

#include "model/Utf8.h"
#include "platform/RegularFile.h"

#include <cstring>
#include <string>

namespace
{
// As the format manager's own look-up (the formats that take the file's extension, in
// order), but through a stream that never waits on a pipe or opens a device.
std::unique_ptr<juce::AudioFormatReader> readerForRegularFile (juce::AudioFormatManager& formats, const juce::File& file)
{
    for (auto* format : formats)
        if (format->canHandleFile (file))
            if (auto stream = platform::openRegularFile (file))
                if (auto* reader = format->createReaderFor (stream.release(), true))
                    return std::unique_ptr<juce::AudioFormatReader> (reader);
    return {};
}
} // namespace

juce::String libraryLabelForPath (const juce::String& fullPath)
{
    const auto path = displayableText (fullPath);
    const int slash = path.lastIndexOfChar (juce::File::getSeparatorChar());
    const int dot = path.lastIndexOfChar ('.');
    if (dot > slash + 1)
        return path.substring (slash + 1, dot);
    return path.substring (slash + 1);
}

juce::String displayableText (const juce::String& text)
{
    // Counted up to the terminating NUL: getNumBytesAsUTF8 decodes and stops early on some
    // invalid sequences.
    const char* raw = text.toRawUTF8();
    const auto size = std::strlen (raw);
    std::string shown;
    shown.reserve (size);

    for (size_t i = 0; i < size;)
    {
        if (const auto length = utf8::sequenceLength ({ raw + i, size - i }); length > 0)
        {
            shown.append (raw + i, length);
            i += length;
        }
        else
        {
            shown += "\xef\xbf\xbd"; // U+FFFD REPLACEMENT CHARACTER
            ++i;
        }
    }
    return juce::String::fromUTF8 (shown.data(), (int) shown.size());
}

FileItemComponent::FileItemComponent()
{
    formatManager.registerBasicFormats();

    nameLabel.setText (displayName, juce::dontSendNotification);
    addAndMakeVisible (nameLabel);

    playButton.setButtonText (iconText (Icon::play));
    playButton.onClick = [this] { playButtonClicked(); };
    playButton.setLookAndFeel (&buttonStyle);
    addAndMakeVisible (playButton);
    playButton.setVisible (false);

    // Entering, leaving and dragging over the label or the button count as the row.
    addMouseListener (this, true);
}

FileItemComponent::~FileItemComponent()
{
    removeMouseListener (this);
    playButton.setLookAndFeel (nullptr);
}

void FileItemComponent::setFile (juce::File file)
{
    sampleFile = file;
    displayName = {};

    // Only the metadata is wanted; the reader goes again at once.
    if (auto reader = readerForRegularFile (formatManager, sampleFile))
        displayName = displayableText (reader->metadataValues["INAM"]);

    if (displayName.isEmpty())
        displayName = libraryLabelForPath (sampleFile.getFullPathName()).replaceCharacter ('_', ' ');

    nameLabel.setText (displayName, juce::dontSendNotification);
}

void FileItemComponent::setPreviewCallback (PreviewCallback callback)
{
    onPreview = std::move (callback);
}

void FileItemComponent::playButtonClicked()
{
    if (onPreview)
        onPreview (sampleFile, 100.0f);
}

void FileItemComponent::mouseEnter (const juce::MouseEvent&)
{
    playButton.setVisible (true);
    hovered = true;
    repaint();
}

void FileItemComponent::mouseExit (const juce::MouseEvent&)
{
    playButton.setVisible (false);
    hovered = false;
    repaint();
}

void FileItemComponent::mouseDrag (const juce::MouseEvent& event)
{
    if (! event.mouseWasDraggedSinceMouseDown())
        return;

    // The container ignores the request while a drag from this row is already running.
    if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this))
        container->startDragging (juce::var (sampleFile.getFullPathName()), this);
}

void FileItemComponent::paint (juce::Graphics& g)
{
    const auto width = (float) getWidth();

    if (hovered)
    {
        g.setColour (Palette::panel);
        g.fillRoundedRectangle (getLocalBounds().toFloat(), 10.0f);
    }

    g.setColour (Palette::grey);
    if (hovered)
        g.drawLine (5.0f, 50.0f, width - 5.0f, 50.0f, 2.0f);
    else
        g.drawLine (10.0f, 50.0f, width - 20.0f, 50.0f, 2.0f);
}

void FileItemComponent::resized()
{
    const int width = getWidth();
    nameLabel.setBounds (10, 15, width - 60, 20);
    playButton.setBounds (width - 50, 5, 40, 40);
}
