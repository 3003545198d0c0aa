/*
 * Keeps per-FOV read counts for a run behind one mutex. start fixes the slot names and registers
 * FOVs in list order, addBlock adds each block's counts, dropFov marks a FOV with its reason, and
 * the getters return copies or totals. FOVs are kept in first-seen order in fovs_, with index_
 * mapping each name to its position.
 */
#include "runLedger.h"

void RunLedger::start(const std::vector<std::string>& slotNames, const std::vector<std::string>& fovs) {
    std::lock_guard<std::mutex> lock(mutex_);
    slotNames_ = slotNames;
    // Entries that addBlock or dropFov created before start are resized to the new slot list.
    for (FovLedger& f : fovs_)
        f.slotReads.resize(slotNames_.size(), 0);
    for (const std::string& fov : fovs)
        entry(fov);
}

// Callers hold mutex_. The returned reference points into fovs_ and is valid only until the next
// new FOV is added.
FovLedger& RunLedger::entry(const std::string& fov) {
    auto it = index_.find(fov);
    if (it != index_.end()) return fovs_[it->second];
    index_.emplace(fov, fovs_.size());
    fovs_.push_back(FovLedger{fov, 0, 0, std::vector<uint64_t>(slotNames_.size(), 0), ""});
    return fovs_.back();
}

void RunLedger::addBlock(const std::string& fov, uint64_t readsIn, uint64_t readsFiltered,
                         const std::vector<uint64_t>& slotReads) {
    std::lock_guard<std::mutex> lock(mutex_);
    FovLedger& f = entry(fov);
    f.readsIn += readsIn;
    f.readsFiltered += readsFiltered;
    // A block with more slots than the entry widens it with zeros rather than losing counts.
    if (f.slotReads.size() < slotReads.size()) f.slotReads.resize(slotReads.size(), 0);
    for (std::size_t i = 0; i < slotReads.size(); ++i)
        f.slotReads[i] += slotReads[i];
    // readsIn_ keeps a running total of reads in, alongside the per-FOV sums.
    readsIn_.fetch_add(readsIn);
}

void RunLedger::dropFov(const std::string& fov, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(fov).dropped = reason;
    // A dropped FOV also counts as one unit done.
    unitsDone_.fetch_add(1);
}

std::vector<std::string> RunLedger::slotNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slotNames_;
}

std::vector<FovLedger> RunLedger::fovs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fovs_;
}

uint64_t RunLedger::totalFiltered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const FovLedger& f : fovs_)
        total += f.readsFiltered;
    return total;
}

std::vector<uint64_t> RunLedger::totalSlotReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> totals(slotNames_.size(), 0);
    for (const FovLedger& f : fovs_) {
        // The totals grow to the longest slot list of any FOV.
        if (totals.size() < f.slotReads.size()) totals.resize(f.slotReads.size(), 0);
        for (std::size_t i = 0; i < f.slotReads.size(); ++i)
            totals[i] += f.slotReads[i];
    }
    return totals;
}

std::vector<FovLedger> RunLedger::droppedFovs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FovLedger> dropped;
    for (const FovLedger& f : fovs_) {
        if (!f.dropped.empty()) dropped.push_back(f);
    }
    return dropped;
}

void RunLedger::setUndecodedHint(const std::string& hint) {
    std::lock_guard<std::mutex> lock(mutex_);
    undecodedHint_ = hint;
}

std::string RunLedger::undecodedHint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return undecodedHint_;
}
