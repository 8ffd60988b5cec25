/*
 * Tests for the scene editor that drive a SceneSetupComponent as a user would. The fixture finds
 * the editor's one scene list, its two buttons and its three channel strips by child type. Tests
 * then pick scenes, click buttons, type into the name editor or drop paths onto strips, and check
 * both the widgets and the shared Configuration handed over by setConfiguration. Samples are real
 * WAV files written into a temporary folder, and a strip's sample label is read only after pending
 * sample reads finish.
 */
#include "ui/SceneSetupComponent.h"
#include "tests/ui_scene/SceneTestSupport.h"
#include "tests/support/SampleReads.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

using namespace scene_testing;
using testing_support::TemporaryFolder;

namespace
{
// What a strip shows under its title.
juce::String sampleText (ChannelComponent& strip)
{
    // Waiting first means the label shows the sample just assigned, not the text the strip had
    // before.
    EXPECT_TRUE (testing_support::waitForSampleReads());
    // Label 0 is the strip's title (Pad 1, Pad 2, Sensor); label 1 holds the sample name or the
    // drop hint.
    return childrenOfType<juce::Label> (strip).at (1)->getText();
}

class SceneEditor : public ::testing::Test
{
protected:
    SceneEditor()
    {
        editor.setSize (980, 700);
        const auto combos = childrenOfType<juce::ComboBox> (editor);
        const auto buttons = childrenOfType<juce::TextButton> (editor);
        strips = childrenOfType<ChannelComponent> (editor);
        // These counts fix the order the fixture relies on: button 0 is the pencil that starts
        // renaming, button 1 the check that confirms, and the strips come in the order of the
        // field's comment.
        EXPECT_EQ (combos.size(), 1u);
        EXPECT_EQ (buttons.size(), 2u);
        EXPECT_EQ (strips.size(), 3u);
        selector = combos.at (0);
        renameButton = buttons.at (0);
        confirmButton = buttons.at (1);
    }

    juce::File wav (const juce::String& name, const juce::String& inam = {})
    {
        auto file = folder.file().getChildFile (name);
        // Writes one 441-sample, 440 Hz sine at 44100 Hz; when inam is given the strip shows it
        // instead of a name built from the file name, as the "Open Hat" test shows.
        testing_support::writeWav (file, 44100.0, { testing_support::sine (441, 44100.0, 440.0) }, inam);
        return file;
    }

    // The user picks a scene from the list.
    void pick (int sceneNumber) { selector->setSelectedId (sceneNumber, juce::sendNotificationSync); }

    // The name editor exists only while renaming (a text editor keeps the framework polling
    // the pointer for as long as it exists).
    juce::TextEditor* nameEditor()
    {
        const auto editors = childrenOfType<juce::TextEditor> (editor);
        // More than one editor would mean an old one was left behind.
        EXPECT_LE (editors.size(), 1u);
        return editors.empty() ? nullptr : editors[0];
    }

    bool renaming()
    {
        // Renaming needs all three: a visible name editor, the check shown and the pencil hidden.
        return nameEditor() != nullptr && nameEditor()->isVisible() && confirmButton->isVisible() && ! renameButton->isVisible();
    }

    bool showing()
    {
        // Showing is the opposite state, and also requires the name editor to have been destroyed,
        // not just hidden.
        return nameEditor() == nullptr && ! confirmButton->isVisible() && renameButton->isVisible();
    }

    // The name the editor offers when renaming begins.
    juce::String offeredName()
    {
        // Starts renaming as a side effect, so a test that calls this is left in the renaming
        // state.
        click (*renameButton);
        return nameEditor() != nullptr ? nameEditor()->getText() : juce::String ("(no editor)");
    }

    int channelCount() const
    {
        int count = 0;
        // Counts filled channels across all scenes, so an edit that also landed in another scene
        // would raise the count.
        for (const auto& scene : configuration->scenes)
            count += (int) scene.channelPad1.has_value() + (int) scene.channelPad2.has_value()
                     + (int) scene.channelSensor.has_value();
        return count;
    }

