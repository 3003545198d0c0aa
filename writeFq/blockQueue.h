// Ordered hand-over of output blocks to a pool of compression workers.
//
// A producer takes a block (`acquire`), fills the FASTQ text of every output slot (read 1 and, in
// paired-end runs, read 2) and submits it. Every non-empty text of a submitted block becomes one
// compression job; any number of worker threads run the jobs (largest first within a block, blocks
// in sequence order). Once every job of a block is done, the block is complete; complete blocks are
// handed to the write function strictly in sequence order, one at a time, by whichever worker
// completed the block that was missing. So each file receives its members in sequence order, the
// same in every run and for any number of workers.
//
// Sequence numbers: either every block of a run takes the next number at `acquire()` (blocks are
// then written in the order they were acquired, so one producer's blocks keep their order), or
// every block is given its number by the caller (`acquire(sequence)`, numbers 0, 1, 2, ... each
// used once or given up with `skip`); the two are not mixed in one run.
//
// Memory: at most `window` blocks are acquired and not yet written; `acquire` waits for the
// writing of older blocks beyond that. Blocks are recycled with their texts' and members' capacity,
// so a steady run allocates nothing per block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <vector>

// One compressed gzip member in a reusable buffer.
struct CompressedMember {
    std::unique_ptr<unsigned char[]> data;
    std::size_t capacity = 0;  // bytes at data
    std::size_t size = 0;      // member length; 0: no member (nothing to compress, or it failed)
    bool failed = false;       // the codec could not make the member

    // Makes room for at least `bytes` bytes (contents not kept).
    void reserve(std::size_t bytes);
};

// One hand-over: the texts of one block for every output slot, and what they compress to.
struct OutputBlock {
    uint64_t sequence = 0;
    std::string label;  // gzip comment of every member of the block
    // Owned text per read (0, 1) and slot; used unless the block is in span form.
    std::vector<std::string> texts[2];
    // Span form: the producer's memory, slot i owning [offsets[i], offsets[i+1]) of data.
    const char* spanData[2] = {nullptr, nullptr};
    const unsigned long* spanOffsets[2] = {nullptr, nullptr};
    std::vector<CompressedMember> members[2];  // per read and slot

    bool isSpan() const { return spanData[0] != nullptr; }
    // The text of (read, slot), empty when there is none.
    const char* textData(int read, int slot) const;
    std::size_t textSize(int read, int slot) const;

private:
    friend class OrderedBlockQueue;
    std::atomic<int> jobsLeft_{0};
    bool written_ = false;         // guarded by the queue's mutex
    bool keptByProducer_ = false;  // span form: the producer releases it after the write
    int slotCount_ = 0;
};

class OrderedBlockQueue {
public:
    // Compresses text (read, slot) of a block into block.members[read][slot]; runs on a worker.
    using CompressFn = std::function<void(OutputBlock&, int read, int slot)>;
    // Writes a complete block; called in sequence order, never concurrently.
    using WriteFn = std::function<void(OutputBlock&)>;

    // slotCount output slots, reads 1 or 2 per slot; at most `window` (>= 1) blocks in flight.
    void configure(int slotCount, int reads, int window, CompressFn compress, WriteFn write);

    // Changes the window (before the first block is acquired).
    void setWindow(int window);

    // Takes a block numbered with the next sequence number; waits while `window` blocks are in
    // flight. Its texts are empty (capacity kept from earlier use) and sized to the slot count.
    OutputBlock* acquire();
    // Takes a block with the caller's sequence number; waits until it lies within the window of
    // the next block to write. Returns null when the number was already used, given up or written
    // (logged by the caller).
    OutputBlock* acquire(uint64_t sequence);
    // Queues the block's compression jobs. With keepUntilWritten (span form) the block stays the
    // producer's until waitWritten returns.
    void submit(OutputBlock* block, bool keepUntilWritten);
    // Span form: waits until the block has been written, then recycles it.
    void waitWritten(OutputBlock* block);
    // Gives up a caller's sequence number: nothing will be written for it. False when it was
    // already used.
    bool skip(uint64_t sequence);

    // Worker body: runs jobs until `finished` is set and no job is left.
    void work(const std::atomic<bool>& finished);
    // Wakes waiting workers (after `finished` was set).
    void wake();
    // After the workers have ended: writes every complete block still held back by a sequence
    // number that never arrived, in sequence order. Returns how many numbers were missing.
    std::size_t drain();

    // Blocks acquired and not yet written.
    std::size_t inFlight() const;

    // How long a waiting side sleeps at most before it looks again (every change notifies).
    static constexpr int kWaitMicros = 1000;

private:
    struct Job {
        uint64_t sequence;
        std::size_t size;
        OutputBlock* block;
        int read;
        int slot;
        // Lower sequence first, then larger texts first (they bound the block's completion).
        bool operator<(const Job& o) const {
            if (sequence != o.sequence) return sequence > o.sequence;
            return size < o.size;
        }
    };

    OutputBlock* takeFreeBlock(uint64_t sequence);
    void complete(OutputBlock* block);
    void writeInOrder(std::unique_lock<std::mutex>& lock, bool skipGaps);
    void recycle(OutputBlock* block);

    int slotCount_ = 0;
    int reads_ = 1;
    std::size_t window_ = 1;
    CompressFn compress_;
    WriteFn write_;

    mutable std::mutex mutex_;
    std::condition_variable jobsChanged_;   // workers wait for jobs
    std::condition_variable writeChanged_;  // producers wait for room or for their block's write
    std::priority_queue<Job> jobs_;
    std::map<uint64_t, OutputBlock*> complete_;  // waiting for their turn
    std::set<uint64_t> used_;                    // acquired or skipped, above nextWrite_
    std::set<uint64_t> skipped_;
    uint64_t nextWrite_ = 0;     // the next sequence number to write
    uint64_t nextImplicit_ = 0;  // the next number acquire() gives
    bool writing_ = false;       // a thread is writing complete blocks
    std::vector<std::unique_ptr<OutputBlock>> all_;
    std::vector<OutputBlock*> free_;
};
