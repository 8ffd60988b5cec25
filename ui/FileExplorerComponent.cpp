/*
 * Builds the library's folder list and keeps it laid out. The built-in row comes first, then one
 * row per recorded user folder. Any row that changes size, and any resize of this component, calls
 * updateLayout, which restacks every row and sets this component's own height. Removing a folder,
 * whether from a row's own remove action or from outside, edits the configuration's directories
 * and the rows together, so the two stay matched path for path.
 */
#include "ui/FileExplorerComponent.h"

#include "platform/PathBytes.h"
#include "platform/StartFolder.h"

#include <algorithm>

FileExplorerComponent::FileExplorerComponent()
{
    addAndMakeVisible (builtInFolder);
    builtInFolder.setFolder (platform::fileFromBytes ((platform::startFolder() / "SampleTracks").native()), false);
    builtInFolder.setPreviewCallback (onPreview);
    // Any change in the built-in row's height moves every user row below it, so the whole stack is
    // laid out again.
    builtInFolder.setOnSizeChanged ([this] { updateLayout(); });
}

FileExplorerComponent::~FileExplorerComponent()
{
    userFolders.clear();
}

void FileExplorerComponent::setConfiguration (std::shared_ptr<Configuration> newConfiguration)
{
    configuration = std::move (newConfiguration);
    // Rows are rebuilt from scratch. Entries that are not existing folders stay in the
    // configuration but get no row.
    userFolders.clear();

    for (const auto& entry : ensureConfiguration (configuration).directories)
    {
        // An entry holds bytes, which need not be UTF-8; a relative one names a folder in
        // the working directory.
        const auto folder = platform::fileFromBytes (entry);
        if (folder.isDirectory())
            appendRow (folder);
    }

    updateLayout();
}

void FileExplorerComponent::setPreviewCallback (PreviewCallback callback)
{
    onPreview = std::move (callback);
    builtInFolder.setPreviewCallback (onPreview);
    for (auto& row : userFolders)
        row->setPreviewCallback (onPreview);
}

void FileExplorerComponent::addDirectory (juce::File folder)
{
    // Appended even when the path is already there, which is why removeDirectory erases every
    // matching entry.
    ensureConfiguration (configuration).directories.push_back (folder.getFullPathName().toStdString());

    if (folder.isDirectory())
        appendRow (folder);

    updateLayout();
}

void FileExplorerComponent::removeDirectory (juce::File folder)
{
    // Paths are compared as bytes: JUCE's comparison of text that is not UTF-8 can stop at
    // a stray byte and find two different folders equal.
    const auto text = platform::bytesOf (folder);

    auto& directories = ensureConfiguration (configuration).directories;
    // Erase-remove drops each entry that is equal byte for byte, not only the first one.
    directories.erase (std::remove (directories.begin(), directories.end(), text), directories.end());

    // Paths are case-sensitive here: a folder whose name differs only in case is another folder.
    userFolders.erase (std::remove_if (userFolders.begin(), userFolders.end(),
                                       [&text] (const std::unique_ptr<FolderItemComponent>& row) {
                                           return platform::bytesOf (row->getFolder()) == text;
                                       }),
                       userFolders.end());

    updateLayout();
}

void FileExplorerComponent::updateLayout()
{
    // Example: a 60-px built-in row and two 50-px rows are placed at y 0, 60 and 110, and this
    // component becomes 160 px high.
    const int width = getWidth();

    builtInFolder.setBounds (0, 0, width, builtInFolder.getHeight());
    int y = builtInFolder.getHeight();

    for (auto& row : userFolders)
    {
        row->setBounds (0, y, width, row->getHeight());
        y += row->getHeight();
    }

    // Changing its own height calls resized() and so this method again. That second pass gives the
    // same bounds, so it stops there.
    setBounds (getX(), getY(), width, y);
}

void FileExplorerComponent::paint (juce::Graphics&)
{
}

void FileExplorerComponent::resized()
{
    updateLayout();
}

void FileExplorerComponent::appendRow (const juce::File& folder)
{
    auto row = std::make_unique<FolderItemComponent>();
    row->setFolder (folder, true);
    row->setPreviewCallback (onPreview);
    // Both callbacks capture this: a row calls back into the list that owns it.
    row->setOnSizeChanged ([this] { updateLayout(); });
    row->setOnRemove ([this] (juce::File removed) { removeDirectory (removed); });
    addAndMakeVisible (*row);
    userFolders.push_back (std::move (row));
}
