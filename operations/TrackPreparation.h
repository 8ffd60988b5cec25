#pragma once

#include "model/Configuration.h"
#include "operations/SampleConversion.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Reads and converts the tracks of a synchronisation, in the order of their slots, on a
// thread of its own, a few chunks ahead of their sending: while one track is sent, the next
// one is being read. It holds at most `capacity` blocks of converted frames.
class TrackPreparation
{
public:
    // Frames of a block: one audio chunk.
    static constexpr std::size_t blockFrames = 2048;
    static constexpr std::size_t capacity = 16;

    // Starts with the first slot's sample. The formats are used on the preparing thread only
    // until this object is gone.
    TrackPreparation (juce::AudioFormatManager& formats, std::vector<std::optional<Channel>> slots);
    // Stops preparing and waits for the thread.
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

private:
    struct Block
    {
        std::size_t slot = 0;
        std::size_t frames = 0;
        bool last = false;        // the end of the slot's track
        bool outOfMemory = false; // set on the last block
        std::vector<float> left = std::vector<float> (blockFrames), right = std::vector<float> (blockFrames);
    };

    void prepare();
    // Converts the next block of the track in production (opening it when needed) into block.
    void produce (Block& block);
    // Makes the next prepared block current.
    void takeBlock();

    juce::AudioFormatManager& formats;
    const std::vector<std::optional<Channel>> slots;

    // Producer side, used only by whoever produces (the thread, or read when there is none).
    std::unique_ptr<SampleStream> stream;
    std::size_t producing = 0;      // the slot whose track is in production
    std::size_t producedFrames = 0; // of that track
    Block produced;

    mutable std::mutex mutex;
    std::condition_variable blockReady, spaceFree;
    std::vector<Block> queue; // a ring of capacity blocks
    std::size_t head = 0, count = 0;
    unsigned generation = 0;  // changes with every restart
    std::optional<std::size_t> restartSlot;
    bool stopping = false;
    bool consumerWaiting = false, producerWaiting = false;

    // Consumer side.
    Block current;
    std::size_t currentOffset = 0;
    std::size_t currentSlot = 0;
    bool currentEnded = false;
    bool currentTaken = false;
    std::vector<bool> outOfMemory; // by slot, from the last block of its track

    std::thread thread;
};
