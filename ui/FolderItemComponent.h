#pragma once

#include "ui/FileItemComponent.h"
#include "ui/PreviewCallback.h"
#include "ui/Styles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

// One folder of the sample library: a header (open/closed glyph, label and, for folders
// the user added, a remove button) and, while open, one file row per WAV file directly
// inside the folder. The row chooses its own height: 50 closed, 50 more per file row when
// open, 100 when open without files.
class FolderItemComponent : public juce::Component
{
public:
    FolderItemComponent();
    ~FolderItemComponent() override;

    // Lists the folder again and rebuilds the file rows. The built-in folder (userFolder
    // false) is labelled "Pryn Starter Pack" and cannot be removed.
    void setFolder (juce::File folder, bool userFolder);
    void setPreviewCallback (PreviewCallback callback);
    void setOnRemove (std::function<void (juce::File)> callback);
    void setOnSizeChanged (std::function<void()> callback);
    juce::File getFolder() const;

    void toggleExpanded();
    // The owner's handler may delete this row.
    void removeButtonClicked();

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    int heightForContent() const;

    PreviewCallback onPreview;
    std::function<void()> onSizeChanged;
    std::function<void (juce::File)> onRemove;
    juce::File folder;
    bool expanded = true;
    FontAwesomeButtonStyle buttonStyle;
    juce::TextButton folderButton;
    juce::TextButton removeButton;
    juce::Label emptyLabel;
    juce::Label nameLabel;
    // The file rows sit in blocks of a hundred: the framework visits every child of every
    // component on the way to a repainted row, so thousands of direct children made one
    // hovered row cost milliseconds.
    std::vector<std::unique_ptr<juce::Component>> fileBlocks;
    std::vector<std::unique_ptr<FileItemComponent>> fileItems;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FolderItemComponent)
};
