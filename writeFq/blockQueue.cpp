/*
 * Moves output blocks from producers through compression workers to one writer, in strict sequence
 * order. A producer acquires a numbered block within the window, fills its texts and submits it;
 * each non-empty text becomes one job in a priority queue. Workers compress the jobs, and whoever
 * finishes a block's last job marks it complete. writeInOrder then hands complete blocks to the
 * write function from nextWrite_ upward and recycles them onto the free list. One mutex guards all
 * shared state, and every wait also wakes after kWaitMicros.
 */
#include "blockQueue.h"

#include <chrono>
#include <utility>

// size and failed are reset even when the buffer is big enough; the buffer only grows and its old
// contents are dropped.
void CompressedMember::reserve(std::size_t bytes) {
    size = 0;
    failed = false;
    if (bytes <= capacity) return;
    data.reset(new unsigned char[bytes]);
    capacity = bytes;
}

const char* OutputBlock::textData(int read, int slot) const {
    if (isSpan()) return spanData[read] ? spanData[read] + spanOffsets[read][slot] : nullptr;
    return texts[read][static_cast<std::size_t>(slot)].data();
}

std::size_t OutputBlock::textSize(int read, int slot) const {
    if (isSpan()) {
        if (spanData[read] == nullptr || spanOffsets[read] == nullptr) return 0;
        const unsigned long begin = spanOffsets[read][slot], end = spanOffsets[read][slot + 1];
        // Offsets that do not increase give 0, and submit makes no job for a text of size 0.
        return end > begin ? end - begin : 0;
    }
    return texts[read][static_cast<std::size_t>(slot)].size();
}

void OrderedBlockQueue::configure(int slotCount, int reads, int window, CompressFn compress, WriteFn write) {
    std::lock_guard<std::mutex> lock(mutex_);
    slotCount_ = slotCount;
    reads_ = reads;
    // A window below 1 becomes 1, so at least one block can always be acquired.
    window_ = static_cast<std::size_t>(window < 1 ? 1 : window);
    compress_ = std::move(compress);
    write_ = std::move(write);
}

void OrderedBlockQueue::setWindow(int window) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = static_cast<std::size_t>(window < 1 ? 1 : window);
}

std::size_t OrderedBlockQueue::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_.size();
}

// Under the lock: a recycled (or new) block numbered `sequence`, sized to the slots.
OutputBlock* OrderedBlockQueue::takeFreeBlock(uint64_t sequence) {
    OutputBlock* block;
    if (free_.empty()) {
        all_.push_back(std::make_unique<OutputBlock>());
        block = all_.back().get();
    } else {
        block = free_.back();
        free_.pop_back();
    }
    block->sequence = sequence;
    block->slotCount_ = slotCount_;
    for (int r = 0; r < 2; ++r) {
        block->texts[r].resize(static_cast<std::size_t>(slotCount_));
        block->members[r].resize(static_cast<std::size_t>(slotCount_));
    }
    used_.insert(sequence);
    return block;
}

OutputBlock* OrderedBlockQueue::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Keeps implicit numbers from falling below numbers already written or given up; e.g. with
    // window 4 and nextWrite_ 10, this waits while nextImplicit_ is 14 or more.
    if (nextImplicit_ < nextWrite_) nextImplicit_ = nextWrite_;
    while (nextImplicit_ - nextWrite_ >= window_)
        writeChanged_.wait_for(lock, std::chrono::microseconds(kWaitMicros));
    return takeFreeBlock(nextImplicit_++);
}

OutputBlock* OrderedBlockQueue::acquire(uint64_t sequence) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sequence < nextWrite_ || used_.count(sequence) != 0) return nullptr;
    // E.g. with window 3 and nextWrite_ 5, sequence 9 waits until nextWrite_ reaches 7.
    while (sequence - nextWrite_ >= window_)
        writeChanged_.wait_for(lock, std::chrono::microseconds(kWaitMicros));
    // Checked again because the wait releases the lock, and another caller may have taken the same
    // number meanwhile.
    if (used_.count(sequence) != 0) return nullptr;
    return takeFreeBlock(sequence);
}

bool OrderedBlockQueue::skip(uint64_t sequence) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sequence < nextWrite_ || used_.count(sequence) != 0) return false;
    // Marking it used makes a later acquire or skip of this number fail.
    used_.insert(sequence);
    skipped_.insert(sequence);
    writeInOrder(lock, false);
    return true;
}

