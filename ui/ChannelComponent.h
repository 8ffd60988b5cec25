#pragma once

#include "model/Configuration.h"
#include "ui/PreviewCallback.h"
#include "ui/SampleReader.h"
#include "ui/Styles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

// One channel strip of the scene editor: the sample of one channel with its volume,
// threshold, sensitivity and gain. It edits its own copy of the channel and reports every
// change through onChannelChanged; it never touches the configuration itself.
class ChannelComponent : public juce::Component,
                         public juce::DragAndDropTarget
{
public:
    ChannelComponent();
    ~ChannelComponent() override;

    void setTitle (juce::String newTitle);
    void setChannel (std::optional<Channel> newChannel);
    void setOnChannelChanged (std::function<void (std::optional<Channel>)> callback);
    void setOnPreview (PreviewCallback callback);

    // Brings the sample text, the sliders and the layout in line with the channel. The
    // sample's title shows once the reader's thread has read its header: none until then.
    void update();

    bool isInterestedInDragSource (const SourceDetails&) override;
    void itemDropped (const SourceDetails&) override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void volumeChanged();
    void thresholdChanged();
    void sensitivityChanged();
    void gainChanged();
    void preview();
    void clear();

    void reportChange();
    void showSample();

    std::optional<Channel> channel;
    PreviewCallback onPreview;
    std::function<void (std::optional<Channel>)> onChannelChanged;

    // Declared before the widgets that use them, so that they outlive them.
    SliderStyle sliderStyle;
    FontAwesomeButtonStyle buttonStyle;

    juce::ComponentAnimator animator;
    juce::SharedResourcePointer<SampleReader> sampleReader;

    juce::String title;
    juce::String sampleName;

    juce::Label titleLabel;
    juce::Label sampleLabel;
    juce::TextButton clearButton;
    juce::TextButton playButton;
    juce::Label volumeLabel;
    juce::Label thresholdLabel;
    juce::Label sensitivityLabel;
    juce::Label gainLabel;
    juce::Slider volumeSlider;
    juce::Slider thresholdSlider;
    juce::Slider sensitivitySlider;
    juce::Slider gainSlider;

    // Goes first: its answer writes the sample text.
    std::unique_ptr<SampleReader::Request> sampleRequest;

    JUCE_DECLARE_NON_COPYABLE (ChannelComponent)
};
