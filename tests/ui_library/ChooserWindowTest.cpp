// The sidebar in a real window with the desktop's directory chooser played by a stand-in
// zenity on the PATH.
#include "platform/PathBytes.h"
#include "ui/FirmwareDialogs.h"
#include "ui/FolderItemComponent.h"
#include "ui/SidebarComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace library_testing;
using testing_support::topLevelWindows;

namespace
{
const juce::juce_wchar firmwareGlyph = 0xf019;
const juce::juce_wchar addFolderGlyph = 0xf07c;
const juce::juce_wchar removeGlyph = 0xf00d;

// Runs the steps once the chooser has started, from the message loop: they run while it is
// open, whether it runs in a message loop of its own or not.
class WhenTheChooserIsOpen : private juce::Timer
{
public:
    WhenTheChooserIsOpen (std::function<bool()> isOpen, std::function<void()> stepsToRun)
        : open (std::move (isOpen)), steps (std::move (stepsToRun))
    {
        startTimer (20);
    }
    ~WhenTheChooserIsOpen() override { stopTimer(); }

    bool done = false;

private:
    void timerCallback() override
    {
        if (! open())
            return;
        stopTimer();
        steps();
        done = true;
    }

    std::function<bool()> open;
    std::function<void()> steps;
};

class ChooserInWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Logs where it runs and what it was given, then waits (at most 30 s) for the
        // test's answer: a folder, or nothing to cancel.
        const auto chooser = bin.getChildFile ("zenity");
        const auto logPath = log.getFullPathName().toStdString(), answerPath = answer.getFullPathName().toStdString();
        std::ofstream (chooser.getFullPathName().toStdString())
            << "#!/bin/sh\n"
            << "log='" << logPath << "'\n"
            << "echo \"started $$ $(pwd)\" >> \"$log\"\n"
            << "for a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> \"$log\"; done\n"
            << "printf 'windowid %s\\n' \"$WINDOWID\" >> \"$log\"\n"
            << "i=0\n"
            << "while [ ! -e '" << answerPath << "' ] && [ $i -lt 600 ]; do\n"
            << "  sleep 0.05; i=$((i + 1))\n"
            << "done\n"
            << "echo answered >> \"$log\"\n"
            // An empty answer is a cancel: no output, status 1.
            << "[ -s '" << answerPath << "' ] || exit 1\n"
            << "cat '" << answerPath << "'\n";
        ASSERT_TRUE (chooser.setExecutePermission (true));

        // Someone's own image in the home folder, where the chooser starts.
        home.getChildFile ("firmware.bin").replaceWithText ("not for this device");

