/*
 * Builds and lays out one folder row of the sample library. setFolder lists the folder's sample
 * files by their path bytes, makes one FileItemComponent per file and groups the rows under plain
 * block components of rowsPerBlock rows each. resized places the header, the blocks and the rows,
 * then sets the row's own height from heightForContent. toggleExpanded flips the open state and
 * tells the owner through onSizeChanged. The preview callback is kept here and copied into every
 * file row, both when the rows are rebuilt and when the callback is replaced.
 */
#include "ui/FolderItemComponent.h"

#include "platform/PathBytes.h"
#include "platform/SampleFiles.h"

namespace
{
// Height in pixels of the header and of each file row; the literal 25, 50 and 75 in paint and
// resized are laid out for this value.
constexpr int rowHeight = 50;
// Number of file rows per block component: 250 files make three blocks holding 100, 100 and 50
// rows.
constexpr int rowsPerBlock = 100;
} // namespace

FolderItemComponent::FolderItemComponent()
{
    folderButton.setButtonText (iconText (Icon::folderOpen));
    folderButton.onClick = [this] { toggleExpanded(); };
    folderButton.setLookAndFeel (&buttonStyle);
    addAndMakeVisible (folderButton);

    removeButton.setButtonText (iconText (Icon::remove));
    removeButton.onClick = [this] { removeButtonClicked(); };
    removeButton.setLookAndFeel (&buttonStyle);
    addAndMakeVisible (removeButton);

    emptyLabel.setText ("No audio files exist in this directory", juce::dontSendNotification);
    emptyLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (emptyLabel);

    addAndMakeVisible (nameLabel);
}

FolderItemComponent::~FolderItemComponent()
{
    // The rows go before the blocks that parent them, and the buttons are detached from
    // buttonStyle, which JUCE expects before a look-and-feel is destroyed.
    fileItems.clear();
    fileBlocks.clear();
    removeButton.setLookAndFeel (nullptr);
    folderButton.setLookAndFeel (nullptr);
}

void FolderItemComponent::setFolder (juce::File newFolder, bool userFolder)
{
    folder = newFolder;

    nameLabel.setText (userFolder ? libraryLabelForPath (folder.getFullPathName()) : juce::String ("Pryn Starter Pack"),
                       juce::dontSendNotification);
    removeButton.setVisible (userFolder);

    // Old rows are dropped first, so each call rebuilds the list from scratch.
    fileItems.clear();
    fileBlocks.clear();

    // Listed by the bytes of the names, which need not be UTF-8.
    for (const auto& path : platform::listSampleFiles (platform::bytesOf (folder)))
    {
        // A new block is opened at files 0, 100, 200 and so on; fileBlocks.back() is then always
        // the block the current file joins.
        if (fileItems.size() % rowsPerBlock == 0)
        {
            auto block = std::make_unique<juce::Component>();
            // The block takes no clicks itself but lets them reach its file rows.
            block->setInterceptsMouseClicks (false, true);
            addAndMakeVisible (*block);
            fileBlocks.push_back (std::move (block));
        }

        auto item = std::make_unique<FileItemComponent>();
        item->setFile (platform::fileFromBytes (path));
        // Each row gets the callback held now; setPreviewCallback updates existing rows later.
        item->setPreviewCallback (onPreview);
        fileBlocks.back()->addAndMakeVisible (*item);
        fileItems.push_back (std::move (item));
    }

    // Lays out the new rows and recomputes this row's height.
    resized();
}

void FolderItemComponent::setPreviewCallback (PreviewCallback callback)
{
    onPreview = std::move (callback);
    for (auto& item : fileItems)
        item->setPreviewCallback (onPreview);
}

void FolderItemComponent::setOnRemove (std::function<void (juce::File)> callback)
{
    onRemove = std::move (callback);
}

void FolderItemComponent::setOnSizeChanged (std::function<void()> callback)
{
    onSizeChanged = std::move (callback);
}

juce::File FolderItemComponent::getFolder() const
{
    return folder;
}

void FolderItemComponent::toggleExpanded()
{
    expanded = ! expanded;
    folderButton.setButtonText (iconText (expanded ? Icon::folderOpen : Icon::folderClosed));
    // resized runs before onSizeChanged, so the owner already sees the new height.
    resized();

    if (onSizeChanged)
        onSizeChanged();
}

void FolderItemComponent::removeButtonClicked()
{
    // The handler deletes this row, callback included: call it through copies.
    auto callback = onRemove;
    auto removedFolder = folder;
    if (callback)
        callback (removedFolder);
}

int FolderItemComponent::heightForContent() const
{
    if (! expanded)
        return rowHeight;
    if (fileItems.empty())
        return 2 * rowHeight;
    // Open with 3 files gives 50 + 3 × 50 = 200; open with none gives 100, room for the empty
    // label.
    return rowHeight + rowHeight * (int) fileItems.size();
}

void FolderItemComponent::paint (juce::Graphics& g)
{
    if (! expanded)
        return;

    g.setColour (Palette::folderLine);
    // With n files the height is 50 + 50n, so the line ends at 50n + 25, the y of the last tick.
    g.drawLine (25.0f, 25.0f, 25.0f, (float) getHeight() - 25.0f, 2.0f);

    // Only the ticks that reach the clip: a hovered row in a folder of thousands repaints
    // one row. A tick covers 74 to 76 below its row's top; one pixel more either side is
    // a margin for smoothing.
    const auto clip = g.getClipBounds();
    const int count = (int) fileItems.size();
    // The tick of row i is at 75 + 50i. A clip from 300 to 400 gives first (223 / 50) = 4 and last
    // (327 / 50) + 1 = 7, so rows 4 to 6 are drawn; rounding down can add a row just outside the
    // clip.
    const int first = juce::jlimit (0, count, (clip.getY() - 77) / rowHeight);
    const int last = juce::jlimit (0, count, (clip.getBottom() - 73) / rowHeight + 1);
    for (int i = first; i < last; ++i)
    {
        const auto y = 75.0f + 50.0f * (float) i;
        g.drawLine (25.0f, y, 50.0f, y, 2.0f);
    }
}

void FolderItemComponent::resized()
{
    const int width = getWidth();

    folderButton.setBounds (0, 0, 50, rowHeight);
    nameLabel.setBounds (50, 0, width - 110, rowHeight);
    removeButton.setBounds (width - 60, 0, 50, rowHeight);

    // File row i lies at (50, 50 + 50 i) in this row, through its block.
    for (size_t b = 0; b < fileBlocks.size(); ++b)
    {
        // Block b starts at file row 100b: with 250 files, block 2 holds 50 rows and lies at y 50
        // + 50 × 200 with height 2500.
        const int firstRow = (int) b * rowsPerBlock;
        const int rows = juce::jmin (rowsPerBlock, (int) fileItems.size() - firstRow);
        fileBlocks[b]->setBounds (50, rowHeight + rowHeight * firstRow, width - 50, rowHeight * rows);
    }
    for (size_t i = 0; i < fileItems.size(); ++i)
        fileItems[i]->setBounds (0, rowHeight * (int) (i % rowsPerBlock), width - 50, rowHeight);

    // While closed, the blocks and this label lie below the row's 50-pixel height and are clipped
    // by it rather than hidden.
    emptyLabel.setVisible (fileItems.empty());
    emptyLabel.setBounds (30, rowHeight, width - 30, getHeight() - rowHeight);

    // A changed height calls this again, which then finds nothing to change.
    setBounds (getX(), getY(), width, heightForContent());
}
