/*
 * Runs the whole main window. It loads the configuration, warning later when that fails, and saves
 * it through a ConfigurationSaver that is polled every second and asked to save at destruction and
 * before quitting. A 500 ms timer walks an onboarding sequence, steps 0 to 5: welcome, a wait for
 * the device, then a registration form. Step 6 shows the sidebar, scene setup, slide-in menu and
 * sync button, and refreshes that button each tick. Preview requests from the sidebar and scene
 * setup go through sampleReader, and the playback it returns feeds a transport source played by
 * the audio callback. The output device is opened on the first preview and closed after an idle
 * period.
 */
#include "ui/MainComponent.h"

#include "KolvexResources.h"
#include "platform/DataFolder.h"
#include "platform/PathBytes.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/SynchronizationComponent.h"
#include "ui/Typefaces.h"

#include <iostream>

namespace
{
// Decodes the embedded image bytes with whichever image format JUCE recognises.
juce::Image embeddedImage (const char* data, int size)
{
    return juce::ImageFileFormat::loadFrom (data, (size_t) size);
}

// All onboarding labels share centred-top justification and the regular typeface; only the text
// and height differ.
void setUpOnboardingLabel (juce::Label& label, const char* text, float height)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centredTop);
    label.setFont (juce::Font (getRegularTypeface()).withHeight (height));
}

// A configuration file that could not be used: say so once the window is up, naming the
// copy kept for the user, or saying that the file is left as it is.
std::shared_ptr<Configuration> loadConfiguration (const std::filesystem::path& path)
{
    // The result carries the configuration to use, and, on failure, the error, the path of any
    // kept copy and why keeping failed.
    auto start = loadStartingConfiguration (path);
    if (start.loadError.has_value())
    {
        // The texts name paths, whose bytes need not be UTF-8.
        juce::String message ("Your settings could not be read and Kolvex has started with new ones.\n\n");
        message << platform::displayableText (*start.loadError);
        // Three cases: a copy was kept and is named; no copy was kept and the file is left
        // untouched, so saving is off until the next start; otherwise only the error is shown.
        if (! start.keptAs.empty())
        {
            message << "\n\nThe file was kept as " << platform::displayableText (start.keptAs.native());
        }
        else if (start.configuration->leavesFileUntouched())
        {
            message << "\n\n";
            if (! start.keepError.empty())
                message << "The file could not be kept (" << platform::displayableText (start.keepError) << "), so it ";
            else
                message << "The file ";
            message << "was left untouched: Kolvex will not save your settings until it is started again.";
        }

        // Queued on the message loop, so the box appears after the constructor that called this
        // has finished.
        juce::MessageManager::callAsync ([message] {
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Settings", message);
        });
    }
    return start.configuration;
}

// Every save that fails is told the same way: what was lost, then the system's reason.
void showSaveFailure (const juce::String& whatHappened, const std::string& reason, std::function<void()> whenClosed = {})
{
    // The reason names a path, whose bytes need not be UTF-8.
    juce::AlertWindow::showMessageBoxAsync (
        juce::MessageBoxIconType::WarningIcon, "Settings", whatHappened + "\n\n" + platform::displayableText (reason), {},
        nullptr, whenClosed ? juce::ModalCallbackFunction::create ([whenClosed] (int) { whenClosed(); }) : nullptr);
}

// Every save failure is logged here, whether or not a dialog follows.
void reportSaveFailure (const std::string& reason)
{
    std::cerr << "Kolvex: the settings could not be saved: " << reason << std::endl;
}
} // namespace

bool isRegistration (const std::string& firstName, const std::string& lastName, const std::string& email)
{
    return ! firstName.empty() && ! lastName.empty() && ! email.empty()
           && email.find ('@') != std::string::npos && email.find ('.') != std::string::npos;
}

