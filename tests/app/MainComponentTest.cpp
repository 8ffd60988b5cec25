#include "ui/MainComponent.h"

#include "platform/BrokenPipe.h"
#include "platform/DataFolder.h"
#include "platform/PathBytes.h"
#include "tests/support/WindowTestSupport.h"
#include "tests/webservice/LocalHttpsService.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

// Reaches the main component's members, as its own timer and buttons do.
class MainComponentTestAccess
{
public:
    explicit MainComponentTestAccess (MainComponent& c) : main (c) {}

    Configuration& configuration() { return *main.configuration; }
    ConfigurationSaver& saver() { return *main.configurationSaver; }
    std::shared_ptr<BackgroundThread> monitor() { return main.backgroundThread; }
    int& step() { return main.onboardingStep; }
    juce::TextButton& syncButton() { return main.syncButton; }
    juce::TextButton& registerButton() { return main.registerButton; }
    juce::TextEditor& firstName() { return *main.firstNameEditor; }
    juce::TextEditor& lastName() { return *main.lastNameEditor; }
    juce::TextEditor& email() { return *main.emailEditor; }
    juce::ToggleButton& mailingList() { return main.mailingListToggle; }
    juce::ToggleButton& telemetry() { return main.telemetryToggle; }
    juce::ToggleButton& earlyAdopter() { return main.earlyAdopterToggle; }
    juce::Component& welcome() { return main.welcomeLabel; }
    juce::Component& aboutYou() { return main.aboutYouLabel; }
    MenuComponent& menu() { return main.menu; }
    SidebarComponent& sidebar() { return main.sidebar; }
    SceneSetupComponent& sceneSetup() { return main.sceneSetup; }
    juce::TextButton& menuButton() { return main.menuButton; }
    juce::ComponentAnimator& animator() { return main.animator; }

    // Points the web service client at a service of the test's own; like the one the
    // constructor made, it is not started.
    void useWebService (int port, const std::filesystem::path& caFile)
    {
        main.telemetryThread = std::make_shared<TelemetryThread> ("127.0.0.1", port, caFile.string());
        main.telemetryThread->setConfiguration (main.configuration);
    }

    // The layout table for a size; the form's editors only while they exist.
    std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> layout (int w = 1300, int h = 800)
    {
        const int left200 = (w - 200) / 2, left300 = (w - 300) / 2;
        std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> table {
            { &main.welcomeLabel, { 0, 200, w, 80 } },
            { &main.getStartedLabel, { 0, 250, w, 50 } },
            { &main.connectImage, { left200, 300, 200, 200 } },
            { &main.connectLabel, { 0, 520, w, 50 } },
            { &main.aboutYouLabel, { 0, 250, w, 50 } },
            { main.firstNameEditor.get(), { left300, 300, 300, 30 } },
            { main.lastNameEditor.get(), { left300, 340, 300, 30 } },
            { main.emailEditor.get(), { left300, 380, 300, 30 } },
            { &main.mailingListToggle, { left300, 420, 300, 60 } },
            { &main.telemetryToggle, { left300, 490, 300, 60 } },
            { &main.earlyAdopterToggle, { left300, 560, 300, 60 } },
            { &main.registerButton, { left200, 650, 200, 50 } },
            { &main.headerImage, { 10, 10, w - 170, 90 } },
            { &main.menuButton, { w - 75, 25, 50, 50 } },
            { &main.sidebar, { 10, 100, 300, h - 110 } },
            { &main.sceneSetup, { 310, 100, w - 320, h - 150 } },
            { &main.menu, { w, 0, 300, h } },
            { &main.syncButton, { w - 160, h - 50, 150, 40 } },
        };
        table.erase (std::remove_if (table.begin(), table.end(), [] (const auto& entry) { return entry.first == nullptr; }),
                     table.end());
        return table;
    }

    // The fades that the onboarding step starts, with their final alphas.
    std::vector<std::pair<juce::Component*, float>> fadesOf (int step)
    {
        switch (step)
        {
            case 1:
                return { { &main.welcomeLabel, 1.0f }, { &main.getStartedLabel, 0.8f }, { &main.connectImage, 0.5f },
                         { &main.connectLabel, 0.7f } };
            case 3:
                return { { &main.welcomeLabel, 1.0f },      { &main.aboutYouLabel, 0.8f },
                         { main.firstNameEditor.get(), 1.0f },   { main.lastNameEditor.get(), 1.0f },
                         { main.emailEditor.get(), 1.0f },       { &main.mailingListToggle, 1.0f },
                         { &main.telemetryToggle, 1.0f },   { &main.earlyAdopterToggle, 0.5f },
                         { &main.registerButton, 1.0f } };
            case 5:
                return { { &main.menuButton, 1.0f }, { &main.sidebar, 1.0f }, { &main.sceneSetup, 1.0f },
                         { &main.syncButton, 1.0f } };
            default:
                return {};
        }
    }

private:
    MainComponent& main;
};