        configuration->directories = { kept.getFullPathName().toStdString() };
        sidebar = std::make_unique<SidebarComponent>();
        sidebar->setConfiguration (configuration);
        sidebar->setSize (300, 690);
        sidebar->addToDesktop (0);
        sidebar->setVisible (true);
        peer = sidebar->getPeer();
        ASSERT_NE (peer, nullptr);
    }

    void TearDown() override
    {
        std::ofstream (answer.getFullPathName().toStdString()).flush();
        for (auto* window : topLevelWindows<juce::TopLevelWindow>())
            window->exitModalState (0);
        pumpMessages (200ms);
        sidebar.reset();
    }

    void click (juce::Component& target)
    {
        const auto centre = sidebar->getLocalArea (&target, target.getLocalBounds()).getCentre().toFloat();
        const auto send = [this, centre] (juce::ModifierKeys modifiers) {
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, centre, modifiers,
                                    modifiers.isAnyMouseButtonDown() ? 1.0f : 0.0f, 0.0f,
                                    juce::Time::currentTimeMillis());
        };
        send ({});
        send (juce::ModifierKeys::leftButtonModifier);
        send ({});
    }

    std::vector<FolderItemComponent*> rows()
    {
        auto* explorer = childrenOfType<juce::Viewport> (*sidebar).at (0)->getViewedComponent();
        if (explorer == nullptr)
            throw std::runtime_error ("the sidebar shows no folder list");
        return childrenOfType<FolderItemComponent> (*explorer);
    }

    std::vector<std::string> logged() const { return testing_support::linesOf (log.getFullPathName().toStdString()); }

    // The rest of each logged line that starts with the prefix.
    std::vector<std::string> linesStartingWith (const std::string& prefix) const
    {
        return testing_support::linesStartingWith (logged(), prefix);
    }

    int choosersStarted() const { return (int) linesStartingWith ("started ").size(); }

    // The choosers of this process that are there now and were not among the earlier
    // children: one exists as soon as the call that starts it has returned, before it logs.
    static int choosersRunningBesides (const std::vector<int>& earlier)
    {
        int count = 0;
        for (const int child : testing_support::childProcessIds())
            if (std::find (earlier.begin(), earlier.end(), child) == earlier.end()
                && testing_support::startedProgramName (child) == "zenity")
                ++count;
        return count;
    }

    testing_support::TemporaryFolder temporary;
    juce::File home = createdFolder (temporary.file().getChildFile ("home"));
    juce::File run = createdFolder (temporary.file().getChildFile ("run"));
    juce::File kept = createdFolder (temporary.file().getChildFile ("Kept"));
    juce::File picked = createdFolder (temporary.file().getChildFile ("Picked"));
    juce::File bin = createdFolder (temporary.file().getChildFile ("bin"));
    juce::File log = temporary.file().getChildFile ("chooser.log");
    juce::File answer = temporary.file().getChildFile ("answer");
    testing_support::ScopedEnvironment path { "PATH", bin.getFullPathName().toStdString() + ":/usr/bin:/bin" };
    testing_support::ScopedEnvironment homeVariable { "HOME", home.getFullPathName().toStdString() };
    WorkingDirectory workingDirectory { run };
    testing_support::ScopedStartFolder startFolder { run.getFullPathName().toStdString() };
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
    std::unique_ptr<SidebarComponent> sidebar;
    juce::ComponentPeer* peer = nullptr;
};
} // namespace

TEST_F (ChooserInWindow, WhileItIsOpenTheWindowTakesNoInputAndNoImageComesFromTheHomeFolder)
{
    struct
    {
        juce::File workingDirectory;
        size_t dialogs = 0;
        std::vector<std::string> directories;
        size_t rows = 0;
        int choosers = 0;
        std::vector<juce::String> alerts;
    } whileOpen;
    const auto earlierChildren = testing_support::childProcessIds();

    WhenTheChooserIsOpen steps ([this] { return choosersStarted() > 0; }, [&] {
        // The chooser starts in the home folder without moving the program there.
        whileOpen.workingDirectory = juce::File::getCurrentWorkingDirectory();

        // The firmware button last: a dialog it opened would hold the other clicks.
        click (*buttonWithGlyph (*rows().at (1), removeGlyph));
        click (*buttonWithGlyph (*sidebar, addFolderGlyph));
        click (*buttonWithGlyph (*sidebar, firmwareGlyph));
        pumpMessages (300ms);
        whileOpen.dialogs = topLevelWindows<juce::DialogWindow>().size();
        whileOpen.directories = configuration->directories;
        whileOpen.rows = rows().size();
        whileOpen.choosers = choosersRunningBesides (earlierChildren);

        // However an update came to be started now, its image is looked up where the
        // program started.
        FirmwareInfoComponent info;
        info.startFirmwareUpdate();
        pumpUntil ([] { return ! topLevelWindows<juce::AlertWindow>().empty() || ! topLevelWindows<juce::DialogWindow>().empty(); },
                   10s);
        whileOpen.dialogs += topLevelWindows<juce::DialogWindow>().size();
        for (auto* alert : topLevelWindows<juce::AlertWindow>())
        {
            whileOpen.alerts.push_back (alert->getDescription());
            alert->exitModalState (0);
        }
        for (auto* dialog : topLevelWindows<juce::DialogWindow>())
            dialog->exitModalState (0);

        std::ofstream (answer.getFullPathName().toStdString()) << picked.getFullPathName();
    });

    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    ASSERT_TRUE (pumpUntil ([&] { return steps.done && configuration->directories.size() >= 2; }, 40s))
        << "the chooser logged " << logged().size() << " lines";

    EXPECT_EQ (whileOpen.workingDirectory, run);
    EXPECT_EQ (whileOpen.dialogs, 0u);
    EXPECT_EQ (whileOpen.directories, (std::vector<std::string> { kept.getFullPathName().toStdString() }));
    EXPECT_EQ (whileOpen.rows, 2u);
    EXPECT_EQ (whileOpen.choosers, 1);
    EXPECT_EQ (whileOpen.alerts, (std::vector<juce::String> { "Error. Unable to find firmware file.\n\n"
                                                              + run.getChildFile ("firmware.bin").getFullPathName() }));

    // The answer is taken, and the working directory has stayed where it was.
    EXPECT_EQ (configuration->directories,
               (std::vector<std::string> { kept.getFullPathName().toStdString(), picked.getFullPathName().toStdString() }));
    EXPECT_EQ (rows().size(), 3u);
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), run);

    // Closed, the chooser no longer holds the window: the firmware button works again.
    pumpMessages (200ms);
    click (*buttonWithGlyph (*sidebar, firmwareGlyph));
    EXPECT_TRUE (pumpUntil ([] { return topLevelWindows<juce::DialogWindow>().size() == 1; }, 10s));
}

