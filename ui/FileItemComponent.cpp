/*
 * Turns sample paths and embedded titles into text for the screen, and provides one library row
 * per sample. Each row asks the shared SampleReader for the file's header and, when the answer
 * comes, shows the embedded title or one made from the path. The mouse is tracked over the whole
 * row, including its label and button: hovering shows the play button and the highlight, and a
 * real drag starts a drag-and-drop whose description is the file's full path.
 */
#include "ui/FileItemComponent.h"

#include "platform/PathBytes.h"

juce::String libraryLabelForPath (const juce::String& fullPath)
{
    // Works on the path's bytes: "/x/Kick_01.wav" gives "Kick_01".
    return platform::displayableText (platform::nameWithoutExtension (platform::bytesOf (fullPath)));
}

juce::String displayableText (const juce::String& text)
{
    return platform::displayableText (platform::bytesOf (text));
}

juce::String sampleTitleFromPath (const juce::String& fullPath)
{
    // Continuing the example, "Kick_01" becomes "Kick 01".
    return libraryLabelForPath (fullPath).replaceCharacter ('_', ' ');
}

juce::String sampleTitle (const juce::String& embeddedTitle, const juce::String& fullPath)
{
    const auto embedded = displayableText (embeddedTitle);
    // An embedded title that is empty gives way to the path's title.
    return embedded.isNotEmpty() ? embedded : sampleTitleFromPath (fullPath);
}

FileItemComponent::FileItemComponent()
{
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
    // Detached so the button holds no pointer to buttonStyle once the row goes.
    playButton.setLookAndFeel (nullptr);
}

void FileItemComponent::setFile (juce::File file)
{
    sampleFile = file;
    displayName = {};
    nameLabel.setText (displayName, juce::dontSendNotification);

    // A file without a readable header (or not read in time) is titled by its name.
    titleRequest = sampleReader->readHeader (sampleFile, [this] (std::optional<SampleReader::Header> header) {
        // With no header the embedded title is empty, so the title comes from the path.
        displayName = sampleTitle (header.has_value() ? header->embeddedTitle : juce::String(), sampleFile.getFullPathName());
        nameLabel.setText (displayName, juce::dontSendNotification);
    });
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
    // Only a press that has actually moved counts as a drag, so a plain click starts none.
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
    // The divider runs at y = 50: from 5 to width − 5 while hovered, from 10 to width − 20
    // otherwise.
    if (hovered)
        g.drawLine (5.0f, 50.0f, width - 5.0f, 50.0f, 2.0f);
    else
        g.drawLine (10.0f, 50.0f, width - 20.0f, 50.0f, 2.0f);
}

void FileItemComponent::resized()
{
    const int width = getWidth();
    // The label stops 60 px from the right, clear of the 40-px button placed at width − 50.
    nameLabel.setBounds (10, 15, width - 60, 20);
    playButton.setBounds (width - 50, 5, 40, 40);
}
