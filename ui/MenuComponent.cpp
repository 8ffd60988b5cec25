/*
 * The slide-in menu and its entries. Each entry lights while the pointer is over it and runs its
 * callback on a press. The panel holds a close button and three entries, two of which open a web
 * page and then ask the owner to close the menu. After the first close request, `closing` makes
 * further presses do nothing until the owner calls aboutToShow again.
 */
#include "ui/MenuComponent.h"

#include "platform/OpenUrl.h"
#include "ui/Typefaces.h"

void openInExplorer (std::string target)
{
    platform::openUrl (target);
}

MenuItemComponent::MenuItemComponent()
{
    addAndMakeVisible (label);
    label.setText ("Menu Item", juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, Palette::grey);
    label.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));

    // Pointing at or pressing on the label counts as the entry. Listening to the label
    // (rather than to the entry and all its children) keeps a press on the entry's own
    // background from arriving twice.
    label.addMouseListener (this, false);
}

MenuItemComponent::~MenuItemComponent()
{
    // Drops the label's pointer back to this entry before the entry is torn down.
    label.removeMouseListener (this);
}

void MenuItemComponent::setText (std::string text)
{
    label.setText (juce::String::fromUTF8 (text.c_str()), juce::dontSendNotification);
}

void MenuItemComponent::setOnClick (std::function<void()> callback)
{
    onClick = std::move (callback);
}

void MenuItemComponent::mouseEnter (const juce::MouseEvent&)
{
    hovered = true;
    repaint();
}

void MenuItemComponent::mouseExit (const juce::MouseEvent&)
{
    // Moving from the background onto the label sends this exit and then the label's
    // enter, so the entry stays lit.
    hovered = false;
    repaint();
}

void MenuItemComponent::mouseDown (const juce::MouseEvent&)
{
    // The profile entry is given no callback, so a press on it does nothing.
    if (onClick)
        onClick();
}

void MenuItemComponent::paint (juce::Graphics& g)
{
    if (hovered)
    {
        g.setColour (Palette::menuHover);
        g.fillRoundedRectangle (getLocalBounds().toFloat(), 10.0f);
    }
}

void MenuItemComponent::resized()
{
    // Insets the label 10 from the left and makes it 60 narrower than the entry: a 300-wide entry
    // gets a 240-wide label.
    label.setBounds (10, 15, getWidth() - 60, 20);
}

MenuComponent::MenuComponent()
{
    addAndMakeVisible (closeButton);
    closeButton.setButtonText (iconText (Icon::remove));
    closeButton.onClick = [this] { close(); };
    closeButton.setLookAndFeel (&closeButtonStyle);

    addAndMakeVisible (profileItem);
    profileItem.setText ("My Profile");

    addAndMakeVisible (howToItem);
    howToItem.setText ("How-To");
    howToItem.setOnClick ([this] { openPage (helpCentreAddress); });

    addAndMakeVisible (shopItem);
    shopItem.setText ("Shop");
    shopItem.setOnClick ([this] { openPage (shopAddress); });
}

MenuComponent::~MenuComponent()
{
    // Detaches the style so the button keeps no pointer to it while members are destroyed.
    closeButton.setLookAndFeel (nullptr);
}

void MenuComponent::setOnClose (std::function<void()> callback)
{
    onClose = std::move (callback);
}

void MenuComponent::aboutToShow()
{
    closing = false;
}

void MenuComponent::openPage (const char* address)
{
    if (closing)
        return;
    openInExplorer (address);
    close();
}

void MenuComponent::close()
{
    // Without an owner callback, `closing` stays false, so every press on an entry still opens its
    // page.
    if (closing || ! onClose)
        return;
    closing = true;
    onClose();
}

void MenuComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::menuBackground);
    g.setColour (Palette::grey);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);
}

void MenuComponent::resized()
{
    const auto w = getWidth();
    closeButton.setBounds (w - 75, 25, 50, 50);
    // Entries are stacked 50 apart from y 110, each inset 10 on both sides.
    profileItem.setBounds (10, 110, w - 20, 50);
    howToItem.setBounds (10, 160, w - 20, 50);
    shopItem.setBounds (10, 210, w - 20, 50);
}
