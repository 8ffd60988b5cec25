#pragma once

#include "model/Configuration.h"
#include "ui/FolderItemComponent.h"
#include "ui/PreviewCallback.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

// The library's folder list: the built-in "SampleTracks" folder of the folder the program
// started in first, then one row per entry of the configuration's directories that is an
// existing folder, stacked top to bottom. Its height is the sum of its rows.
class FileExplorerComponent : public juce::Component
{
public:
    // The built-in folder is the start folder's "SampleTracks" (platform/StartFolder.h).
    FileExplorerComponent();
    ~FileExplorerComponent() override;

    // Rebuilds the user rows from the configuration's directories.
    void setConfiguration (std::shared_ptr<Configuration> configuration);
    void setPreviewCallback (PreviewCallback callback);

    // Records the folder (also when it is there already or is missing) and shows a row for
    // it when it is an existing folder.
    void addDirectory (juce::File folder);
    // Forgets every entry with exactly this path and deletes every row showing it.
    void removeDirectory (juce::File folder);

    void updateLayout();

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void appendRow (const juce::File& folder);

    std::shared_ptr<Configuration> configuration;
    PreviewCallback onPreview;
    FolderItemComponent builtInFolder;
    std::vector<std::unique_ptr<FolderItemComponent>> userFolders;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileExplorerComponent)
};