MainComponent::MainComponent()
    : configurationPath (platform::configurationPath()),
      firstNameEditor (std::make_unique<juce::TextEditor>()),
      lastNameEditor (std::make_unique<juce::TextEditor>()),
      emailEditor (std::make_unique<juce::TextEditor>())
{
    setSize (1300, 800);
    // No audio device yet: the first preview opens the output.
    outputIdleTimer.onTick = [this] { closeIdlePreviewOutput(); };
    transportSource.addChangeListener (this);

    // Loaded before the saver, the telemetry thread and the editors that all share this one
    // configuration.
    configuration = loadConfiguration (configurationPath);
    // A file left untouched was told at start: its saves fail by design.
    configurationSaver = std::make_unique<ConfigurationSaver> (
        configurationPath, configuration, [toldAtStart = configuration->leavesFileUntouched()] (const std::string& reason) {
            reportSaveFailure (reason);
            if (! toldAtStart)
                juce::MessageManager::callAsync ([reason] {
                    showSaveFailure ("Your settings could not be saved. Kolvex will try again.", reason);
                });
        });
    // Each poll is left to the saver; this timer only supplies the 1000 ms clock.
    autosaveTimer.onTick = [this] { configurationSaver->poll(); };
    autosaveTimer.startTimer (1000);
    backgroundThread = std::make_shared<BackgroundThread>();
    telemetryThread = std::make_shared<TelemetryThread>();
    telemetryThread->setConfiguration (configuration);
    // Before either can be shown or edited: their edits go to the configuration that is saved.
    sidebar.setConfiguration (configuration);
    sceneSetup.setConfiguration (configuration);

    addAndMakeVisible (headerImage);
    headerImage.setImage (embeddedImage (KolvexResources::header_png, KolvexResources::header_pngSize),
                          juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid);

    addChildComponent (menuButton);
    menuButton.setButtonText (iconText (Icon::menu));
    menuButton.onClick = [this] { slideMenuIn(); };
    menuButton.setAlpha (0.0f);
    menuButton.setLookAndFeel (&menuButtonStyle);

    setUpOnboardingLabel (welcomeLabel, "It's time to Pryn bigger", 75.0f);
    setUpOnboardingLabel (getStartedLabel, "Let's get started", 45.0f);
    connectImage.setImage (embeddedImage (KolvexResources::connect_png, KolvexResources::connect_pngSize),
                           juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yMid);
    setUpOnboardingLabel (connectLabel, "Connect your PrynTrigger and ensure it's powered on", 35.0f);
    setUpOnboardingLabel (aboutYouLabel, "Tell us about yourself", 45.0f);

    firstNameEditor->setTextToShowWhenEmpty ("Alex", Palette::hintGrey);
    lastNameEditor->setTextToShowWhenEmpty ("Morgan", Palette::hintGrey);
    emailEditor->setTextToShowWhenEmpty ("alex.morgan@example.com", Palette::hintGrey);

    mailingListToggle.setButtonText ("Join the PrynTrigger mailing list.  Be the first to hear the latest news and get special promotions.");
    mailingListToggle.setToggleState (true, juce::dontSendNotification);
    telemetryToggle.setButtonText ("Help make PrynTrigger better.  Opt-in to automatically send usage statistics and error reports.");
    earlyAdopterToggle.setButtonText ("Be an early adopter.  Test drive the latest features, even if they are still a little unpolished.");

    registerButton.setButtonText ("Register");
    setButtonColours (registerButton, Palette::hintGrey, Palette::hintGrey);
    // The button stays inert and grey until step 4 finds the form valid.
    registerButton.onClick = [] {};

    // All onboarding widgets start hidden and fully transparent; the onboarding steps bring in the
    // ones they need with fadeIn.
    for (juce::Component* widget : std::initializer_list<juce::Component*> {
             &welcomeLabel, &getStartedLabel, &connectImage, &connectLabel, &aboutYouLabel, firstNameEditor.get(),
             lastNameEditor.get(), emailEditor.get(), &mailingListToggle, &telemetryToggle, &earlyAdopterToggle,
             &registerButton })
    {
        addChildComponent (widget);
        widget->setAlpha (0.0f);
    }

    addChildComponent (sidebar);
    sidebar.setBackgroundThread (backgroundThread);
    sidebar.setPreviewCallback ([this] (const juce::File& file, float volume) { previewFile (file, volume); });
    sidebar.setAlpha (0.0f);

    addChildComponent (sceneSetup);
    sceneSetup.setPreviewCallback ([this] (const juce::File& file, float volume) { previewFile (file, volume); });
    sceneSetup.setAlpha (0.0f);

    addChildComponent (syncButton);
    syncButton.setButtonText ("Not Connected");
    setButtonColours (syncButton, Palette::notConnected, Palette::notConnected);
    syncButton.setAlpha (0.0f);
    syncButton.onClick = [] {};

    addChildComponent (menu);
    menu.setAlpha (0.0f);
    menu.setOnClose ([this] { slideMenuOut(); });

    // Drives onboarding and, once it ends, the sync button's state, every 500 ms.
    startTimer (500);
}

