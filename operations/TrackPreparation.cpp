/*
 * A producer and a consumer share the heap-held Production: one mutex guards a ring of capacity
 * blocks that prepare fills on its own thread, or that takeBlock fills itself when no thread could
 * start. read hands out frames slot by slot, pulling blocks through takeBlock and recording each
 * slot's Ending from its last block. restartAt raises a generation under the lock so that blocks
 * prepared before it are dropped. The destructor sets stopping and cancels file waits before it
 * joins the thread.
 */
#include "operations/TrackPreparation.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

struct TrackPreparation::Production
{
    Production (std::shared_ptr<juce::AudioFormatManager> formatsToUse, std::vector<std::optional<Channel>> slotsToSend,
                platform::FileWaits waitsToUse)
        : formats (std::move (formatsToUse)), slots (std::move (slotsToSend)), waits (std::move (waitsToUse)), queue (capacity)
    {
    }

    // The preparing thread.
    void prepare();
    // Converts the next block of the track in production (opening it when needed) into block.
    void produce (Block& block);

    const std::shared_ptr<juce::AudioFormatManager> formats;
    const std::vector<std::optional<Channel>> slots;
    const platform::FileWaits waits;

    // Used only by whoever produces (the thread, or read when there is none).
    std::unique_ptr<SampleStream> stream;
    // Moves past the last slot once every track is produced; prepare then sleeps, since its wake
    // condition needs producing < slots.size().
    std::size_t producing = 0;      // the slot whose track is in production
    std::size_t producedFrames = 0; // of that track
    Block produced;

    std::mutex mutex;
    std::condition_variable blockReady, spaceFree;
    std::vector<Block> queue; // a ring of capacity blocks
    std::size_t head = 0, count = 0;
    unsigned generation = 0; // changes with every restart
    std::optional<std::size_t> restartSlot;
    bool stopping = false;
    // Each side sets its flag only while it is blocked, so the other side signals only when
    // someone is actually waiting.
    bool consumerWaiting = false, producerWaiting = false;
};

TrackPreparation::TrackPreparation (std::shared_ptr<juce::AudioFormatManager> formats, std::vector<std::optional<Channel>> slots,
                                    const platform::FileWaits& waits)
    : production (std::make_shared<Production> (std::move (formats), std::move (slots), waits)),
      endings (production->slots.size(), Ending::whole)
{
    try
    {
        // The lambda holds its own shared_ptr, which keeps Production alive for the whole of the
        // thread's run.
        thread = std::thread ([shared = production] { shared->prepare(); });
    }
    catch (const std::system_error&)
    {
        // Without a thread of its own the blocks are prepared as they are read.
    }
}

TrackPreparation::~TrackPreparation()
{
    {
        const std::lock_guard<std::mutex> lock (production->mutex);
        // Set under the lock so that prepare's wait predicate cannot miss it between its check and
        // its sleep.
        production->stopping = true;
    }
    production->spaceFree.notify_one();
    // A block in the middle of a read from a mount that stopped answering fails at once.
    production->waits.cancel();
    if (thread.joinable())
        thread.join();
}

void TrackPreparation::restartAt (std::size_t slot)
{
    {
        const std::lock_guard<std::mutex> lock (production->mutex);
        // Emptying the ring under the lock drops every queued block at once; the new generation
        // also marks any block still in production as stale, so prepare discards it instead of
        // queueing it.
        ++production->generation;
        production->restartSlot = slot;
        production->head = 0;
        production->count = 0;
    }
    production->spaceFree.notify_one();

    // The consumer state is reset so that the next read of slot takes a fresh block rather than
    // continuing the old one.
    currentSlot = slot;
    currentEnded = false;
    currentTaken = false;
    currentOffset = 0;
    if (slot < endings.size())
        endings[slot] = Ending::whole;
}

void TrackPreparation::Production::prepare()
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
                // With capacity 16, a producer that finds 16 blocks queued sleeps until the
                // consumer has taken eight and count is back at 8; a restart or a stop wakes it
                // regardless.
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
                // The restart is taken here, so the stream and producedFrames, which only this
                // thread touches, are reset outside the lock below.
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

        // The read runs without the lock, so the consumer can take blocks meanwhile.
        produce (produced);

        const std::lock_guard<std::mutex> lock (mutex);
        // A restart that arrived during produce leaves either a changed generation or a new
        // restartSlot pending; in both cases the block belongs to the old sequence.
        if (generation != ownGeneration || restartSlot.has_value())
            continue; // prepared before a restart: dropped
        // Swapping rather than copying hands the queue's spent buffers back to produced, so no
        // float vectors are allocated for each block.
        std::swap (queue[(head + count) % capacity], produced);
        ++count;
        if (consumerWaiting)
            blockReady.notify_one();
    }
}