TEST_F (ChooserInWindow, TheWindowCanGoWhileTheChooserIsOpen)
{
    // The chooser answers only once the test writes an answer, which it never does here (or
    // after 30 s): a click or a close that waited for it would come back with it answered.
    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    EXPECT_TRUE (linesStartingWith ("answered").empty()) << "the click waited for the chooser";
    ASSERT_TRUE (pumpUntil ([this] { return choosersStarted() == 1; }, 10s));
    const int chooserProcess = std::stoi (logged().at (0).substr (std::string ("started ").size()));

    // What closing the main window does to the sidebar, with the chooser still open.
    sidebar.reset();
    EXPECT_TRUE (linesStartingWith ("answered").empty()) << "closing waited for the chooser";

    // The chooser is gone with it, and no zombie is left.
    EXPECT_TRUE (pumpUntil ([chooserProcess] { return testing_support::processGone (chooserProcess); }, 10s));
    EXPECT_TRUE (linesStartingWith ("answered").empty()) << "the chooser answered";
}

// Folder names from older disks: Latin-1 bytes that are not UTF-8, long enough that a copy
// running past its allocation leaves the allocator's padding.
TEST_F (ChooserInWindow, ThePickedFolderIsAddedWithTheBytesOfItsPath)
{
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    const std::string name = "Samples_\xe0_la_carte_\xc0_bient\xf4t_\x80_from_an_old_disk_with_a_long_folder_name";
    const std::string label = "Samples_" + r + "_la_carte_" + r + "_bient" + r + "t_" + r + "_from_an_old_disk_with_a_long_folder_name";
    const auto folder = temporary.path() / name;
    ASSERT_TRUE (std::filesystem::create_directory (folder));
    writeSample (fileAtBytes ((folder / "kick.wav").native()));

    std::ofstream (answer.getFullPathName().toStdString(), std::ios::binary) << folder.native() << "\n";
    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    ASSERT_TRUE (pumpUntil ([&] { return configuration->directories.size() >= 2; }, 40s))
        << "the chooser logged " << logged().size() << " lines";

    EXPECT_EQ (configuration->directories, (std::vector<std::string> { kept.getFullPathName().toStdString(), folder.native() }));
    ASSERT_EQ (rows().size(), 3u);
    EXPECT_EQ (platform::bytesOf (rows()[2]->getFolder()), folder.native());
    // The label shows the name readably; the folder's sample is listed.
    EXPECT_EQ (childrenOfType<juce::Label> (*rows()[2]).at (1)->getText(), utf8 (label));
    EXPECT_EQ (descendantsOfType<FileItemComponent> (*rows()[2]).size(), 1u);
}

