#pragma once

#include "model/Configuration.h"
#include "ui/ChannelComponent.h"
#include "ui/PreviewCallback.h"
#include "ui/Styles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

// The scene page: picks one of the twenty scenes, renames it, and edits its three channels
// in the shared configuration. Nothing here saves the configuration.
class SceneSetupComponent : public juce::Component
{
public:
    SceneSetupComponent();
    ~SceneSetupComponent() override;

    void setConfiguration (std::shared_ptr<Configuration> newConfiguration);
    void setPreviewCallback (PreviewCallback callback);

    // Rebuilds the scene list and shows the current scene.
    void refresh();

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void selectScene();
    void beginRename();
    void confirmRename();

    Scene& currentSceneRecord();
    void storeChannel (std::optional<Channel> Scene::*field, std::optional<Channel> channel);
    void showSceneInStrips (const Scene& scene);

    std::shared_ptr<Configuration> configuration;

    FontAwesomeButtonStyle buttonStyle; // outlives the buttons below

    juce::ComboBox sceneSelector;
    // Exists only while renaming: every text editor keeps the framework polling the pointer.
    std::unique_ptr<juce::TextEditor> nameEditor;
    juce::TextButton renameButton;
    juce::TextButton confirmButton;
    ChannelComponent pad1Strip;
    ChannelComponent pad2Strip;
    ChannelComponent sensorStrip;

    JUCE_DECLARE_NON_COPYABLE (SceneSetupComponent)
};