    TemporaryFolder folder;
    // Reaches the editor only when a test calls setConfiguration; until then the editor edits a
    // configuration of its own.
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
    SceneSetupComponent editor;
    juce::ComboBox* selector = nullptr;
    juce::TextButton* renameButton = nullptr;
    juce::TextButton* confirmButton = nullptr;
    std::vector<ChannelComponent*> strips; // Pad 1, Pad 2, Sensor
};
} // namespace

TEST_F (SceneEditor, ListsTheScenesByNumberAndName)
{
    // Twenty scenes with ids 1 to 20; item index 2 is id 3.
    EXPECT_EQ (selector->getNumItems(), 20);
    // With no configuration set an item shows only its number; once one is set, an empty name is
    // listed as Untitled.
    EXPECT_EQ (selector->getItemText (2), "Scene 3");
    EXPECT_EQ (selector->getSelectedId(), 1);
    EXPECT_EQ (childrenOfType<juce::Label> (*strips[0]).at (0)->getText(), "Pad 1");
    EXPECT_EQ (childrenOfType<juce::Label> (*strips[1]).at (0)->getText(), "Pad 2");
    EXPECT_EQ (childrenOfType<juce::Label> (*strips[2]).at (0)->getText(), "Sensor");
    EXPECT_TRUE (showing());

    configuration->scenes[2].name = "Intro";
    configuration->scenes[19].name = u8"Fin\u00e9";
    configuration->currentScene = 3;
    editor.setConfiguration (configuration);

    EXPECT_EQ (selector->getItemText (0), "Scene 1 - Untitled");
    EXPECT_EQ (selector->getItemText (2), "Scene 3 - Intro");
    EXPECT_EQ (selector->getItemText (3), "Scene 4 - Untitled");
    EXPECT_EQ (selector->getItemText (19), juce::String::fromUTF8 (u8"Scene 20 - Fin\u00e9"));
    EXPECT_EQ (selector->getItemId (19), 20);
    EXPECT_EQ (selector->getSelectedId(), 3);
    EXPECT_EQ (selector->getText(), "Scene 3 - Intro");
    EXPECT_EQ (offeredName(), "Intro");
    // Listing a scene as Untitled leaves its stored name empty.
    EXPECT_EQ (configuration->scenes[3].name, "") << "showing Untitled stores nothing";
}

TEST_F (SceneEditor, PencilThenCheckStoresTheShownUntitled)
{
    editor.setConfiguration (configuration);

    click (*renameButton);
    EXPECT_TRUE (renaming());
    // The editor offers the placeholder itself, and confirming it stores the literal "Untitled",
    // unlike the empty name before.
    EXPECT_EQ (nameEditor()->getText(), "Untitled");

    click (*confirmButton);
    EXPECT_TRUE (showing());
    EXPECT_EQ (configuration->scenes[0].name, "Untitled");
    EXPECT_EQ (selector->getSelectedId(), 1);
    EXPECT_EQ (selector->getText(), "Scene 1 - Untitled");
}

TEST_F (SceneEditor, ConfirmStoresTheWholeTextUnchanged)
{
    configuration->currentScene = 7;
    configuration->scenes[6].name = "Old";
    editor.setConfiguration (configuration);

    // Spaces, a name longer than sixteen bytes and non-ASCII text must all be stored without
    // trimming, cutting or re-encoding.
    const juce::String typed[] = { "  Chorus  ", "A name far longer than the sixteen bytes the device keeps",
                                   juce::String::fromUTF8 (u8"B\u00fchne") };
    for (const auto& text : typed)
    {
        click (*renameButton);
        nameEditor()->setText (text);
        click (*confirmButton);

        // currentScene counts from 1 and scenes from 0, so scene 7 is scenes[6].
        EXPECT_EQ (configuration->scenes[6].name, text.toStdString());
        EXPECT_EQ (selector->getText(), "Scene 7 - " + text);
        EXPECT_EQ (selector->getSelectedId(), 7);
        EXPECT_EQ (configuration->currentScene, 7);
    }
    // The neighbours prove the name went to the current scene only.
    EXPECT_EQ (configuration->scenes[5].name, "");
    EXPECT_EQ (configuration->scenes[7].name, "");
}

