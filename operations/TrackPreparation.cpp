#include "operations/TrackPreparation.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

TrackPreparation::TrackPreparation (juce::AudioFormatManager& formatsToUse, std::vector<std::optional<Channel>> slotsToSend)
    : formats (formatsToUse), slots (std::move (slotsToSend)), queue (capacity), outOfMemory (slots.size(), false)
{
    try
    {
        thread = std::thread ([this] { prepare(); });
    }
    catch (const std::system_error&)
    {
        // Without a thread of its own the blocks are prepared as they are read.
    }
}

TrackPreparation::~TrackPreparation()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    spaceFree.notify_one();
    if (thread.joinable())
        thread.join();
}

void TrackPreparation::restartAt (std::size_t slot)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ++generation;
        restartSlot = slot;
        head = 0;
        count = 0;
    }
    spaceFree.notify_one();

    currentSlot = slot;
    currentEnded = false;
    currentTaken = false;
    currentOffset = 0;
}

void TrackPreparation::prepare()
{
    unsigned ownGeneration = 0;
    for (;;)
    {
        bool restarted = false;
        {
            std::unique_lock<std::mutex> lock (mutex);
            // Once the queue is full, production resumes when it is half empty, so that the
            // two sides do not wake each other for every block.
            if (! stopping && ! restartSlot.has_value() && ! (producing < slots.size() && count < capacity))
            {
                producerWaiting = true;
                spaceFree.wait (lock, [this] {
                    return stopping || restartSlot.has_value() || (producing < slots.size() && count <= capacity / 2);
                });
                producerWaiting = false;
            }
            if (stopping)
                return;
            if (restartSlot.has_value())
            {
                producing = *restartSlot;
                restartSlot.reset();
                ownGeneration = generation;
                restarted = true;
            }
        }
        if (restarted)
        {
            stream.reset();
            producedFrames = 0;
        }

        produce (produced);

        const std::lock_guard<std::mutex> lock (mutex);
        if (generation != ownGeneration || restartSlot.has_value())
            continue; // prepared before a restart: dropped
        std::swap (queue[(head + count) % capacity], produced);
        ++count;
        if (consumerWaiting)
            blockReady.notify_one();
    }
}

void TrackPreparation::produce (Block& block)
{
    block.slot = producing;
    try
    {
        if (stream == nullptr)
            stream = std::make_unique<SampleStream> (formats, slots[producing]);
        block.frames = stream->read (block.left.data(), block.right.data(), blockFrames);
        producedFrames += block.frames;
        block.outOfMemory = stream->ranOutOfMemory();
        block.last = block.frames < blockFrames || producedFrames >= stream->frameCount() || block.outOfMemory;
    }
    catch (const std::bad_alloc&)
    {
        block.frames = 0;
        block.outOfMemory = true;
        block.last = true;
    }

    if (block.last)
    {
        stream.reset();
        producedFrames = 0;
        ++producing;
    }
}

void TrackPreparation::takeBlock()
{
    if (! thread.joinable())
    {
        // Prepared here and now, restarts included.
        if (restartSlot.has_value())
        {
            producing = *restartSlot;
            restartSlot.reset();
            stream.reset();
            producedFrames = 0;
        }
        if (producing < slots.size())
        {
            produce (current);
        }
        else
        {
            current.slot = producing;
            current.frames = 0;
            current.last = true;
            current.outOfMemory = false;
        }
        return;
    }

    std::unique_lock<std::mutex> lock (mutex);
    consumerWaiting = true;
    blockReady.wait (lock, [this] { return count > 0; });
    consumerWaiting = false;
    std::swap (current, queue[head]);
    head = (head + 1) % capacity;
    --count;
    if (producerWaiting && count <= capacity / 2)
    {
        lock.unlock();
        spaceFree.notify_one();
    }
}

std::size_t TrackPreparation::read (std::size_t slot, float* left, float* right, std::size_t maxFrames)
{
    if (slot != currentSlot)
    {
        currentSlot = slot;
        currentEnded = false;
        currentTaken = false;
        currentOffset = 0;
    }

    std::size_t given = 0;
    while (! currentEnded && given < maxFrames)
    {
        if (! currentTaken || currentOffset == current.frames)
        {
            takeBlock();
            // What is left of an earlier slot's track is not this one's.
            if (current.slot < slot)
                continue;
            currentTaken = true;
            currentOffset = 0;
        }

        const auto step = std::min (maxFrames - given, current.frames - currentOffset);
        std::copy_n (current.left.data() + currentOffset, step, left + given);
        std::copy_n (current.right.data() + currentOffset, step, right + given);
        currentOffset += step;
        given += step;

        if (current.last && currentOffset == current.frames)
        {
            currentEnded = true;
            if (slot < outOfMemory.size())
                outOfMemory[slot] = current.outOfMemory;
        }
    }
    return given;
}

bool TrackPreparation::ranOutOfMemory (std::size_t slot) const
{
    return slot < outOfMemory.size() && outOfMemory[slot];
}
