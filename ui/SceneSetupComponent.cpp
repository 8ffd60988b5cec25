/*
 * Keeps a scene selector, a rename editor and three channel strips in step with the shared
 * configuration's current scene. Choosing an item sets currentScene, and each strip's change is
 * written straight into the current scene through a pointer to the Scene field it edits. Renaming
 * takes two steps: beginRename creates the editor and puts it where the rename button was, and
 * confirmRename stores the text, destroys the editor and rebuilds the list.
 */
#include "ui/SceneSetupComponent.h"

#include "platform/PathBytes.h"

#include <algorithm>

namespace
{
juce::String shownName (const Scene& scene)
{
    // A stored name may hold any bytes: shown readably.
    return scene.name.empty() ? juce::String ("Untitled") : platform::displayableText (scene.name);
}
} // namespace

SceneSetupComponent::SceneSetupComponent()
{
    addAndMakeVisible (sceneSelector);
    // Item ids run from 1 to numScenes and double as scene numbers, because the framework keeps id
    // 0 for no selection.
    for (int id = 1; id <= Configuration::numScenes; ++id)
        sceneSelector.addItem ("Scene " + juce::String (id), id);
    // No notification is sent, so onChange and selectScene do not fire while the component is
    // being built.
    sceneSelector.setSelectedId (1, juce::dontSendNotification);
    sceneSelector.onChange = [this] { selectScene(); };

    addAndMakeVisible (renameButton);
    renameButton.setButtonText (iconText (Icon::rename));
    renameButton.onClick = [this] { beginRename(); };
    renameButton.setLookAndFeel (&buttonStyle);

    addAndMakeVisible (confirmButton);
    confirmButton.setButtonText (iconText (Icon::confirm));
    confirmButton.onClick = [this] { confirmRename(); };
    confirmButton.setLookAndFeel (&buttonStyle);
    confirmButton.setVisible (false);

    addAndMakeVisible (pad1Strip);
    pad1Strip.setTitle ("Pad 1");
    // Each strip stores through a pointer to its own Scene field, so one storeChannel serves all
    // three strips.
    pad1Strip.setOnChannelChanged ([this] (std::optional<Channel> channel) { storeChannel (&Scene::channelPad1, std::move (channel)); });

    addAndMakeVisible (pad2Strip);
    pad2Strip.setTitle ("Pad 2");
    pad2Strip.setOnChannelChanged ([this] (std::optional<Channel> channel) { storeChannel (&Scene::channelPad2, std::move (channel)); });

    addAndMakeVisible (sensorStrip);
    sensorStrip.setTitle ("Sensor");
    sensorStrip.setOnChannelChanged ([this] (std::optional<Channel> channel) { storeChannel (&Scene::channelSensor, std::move (channel)); });
}

SceneSetupComponent::~SceneSetupComponent() = default;

void SceneSetupComponent::setConfiguration (std::shared_ptr<Configuration> newConfiguration)
{
    configuration = std::move (newConfiguration);
    refresh();
}

void SceneSetupComponent::setPreviewCallback (PreviewCallback callback)
{
    pad1Strip.setOnPreview (callback);
    pad2Strip.setOnPreview (callback);
    sensorStrip.setOnPreview (callback);
}

// Returns a reference into the configuration's scene array, so callers change the scene in place.
// The configuration must not be null here.
Scene& SceneSetupComponent::currentSceneRecord()
{
    // A configuration file can hold any number here; never index outside the twenty scenes.
    if (configuration->currentScene < 1 || configuration->currentScene > Configuration::numScenes)
        configuration->currentScene = 1;
    // Scene numbers start at 1 and the array at 0, so scene 20 is element 19.
    return configuration->scenes[(size_t) (configuration->currentScene - 1)];
}

void SceneSetupComponent::showSceneInStrips (const Scene& scene)
{
    pad1Strip.setChannel (scene.channelPad1);
    pad2Strip.setChannel (scene.channelPad2);
    sensorStrip.setChannel (scene.channelSensor);
}