void TrackPreparation::Production::produce (Block& block)
{
    block.slot = producing;
    try
    {
        if (stream == nullptr)
            stream = std::make_unique<SampleStream> (*formats, slots[producing], waits);
        block.frames = stream->read (block.left.data(), block.right.data(), blockFrames);
        producedFrames += block.frames;
        block.ending = stream->readFailed()       ? Ending::readFailed
                       : stream->ranOutOfMemory() ? Ending::outOfMemory
                                                  : Ending::whole;
        // If blockFrames were 512, the second block of a 1024-frame track is full, yet it is
        // marked last because producedFrames reaches frameCount, so no empty third block follows.
        block.last = block.frames < blockFrames || producedFrames >= stream->frameCount() || block.ending != Ending::whole;
    }
    catch (const std::bad_alloc&)
    {
        // A failed allocation, whether of the stream or inside read, ends the slot's track with an
        // empty last block, and production moves on to the next slot.
        block.frames = 0;
        block.ending = Ending::outOfMemory;
        block.last = true;
    }

    if (block.last)
    {
        stream.reset();
        producedFrames = 0;
        // The next call opens the following slot's sample.
        ++producing;
    }
}

void TrackPreparation::takeBlock()
{
    auto& shared = *production;
    // With no thread, this caller runs produce itself and is then the only one touching the
    // producer-side fields.
    if (! thread.joinable())
    {
        // Prepared here and now, restarts included.
        if (shared.restartSlot.has_value())
        {
            shared.producing = *shared.restartSlot;
            shared.restartSlot.reset();
            shared.stream.reset();
            shared.producedFrames = 0;
        }
        if (shared.producing < shared.slots.size())
        {
            shared.produce (current);
        }
        else
        {
            // Past the last slot, an empty last block ends the read with nothing to copy.
            current.slot = shared.producing;
            current.frames = 0;
            current.last = true;
            current.ending = Ending::whole;
        }
        return;
    }

    std::unique_lock<std::mutex> lock (shared.mutex);
    shared.consumerWaiting = true;
    shared.blockReady.wait (lock, [&shared] { return shared.count > 0; });
    shared.consumerWaiting = false;
    std::swap (current, shared.queue[shared.head]);
    shared.head = (shared.head + 1) % capacity;
    --shared.count;
    // Wakes the producer only at the half-empty mark it waits for, and only after unlocking, so
    // that it does not block on the mutex straight away.
    if (shared.producerWaiting && shared.count <= capacity / 2)
    {
        lock.unlock();
        shared.spaceFree.notify_one();
    }
}

std::size_t TrackPreparation::read (std::size_t slot, float* left, float* right, std::size_t maxFrames)
{
    // A new slot starts with a fresh block; any frames left in the old current block are dropped.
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
        // A block is needed on the first read of a slot, and again once the current one is used
        // up.
        if (! currentTaken || currentOffset == current.frames)
        {
            takeBlock();
            // What is left of an earlier slot's track is not this one's.
            if (current.slot < slot)
                continue;
            currentTaken = true;
            currentOffset = 0;
        }

        // With maxFrames 100, given 0 and 40 frames left in the block, step is 40; the loop then
        // takes the next block for the remaining 60.
        const auto step = std::min (maxFrames - given, current.frames - currentOffset);
        std::copy_n (current.left.data() + currentOffset, step, left + given);
        std::copy_n (current.right.data() + currentOffset, step, right + given);
        currentOffset += step;
        given += step;

        // Only a track's last block ends it; later calls for this slot return 0 without taking any
        // more blocks.
        if (current.last && currentOffset == current.frames)
        {
            currentEnded = true;
            if (slot < endings.size())
                endings[slot] = current.ending;
        }
    }
    return given;
}

bool TrackPreparation::ranOutOfMemory (std::size_t slot) const
{
    // Slots past the list count as whole, and each ending stays whole until that track's last
    // block has been read.
    return slot < endings.size() && endings[slot] == Ending::outOfMemory;
}

bool TrackPreparation::readFailed (std::size_t slot) const
{
    return slot < endings.size() && endings[slot] == Ending::readFailed;
}