MainComponent::~MainComponent()
{
    // Timers stop first, so no poll or idle close runs during teardown.
    autosaveTimer.stopTimer();
    outputIdleTimer.stopTimer();
    // The audio callback stops before the transport's source is cleared and the playback object is
    // released.
    shutdownAudio();
    // Nothing here waits on the preview's file: its reads end, and it is closed on the reader's thread.
    previewRequest.reset();
    transportSource.setSource (nullptr);
    readerSource.reset();
    // A last save; a failure here is only logged.
    saveConfigurationNow();
    configurationSaver.reset(); // after the write it may still have been doing
    menuButton.setLookAndFeel (nullptr);
}

// Returns the failure text, or nullopt on success, so callers can decide whether to show it.
std::optional<std::string> MainComponent::saveConfigurationNow()
{
    try
    {
        configurationSaver->saveNow();
        return std::nullopt;
    }
    catch (const std::exception& error)
    {
        reportSaveFailure (error.what());
        return error.what();
    }
}

void MainComponent::saveBeforeQuitting (std::function<void()> then)
{
    const auto failure = saveConfigurationNow();
    // The continuation runs at once on success, or when saving is off by design; otherwise only
    // after the user closes the warning.
    if (! failure || configuration->leavesFileUntouched())
    {
        then();
        return;
    }
    showSaveFailure ("Your settings could not be saved: the changes since the last save are lost when Kolvex closes.",
                     *failure, std::move (then));
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
}

void MainComponent::resized()
{
    layOutWidgets();

    // Every layout closes the menu at once.
    animator.cancelAnimation (&menu, false);
    // The menu is parked just past the right edge, ready for slideMenuIn.
    menu.setBounds (getWidth(), 0, 300, getHeight());
}

void MainComponent::childBoundsChanged (juce::Component* child)
{
    // A fade ends by putting its widget back where it was when the fade started: after a
    // resize during the fade, the layout for the current size has the last word. The fade's
    // alpha course is left alone. The menu's slide moves it and is handled by resized().
    if (! layingOut && child != &menu && animator.isAnimating (child))
        layOutWidgets();
}