void SceneSetupComponent::refresh()
{
    ensureConfiguration (configuration);

    // Every item's text is rewritten, because any scene may have been renamed or the whole
    // configuration replaced.
    for (int id = 1; id <= Configuration::numScenes; ++id)
        sceneSelector.changeItemText (id, "Scene " + juce::String (id) + " - " + shownName (configuration->scenes[(size_t) (id - 1)]));

    const auto& scene = currentSceneRecord();
    // Selecting without notification keeps refresh from running selectScene, which would end a
    // rename in progress.
    sceneSelector.setSelectedId (configuration->currentScene, juce::dontSendNotification);
    if (nameEditor != nullptr)
        nameEditor->setText (shownName (scene), false);
    showSceneInStrips (scene);
}

void SceneSetupComponent::selectScene()
{
    ensureConfiguration (configuration);

    // getSelectedId gives 0 when no item is selected, and that becomes scene 1.
    configuration->currentScene = std::max (1, sceneSelector.getSelectedId());
    const auto& scene = currentSceneRecord();

    renameButton.setVisible (true);
    // Switching scene abandons an unconfirmed rename: the typed text goes with the editor.
    nameEditor.reset();
    confirmButton.setVisible (false);

    showSceneInStrips (scene);
}

void SceneSetupComponent::beginRename()
{
    if (nameEditor == nullptr)
    {
        nameEditor = std::make_unique<juce::TextEditor>();
        nameEditor->setJustification (juce::Justification::centredLeft);
        nameEditor->setFont (nameEditor->getFont().withHeight (20.0f));
        nameEditor->setText (configuration != nullptr ? shownName (currentSceneRecord()) : juce::String ("Untitled"), false);
        // The editor is inserted at the rename button's index, behind it in z-order, and the
        // button is hidden just below. It gets its bounds only from resized.
        addChildComponent (*nameEditor, getIndexOfChildComponent (&renameButton));
        resized();
    }

    renameButton.setVisible (false);
    nameEditor->setVisible (true);
    confirmButton.setVisible (true);
}

void SceneSetupComponent::confirmRename()
{
    ensureConfiguration (configuration);

    auto& scene = currentSceneRecord();
    const auto shown = shownName (scene);
    // Without an editor the text equals the shown name, so only an empty name is rewritten. For
    // example, an empty name shown as "Untitled" and confirmed unchanged is stored as "Untitled".
    const auto text = nameEditor != nullptr ? nameEditor->getText() : shown;
    // A name shown unchanged keeps its stored bytes: only the display replaced those that
    // are not UTF-8 (or cut it at a NUL).
    if (scene.name.empty() || text != shown)
        scene.name = text.toStdString();
    // The editor is dropped before refresh so that refresh does not write the old name back into
    // it.
    nameEditor.reset();
    refresh();

    renameButton.setVisible (true);
    confirmButton.setVisible (false);
}

void SceneSetupComponent::storeChannel (std::optional<Channel> Scene::*field, std::optional<Channel> channel)
{
    if (configuration == nullptr)
        return;
    currentSceneRecord().*field = std::move (channel);
}

void SceneSetupComponent::paint (juce::Graphics&) {}

void SceneSetupComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    // Three strips and their 10-pixel margins share the width, each strip at most 400 wide. A
    // width of 1000 gives (1000 - 30) / 3 = 323, and a width of 1500 gives the cap of 400.
    const auto s = std::min ((w - 30) / 3, 400);

    sceneSelector.setBounds (20, 20, 300, 40);
    renameButton.setBounds (330, 20, 40, 40);
    if (nameEditor != nullptr)
        nameEditor->setBounds (330, 20, 300, 40);
    confirmButton.setBounds (640, 20, 40, 40);
    pad1Strip.setBounds (10, 80, s, h - 100);
    pad2Strip.setBounds (s + 20, 80, s, h - 100);
    sensorStrip.setBounds (2 * s + 30, 80, s, h - 100);
}