TEST_F (SceneEditor, EmptiedEditorStoresAnEmptyName)
{
    configuration->scenes[0].name = "Intro";
    editor.setConfiguration (configuration);

    click (*renameButton);
    nameEditor()->setText ({});
    click (*confirmButton);

    EXPECT_EQ (configuration->scenes[0].name, "");
    // An empty stored name is listed as Untitled again, and the next rename offers that
    // placeholder.
    EXPECT_EQ (selector->getText(), "Scene 1 - Untitled");
    EXPECT_EQ (offeredName(), "Untitled");
}

TEST_F (SceneEditor, PickingAnotherSceneWhileRenamingDiscardsTheTypedText)
{
    configuration->scenes[0].name = "Intro";
    configuration->scenes[1].name = "Verse";
    editor.setConfiguration (configuration);

    click (*renameButton);
    nameEditor()->setText ("Lost");
    // Picking a scene ends renaming without storing "Lost".
    pick (2);

    EXPECT_TRUE (showing());
    EXPECT_EQ (configuration->currentScene, 2);
    EXPECT_EQ (configuration->scenes[0].name, "Intro");
    EXPECT_EQ (configuration->scenes[1].name, "Verse");
    EXPECT_EQ (selector->getItemText (0), "Scene 1 - Intro");
    EXPECT_EQ (offeredName(), "Verse");

    pick (1);
    // Renaming scene 1 again offers its stored name, not the text typed earlier.
    click (*renameButton);
    EXPECT_EQ (nameEditor()->getText(), "Intro");
}

TEST_F (SceneEditor, DropOnPad2LandsInThatSceneOnlyAndComesBack)
{
    editor.setConfiguration (configuration);
    const auto sample = wav ("Tom_Low.wav");

    pick (5);
    // The drop description is the file path; with scene 5 current it must land in scenes[4].
    strips[1]->itemDropped (dragOf (sample.getFullPathName()));

    ASSERT_TRUE (configuration->scenes[4].channelPad2.has_value());
    EXPECT_EQ (configuration->scenes[4].channelPad2->filePath, sample.getFullPathName().toStdString());
    EXPECT_EQ (channelCount(), 1);

    pick (1);
    // Scene 1 has no Pad 2 sample, so the strip falls back to the drop hint.
    EXPECT_EQ (sampleText (*strips[1]), "Drop samples from library here");
    EXPECT_EQ (channelCount(), 1);

    pick (5);
    // "Tom_Low.wav" is shown as "Tom Low": the underscore becomes a space and the extension is
    // dropped.
    EXPECT_EQ (sampleText (*strips[1]), "Tom Low");
    EXPECT_EQ (sampleText (*strips[0]), "Drop samples from library here");
    EXPECT_EQ (sampleText (*strips[2]), "Drop samples from library here");
    EXPECT_EQ (channelCount(), 1);
}

TEST_F (SceneEditor, StripEditsLandInTheirOwnChannelOfTheCurrentScene)
{
    Channel sensor;
    sensor.filePath = wav ("hat.wav", "Open Hat").getFullPathName().toStdString();
    configuration->scenes[8].channelSensor = sensor;
    // Both channels get their own copy of sensor, so a volume change on one leaves the other at
    // its default of 100.
    configuration->scenes[8].channelPad1 = sensor;
    configuration->currentScene = 9;
    editor.setConfiguration (configuration);
    EXPECT_EQ (sampleText (*strips[2]), "Open Hat");

    auto* sensorVolume = childrenOfType<juce::Slider> (*strips[2]).at (0);
    sensorVolume->setValue (60.0, juce::sendNotificationSync);
    ASSERT_TRUE (configuration->scenes[8].channelSensor.has_value());
    EXPECT_FLOAT_EQ (configuration->scenes[8].channelSensor->volume, 60.0f);
    EXPECT_FLOAT_EQ (configuration->scenes[8].channelPad1->volume, 100.0f);

    // Button 0 of a strip clears its channel; button 1 previews it.
    click (*childrenOfType<juce::TextButton> (*strips[0]).at (0)); // clear Pad 1
    EXPECT_FALSE (configuration->scenes[8].channelPad1.has_value());
    EXPECT_TRUE (configuration->scenes[8].channelSensor.has_value());
    EXPECT_EQ (channelCount(), 1);
}

