// Where the reads of a run went: per field of view (or input batch) the reads that came in, the
// reads the filter dropped and the reads each output slot received, plus the FOVs that could not be
// read and why. The engines fill it while they run; the front end reads it for progress and the
// summary, and the run report is built from it. Every count is of spots: one per DNB (cal2fq) or
// per read pair / read (split).
//
// Thread safety: every member function may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The ledger of one field of view (or one group of split input records).
struct FovLedger {
    std::string fov;                  // "C001R001"; for split input without FOV names, see addBlock
    uint64_t readsIn = 0;             // spots that came in
    uint64_t readsFiltered = 0;       // spots dropped by the filter (never written)
    std::vector<uint64_t> slotReads;  // [output slot] spots written to it
    std::string dropped;              // why the FOV could not be read; empty when it was read
};

class RunLedger {
public:
    // Sets the output slot names (slot order of the writer) and, when known in advance, the FOVs in
    // list order (cal2fq). FOVs that addBlock or dropFov name later are appended in first-seen order.
    void start(const std::vector<std::string>& slotNames, const std::vector<std::string>& fovs);

    // Adds one block of a FOV: readsIn spots, of which readsFiltered were dropped by the filter and
    // slotReads[i] went to output slot i. A FOV may be added in several blocks; counts add up.
    void addBlock(const std::string& fov, uint64_t readsIn, uint64_t readsFiltered,
                  const std::vector<uint64_t>& slotReads);
    // Records that a FOV could not be read, with the reason (one line); it counts as one progress
    // unit done (a FOV).
    void dropFov(const std::string& fov, const std::string& reason);

    // Progress, in the engine's unit (cal2fq: FOVs, split: input bytes): the total when known (0:
    // unknown) and what is done. Read by the front end while the run goes on.
    void setUnitsTotal(uint64_t total) { unitsTotal_.store(total); }
    void addUnitsDone(uint64_t done) { unitsDone_.fetch_add(done); }
    uint64_t unitsTotal() const { return unitsTotal_.load(); }
    uint64_t unitsDone() const { return unitsDone_.load(); }
    // Spots counted in so far (sum of readsIn over addBlock calls).
    uint64_t readsIn() const { return readsIn_.load(); }

    // Copies, for reading after (or during) the run.
    std::vector<std::string> slotNames() const;
    std::vector<FovLedger> fovs() const;  // list order, then first-seen order
    // Whole-run totals: spots in, filtered, and per slot.
    uint64_t totalFiltered() const;
    std::vector<uint64_t> totalSlotReads() const;
    // The FOVs that were dropped, in list order.
    std::vector<FovLedger> droppedFovs() const;

    // The run report's diagnosis of the most frequent undecoded barcode string that it could
    // explain (one line, see report.h), set at the end of a run; empty when there is none.
    void setUndecodedHint(const std::string& hint);
    std::string undecodedHint() const;

private:
    FovLedger& entry(const std::string& fov);  // caller holds mutex_

    mutable std::mutex mutex_;
    std::vector<std::string> slotNames_;
    std::vector<FovLedger> fovs_;
    std::map<std::string, std::size_t> index_;  // fov name -> position in fovs_
    std::string undecodedHint_;
    std::atomic<uint64_t> unitsTotal_{0};
    std::atomic<uint64_t> unitsDone_{0};
    std::atomic<uint64_t> readsIn_{0};
};