using namespace std::chrono_literals;
using testing_support::pumpMessages;
using testing_support::pumpPostedMessages;
using testing_support::pumpUntil;

namespace
{
// Every test gets its own data folder (configuration.json, ports/).
class MainComponentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Alerts that earlier tests left open, or left to be opened (a message posted before
        // now): each test looks for its own.
        ASSERT_TRUE (pumpPostedMessages (10s));
        for (auto* left : testing_support::topLevelWindows<juce::AlertWindow>())
            left->exitModalState (0);
        ASSERT_TRUE (pumpUntil ([] { return testing_support::topLevelWindows<juce::AlertWindow>().empty(); }, 10s));

        setenv ("HOME", home.path().c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        std::filesystem::create_directories (platform::dataFolder());
    }

    void writeConfiguration (const std::string& text)
    {
        std::ofstream (platform::configurationPath()) << text;
    }

    void writeRegisteredUser()
    {
        writeConfiguration (R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"})");
    }

    static void tick (MainComponent& main, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            main.timerCallback();
    }

    static std::string readFile (const std::filesystem::path& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing_support::TemporaryFolder home;
};

bool hasColours (juce::TextButton& button, juce::Colour colour, juce::Colour onColour)
{
    return button.findColour (juce::TextButton::buttonColourId) == colour
           && button.findColour (juce::ComboBox::outlineColourId) == colour
           && button.findColour (juce::TextButton::buttonOnColourId) == onColour;
}
} // namespace

TEST_F (MainComponentTest, LaysOutEveryWidgetAndKeepsTheMenuClosed)
{
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    EXPECT_EQ (main.getWidth(), 1300);
    EXPECT_EQ (main.getHeight(), 800);
    for (auto [widget, bounds] : access.layout())
        EXPECT_EQ (widget->getBounds(), bounds) << widget->getName();

    // Opening the menu slides it in; any layout puts it back beyond the right edge at once.
    access.menuButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return access.menu().getX() < 1300; }, 10s));
    EXPECT_TRUE (access.animator().isAnimating (&access.menu()));
    main.setSize (1000, 700);
    EXPECT_FALSE (access.animator().isAnimating (&access.menu()));
    EXPECT_EQ (access.menu().getBounds(), juce::Rectangle<int> (1000, 0, 300, 700));
}

TEST_F (MainComponentTest, EachOpeningOfTheMenuLetsItOpenOnePage)
{
    // A stand-in browser opener that notes each page, and last its process id.
    testing_support::TemporaryFolder bin;
    const auto pages = bin.path() / "pages";
    const auto finished = bin.path() / "finished";
    std::ofstream (bin.path() / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << pages.string() << "'\n"
                                            << "echo $$ >> '" << finished.string() << "'\n";
    std::filesystem::permissions (bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    testing_support::ScopedEnvironment path ("PATH", bin.path().string() + ":" + std::getenv ("PATH"));
    const auto pagesOpened = [&pages] (std::size_t count, std::chrono::milliseconds patience) {
        return testing_support::waitFor ([&] { return testing_support::linesOf (pages).size() >= count; }, patience);
    };
    // The openers started so far, without waiting (an opener starts before the press that
    // starts it returns): those still there and those that noted their end. The framework
    // starts processes of its own (gsettings): only the stand-in's count.
    const auto earlier = testing_support::childProcessIds();
    const auto openersStarted = [&earlier, &finished] {
        std::set<int> ids;
        for (const int id : testing_support::childProcessIds())
            if (std::find (earlier.begin(), earlier.end(), id) == earlier.end()
                && testing_support::startedProgramName (id) == "xdg-open")
                ids.insert (id);
        for (const auto& line : testing_support::linesOf (finished))
            ids.insert (std::stoi (line));
        return ids.size();
    };

    MainComponent main;
    main.stopTimer();
    MainComponentTestAccess access (main);
    auto& howTo = access.menu().howToItem;
    const auto press = [&howTo] {
        howTo.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {},
                                           juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &howTo,
                                           &howTo, juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1, false));
    };
    for (std::size_t opening = 1; opening <= 2; ++opening)
    {
        SCOPED_TRACE (opening);
        ASSERT_TRUE (pumpUntil ([&] { return ! access.animator().isAnimating (&access.menu()); }, 10s)); // slid out
        access.menuButton().triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return access.animator().isAnimating (&access.menu()); }, 10s));
        press();
        press(); // during the slide-out
        EXPECT_EQ (openersStarted(), opening);
        ASSERT_TRUE (pagesOpened (opening, 10s));
    }
}

