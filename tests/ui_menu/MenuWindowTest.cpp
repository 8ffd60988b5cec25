/*
 * Tests MenuComponent with mouse input delivered through a real desktop peer, so hit-testing picks
 * the component under the point instead of the test choosing it. SetUp puts a 300 by 800 menu on
 * the desktop and requires a peer; move sends a buttonless mouse event, and press moves to the
 * point and then sends a left-button down and a release there. The tests check that a press on an
 * entry's background or on its label fires its click once, and that hover stays on an entry across
 * its label and moves to the next entry.
 */
#include "ui/MenuComponent.h"

#include <gtest/gtest.h>

// Mouse input through a real window, so that events travel the framework's own path
// (direct callbacks and listeners alike).
class MenuInWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        menu.setSize (300, 800);
        menu.addToDesktop (0);
        menu.setVisible (true);
        peer = menu.getPeer();
        ASSERT_NE (peer, nullptr);
    }

    void TearDown() override { menu.removeFromDesktop(); }

    void move (juce::Point<float> position)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, {}, 0.0f, 0.0f,
                                juce::Time::currentTimeMillis());
    }

    void press (juce::Point<float> position)
    {
        move (position);
        // Pressure is 1 on the down event and 0 on the release, as a plain mouse gives.
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position,
                                juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, juce::Time::currentTimeMillis());
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, {}, 0.0f, 0.0f,
                                juce::Time::currentTimeMillis());
    }

    MenuComponent menu;
    juce::ComponentPeer* peer = nullptr;
};

TEST_F (MenuInWindow, APressActsOnceWhereverItLandsOnTheEntry)
{
    int clicks = 0;
    menu.profileItem.setOnClick ([&clicks] { ++clicks; });

    // At this size the profile entry spans y 110 to 160, so both points fall inside it.
    press ({ 150.0f, 155.0f }); // the entry's own background, below its label
    EXPECT_EQ (clicks, 1);
    press ({ 40.0f, 135.0f }); // on the label
    EXPECT_EQ (clicks, 2);
}

TEST_F (MenuInWindow, MovingFromTheBackgroundOntoTheLabelKeepsTheEntryLit)
{
    move ({ 150.0f, 155.0f });
    EXPECT_TRUE (menu.profileItem.isHovered());
    move ({ 40.0f, 135.0f });
    EXPECT_TRUE (menu.profileItem.isHovered());
    move ({ 40.0f, 185.0f }); // onto the next entry
    EXPECT_FALSE (menu.profileItem.isHovered());
    EXPECT_TRUE (menu.howToItem.isHovered());
    move ({ 150.0f, 500.0f }); // the bare panel
    EXPECT_FALSE (menu.howToItem.isHovered());
}