TEST_F (ChooserInWindow, GetsItsArgumentsAsBytesAndNeverMovesTheWorkingDirectoryAndACancelAddsNothing)
{
    // A home folder and a working directory whose names are not UTF-8.
    const auto foreignHome = temporary.path() / "home_\xe0_la_maison_\xc0_c\xf4t\xe9_\x80_of_a_user_from_an_old_system";
    const auto foreignRun = temporary.path() / "run_\xe0_partir_d_ici_\xc0_\x80_started_from_a_folder_with_a_long_name";
    ASSERT_TRUE (std::filesystem::create_directory (foreignHome));
    ASSERT_TRUE (std::filesystem::create_directory (foreignRun));
    testing_support::ScopedEnvironment foreignHomeVariable { "HOME", foreignHome.native() };
    testing_support::ScopedWorkingDirectory movedThere { foreignRun };

    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    ASSERT_TRUE (pumpUntil ([this] { return ! linesStartingWith ("windowid").empty(); }, 20s));
    const auto whileOpen = std::filesystem::current_path().native();

    const auto started = linesStartingWith ("started ").at (0);
    EXPECT_EQ (started.substr (started.find (' ') + 1), foreignRun.native());
    EXPECT_EQ (linesStartingWith ("arg "), (std::vector<std::string> { "--file-selection",
                                                                       "--title=Please select the directory to use...",
                                                                       "--directory",
                                                                       "--filename=" + foreignHome.native() + "/" }));
    // So that the desktop keeps the chooser above the program's window.
    EXPECT_EQ (linesStartingWith ("windowid "),
               std::vector<std::string> { std::to_string ((juce::uint64) (juce::pointer_sized_uint) sidebar->getWindowHandle()) });

    std::ofstream (answer.getFullPathName().toStdString()).flush();
    ASSERT_TRUE (pumpUntil ([this] { return ! linesStartingWith ("answered").empty()
                                            && juce::Component::getCurrentlyModalComponent() == nullptr; },
                            20s));
    pumpMessages (200ms);
    EXPECT_EQ (configuration->directories, std::vector<std::string> { kept.getFullPathName().toStdString() });
    EXPECT_EQ (rows().size(), 2u);
    EXPECT_EQ (whileOpen, foreignRun.native());
    EXPECT_EQ (std::filesystem::current_path().native(), foreignRun.native());
}

TEST_F (ChooserInWindow, WithoutANativeChooserTheFrameworksOwnBrowserIsModalInstead)
{
    bin.getChildFile ("zenity").deleteFile();
    testing_support::ScopedEnvironment noChooser { "PATH", bin.getFullPathName().toStdString() };

    const auto browsers = [] { return topLevelWindows<juce::FileChooserDialogBox>(); };
    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    ASSERT_TRUE (pumpUntil ([&] { return browsers().size() == 1; }, 10s));
    click (*buttonWithGlyph (*rows().at (1), removeGlyph));
    click (*buttonWithGlyph (*sidebar, addFolderGlyph));
    click (*buttonWithGlyph (*sidebar, firmwareGlyph));
    pumpMessages (300ms);
    EXPECT_EQ (browsers().size(), 1u);
    EXPECT_EQ (topLevelWindows<juce::DialogWindow>().size(), 0u);
    EXPECT_EQ (rows().size(), 2u);
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), run);

    // Cancelled: nothing is added and the window takes input again.
    browsers().at (0)->exitModalState (0);
    ASSERT_TRUE (pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 10s));
    EXPECT_EQ (configuration->directories, std::vector<std::string> { kept.getFullPathName().toStdString() });
    click (*buttonWithGlyph (*sidebar, firmwareGlyph));
    EXPECT_TRUE (pumpUntil ([] { return topLevelWindows<juce::DialogWindow>().size() == 1; }, 10s));
}