TEST_F (MainComponentTest, AfterResizingDuringTheFadesEveryWidgetEndsWhereTheLayoutPutsIt)
{
    struct Case
    {
        const char* file;
        int fadingStep; // the step that the second tick runs
    };
    const Case cases[] = {
        { "", 1 },                                                                                // welcome
        { R"({"deviceConnected": true})", 3 },                                                     // form
        { R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"})", 5 },      // main screen
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        writeConfiguration (c.file);
        MainComponent main;
        main.stopTimer(); // the test ticks by itself
        MainComponentTestAccess access (main);
        tick (main, 2); // decide, start the fades
        const auto fades = access.fadesOf (c.fadingStep);

        // Midway through the fades (each under way: the shortest takes a second), the window is
        // made smaller.
        ASSERT_TRUE (pumpUntil ([&] {
            return std::all_of (fades.begin(), fades.end(), [] (const auto& fade) { return fade.first->getAlpha() > 0.0f; });
        }, 10s));
        std::vector<float> alphas;
        for (auto [widget, finalAlpha] : fades)
        {
            ASSERT_TRUE (access.animator().isAnimating (widget));
            alphas.push_back (widget->getAlpha());
        }
        main.setSize (1000, 650);

        // Each fade goes on from where it was.
        for (size_t i = 0; i < fades.size(); ++i)
        {
            EXPECT_TRUE (access.animator().isAnimating (fades[i].first));
            EXPECT_EQ (fades[i].first->getAlpha(), alphas[i]);
        }

        ASSERT_TRUE (pumpUntil ([&] { return ! access.animator().isAnimating(); }, 20s));
        for (auto [widget, bounds] : access.layout (1000, 650))
            EXPECT_EQ (widget->getBounds().toString(), bounds.toString());
        for (auto [widget, finalAlpha] : fades)
        {
            EXPECT_NEAR (widget->getAlpha(), finalAlpha, 0.01f); // alpha is kept in eight bits
            EXPECT_TRUE (widget->isVisible());
        }
    }
}

TEST_F (MainComponentTest, OnboardingBeginsWhereTheStoredStateSays)
{
    struct Case
    {
        const char* file;
        int stepAfterFirstTick;
    };
    const Case cases[] = {
        { R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"})", 5 },
        { R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example", "deviceConnected": true})", 3 },
        { R"({"firstName": "Ada", "lastName": "Lovelace", "email": ""})", 1 },
        { "", 1 },
    };
    for (const auto& c : cases)
    {
        writeConfiguration (c.file);
        MainComponent main;
        main.stopTimer();
        MainComponentTestAccess access (main);
        EXPECT_EQ (access.step(), 0);
        tick (main);
        EXPECT_EQ (access.step(), c.stepAfterFirstTick) << c.file;
    }
}

TEST_F (MainComponentTest, ARegisteredUserReachesTheMainScreenOnTheSecondTick)
{
    writeRegisteredUser();
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 2);
    EXPECT_EQ (access.step(), 6);
    EXPECT_FALSE (access.welcome().isVisible());
    for (auto* widget : { (juce::Component*) &access.menuButton(), (juce::Component*) &access.syncButton() })
        EXPECT_TRUE (widget->isVisible());
}

TEST_F (MainComponentTest, TheWelcomeWaitsFiveSecondsBeforeLookingForTheDevice)
{
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 2); // decide, welcome
    EXPECT_EQ (access.step(), 2);
    EXPECT_TRUE (access.welcome().isVisible());

    devicesim::Options options;
    options.dataFolder = platform::dataFolder();
    options.comNumber = 4;
    devicesim::Simulator device (options);
    ASSERT_TRUE (pumpUntil ([&] { return access.monitor()->isConnected(); }, 5s));

    tick (main, 10); // the countdown
    EXPECT_EQ (access.step(), 2);
    EXPECT_FALSE (access.configuration().deviceConnected);
    tick (main);
    EXPECT_EQ (access.step(), 3);
    EXPECT_TRUE (access.configuration().deviceConnected);
    tick (main);
    EXPECT_EQ (access.step(), 4);
    EXPECT_TRUE (access.aboutYou().isVisible());
}