TEST_F (SceneEditor, HandsThePreviewCallbackToEveryStrip)
{
    std::vector<std::pair<juce::File, float>> previews;
    // Set before any configuration, yet every strip must still report through it.
    editor.setPreviewCallback ([&previews] (const juce::File& file, float volume) { previews.emplace_back (file, volume); });

    const auto sample = wav ("kick.wav");
    Channel channel;
    channel.filePath = sample.getFullPathName().toStdString();
    channel.volume = 80.0f;
    configuration->scenes[0].channelPad1 = channel;
    configuration->scenes[0].channelPad2 = channel;
    configuration->scenes[0].channelSensor = channel;
    editor.setConfiguration (configuration);

    for (auto* strip : strips)
        click (*childrenOfType<juce::TextButton> (*strip).at (1));

    // One preview per strip, each with the channel's file and its volume of 80.
    ASSERT_EQ (previews.size(), 3u);
    for (const auto& [file, volume] : previews)
    {
        EXPECT_EQ (file, sample);
        EXPECT_FLOAT_EQ (volume, 80.0f);
    }
}

TEST_F (SceneEditor, LaysOutThreeStripsOfAtMost400Pixels)
{
    struct Case
    {
        int width;
        int stripWidth;
        int x2, x3;
    };
    // Strip width is (width - 30) / 3 capped at 400, at top 80 with height 600, and each strip
    // starts 10 pixels after the previous one ends. For 980: 950 / 3 is 316, so x2 = 10 + 316 + 10
    // = 336 and x3 = 336 + 316 + 10 = 662. For 20: width -3 is shown as 0, but x2 = 10 - 3 + 10 =
    // 17 and x3 = 24.
    const Case cases[] = {
        { 980, 316, 336, 662 },
        { 1229, 399, 419, 828 },
        { 1230, 400, 420, 830 },
        { 1900, 400, 420, 830 },
        { 20, 0, 17, 24 }, // (20 - 30) / 3 is -3: no width, positions still follow s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.width);
        editor.setSize (c.width, 700);
        EXPECT_EQ (strips[0]->getBounds(), juce::Rectangle<int> (10, 80, c.stripWidth, 600));
        EXPECT_EQ (strips[1]->getBounds(), juce::Rectangle<int> (c.x2, 80, c.stripWidth, 600));
        EXPECT_EQ (strips[2]->getBounds(), juce::Rectangle<int> (c.x3, 80, c.stripWidth, 600));
    }
    // Header: list at 20, pencil 10 pixels after it at 330.
    EXPECT_EQ (selector->getBounds(), juce::Rectangle<int> (20, 20, 300, 40));
    EXPECT_EQ (renameButton->getBounds(), juce::Rectangle<int> (330, 20, 40, 40));
    click (*renameButton);
    ASSERT_NE (nameEditor(), nullptr);
    // While renaming, the name editor takes the pencil's place with the list's width, and the
    // check sits 10 pixels after it at 640.
    EXPECT_EQ (nameEditor()->getBounds(), juce::Rectangle<int> (330, 20, 300, 40));
    EXPECT_EQ (confirmButton->getBounds(), juce::Rectangle<int> (640, 20, 40, 40));
}

TEST_F (SceneEditor, StoredSceneOutsideTheTwentyShowsSceneOne)
{
    // Zero, 21, negatives and both int extremes must all fall back to scene 1.
    for (const int stored : { 0, 21, -3, INT_MIN, INT_MAX })
    {
        SCOPED_TRACE (stored);
        auto config = std::make_shared<Configuration>();
        config->scenes[0].name = "First";
        Channel channel;
        channel.filePath = wav ("First_Kick.wav").getFullPathName().toStdString();
        config->scenes[0].channelPad1 = channel;
        config->currentScene = stored;

        SceneSetupComponent fresh;
        fresh.setSize (980, 700);
        fresh.setConfiguration (config);
        auto freshStrips = childrenOfType<ChannelComponent> (fresh);

        // The fallback is written back into the configuration, not only shown.
        EXPECT_EQ (config->currentScene, 1);
        EXPECT_EQ (childrenOfType<juce::ComboBox> (fresh).at (0)->getSelectedId(), 1);
        click (*childrenOfType<juce::TextButton> (fresh).at (0));
        EXPECT_EQ (childrenOfType<juce::TextEditor> (fresh).at (0)->getText(), "First");
        EXPECT_EQ (sampleText (*freshStrips[0]), "First Kick");

        freshStrips[2]->itemDropped (dragOf ("/samples/snare.wav"));
        // The drop lands in scene 1, the scene the fallback chose.
        EXPECT_TRUE (config->scenes[0].channelSensor.has_value());
    }
}

