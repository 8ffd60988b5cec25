#include "ui/MenuComponent.h"

#include "tests/support/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

using namespace std::chrono_literals;
using testing_support::pumpPostedMessages;

namespace
{
// Puts a stand-in xdg-open first on PATH that records its arguments, one per line, and
// then a line "." when it is done; last it notes its process id in a list of its own.
class RecordingOpener
{
public:
    RecordingOpener()
    {
        std::ofstream (script) << "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                      + record.string() + "'; done\n"
                                      "echo . >> '" + record.string() + "'\n"
                                      "echo $$ >> '" + finished.string() + "'\n";
        std::filesystem::permissions (script, std::filesystem::perms::owner_all);
        oldPath = std::getenv ("PATH");
        setenv ("PATH", (folder.path().string() + ":" + oldPath).c_str(), 1);
        for (const int child : testing_support::childProcessIds())
            earlierChildren.insert (child);
    }

    ~RecordingOpener() { setenv ("PATH", oldPath.c_str(), 1); }

    // How many openers this process has started so far, without waiting for them: those
    // still there (running, or ended and not yet waited for) and those that have ended
    // (each noted its end before it ended). An opener starts before the call that starts it
    // returns. The framework starts processes of its own (gsettings, when it looks at the
    // desktop's theme): only those running the stand-in count.
    std::size_t started() const
    {
        std::set<int> ids;
        for (const int child : testing_support::childProcessIds())
            if (earlierChildren.count (child) == 0 && testing_support::startedProgramName (child) == "xdg-open")
                ids.insert (child);
        for (const auto& line : testing_support::linesOf (finished))
            ids.insert (std::stoi (line));
        return ids.size();
    }

    // Whether the opener has finished this many runs within the given time.
    bool ran (std::size_t runs, std::chrono::milliseconds patience) const
    {
        return testing_support::waitFor ([&] {
            const auto lines = testing_support::linesOf (record);
            return (std::size_t) std::count (lines.begin(), lines.end(), ".") >= runs;
        }, patience);
    }

    // The arguments of the opener's run: the opener runs on its own, so this waits up to
    // the given time for it to be done. Empty when it has not run by then.
    std::vector<std::string> arguments (std::chrono::milliseconds patience = std::chrono::seconds (10)) const
    {
        std::vector<std::string> lines;
        const bool done = testing_support::waitFor ([&] {
            lines = testing_support::linesOf (record);
            return ! lines.empty() && lines.back() == ".";
        }, patience);
        if (! done)
            return {};
        return { lines.begin(), lines.end() - 1 };
    }

private:
    testing_support::TemporaryFolder folder;
    std::filesystem::path script = folder.path() / "xdg-open";
    std::filesystem::path record = folder.path() / "arguments";
    std::filesystem::path finished = folder.path() / "finished";
    std::string oldPath;
    std::set<int> earlierChildren; // of earlier tests, still ending
};

juce::MouseEvent pressOn (juce::Component& component, juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    return juce::MouseEvent (source, {}, buttons, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                             juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1, false);
}
} // namespace

TEST (OpenInExplorer, HandsTheAddressOverAsOneArgumentWithoutAShell)
{
    RecordingOpener opener;
    openInExplorer ("https://example.invalid/a b;touch /tmp/kolvex-never $(id)");
    EXPECT_EQ (opener.arguments(), std::vector<std::string> { "https://example.invalid/a b;touch /tmp/kolvex-never $(id)" });
}

TEST (OpenInExplorer, AMissingOpenerIsIgnored)
{
    // Nothing is reported and nothing is left behind: no exception, no new process of ours
    // (not even one that ended and was never waited for), and a menu entry goes on to close
    // the menu as ever. Openers of earlier tests may still be ending; the framework's own
    // look at the desktop's theme (gsettings, which it leaves behind when it is slow) is not
    // the opener's.
    MenuComponent menu;
    int closes = 0;
    menu.setOnClose ([&closes] { ++closes; });
    testing_support::ScopedEnvironment noOpener ("PATH", "/nonexistent");
    const auto before = testing_support::childProcessIds();
    const auto newChildren = [&before] {
        std::vector<std::string> found;
        for (const int id : testing_support::childProcessIds())
        {
            const auto name = testing_support::startedProgramName (id);
            if (std::find (before.begin(), before.end(), id) == before.end() && name != "gsettings")
                found.push_back (std::to_string (id) + " " + name + ": " + testing_support::commandLineOf (id));
        }
        return found;
    };
    EXPECT_NO_THROW (openInExplorer ("https://example.invalid/"));
    EXPECT_EQ (newChildren(), std::vector<std::string>());

    EXPECT_NO_THROW (menu.shopItem.mouseDown (pressOn (menu.shopItem)));
    EXPECT_EQ (closes, 1);
    EXPECT_EQ (newChildren(), std::vector<std::string>());
}