TEST (Registration, NeedsNamesAndAnAddressWithAnAtAndADot)
{
    struct Case
    {
        std::string first, last, email;
        bool registered;
    };
    const Case cases[] = {
        { "Ada", "Lovelace", "ada@example.com", true },
        { "Ada", "Lovelace", "a.b@c", true }, // the "." before the "@" counts
        { "Ada", "Lovelace", "ada@example", false },
        { "Ada", "Lovelace", "ada.example.com", false },
        { "", "Lovelace", "ada@example.com", false },
        { "Ada", "", "ada@example.com", false },
        { "Ada", "Lovelace", "", false },
        { " ", " ", "@.", true }, // blanks are text
    };
    for (const auto& c : cases)
        EXPECT_EQ (isRegistration (c.first, c.last, c.email), c.registered) << c.first << "|" << c.last << "|" << c.email;
}

TEST_F (MainComponentTest, TheFormTurnsTheRegisterButtonOnAndOff)
{
    writeConfiguration (R"({"deviceConnected": true})");
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 3); // decide, form, form state
    ASSERT_EQ (access.step(), 4);
    const juce::Colour grey (0xff999999), accent (0xfff73858);
    EXPECT_TRUE (hasColours (access.registerButton(), grey, grey));

    access.registerButton().triggerClick(); // grey: does nothing
    ASSERT_TRUE (pumpPostedMessages()); // the clicks are handled
    EXPECT_EQ (access.step(), 4);

    access.firstName().setText ("Ada");
    access.lastName().setText ("Lovelace");
    access.email().setText ("ada@example.com");
    tick (main);
    EXPECT_TRUE (hasColours (access.registerButton(), accent, accent));

    access.email().setText ("ada");
    tick (main);
    EXPECT_TRUE (hasColours (access.registerButton(), grey, grey));
}

TEST_F (MainComponentTest, TheEarlyAdopterOptionFollowsTheStatisticsOptIn)
{
    writeConfiguration (R"({"deviceConnected": true})");
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 2);
    access.animator().cancelAllAnimations (true); // the fades have ended
    EXPECT_TRUE (access.mailingList().getToggleState());

    tick (main);
    EXPECT_NEAR (access.earlyAdopter().getAlpha(), 0.5f, 0.01f);
    access.earlyAdopter().setToggleState (true, juce::dontSendNotification);
    tick (main);
    EXPECT_FALSE (access.earlyAdopter().getToggleState());

    access.telemetry().setToggleState (true, juce::dontSendNotification);
    tick (main);
    EXPECT_FLOAT_EQ (access.earlyAdopter().getAlpha(), 1.0f);
    access.earlyAdopter().setToggleState (true, juce::dontSendNotification);
    tick (main);
    EXPECT_TRUE (access.earlyAdopter().getToggleState());

    access.telemetry().setToggleState (false, juce::dontSendNotification);
    tick (main);
    EXPECT_FALSE (access.earlyAdopter().getToggleState());
    EXPECT_NEAR (access.earlyAdopter().getAlpha(), 0.5f, 0.01f);
}

TEST_F (MainComponentTest, SubmittingStoresTheUserAndSavesAtOnce)
{
    struct Case
    {
        bool telemetry, earlyAdopter;
        const char* releaseChannel;
    };
    for (const auto& c : { Case { true, true, "BETA" }, Case { true, false, "STABLE" }, Case { false, false, "STABLE" } })
    {
        writeConfiguration (R"({"deviceConnected": true})");
        MainComponent main;
        main.stopTimer();
        MainComponentTestAccess access (main);
        tick (main, 2);
        access.firstName().setText (juce::String::fromUTF8 ("Zoë"));
        access.lastName().setText ("Lovelace");
        access.email().setText ("zoe@example.com");
        access.telemetry().setToggleState (c.telemetry, juce::dontSendNotification);
        access.earlyAdopter().setToggleState (c.earlyAdopter, juce::dontSendNotification);
        access.mailingList().setToggleState (false, juce::dontSendNotification);

        main.submitRegistration();
        EXPECT_EQ (access.step(), 5);
        const auto stored = Configuration::load (platform::configurationPath());
        EXPECT_EQ (stored->firstName, "Zo\xc3\xab");
        EXPECT_EQ (stored->lastName, "Lovelace");
        EXPECT_EQ (stored->email, "zoe@example.com");
        EXPECT_EQ (stored->telemetryOptIn, c.telemetry);
        EXPECT_EQ (stored->releaseChannel, c.releaseChannel);
        EXPECT_TRUE (stored->deviceConnected);
    }
}