void MainComponent::layOutWidgets()
{
    // layingOut is true only for this call, so the bounds changes below do not reach
    // childBoundsChanged and lay out again.
    const juce::ScopedValueSetter<bool> inLayout (layingOut, true);
    const int w = getWidth(), h = getHeight();

    welcomeLabel.setBounds (0, 200, w, 80);
    getStartedLabel.setBounds (0, 250, w, 50);
    connectImage.setBounds ((w - 200) / 2, 300, 200, 200);
    connectLabel.setBounds (0, 520, w, 50);
    aboutYouLabel.setBounds (0, 250, w, 50);
    // The editors are released at step 5, after which they are skipped.
    if (firstNameEditor != nullptr)
    {
        // Centred by (w - 300) / 2: at the initial width of 1300 the editors start at x 500.
        firstNameEditor->setBounds ((w - 300) / 2, 300, 300, 30);
        lastNameEditor->setBounds ((w - 300) / 2, 340, 300, 30);
        emailEditor->setBounds ((w - 300) / 2, 380, 300, 30);
    }
    mailingListToggle.setBounds ((w - 300) / 2, 420, 300, 60);
    telemetryToggle.setBounds ((w - 300) / 2, 490, 300, 60);
    earlyAdopterToggle.setBounds ((w - 300) / 2, 560, 300, 60);
    registerButton.setBounds ((w - 200) / 2, 650, 200, 50);
    headerImage.setBounds (10, 10, w - 170, 90);
    menuButton.setBounds (w - 75, 25, 50, 50);
    sidebar.setBounds (10, 100, 300, h - 110);
    sceneSetup.setBounds (310, 100, w - 320, h - 150);
    syncButton.setBounds (w - 160, h - 50, 150, 40);
}

void MainComponent::slideMenuIn()
{
    // The menu starts at x = width and slides 300 pixels left over 1000 ms while its alpha goes to
    // 1; slideMenuOut runs the same path in reverse to alpha 0.
    const int w = getWidth(), h = getHeight();
    menu.aboutToShow();
    menu.setBounds (w, 0, 300, h);
    animator.animateComponent (&menu, menu.getBounds().translated (-300, 0), 1.0f, 1000, false, 0.0, 0.0);
}

void MainComponent::slideMenuOut()
{
    const int w = getWidth(), h = getHeight();
    menu.setBounds (w - 300, 0, 300, h);
    animator.animateComponent (&menu, menu.getBounds().translated (300, 0), 0.0f, 1000, false, 0.0, 0.0);
}

void MainComponent::fadeIn (juce::Component& widget, float finalAlpha, int milliseconds)
{
    // The target bounds are the current ones, so only the alpha changes.
    animator.animateComponent (&widget, widget.getBounds(), finalAlpha, milliseconds, false, 0.0, 0.0);
}

void MainComponent::hideAtOnce (juce::Component& widget)
{
    // Cancelling with false leaves the widget where it is instead of moving it to the animation's
    // end.
    animator.cancelAnimation (&widget, false);
    widget.setVisible (false);
}

bool MainComponent::isFormValid() const
{
    // Always false once step 5 has released the editors.
    if (firstNameEditor == nullptr)
        return false;
    return isRegistration (firstNameEditor->getText().toStdString(), lastNameEditor->getText().toStdString(),
                           emailEditor->getText().toStdString());
}

void MainComponent::timerCallback()
{
    // Steps 0 to 5 run the onboarding; step 6 only updates the sync button; any other value does
    // nothing.
    if (onboardingStep >= 0 && onboardingStep <= 5)
        runOnboardingStep();
    else if (onboardingStep == 6)
        showMainScreenState();
}

