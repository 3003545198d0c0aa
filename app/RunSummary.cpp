/*
 * Copies the ledger's slot names and counts into members at construction, so later changes to the
 * ledger do not show. lines() builds the text on demand. Slots with fixed names go on one line.
 * The rest are barcodes ranked by reads: the top TOP_BARCODES are shown and the remainder are
 * lumped together. Added lines come last.
 */
#include "RunSummary.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

#include "runLedger.h"

namespace {

std::string share(uint64_t n, uint64_t of) {
    char text[24];
    // A zero total gives 0.00% instead of dividing by zero; 1 of 3 gives 33.33%.
    std::snprintf(text, sizeof text, "%.2f%%", of == 0 ? 0.0 : 100.0 * static_cast<double>(n) / of);
    return text;
}

std::string countAndShare(const std::string& name, uint64_t n, uint64_t of) {
    return name + ": " + std::to_string(n) + " (" + share(n, of) + ")";
}

bool isBarcodeSlot(const std::string& name) {
    // Any name not in this list counts as a barcode slot.
    for (const char* fixed : {"undecoded", "ambiguous", "read", "discarded", "unknown"}) {
        if (name == fixed) return false;
    }
    return true;
}

}  // namespace

RunSummary::RunSummary(const RunLedger& ledger, std::string spotWord, bool filterShown, std::string outputDir)
    : slotNames_(ledger.slotNames()),
      slotReads_(ledger.totalSlotReads()),
      readsIn_(ledger.readsIn()),
      filtered_(ledger.totalFiltered()),
      spotWord_(std::move(spotWord)),
      filterShown_(filterShown),
      outputDir_(std::move(outputDir)) {}

void RunSummary::addLine(const std::string& line) {
    extra_.push_back(line);
}

std::vector<std::string> RunSummary::lines() const {
    // Kept reads are the sum over every slot, fixed slots included. They are the base of every
    // share except the filtered one.
    const uint64_t kept = std::accumulate(slotReads_.begin(), slotReads_.end(), uint64_t{0});
    std::string first =
        "Summary: " + std::to_string(readsIn_) + " " + spotWord_ + " in, " + std::to_string(kept) + " kept";
    if (filterShown_) {
        first += ", " + std::to_string(filtered_) + " filtered (" + share(filtered_, readsIn_) + ")";
    }
    std::vector<std::string> out{first};

    std::vector<std::pair<uint64_t, std::string>> barcodes;  // (reads, name), most reads first
    std::string fixed;
    // Stops at the shorter of the two vectors, so a name without a count is skipped.
    for (std::size_t i = 0; i < slotNames_.size() && i < slotReads_.size(); ++i) {
        if (isBarcodeSlot(slotNames_[i])) {
            barcodes.emplace_back(slotReads_[i], slotNames_[i]);
        } else {
            fixed += (fixed.empty() ? "  " : ", ") + countAndShare(slotNames_[i], slotReads_[i], kept);
        }
    }
    // Stable, so barcodes with equal counts keep the ledger's slot order.
    std::stable_sort(barcodes.begin(), barcodes.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (!barcodes.empty()) {
        std::string line = "  barcodes:";
        const std::size_t shown = std::min(barcodes.size(), TOP_BARCODES);
        for (std::size_t i = 0; i < shown; ++i) {
            line += (i == 0 ? " " : ", ") + countAndShare(barcodes[i].second, barcodes[i].first, kept);
        }
        // With 8 barcodes, 5 are shown, then "; 3 more barcodes: " with the sum of the other three
        // and its share.
        if (barcodes.size() > shown) {
            uint64_t rest = 0;
            for (std::size_t i = shown; i < barcodes.size(); ++i)
                rest += barcodes[i].first;
            line += "; " + std::to_string(barcodes.size() - shown) +
                    " more barcodes: " + std::to_string(rest) + " (" + share(rest, kept) + ")";
        }
        out.push_back(line);
    }
    if (!fixed.empty()) out.push_back(fixed);
    out.push_back("  outputs in " + outputDir_);
    out.insert(out.end(), extra_.begin(), extra_.end());
    return out;
}

void RunSummary::write(std::ostream& out) const {
    for (const std::string& line : lines())
        out << line << "\n";
    out.flush();
}