TEST_F (MainComponentTest, ADoublePressOnRegisterStillReachesTheMainScreen)
{
    writeConfiguration (R"({"deviceConnected": true})");
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 2);
    access.firstName().setText ("Ada");
    access.lastName().setText ("Lovelace");
    access.email().setText ("ada@example.com");
    tick (main); // the button turns live

    // Both presses arrive before the next tick.
    access.registerButton().triggerClick();
    access.registerButton().triggerClick();
    ASSERT_TRUE (pumpPostedMessages()); // the clicks are handled
    EXPECT_EQ (access.step(), 5);

    tick (main);
    EXPECT_EQ (access.step(), 6);
    EXPECT_FALSE (access.aboutYou().isVisible());
    EXPECT_TRUE (access.syncButton().isVisible());
}

TEST_F (MainComponentTest, NoTextEditorIsLeftOnceTheMainScreenShows)
{
    // Every text editor keeps the framework polling the pointer for as long as it exists.
    const std::function<int (juce::Component&)> textEditors = [&textEditors] (juce::Component& parent) {
        int count = 0;
        for (auto* child : parent.getChildren())
            count += (dynamic_cast<juce::TextEditor*> (child) != nullptr ? 1 : 0) + textEditors (*child);
        return count;
    };

    {
        writeRegisteredUser();
        MainComponent main;
        main.stopTimer(); // the test ticks by itself
        EXPECT_EQ (textEditors (main), 3);
        tick (main, 2);
        ASSERT_EQ (main.getOnboardingStep(), 6);
        EXPECT_EQ (textEditors (main), 0);
    }

    writeConfiguration (R"({"deviceConnected": true})");
    MainComponent main;
    main.stopTimer();
    MainComponentTestAccess access (main);
    tick (main, 2);
    access.firstName().setText ("Ada");
    access.lastName().setText ("Lovelace");
    access.email().setText ("ada@example.com");
    tick (main);
    access.registerButton().triggerClick();
    ASSERT_TRUE (pumpPostedMessages()); // the clicks are handled
    tick (main);
    ASSERT_EQ (access.step(), 6);
    EXPECT_EQ (textEditors (main), 0);
    EXPECT_EQ (access.configuration().firstName, "Ada");
    EXPECT_EQ (access.configuration().email, "ada@example.com");

    // The main screen goes on without them: layout, ticks, a late press of Register.
    main.setSize (1000, 700);
    EXPECT_EQ (access.syncButton().getBounds(), juce::Rectangle<int> (840, 650, 150, 40));
    access.registerButton().triggerClick();
    ASSERT_TRUE (pumpPostedMessages()); // the clicks are handled
    main.submitRegistration();
    tick (main, 2);
    EXPECT_EQ (access.step(), 6);
    EXPECT_EQ (Configuration::load (platform::configurationPath())->lastName, "Lovelace");
}

TEST_F (MainComponentTest, SubmittingAnInvalidFormChangesNothing)
{
    writeConfiguration (R"({"deviceConnected": true})");
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 2);
    access.firstName().setText ("Ada");
    main.submitRegistration();
    EXPECT_EQ (access.step(), 4);
    EXPECT_EQ (access.configuration().firstName, "");
}

