#pragma once

#include <juce_core/juce_core.h>

#include <functional>

using PreviewCallback = std::function<void (const juce::File&, float)>;