void MainComponent::runOnboardingStep()
{
    switch (onboardingStep)
    {
        case 0:
            // Already registered goes straight to the main screen; a device seen before skips the
            // connection screen to the form; otherwise the welcome starts.
            if (isRegistration (configuration->firstName, configuration->lastName, configuration->email))
                onboardingStep = 5;
            else if (configuration->deviceConnected)
                onboardingStep = 3;
            else
                onboardingStep = 1;
            break;

        case 1:
            fadeIn (welcomeLabel, 1.0f, 2000);
            fadeIn (getStartedLabel, 0.8f, 4000);
            fadeIn (connectImage, 0.5f, 5000);
            fadeIn (connectLabel, 0.7f, 5000);
            onboardingStep = 2;
            // Ten ticks of 500 ms: about 5 seconds of the welcome before the first connection
            // check, after which each tick checks again.
            onboardingCountdown = 10;
            break;

        case 2:
            if (onboardingCountdown > 0)
            {
                --onboardingCountdown;
                break;
            }
            if (backgroundThread != nullptr && backgroundThread->isConnected())
            {
                // Stored in the configuration, so the next start's step 0 goes straight to the
                // form.
                configuration->deviceConnected = true;
                onboardingStep = 3;
            }
            break;

        case 3:
            hideAtOnce (getStartedLabel);
            hideAtOnce (connectImage);
            hideAtOnce (connectLabel);
            fadeIn (welcomeLabel, 1.0f, 2000);
            fadeIn (aboutYouLabel, 0.8f, 3000);
            fadeIn (*firstNameEditor, 1.0f, 4000);
            fadeIn (*lastNameEditor, 1.0f, 4500);
            fadeIn (*emailEditor, 1.0f, 5000);
            fadeIn (mailingListToggle, 1.0f, 5500);
            fadeIn (telemetryToggle, 1.0f, 6000);
            // The early-adopter option fades only to half strength; step 4 lights it fully only
            // while the statistics opt-in is on.
            fadeIn (earlyAdopterToggle, 0.5f, 3250);
            fadeIn (registerButton, 1.0f, 7000);
            onboardingStep = 4;
            break;

        case 4:
            // The early-adopter option follows the usage-statistics opt-in once that has
            // faded in.
            if (telemetryToggle.getAlpha() > 0.99f)
            {
                if (telemetryToggle.getToggleState())
                {
                    earlyAdopterToggle.setAlpha (1.0f);
                }
                else
                {
                    earlyAdopterToggle.setAlpha (0.5f);
                    earlyAdopterToggle.setToggleState (false, juce::dontSendNotification);
                }
            }
            // Re-evaluated each tick, so editing the fields enables or disables the button within
            // 500 ms.
            if (isFormValid())
            {
                setButtonColours (registerButton, Palette::accent, Palette::accent);
                registerButton.onClick = [this] { submitRegistration(); };
            }
            else
            {
                setButtonColours (registerButton, Palette::hintGrey, Palette::hintGrey);
                registerButton.onClick = [] {};
            }
            break;

        case 5:
            for (juce::Component* widget : std::initializer_list<juce::Component*> {
                     &welcomeLabel, &getStartedLabel, &connectImage, &connectLabel, &aboutYouLabel, firstNameEditor.get(),
                     lastNameEditor.get(), emailEditor.get(), &mailingListToggle, &telemetryToggle, &earlyAdopterToggle,
                     &registerButton })
                hideAtOnce (*widget);
            // The registration data are in the configuration by now.
            firstNameEditor.reset();
            lastNameEditor.reset();
            emailEditor.reset();
            fadeIn (menuButton, 1.0f, 3000);
            fadeIn (sidebar, 1.0f, 1000);
            fadeIn (sceneSetup, 1.0f, 3000);
            fadeIn (syncButton, 1.0f, 5000);
            onboardingStep = 6;
            // Telemetry starts only for users who opted in, and only when reaching the main
            // screen.
            if (configuration->telemetryOptIn)
                telemetryThread->start();
            break;

        default:
            break;
    }
}

void MainComponent::showMainScreenState()
{
    // Checked every tick, so the button follows the device being plugged in or out.
    if (backgroundThread != nullptr && backgroundThread->isConnected())
    {
        syncButton.setButtonText ("Sync Tracks");
        setButtonColours (syncButton, Palette::go, Palette::goPressed);
        syncButton.onClick = [this] { openSynchronizationDialog(); };
    }
    else
    {
        syncButton.setButtonText ("Not Connected");
        setButtonColours (syncButton, Palette::notConnected, Palette::notConnected);
        syncButton.onClick = [] {};
    }
}