TEST_F (MainComponentTest, TheWebServiceClientRunsOnceFromTheSwitchToTheMainScreenOnlyWithTheOptIn)
{
    platform::ignoreBrokenPipes(); // as the program does: quitting breaks off the client's connection
    const auto authority = webservice_testing::makeAuthority ("Kolvex Test CA");
    const auto server = webservice_testing::makeServerIdentity (authority, "127.0.0.1", "IP:127.0.0.1");
    const auto caFile = home.path() / "ca.pem";
    webservice_testing::writeCertificatePem (authority, caFile);
    const std::vector<std::string> oneRun { "/login", "/telemetry/registerMachine", "/telemetry/registerUser",
                                            "/telemetry/registerDevice" };

    struct Case
    {
        const char* name;
        const char* file;
        bool registers; // fills in and submits the form
        bool optIn;     // the form's choice, or the stored one
    };
    const Case cases[] = {
        { "a new user who opts in", R"({"deviceConnected": true})", true, true },
        { "a new user who does not", R"({"deviceConnected": true})", true, false },
        { "a registered user who had opted in",
          R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com", "telemetryOptIn": true})", false, true },
        { "a registered user who had not",
          R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com", "telemetryOptIn": false})", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeConfiguration (c.file);
        webservice_testing::LocalHttpsService service (server);
        {
            MainComponent main;
            main.stopTimer(); // the test ticks by itself
            MainComponentTestAccess access (main);
            access.useWebService (service.port(), caFile);
            tick (main); // decide
            if (c.registers)
            {
                tick (main, 2); // the form, its state
                access.firstName().setText ("Ada");
                access.lastName().setText ("Lovelace");
                access.email().setText ("ada@example.com");
                access.telemetry().setToggleState (c.optIn, juce::dontSendNotification);
                main.submitRegistration();
            }
            ASSERT_EQ (access.step(), 5);
            {
                // A client started before the switch would have logged in by the time a
                // witness client, started only now and doing the same, has.
                webservice_testing::LocalHttpsService witnessService (server);
                TelemetryThread witness ("127.0.0.1", witnessService.port(), caFile.string());
                witness.setConfiguration (webservice_testing::registeredUser (true));
                witness.start();
                ASSERT_TRUE (witnessService.waitForRequests (1, 60s)) << "the witness never logged in";
            }
            EXPECT_EQ (service.paths(), std::vector<std::string>()) << "a request before the switch to the main screen";

            tick (main); // the switch to the main screen
            ASSERT_EQ (access.step(), 6);
            if (c.optIn)
            {
                EXPECT_TRUE (service.waitForRequests (oneRun.size(), 10s));
            }

            // Nothing later starts it again: more ticks, Register pressed late, a late submit.
            tick (main, 4);
            access.registerButton().triggerClick();
            ASSERT_TRUE (pumpPostedMessages()); // the clicks are handled
            main.submitRegistration();
            tick (main, 4);
        } // quitting stops the client and waits for it
        EXPECT_EQ (service.paths(), c.optIn ? oneRun : std::vector<std::string> {});
    }
}

TEST_F (MainComponentTest, TheSyncButtonFollowsTheDeviceMonitor)
{
    writeRegisteredUser();
    MainComponent main;
    main.stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (main);
    tick (main, 3);
    const juce::Colour red (0xffb33053), green (0xff24c964), greenOn (0xff0da448);
    EXPECT_EQ (access.syncButton().getButtonText(), "Not Connected");
    EXPECT_TRUE (hasColours (access.syncButton(), red, red));

    {
        devicesim::Options options;
        options.dataFolder = platform::dataFolder();
        options.comNumber = 2;
        devicesim::Simulator device (options);
        ASSERT_TRUE (pumpUntil ([&] { return access.monitor()->isConnected(); }, 5s));
        tick (main);
        EXPECT_EQ (access.syncButton().getButtonText(), "Sync Tracks");
        EXPECT_TRUE (hasColours (access.syncButton(), green, greenOn));
    }
    ASSERT_TRUE (pumpUntil ([&] { return ! access.monitor()->isConnected(); }, 5s));
    tick (main);
    EXPECT_EQ (access.syncButton().getButtonText(), "Not Connected");
    EXPECT_TRUE (hasColours (access.syncButton(), red, red));
}

TEST_F (MainComponentTest, TheMainScreenFadesInWithoutWaitingForSilentPorts)
{
    // Two serial devices of another kind that answer nothing: the monitor's first pass
    // waits a second on each while the main screen fades in.
    writeRegisteredUser();
    std::vector<std::unique_ptr<devicesim::Simulator>> silentPorts;
    for (const int com : { 1, 2 })
    {
        devicesim::Options options;
        options.dataFolder = platform::dataFolder();
        options.comNumber = com;
        options.answerProbe = false;
        silentPorts.push_back (std::make_unique<devicesim::Simulator> (options));
    }

    MainComponent main; // with its own timer, as in the window
    MainComponentTestAccess access (main);

    // A 10 ms timer on the message thread, counting its ticks; the longest gap between two
    // ticks only goes into the message.
    struct TickCounter : juce::Timer
    {
        std::atomic<int> ticks { 0 };
        double last = juce::Time::getMillisecondCounterHiRes();
        double longest = 0.0;
        void timerCallback() override
        {
            const double now = juce::Time::getMillisecondCounterHiRes();
            longest = std::max (longest, now - last);
            last = now;
            ++ticks;
        }
    } meter;
    meter.startTimer (10);

    // From the probe of the second silent port to the end of the pass, the monitor holds its
    // lock and waits a second for an answer; the main component's timer has ticked since the
    // pass began. Were the message thread to wait for the monitor, no tick would come in that
    // second. A pause asked for from another thread takes effect when the pass ends.
    std::atomic<int> ticksWhileThePassHeld { -1 };
    std::atomic<bool> watched { false };
    auto monitor = access.monitor();
    std::thread watcher ([&] {
        if (silentPorts[1]->waitUntil ([&] { return silentPorts[1]->commandCount (devicesim::command::probe) == 1; }, 20s))
        {
            const int before = meter.ticks;
            monitor->pause();
            testing_support::waitFor ([&] { return monitor->isPaused(); }, 20s);
            ticksWhileThePassHeld = meter.ticks - before;
            monitor->resume();
        }
        watched = true;
    });
    const bool passEnded = pumpUntil ([&] { return watched.load(); }, 30s);
    // While the main screen fades in.
    const bool fading = access.animator().isAnimating (&access.syncButton());
    watcher.join();
    meter.stopTimer();

    ASSERT_TRUE (passEnded);
    EXPECT_EQ (silentPorts[0]->commandCount (devicesim::command::probe), 1u);
    EXPECT_GE (ticksWhileThePassHeld.load(), 3) << "the message thread waited for the monitor's pass (the longest gap "
                                                << "between ticks was " << meter.longest << " ms)";
    EXPECT_EQ (access.step(), 6);
    EXPECT_TRUE (fading) << "the fade-in had already ended";
    EXPECT_FALSE (access.monitor()->isConnected());
}

TEST_F (MainComponentTest, AFileWithAWrongTypeInAFolderNamedInLatin1IsNamedReadably)
{
    const auto configHome = home.path() / "Andr\xe0_settings_folder_named_on_an_older_system";
    testing_support::ScopedEnvironment xdg ("XDG_CONFIG_HOME", configHome.string());
    std::filesystem::create_directories (platform::dataFolder());
    writeConfiguration (R"({"currentScene": "three"})");
    {
        MainComponent main;
        main.stopTimer();
        ASSERT_TRUE (pumpUntil ([] { return ! testing_support::topLevelWindows<juce::AlertWindow>().empty(); }, 5s));
        auto* alert = testing_support::topLevelWindows<juce::AlertWindow>().at (0);
        const auto shown = platform::displayableText ((platform::dataFolder() / "configuration.json.unreadable").string());
        EXPECT_TRUE (alert->getDescription().endsWith ("The file was kept as " + shown)) << alert->getDescription();
        EXPECT_TRUE (shown.contains (juce::String::fromUTF8 ("Andr\xef\xbf\xbd_settings")));
        alert->exitModalState (0);
        pumpUntil ([] { return testing_support::topLevelWindows<juce::AlertWindow>().empty(); }, 5s);
    }
    EXPECT_NO_THROW (Configuration::load (platform::configurationPath()));
}

TEST_F (MainComponentTest, QuittingSavesTheConfiguration)
{
    {
        MainComponent main;
        main.stopTimer();
        MainComponentTestAccess access (main);
        access.configuration().scenes[4].name = "Verse";
        access.configuration().currentScene = 5;
    }
    const auto stored = Configuration::load (platform::configurationPath());
    EXPECT_EQ (stored->scenes[4].name, "Verse");
    EXPECT_EQ (stored->currentScene, 5);
    EXPECT_EQ (stored->machineUuid.size(), 36u);
}

TEST_F (MainComponentTest, AFileWithAWrongTypeIsKeptAndTheDefaultsAreUsed)
{
    const std::string broken = R"({"firstName": "Ada", "currentScene": "three"})";
    writeConfiguration (broken);
    {
        MainComponent main;
        main.stopTimer();
        MainComponentTestAccess access (main);
        EXPECT_EQ (access.configuration().firstName, "");
        EXPECT_EQ (access.configuration().releaseChannel, "STABLE");
        EXPECT_EQ (access.configuration().machineUuid.size(), 36u);
    }
    auto kept = platform::configurationPath();
    kept += ".unreadable";
    EXPECT_EQ (readFile (kept), broken);
    // Quitting wrote a usable file.
    EXPECT_NO_THROW (Configuration::load (platform::configurationPath()));
}

TEST_F (MainComponentTest, AFileThatCannotBeKeptIsLeftUntouchedByEverySaveAndToldOnce)
{
    // 42 KB with a value of the wrong type, whose copy cannot be written whole.
    const auto path = platform::configurationPath();
    const std::string broken = R"({"currentScene": "three", "firstName": "Ada", "lastName": ")" + std::string (42 * 1024, 'x') + "\"}";
    writeConfiguration (broken);
    ASSERT_EQ (::chmod (path.c_str(), 0600), 0);
    std::unique_ptr<MainComponent> main;
    {
        const testing_support::ScopedFileSizeLimit nearlyFull (4096);
        main = std::make_unique<MainComponent>();
    }
    main->stopTimer(); // the test ticks by itself
    MainComponentTestAccess access (*main);
    EXPECT_EQ (access.configuration().firstName, "");

    ASSERT_TRUE (pumpUntil ([] { return ! testing_support::topLevelWindows<juce::AlertWindow>().empty(); }, 5s));
    auto* alert = testing_support::topLevelWindows<juce::AlertWindow>().at (0);
    EXPECT_TRUE (alert->getDescription().contains ("\"currentScene\" must be an integer")) << alert->getDescription();
    EXPECT_TRUE (alert->getDescription().endsWith (
        "The file could not be kept (File too large), so it was left untouched: Kolvex will not save your settings until it is started again."))
        << alert->getDescription();
    alert->exitModalState (0);
    ASSERT_TRUE (pumpUntil ([] { return testing_support::topLevelWindows<juce::AlertWindow>().empty(); }, 5s));

    // Every save of the run: registration, the save a moment after a change, quitting.
    access.step() = 4;
    access.firstName().setText ("Grace");
    access.lastName().setText ("Hopper");
    access.email().setText ("grace@example.com");
    main->submitRegistration();
    EXPECT_EQ (access.step(), 5);
    access.configuration().scenes[0].name = "changed";
    const auto now = ConfigurationSaver::Clock::now();
    access.saver().poll (now);
    access.saver().poll (now + 1s);
    ASSERT_TRUE (access.saver().waitUntilIdle (10s));
    ASSERT_TRUE (pumpPostedMessages()); // what the saves had to say, if anything
    EXPECT_TRUE (testing_support::topLevelWindows<juce::AlertWindow>().empty()) << "told again";
    main.reset();

    EXPECT_EQ (readFile (path), broken);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator (platform::dataFolder()))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, std::vector<std::string> { "configuration.json" });
}

