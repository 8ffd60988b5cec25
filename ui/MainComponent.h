#pragma once

#include "device/BackgroundThread.h"
#include "model/Configuration.h"
#include "model/ConfigurationSaver.h"
#include "ui/MenuComponent.h"
#include "ui/SampleReader.h"
#include "ui/SceneSetupComponent.h"
#include "ui/SidebarComponent.h"
#include "ui/Styles.h"
#include "webservice/TelemetryThread.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The content of the main window: owns the application state, the device monitor and the
// web service client, runs the onboarding sequence, shows the library and the scene
// editor, plays sample previews, and is the container of the library's sample drags.
class MainComponent : public juce::AudioAppComponent,
                      public juce::ChangeListener,
                      public juce::DragAndDropContainer,
                      public juce::Timer
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void childBoundsChanged (juce::Component* child) override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill) override;

    void changeListenerCallback (juce::ChangeBroadcaster*) override {}

    void timerCallback() override;

    // The sync button's action while a device is connected.
    void openSynchronizationDialog();

    // Plays a sample once from its start at a volume in percent, replacing what plays, as
    // soon as the reader's thread has opened it. A file that cannot be opened in time, or
    // at all, changes nothing; a later preview replaces one still being opened.
    void previewFile (const juce::File& file, float volume);

    // The Register button's action while the form is valid.
    void submitRegistration();

    // Writes the configuration at once, as quitting does: for an end of the session that
    // never reaches the shutdown (the display going away). Message thread only; a failure
    // goes to the standard error, and its reason comes back.
    std::optional<std::string> saveConfigurationNow();

    // The save of a quit from the window, before the program ends: when the changes could
    // not be saved, the window says so once more and `then` runs once the message is
    // closed; else `then` runs at once. Message thread only.
    void saveBeforeQuitting (std::function<void()> then);

    // Onboarding: 0 decide, 1 welcome, 2 wait for the device, 3 show the form, 4 form,
    // 5 switch to the main screen, 6 steady state.
    int getOnboardingStep() const { return onboardingStep; }

private:
    void layOutWidgets();
    void startPreview (std::unique_ptr<SampleReader::Playback> source, float volume);
    void openPreviewOutput();
    void closeIdlePreviewOutput();
    void runOnboardingStep();
    void showMainScreenState();
    void slideMenuIn();
    void slideMenuOut();
    void fadeIn (juce::Component&, float finalAlpha, int milliseconds);
    void hideAtOnce (juce::Component&);
    bool isFormValid() const;

    std::filesystem::path configurationPath;
    FontAwesomeButtonStyle menuButtonStyle;
    juce::ComponentAnimator animator;
    std::shared_ptr<Configuration> configuration;
    // Every save goes through it: changes a few seconds after they settle, registration,
    // quit and the loss of the display.
    std::unique_ptr<ConfigurationSaver> configurationSaver;
    std::shared_ptr<BackgroundThread> backgroundThread;
    std::shared_ptr<TelemetryThread> telemetryThread;
    juce::ImageComponent headerImage;
    juce::TextButton menuButton;
    juce::Label welcomeLabel;
    juce::Label getStartedLabel;
    juce::ImageComponent connectImage;
    juce::Label connectLabel;
    juce::Label aboutYouLabel;
    // Every text editor polls the pointer for as long as it exists: the form's editors go
    // once the main screen is reached.
    std::unique_ptr<juce::TextEditor> firstNameEditor;
    std::unique_ptr<juce::TextEditor> lastNameEditor;
    std::unique_ptr<juce::TextEditor> emailEditor;
    juce::ToggleButton mailingListToggle;
    juce::ToggleButton telemetryToggle;
    juce::ToggleButton earlyAdopterToggle;
    juce::TextButton registerButton;
    SidebarComponent sidebar;
    SceneSetupComponent sceneSetup;
    MenuComponent menu;
    juce::TextButton syncButton;
    std::atomic<float> previewGain { 100.0f };
    std::atomic<bool> hasPreviewSource { false };
    juce::SharedResourcePointer<SampleReader> sampleReader;
    std::unique_ptr<SampleReader::Request> previewRequest;
    std::unique_ptr<SampleReader::Playback> readerSource;
    juce::AudioTransportSource transportSource;

    // The output device is open only around previews: a running device keeps an audio
    // thread, and the sound server behind it, busy for nothing.
    struct TickTimer : juce::Timer
    {
        std::function<void()> onTick;
        void timerCallback() override { onTick(); }
    };
    TickTimer outputIdleTimer;
    // Looks for changes to the configuration once a second.
    TickTimer autosaveTimer;
    double lastPreviewActivity = 0.0;
    double outputIdleMilliseconds = 10000.0;

    // One main component per run: the sequence runs once.
    int onboardingStep = 0;
    int onboardingCountdown = 0;
    bool layingOut = false;

    friend class MainComponentTestAccess;
    friend class PreviewTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

// True when the user counts as registered: names and e-mail not empty, and the e-mail
// holds an "@" and a "." anywhere.
bool isRegistration (const std::string& firstName, const std::string& lastName, const std::string& email);