TEST (MenuComponent, LaysOutTheCloseButtonAndThreeEntries)
{
    MenuComponent menu;
    menu.setSize (300, 800);
    ASSERT_EQ (menu.getNumChildComponents(), 4);
    EXPECT_EQ (menu.getChildComponent (0)->getBounds(), juce::Rectangle<int> (225, 25, 50, 50));
    EXPECT_EQ (menu.profileItem.getBounds(), juce::Rectangle<int> (10, 110, 280, 50));
    EXPECT_EQ (menu.howToItem.getBounds(), juce::Rectangle<int> (10, 160, 280, 50));
    EXPECT_EQ (menu.shopItem.getBounds(), juce::Rectangle<int> (10, 210, 280, 50));

    const auto text = [] (MenuItemComponent& item) { return dynamic_cast<juce::Label*> (item.getChildComponent (0))->getText(); };
    EXPECT_EQ (text (menu.profileItem), "My Profile");
    EXPECT_EQ (text (menu.howToItem), "How-To");
    EXPECT_EQ (text (menu.shopItem), "Shop");
    EXPECT_EQ (menu.howToItem.getChildComponent (0)->getBounds(), juce::Rectangle<int> (10, 15, 220, 20));
}

TEST (MenuComponent, EntriesOpenTheirPageAndCloseTheMenu)
{
    struct Case
    {
        MenuItemComponent MenuComponent::*item;
        std::vector<std::string> opened;
        int closes;
    };
    const Case cases[] = {
        { &MenuComponent::profileItem, {}, 0 },
        { &MenuComponent::howToItem, { "https://support.vandrel.example/hc/en-us" }, 1 },
        { &MenuComponent::shopItem, { "https://shop.vandrel.example/collections/all" }, 1 },
    };
    for (const auto& c : cases)
    {
        RecordingOpener opener;
        MenuComponent menu;
        menu.setSize (300, 800);
        int closes = 0;
        menu.setOnClose ([&closes] { ++closes; });

        auto& item = menu.*(c.item);
        // Any mouse button acts, on pressing. An opener starts before the press returns, so
        // an entry without a page has started none by then.
        item.mouseDown (pressOn (item, juce::ModifierKeys::rightButtonModifier));
        EXPECT_EQ (opener.started(), c.opened.size());
        if (! c.opened.empty())
        {
            EXPECT_EQ (opener.arguments(), c.opened);
        }
        EXPECT_EQ (closes, c.closes);
    }
}

TEST (MenuComponent, TheCloseButtonCallsOnCloseWhenSet)
{
    MenuComponent menu;
    auto* closeButton = dynamic_cast<juce::TextButton*> (menu.getChildComponent (0));
    ASSERT_NE (closeButton, nullptr);
    EXPECT_EQ (closeButton->getButtonText(), juce::String::charToString ((juce::juce_wchar) 0xf00d));
    closeButton->triggerClick(); // no callback set: nothing happens
    ASSERT_TRUE (pumpPostedMessages());

    int closes = 0;
    menu.setOnClose ([&closes] { ++closes; });
    closeButton->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());
    EXPECT_EQ (closes, 1);
}

TEST (MenuItemComponent, HighlightsWhileHovered)
{
    MenuItemComponent item;
    item.setSize (280, 50);
    const auto background = [&item] {
        return item.createComponentSnapshot (item.getLocalBounds(), true, 1.0f).getPixelAt (140, 45);
    };
    EXPECT_EQ (background().getAlpha(), 0);
    item.mouseEnter (pressOn (item));
    EXPECT_TRUE (item.isHovered());
    EXPECT_EQ (background(), juce::Colour (0xff000000));
    item.mouseExit (pressOn (item));
    EXPECT_FALSE (item.isHovered());
    EXPECT_EQ (background().getAlpha(), 0);
}

TEST (MenuComponent, ADoublePressOpensOnePageAndClosesOnceUntilTheMenuIsShownAgain)
{
    struct Case
    {
        MenuItemComponent MenuComponent::*item;
        const char* page;
    };
    for (const auto& c : { Case { &MenuComponent::howToItem, helpCentreAddress }, Case { &MenuComponent::shopItem, shopAddress } })
    {
        SCOPED_TRACE (c.page);
        RecordingOpener opener;
        MenuComponent menu;
        menu.setSize (300, 800);
        int closes = 0;
        menu.setOnClose ([&closes] { ++closes; });
        auto& item = menu.*(c.item);

        // The second press lands while the menu slides out, and so does one on its close
        // button.
        item.mouseDown (pressOn (item));
        item.mouseDown (pressOn (item));
        dynamic_cast<juce::Button&> (*menu.getChildComponent (0)).triggerClick();
        ASSERT_TRUE (pumpPostedMessages());
        EXPECT_EQ (opener.started(), 1u);
        ASSERT_TRUE (opener.ran (1, 10s));
        EXPECT_EQ (closes, 1);

        // Shown again, it acts again.
        menu.aboutToShow();
        item.mouseDown (pressOn (item));
        EXPECT_EQ (opener.started(), 2u);
        EXPECT_TRUE (opener.ran (2, 10s));
        EXPECT_EQ (closes, 2);
    }
}
