#pragma once

#include "ui/PreviewCallback.h"
#include "ui/SampleReader.h"
#include "ui/Styles.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

// The label of a library entry: the last path element without its extension. A name that
// starts with its only dot (".hits") keeps it whole. Ready for display: see displayableText.
juce::String libraryLabelForPath (const juce::String& fullPath);

// Text for the screen. File names are bytes, and a name from an older system may not be
// UTF-8 (a Latin-1 "Caf\xe9"); each byte that is not part of valid UTF-8 is shown as U+FFFD.
// For display only: paths keep their bytes so that the file can still be opened.
juce::String displayableText (const juce::String& text);

// The title of a sample without a title of its own: the file name after the last "/",
// without its extension (a leading "." is not an extension), with "_" shown as spaces.
juce::String sampleTitleFromPath (const juce::String& fullPath);

// The title of a sample: the "INAM" entry of its header when that is not empty, else the
// title of its path. The library rows and the channel strips show samples by it.
juce::String sampleTitle (const juce::String& embeddedTitle, const juce::String& fullPath);

// One sample of an open library folder: its title, a play button while the pointer is
// over the row, and the source of the drag that puts the sample onto a channel strip.
class FileItemComponent : public juce::Component
{
public:
    FileItemComponent();
    ~FileItemComponent() override;

    // Shows the title from the file's "INAM" entry, else from the file name, once the
    // reader's thread has read the header; nothing until then.
    void setFile (juce::File file);
    void setPreviewCallback (PreviewCallback callback);

    void playButtonClicked();

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    PreviewCallback onPreview;
    bool hovered = false;
    FontAwesomeButtonStyle buttonStyle;
    juce::SharedResourcePointer<SampleReader> sampleReader;
    juce::File sampleFile;
    juce::String displayName;
    juce::Label nameLabel;
    juce::TextButton playButton;
    // Goes first: its answer writes the title.
    std::unique_ptr<SampleReader::Request> titleRequest;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileItemComponent)
};
