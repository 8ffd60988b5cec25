#pragma once

#include "device/DeviceCommands.h"
#include "model/Configuration.h"
#include "operations/SampleConversion.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// Reads and converts the tracks of a synchronisation, in the order of their slots, on a
// thread of its own, a few chunks ahead of their sending: while one track is sent, the next
// one is being read. It holds at most `capacity` blocks of converted frames.
class TrackPreparation
{
public:
    // Frames of a block: one audio chunk on the wire.
    static constexpr std::size_t blockFrames = audioChunkFrames;
    static constexpr std::size_t capacity = 16;

    // Starts with the first slot's sample, read with the given formats. No call to a file
    // waits longer than the waits allow (see platform::FileWaits): a sample on a mount that
    // stopped answering fails to read.
    TrackPreparation (std::shared_ptr<juce::AudioFormatManager> formats, std::vector<std::optional<Channel>> slots,
                      const platform::FileWaits& waits = platform::FileWaits());
    // Stops preparing: ends the waits on files at once (a read held by a mount is left to
    // the file's own thread) and waits for the thread, which then has nothing to wait on.
    ~TrackPreparation();

    TrackPreparation (const TrackPreparation&) = delete;
    TrackPreparation& operator= (const TrackPreparation&) = delete;

    // Reads the slot's sample anew from its start, and the ones after it, dropping whatever
    // was prepared.
    void restartAt (std::size_t slot);

    // The slot's next frames, up to maxFrames: fewer only at the end of its track, then 0.
    // Call it for the slots in their order; a slot's track ends before the next one's begins.
    std::size_t read (std::size_t slot, float* left, float* right, std::size_t maxFrames);

    // Whether memory ran out while the slot's sample was read; meaningful once read has
    // returned the end of its track.
    bool ranOutOfMemory (std::size_t slot) const;
    // Whether a read of the slot's sample failed (SampleStream::readFailed): its track ended
    // there and is not the sample's. Meaningful once read has returned the end of its track.
    bool readFailed (std::size_t slot) const;

private:
    enum class Ending
    {
        whole,
        outOfMemory,
        readFailed
    };

    struct Block
    {
        std::size_t slot = 0;
        std::size_t frames = 0;
        bool last = false;             // the end of the slot's track
        Ending ending = Ending::whole; // set on the last block
        std::vector<float> left = std::vector<float> (blockFrames), right = std::vector<float> (blockFrames);
    };

    // The producing side and the queue between the two sides.
    struct Production;

    // Makes the next prepared block current.
    void takeBlock();

    const std::shared_ptr<Production> production;

    // Consumer side.
    Block current;
    std::size_t currentOffset = 0;
    std::size_t currentSlot = 0;
    bool currentEnded = false;
    bool currentTaken = false;
    std::vector<Ending> endings; // by slot, from the last block of its track

    std::thread thread;
};
