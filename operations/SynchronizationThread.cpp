#include "operations/SynchronizationThread.h"

#include "device/DeviceCommands.h"
#include "device/DeviceResult.h"
#include "device/PortSearch.h"
#include "operations/TrackPreparation.h"
#include "platform/RegularFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace
{
constexpr int attemptsPerTrack = 3;

struct Slot
{
    std::optional<Channel> Scene::*channel;
    const char* name;
};

// The device numbers the slots of a scene in this order.
const std::array<Slot, 3> slots { { { &Scene::channelSensor, "IR Sensor" },
                                    { &Scene::channelPad1, "Pad 1" },
                                    { &Scene::channelPad2, "Pad 2" } } };

std::string failureText (const std::string& what, const std::string& sceneNumber, int result)
{
    return what + sceneNumber + ". (Error: " + std::to_string (result) + ")";
}
} // namespace

SynchronizationThread::~SynchronizationThread()
{
    waitForRun();
}

void SynchronizationThread::setConfiguration (std::shared_ptr<Configuration> newConfiguration)
{
    const std::lock_guard<std::mutex> lock (mutex);
    configuration = std::move (newConfiguration);
}

void SynchronizationThread::run()
{
    std::shared_ptr<Configuration> state;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        state = configuration;
    }
    if (state == nullptr)
    {
        fail ("Invalid configuration.");
        return;
    }

    // The port stays open for the whole run and closes after the last publication.
    const auto port = findAnsweringPort (listSerialPorts(), answersInMode (DeviceResponse::applicationMode)).port;
    if (port == nullptr)
    {
        fail ("No devices connected.");
        return;
    }

    // Shared with the thread that prepares the tracks, which may outlive the run.
    auto formats = std::make_shared<juce::AudioFormatManager>();
    formats->registerBasicFormats();

    // Tracks are read and converted a few chunks ahead of their sending, in the order of
    // their ids.
    std::vector<std::optional<Channel>> channels;
    for (const auto& scene : state->scenes)
        for (const auto& slot : slots)
            channels.push_back (scene.*(slot.channel));
    TrackPreparation tracks (formats, std::move (channels), platform::FileWaits (fileWaitLimit()));

    for (int sceneIndex = 0; sceneIndex < Configuration::numScenes; ++sceneIndex)
    {
        const Scene& scene = state->scenes[(size_t) sceneIndex];
        const auto sceneNumber = std::to_string (sceneIndex + 1);
        publish (5 * sceneIndex, "Syncing scene " + sceneNumber + " to PrynTrigger.", true);

        SceneData sceneData;
        sceneData.index = sceneIndex;
        sceneData.name = scene.name;

        for (size_t slotIndex = 0; slotIndex < slots.size(); ++slotIndex)
        {
            const auto& slot = slots[slotIndex];
            const std::optional<Channel>& channel = scene.*(slot.channel);
            const int trackId = 3 * sceneIndex + (int) slotIndex;

            uint32_t frameCount = 0;
            uint32_t crc = 0;
            int result = DeviceResult::writeFailed;
            const auto index = (std::size_t) trackId;
            for (int attempt = 0; attempt < attemptsPerTrack; ++attempt)
            {
                // The file is read anew for every attempt.
                if (attempt > 0)
                    tracks.restartAt (index);
                result = pushAudioStream (
                    *port, trackId,
                    [&tracks, index] (float* left, float* right, std::size_t frames) {
                        return tracks.read (index, left, right, frames);
                    },
                    frameCount, crc);
                if (result == DeviceResult::ok || tracks.readFailed (index))
                    break;
            }
            // A sample that could not be read whole is not sent in part, nor padded: the
            // attempts are for the device, and the file would fail again.
            if (tracks.readFailed (index))
            {
                fail (std::string ("Error reading audio data (") + slot.name + ") for scene " + sceneNumber + ".");
                return;
            }
            // A sample that memory could not hold counts as unreadable: an empty track.
            if (result == DeviceResult::ok && tracks.ranOutOfMemory (index))
            {
                frameCount = 0;
                crc = 0;
            }
            if (result != DeviceResult::ok)
            {
                fail (failureText (std::string ("Error pushing audio data (") + slot.name + ") for scene ", sceneNumber,
                                   result));
                return;
            }

            TrackData track;
            track.id = trackId;
            track.frameCount = frameCount;
            track.crc = crc;
            track.name = channel.has_value() ? channel->name : std::string();
            for (int attempt = 0; attempt < attemptsPerTrack; ++attempt)
            {
                result = pushTrackData (*port, track);
                if (result == DeviceResult::ok)
                    break;
            }
            if (result != DeviceResult::ok)
            {
                fail (failureText (std::string ("Error pushing track data (") + slot.name + ") for scene ", sceneNumber,
                                   result));
                return;
            }

            // A slot without a channel sends zero threshold, sensitivity and gain.
            auto& entry = sceneData.channels[slotIndex];
            entry.trackId = (uint16_t) trackId;
            if (channel.has_value())
            {
                entry.threshold = (uint8_t) channel->threshold;
                entry.sensitivity = (uint8_t) channel->sensitivity;
                entry.gain = channel->gain;
            }
        }

        const int result = pushSceneData (*port, sceneData);
        if (result != DeviceResult::ok)
        {
            fail (failureText ("Error pushing scene data for scene ", sceneNumber, result));
            return;
        }
    }

    publish (100, "Complete", false);
}