TEST_F (SceneEditor, NothingSelectedInTheListMeansSceneOne)
{
    configuration->currentScene = 6;
    editor.setConfiguration (configuration);

    // Id 0 is the combo box's "nothing selected", which the editor treats as scene 1.
    selector->setSelectedId (0, juce::sendNotificationSync);

    EXPECT_EQ (configuration->currentScene, 1);
}

TEST_F (SceneEditor, WithoutAConfigurationEditsStayInsideTheEditor)
{
    // Nothing is stored and the strip keeps its drop hint.
    strips[0]->itemDropped (dragOf ("/samples/kick.wav")); // dropped: nowhere to store it

    click (*renameButton);
    nameEditor()->setText ("Solo");
    click (*confirmButton);

    EXPECT_EQ (selector->getText(), "Scene 1 - Solo");
    EXPECT_EQ (sampleText (*strips[0]), "Drop samples from library here");

    // Later, the real configuration replaces the editor's own.
    editor.setConfiguration (configuration);
    // Setting a configuration replaces the editor's own, so the rename typed without one is gone.
    EXPECT_EQ (selector->getText(), "Scene 1 - Untitled");
    EXPECT_EQ (configuration->scenes[0].name, "");
}

TEST_F (SceneEditor, StoredNamesThatAreNotUtf8AreListedReadably)
{
    configuration->scenes[0].name = "Caf\xe9 live";
    // Each of the two leading bytes is shown as its own U+FFFD and the forty A's are kept.
    configuration->scenes[1].name = "\xe0\x80" + std::string (40, 'A'); // JUCE's own copy would overrun here
    editor.setConfiguration (configuration);

    EXPECT_EQ (selector->getItemText (0), juce::String (juce::CharPointer_UTF8 ("Scene 1 - Caf\xef\xbf\xbd live")));
    EXPECT_EQ (selector->getItemText (1),
               juce::String (juce::CharPointer_UTF8 ("Scene 2 - \xef\xbf\xbd\xef\xbf\xbd")) + juce::String::repeatedString ("A", 40));
    EXPECT_EQ (offeredName(), juce::String (juce::CharPointer_UTF8 ("Caf\xef\xbf\xbd live")));
    // The listing is a converted copy; the stored bytes stay as they were.
    EXPECT_EQ (configuration->scenes[0].name, "Caf\xe9 live") << "showing a name does not change it";
}

TEST_F (SceneEditor, ConfirmingANameThatIsNotUtf8UnchangedKeepsItsBytesAndAnEditStoresTheText)
{
    configuration->scenes[0].name = "Caf\xe9 live";
    // The explicit length keeps the embedded NUL and the bytes after it, ten bytes in all.
    configuration->scenes[1].name = std::string ("Two\0hidden", 10);
    editor.setConfiguration (configuration);

    // Renamed without a change: the bytes stay as the file holds them.
    click (*renameButton);
    // Although the editor showed replacement characters, confirming without an edit keeps the
    // original bytes.
    click (*confirmButton);
    EXPECT_EQ (configuration->scenes[0].name, "Caf\xe9 live");
    pick (2);
    click (*renameButton);
    click (*confirmButton);
    EXPECT_EQ (configuration->scenes[1].name, std::string ("Two\0hidden", 10));

    // An edited name is the editor's text.
    pick (1);
    click (*renameButton);
    nameEditor()->setText (juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9 live")));
    click (*confirmButton);
    // After an edit the editor's text is stored as UTF-8.
    EXPECT_EQ (configuration->scenes[0].name, "Caf\xc3\xa9 live");
}
