#pragma once

#include "ui/Styles.h"

#include <functional>
#include <string>

// The maker's help centre and shop.
inline constexpr const char* helpCentreAddress = "https://support.vandrel.example/hc/en-us";
inline constexpr const char* shopAddress = "https://shop.vandrel.example/collections/all";

// Opens a web address in the desktop's default browser; returns at once and ignores
// failures.
void openInExplorer (std::string target);

// One entry of the menu: a label that lights up under the pointer and acts on a press.
class MenuItemComponent : public juce::Component
{
public:
    MenuItemComponent();
    ~MenuItemComponent() override;

    void setText (std::string text);
    void setOnClick (std::function<void()> callback);

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    bool isHovered() const { return hovered; }

private:
    std::function<void()> onClick;
    juce::Label label;
    bool hovered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MenuItemComponent)
};

// The panel that slides in over the right edge of the main screen.
class MenuComponent : public juce::Component
{
public:
    MenuComponent();
    ~MenuComponent() override;

    void setOnClose (std::function<void()> callback);

    // The owner calls it as it brings the menu in. Once the menu has asked its owner to
    // close it (its close button, or an entry that opened its page), presses on it are
    // ignored until then: a second press while it slides out opens no second page.
    void aboutToShow();

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    FontAwesomeButtonStyle closeButtonStyle;
    std::function<void()> onClose;
    juce::TextButton closeButton;

public:
    MenuItemComponent profileItem, howToItem, shopItem;

private:
    void close();
    void openPage (const char* address);

    bool closing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MenuComponent)
};