void OrderedBlockQueue::submit(OutputBlock* block, bool keepUntilWritten) {
    std::unique_lock<std::mutex> lock(mutex_);
    block->keptByProducer_ = keepUntilWritten;
    block->written_ = false;
    int jobs = 0;
    for (int r = 0; r < reads_; ++r) {
        for (int i = 0; i < slotCount_; ++i) {
            const std::size_t size = block->textSize(r, i);
            if (size == 0) continue;
            jobs_.push(Job{block->sequence, size, block, r, i});
            ++jobs;
        }
    }
    // Set while still under the lock, so no worker can pop one of these jobs and decrement before
    // the count is stored.
    block->jobsLeft_.store(jobs);
    // A block with nothing to compress is complete at once and may be written on this thread.
    if (jobs == 0) {
        complete_[block->sequence] = block;
        writeInOrder(lock, false);
        return;
    }
    lock.unlock();
    jobsChanged_.notify_all();
}

void OrderedBlockQueue::waitWritten(OutputBlock* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!block->written_)
        writeChanged_.wait_for(lock, std::chrono::microseconds(kWaitMicros));
    // The writer does not recycle a kept block, so it is recycled here, after written_ is seen.
    recycle(block);
}

void OrderedBlockQueue::recycle(OutputBlock* block) {
    for (auto& texts : block->texts)
        for (std::string& t : texts)
            t.clear();
    for (auto& members : block->members)
        for (CompressedMember& m : members) {
            m.size = 0;
            m.failed = false;
        }
    // Clearing the span pointers returns the block to owned-text form for its next use.
    block->spanData[0] = block->spanData[1] = nullptr;
    block->spanOffsets[0] = block->spanOffsets[1] = nullptr;
    block->label.clear();
    block->written_ = false;
    block->keptByProducer_ = false;
    free_.push_back(block);
}

void OrderedBlockQueue::complete(OutputBlock* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    complete_[block->sequence] = block;
    writeInOrder(lock, false);
}

// Writes complete blocks from nextWrite_ on while they are there. Only one thread writes at a
// time; a block completed meanwhile is found by the writing thread when it looks again.
void OrderedBlockQueue::writeInOrder(std::unique_lock<std::mutex>& lock, bool skipGaps) {
    // Another thread is already writing; the block just added to complete_ is found by that
    // thread's next pass.
    if (writing_) return;
    writing_ = true;
    for (;;) {
        if (skipped_.erase(nextWrite_) != 0) {
            used_.erase(nextWrite_++);
            writeChanged_.notify_all();
            continue;
        }
        auto it = complete_.find(nextWrite_);
        if (it == complete_.end()) {
            // Only drain skips gaps: nextWrite_ jumps to the lowest complete number.
            if (!skipGaps || complete_.empty()) break;
            nextWrite_ = complete_.begin()->first;
            continue;
        }
        OutputBlock* block = it->second;
        complete_.erase(it);
        // The lock is released during the write so workers keep compressing; writing_ still keeps
        // writes one at a time and in order.
        lock.unlock();
        write_(*block);
        lock.lock();
        block->written_ = true;
        if (!block->keptByProducer_) recycle(block);
        used_.erase(nextWrite_++);
        writeChanged_.notify_all();
    }
    writing_ = false;
}

void OrderedBlockQueue::work(const std::atomic<bool>& finished) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            const Job job = jobs_.top();
            jobs_.pop();
            lock.unlock();
            compress_(*job.block, job.read, job.slot);
            // fetch_sub returns the old value, so 1 means this worker ran the block's last job.
            if (job.block->jobsLeft_.fetch_sub(1) == 1) complete(job.block);
            lock.lock();
            continue;
        }
        // finished is checked only when the queue is empty, so queued jobs still run after it is
        // set.
        if (finished.load()) return;
        jobsChanged_.wait_for(lock, std::chrono::microseconds(kWaitMicros));
    }
}

void OrderedBlockQueue::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    jobsChanged_.notify_all();
    writeChanged_.notify_all();
}

std::size_t OrderedBlockQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t missing = 0;
    if (!complete_.empty()) {
        // Counts numbers between nextWrite_ and the highest complete one that are neither complete
        // nor skipped; e.g. nextWrite_ 3, complete {5, 7} and skipped {4} give 2 (numbers 3 and
        // 6).
        for (uint64_t s = nextWrite_; s < complete_.rbegin()->first; ++s)
            if (complete_.count(s) == 0 && skipped_.count(s) == 0) ++missing;
    }
    writeInOrder(lock, true);
    skipped_.clear();
    return missing;
}
