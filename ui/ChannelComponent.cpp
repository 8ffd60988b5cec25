/*
 * Shows one channel as a strip over a rounded panel: a title, the sample's name, clear and play
 * buttons, and four vertical sliders. The optional channel is the shared state. setChannel, drops,
 * slider moves and clear all change it, and update then names its sample through an asynchronous
 * header read and animates the children between the assigned layout and the empty one. User edits
 * go out through onChannelChanged; values set from outside are shown without being reported back.
 * resized places every child at once.
 */
#include "ui/ChannelComponent.h"

#include "platform/PathBytes.h"
#include "platform/SampleFiles.h"
#include "ui/FileItemComponent.h"
#include "ui/Typefaces.h"

#include <memory>

namespace
{
const juce::String emptyText ("Drop samples from library here");
const juce::String unreadableText ("Unable to load audio sample");

constexpr double animationStartSpeed = 0.0;
constexpr double animationEndSpeed = 0.5;

void setUpSlider (juce::Slider& slider, double minimum, double maximum, double step, double initial)
{
    slider.setSliderStyle (juce::Slider::LinearVertical);
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);
    slider.setRange (minimum, maximum, step);
    // Because the value is set with dontSendNotification, setting a slider's start value never
    // fires its onValueChange.
    slider.setValue (initial, juce::dontSendNotification);
}

void setUpCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centred);
}
} // namespace

ChannelComponent::ChannelComponent()
{
    titleLabel.setJustificationType (juce::Justification::centredTop);
    titleLabel.setFont (juce::Font (getRegularTypeface()).withHeight (45.0f));
    sampleLabel.setJustificationType (juce::Justification::centred);

    clearButton.setButtonText (iconText (Icon::remove));
    clearButton.setLookAndFeel (&buttonStyle);
    playButton.setButtonText (iconText (Icon::play));
    playButton.setLookAndFeel (&buttonStyle);

    setUpCaption (volumeLabel, "Volume");
    setUpCaption (thresholdLabel, "Thresh.");
    setUpCaption (sensitivityLabel, "Sens.");
    setUpCaption (gainLabel, "Gain");

    setUpSlider (volumeSlider, 0.0, 200.0, 1.0, 100.0);
    volumeSlider.setTextValueSuffix ("%");
    // Threshold and sensitivity move in whole steps from 0 to 19, matching the int32_t the channel
    // stores.
    setUpSlider (thresholdSlider, 0.0, 19.0, 1.0, 10.0);
    setUpSlider (sensitivitySlider, 0.0, 19.0, 1.0, 10.0);
    setUpSlider (gainSlider, 0.0, 2.0, 0.01, 1.0);
    for (auto* slider : { &volumeSlider, &thresholdSlider, &sensitivitySlider, &gainSlider })
        slider->setLookAndFeel (&sliderStyle);

    for (auto* child : std::initializer_list<juce::Component*> {
             &titleLabel, &sampleLabel, &clearButton, &playButton, &volumeLabel, &thresholdLabel,
             &sensitivityLabel, &gainLabel, &volumeSlider, &thresholdSlider, &sensitivitySlider, &gainSlider })
        addAndMakeVisible (child);

    volumeSlider.onValueChange = [this] { volumeChanged(); };
    thresholdSlider.onValueChange = [this] { thresholdChanged(); };
    sensitivitySlider.onValueChange = [this] { sensitivityChanged(); };
    gainSlider.onValueChange = [this] { gainChanged(); };
    playButton.onClick = [this] { preview(); };
    clearButton.onClick = [this] { clear(); };

    // The strip has no size yet, so this layout targets zero width; resized sets the real bounds
    // later.
    update();
}

// Passing false stops each animation where it is instead of moving its child to the final bounds.
ChannelComponent::~ChannelComponent()
{
    // The animator's proxy images are children of this strip: let them go first.
    animator.cancelAllAnimations (false);
}

void ChannelComponent::setTitle (juce::String newTitle)
{
    title = std::move (newTitle);
    titleLabel.setText (title, juce::dontSendNotification);
}

// Unlike a user edit, a channel set from outside is not sent back through onChannelChanged.
void ChannelComponent::setChannel (std::optional<Channel> newChannel)
{
    channel = std::move (newChannel);
    update();
}