TEST_F (MainComponentTest, AChangeReachesTheFileWithinSecondsWithoutAQuit)
{
    writeRegisteredUser();
    MainComponent main; // with its own timers, as in the window
    MainComponentTestAccess access (main);
    access.configuration().scenes[3].name = "Chorus";
    access.configuration().currentScene = 4;

    // The program looks once a second and writes a change that the next look finds
    // unchanged. Counted in the ticks of a timer of the test's own that ticks as often on the
    // same thread, which a busy machine slows down alike: a look every three seconds would
    // take some six of them.
    struct SecondCounter : juce::Timer
    {
        int ticks = 0;
        void timerCallback() override { ++ticks; }
    } seconds;
    seconds.startTimer (1000);
    const auto stored = [] { return Configuration::load (platform::configurationPath()); };
    ASSERT_TRUE (pumpUntil ([&] { return stored()->scenes[3].name == "Chorus"; }, 120s));
    EXPECT_LE (seconds.ticks, 4) << "ticks of a one-second timer before the change was written";
    EXPECT_EQ (stored()->currentScene, 4);
    EXPECT_EQ (stored()->firstName, "Ada");
}

// The library and the scene editor edit the configuration that the main component saves
// from the start, never a default of their own.
TEST_F (MainComponentTest, TheLibraryAndTheSceneEditorEditTheConfigurationThatIsSaved)
{
    const auto samples = home.path() / "Samples";
    std::filesystem::create_directories (samples);
    {
        MainComponent main;
        main.stopTimer();
        MainComponentTestAccess access (main);

        const auto viewports = testing_support::childrenOfType<juce::Viewport> (access.sidebar());
        ASSERT_EQ (viewports.size(), 1u);
        auto* explorer = dynamic_cast<FileExplorerComponent*> (viewports[0]->getViewedComponent());
        ASSERT_NE (explorer, nullptr);
        explorer->addDirectory (juce::File (samples.string()));

        const auto lists = testing_support::childrenOfType<juce::ComboBox> (access.sceneSetup());
        ASSERT_EQ (lists.size(), 1u);
        lists[0]->setSelectedId (7, juce::sendNotificationSync);

        EXPECT_EQ (access.configuration().directories, std::vector<std::string> { samples.string() });
        EXPECT_EQ (access.configuration().currentScene, 7);
    }
    const auto stored = Configuration::load (platform::configurationPath());
    EXPECT_EQ (stored->directories, std::vector<std::string> { samples.string() });
    EXPECT_EQ (stored->currentScene, 7);
}