void MainComponent::submitRegistration()
{
    // The button stays live until the next tick: a second press must not skip the switch
    // to the main screen.
    if (onboardingStep != 4 || ! isFormValid())
        return;

    configuration->firstName = firstNameEditor->getText().toStdString();
    configuration->lastName = lastNameEditor->getText().toStdString();
    configuration->email = emailEditor->getText().toStdString();
    configuration->telemetryOptIn = telemetryToggle.getToggleState();
    // The early-adopter choice becomes the release channel "BETA", otherwise "STABLE".
    configuration->releaseChannel = earlyAdopterToggle.getToggleState() ? "BETA" : "STABLE";

    try
    {
        configurationSaver->saveNow();
    }
    catch (const std::exception& error)
    {
        // The data stay in memory; the next save tries again. A file that is left untouched
        // was reported at start.
        if (! configuration->leavesFileUntouched())
            showSaveFailure ("Your registration could not be saved.", error.what());
    }

    // Moves step 4 to 5 even when the save failed, so the next tick leaves the form.
    ++onboardingStep;
}

void MainComponent::openSynchronizationDialog()
{
    auto dialog = std::make_unique<SynchronizationComponent>();
    // The dialog shares the device monitor; its ownership passes to showDeviceOperationDialog.
    dialog->setBackgroundThread (backgroundThread);
    dialog->start (configuration);
    showDeviceOperationDialog (std::move (dialog));
}

void MainComponent::previewFile (const juce::File& file, float volume)
{
    // Found by the bytes of the path, which need not be UTF-8. Only a regular file is
    // opened: a pipe or a terminal named like a sample leaves the current preview playing.
    previewRequest = sampleReader->openForPlayback (file, [this, volume] (std::unique_ptr<SampleReader::Playback> source) {
        startPreview (std::move (source), volume);
    });
}

void MainComponent::startPreview (std::unique_ptr<SampleReader::Playback> source, float volume)
{
    // A null playback leaves any current preview as it is.
    if (source == nullptr)
        return;

    openPreviewOutput();

    previewGain = volume;
    // The audio thread plays from what the reader's thread has read ahead: it never waits on
    // the file, and so the transport's lock is never held across a read.
    transportSource.setSource (source.get(), 0, nullptr, source->getSampleRate());
    // setSource already points the transport at the new playback, so the old one is released only
    // once nothing plays from it; source.get() must be taken before this move empties source.
    readerSource = std::move (source);
    // From here the audio callback pulls from the transport instead of writing silence.
    hasPreviewSource = true;
    transportSource.setPosition (0.0);
    readerSource->begin();
    transportSource.start();
    lastPreviewActivity = juce::Time::getMillisecondCounterHiRes();
}

void MainComponent::openPreviewOutput()
{
    // Outputs only: nothing ever reads an input, and an open one shows the microphone in use.
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        setAudioChannels (0, 2);

    // The idle check starts once per opened device and ticks every 1000 ms.
    if (deviceManager.getCurrentAudioDevice() != nullptr && ! outputIdleTimer.isTimerRunning())
        outputIdleTimer.startTimer (1000);
}

void MainComponent::closeIdlePreviewOutput()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // Playback keeps pushing the idle clock forward; the device closes only once
    // outputIdleMilliseconds have passed with nothing playing.
    if (transportSource.isPlaying())
    {
        lastPreviewActivity = now;
        return;
    }
    if (now - lastPreviewActivity < outputIdleMilliseconds)
        return;

    outputIdleTimer.stopTimer();
    // The next preview reopens the device through openPreviewOutput.
    deviceManager.closeAudioDevice();
}

void MainComponent::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    transportSource.prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void MainComponent::releaseResources()
{
    transportSource.releaseResources();
}

void MainComponent::getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill)
{
    // Runs on the audio thread; silence is written until the first preview has started.
    if (! hasPreviewSource)
    {
        bufferToFill.clearActiveBufferRegion();
        return;
    }

    transportSource.getNextAudioBlock (bufferToFill);

    // The volume is divided by 100: a volume of 80 plays at gain 0.8 on every channel.
    const float gain = previewGain.load() / 100.0f;
    for (int channel = 0; channel < bufferToFill.buffer->getNumChannels(); ++channel)
        bufferToFill.buffer->applyGain (channel, bufferToFill.startSample, bufferToFill.numSamples, gain);
}