void ChannelComponent::setOnChannelChanged (std::function<void (std::optional<Channel>)> callback)
{
    onChannelChanged = std::move (callback);
}

void ChannelComponent::setOnPreview (PreviewCallback callback)
{
    onPreview = std::move (callback);
}

// Chooses sampleName: emptyText when there is no channel, unreadableText when
// platform::sampleFileAt gives no file, and otherwise the name from the header read, which may
// arrive after this returns.
void ChannelComponent::showSample()
{
    sampleRequest.reset();
    if (! channel.has_value())
    {
        sampleName = emptyText;
        return;
    }

    // A sample is named only when a reader opens it, just as preview and synchronisation
    // read it; anything else would name a sample that plays and syncs as silence.
    const auto file = platform::sampleFileAt (channel->filePath);
    if (! file.has_value())
    {
        sampleName = unreadableText;
        return;
    }

    // The name stays empty until the header arrives. The callback then sets both the member and
    // the label, because update has already copied sampleName to the label. If the callback runs
    // inside readHeader, update's later copy shows the same name.
    sampleName = {};
    // The path is captured as a string copy, so the callback does not read channel, which may have
    // changed or been cleared by then.
    sampleRequest = sampleReader->readHeader (*file, [this, path = platform::stringFromBytes (channel->filePath)] (
                                                         std::optional<SampleReader::Header> header) {
        sampleName = header.has_value() ? sampleTitle (header->embeddedTitle, path) : unreadableText;
        sampleLabel.setText (sampleName, juce::dontSendNotification);
    });
}

void ChannelComponent::update()
{
    showSample();

    if (channel.has_value())
    {
        volumeSlider.setValue (channel->volume, juce::dontSendNotification);
        thresholdSlider.setValue (channel->threshold, juce::dontSendNotification);
        sensitivitySlider.setValue (channel->sensitivity, juce::dontSendNotification);
        gainSlider.setValue (channel->gain, juce::dontSendNotification);
    }

    sampleLabel.setText (sampleName, juce::dontSendNotification);

    const auto w = getWidth();
    const auto h = getHeight();
    // q is a quarter of the width, one column per slider. With w = 400 the columns start at 0,
    // 100, 200 and 300; volume starts at y 160 and the others at 220.
    const auto q = w / 4;

    // The animator's proxy images take their scale from the display they are on and fail
    // without one (a session with no screen); there the children move themselves.
    const bool useProxies = ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();

    auto animate = [this, useProxies] (juce::Component& child, juce::Rectangle<int> bounds, float alpha, int milliseconds)
    {
        animator.animateComponent (&child, bounds, alpha, milliseconds, useProxies, animationStartSpeed, animationEndSpeed);
    };

    if (channel.has_value())
    {
        // The title and the sample name move over 500 ms; the controls move over 1000 ms.
        animate (titleLabel, { 0, 30, w, 50 }, 1.0f, 500);
        animate (sampleLabel, { 0, 60, w, 50 }, 1.0f, 500);
        animate (clearButton, { w - 90, 120, 40, 40 }, 1.0f, 1000);
        animate (playButton, { w - 50, 120, 40, 40 }, 1.0f, 1000);
        animate (volumeLabel, { 0, 140, q, 20 }, 1.0f, 1000);
        animate (thresholdLabel, { q, 200, q, 20 }, 1.0f, 1000);
        animate (sensitivityLabel, { 2 * q, 200, q, 20 }, 1.0f, 1000);
        animate (gainLabel, { 3 * q, 200, q, 20 }, 1.0f, 1000);
        animate (volumeSlider, { 0, 160, q, h - 160 }, 1.0f, 1000);
        animate (thresholdSlider, { q, 220, q, h - 220 }, 1.0f, 1000);
        animate (sensitivitySlider, { 2 * q, 220, q, h - 220 }, 1.0f, 1000);
        animate (gainSlider, { 3 * q, 220, q, h - 220 }, 1.0f, 1000);
    }
    else
    {
        // Without a channel, the title and the half-transparent hint sit near the middle, and
        // every control is hidden.
        animate (titleLabel, { 0, h / 2 - 60, w, 50 }, 1.0f, 500);
        animate (sampleLabel, { 0, h / 2, w, 50 }, 0.5f, 500);
        for (auto* child : std::initializer_list<juce::Component*> {
                 &clearButton, &playButton, &volumeLabel, &thresholdLabel, &sensitivityLabel, &gainLabel,
                 &volumeSlider, &thresholdSlider, &sensitivitySlider, &gainSlider })
        {
            // A fade-in still running would show the child again when it ends.
            animator.cancelAnimation (child, false);
            // Alpha 0 also makes a later fade-in start from transparent.
            child->setAlpha (0.0f);
            child->setVisible (false);
        }
    }
}

// Any drag is accepted. itemDropped treats the description as a file path, and showSample decides
// whether it names a readable sample.
bool ChannelComponent::isInterestedInDragSource (const SourceDetails&)
{
    return true;
}

void ChannelComponent::itemDropped (const SourceDetails& details)
{
    // A drop on an empty strip creates a default Channel. On an assigned strip only the path
    // changes; the other settings stay.
    if (! channel.has_value())
        channel = Channel();

    channel->filePath = details.description.toString().toStdString();
    update();
    // update runs first, so the strip shows the new sample before listeners hear of it.
    reportChange();
}

void ChannelComponent::reportChange()
{
    // Sends a copy of the optional, which is empty after clear.
    if (onChannelChanged)
        onChannelChanged (channel);
}

void ChannelComponent::volumeChanged()
{
    // Slider changes are ignored while there is no channel. update sets the sliders with
    // dontSendNotification, so loading a channel does not come back as an edit.
    if (! channel.has_value())
        return;
    channel->volume = (float) volumeSlider.getValue();
    reportChange();
}

void ChannelComponent::thresholdChanged()
{
    if (! channel.has_value())
        return;
    // The slider's step of 1 makes this cast exact.
    channel->threshold = (int32_t) thresholdSlider.getValue();
    reportChange();
}

void ChannelComponent::sensitivityChanged()
{
    if (! channel.has_value())
        return;
    channel->sensitivity = (int32_t) sensitivitySlider.getValue();
    reportChange();
}

void ChannelComponent::gainChanged()
{
    if (! channel.has_value())
        return;
    channel->gain = (float) gainSlider.getValue();
    reportChange();
}

void ChannelComponent::preview()
{
    // Nothing plays without a listener, a channel and a file at its path. The volume is read from
    // the slider, which volumeChanged keeps equal to the channel's.
    if (! onPreview || ! channel.has_value())
        return;

    if (const auto file = platform::sampleFileAt (channel->filePath))
        onPreview (*file, (float) volumeSlider.getValue());
}

// Reports an empty optional after update has switched to the empty layout.
void ChannelComponent::clear()
{
    channel.reset();
    update();
    reportChange();
}

void ChannelComponent::paint (juce::Graphics& g)
{
    g.setColour (Palette::panel);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 10.0f);
}

void ChannelComponent::resized()
{
    // Passing true makes running animations jump to their end before the bounds are set directly.
    // Hidden controls still get bounds here but stay hidden.
    animator.cancelAllAnimations (true);

    const auto w = getWidth();
    const auto h = getHeight();
    const auto q = w / 4;
    const bool assigned = channel.has_value();

    titleLabel.setBounds (assigned ? juce::Rectangle<int> (0, 30, w, 50) : juce::Rectangle<int> (0, h / 2 - 60, w, 50));
    sampleLabel.setBounds (assigned ? juce::Rectangle<int> (0, 60, w, 40) : juce::Rectangle<int> (0, h / 2, w, 40));
    sampleLabel.setAlpha (assigned ? 1.0f : 0.5f);

    clearButton.setBounds (w - 90, 120, 40, 40);
    playButton.setBounds (w - 50, 120, 40, 40);
    volumeLabel.setBounds (0, 140, q, 20);
    thresholdLabel.setBounds (q, 200, q, 20);
    sensitivityLabel.setBounds (2 * q, 200, q, 20);
    gainLabel.setBounds (3 * q, 200, q, 20);
    volumeSlider.setBounds (0, 160, q, h - 160);
    thresholdSlider.setBounds (q, 220, q, h - 220);
    sensitivitySlider.setBounds (2 * q, 220, q, h - 220);
    gainSlider.setBounds (3 * q, 220, q, h - 220);
}
