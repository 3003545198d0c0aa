// The summary of a finished run on standard error: reads in, kept and filtered, where the kept
// reads went (the top barcodes, undecoded, ambiguous) and the output folder. Built from the run
// ledger after the run.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class RunLedger;

class RunSummary {
public:
    // spotWord names what the ledger counts: "DNBs" (cal2fq), "read pairs" or "reads" (split).
    // filterShown: the run filters reads (cal2fq), so the filtered count is shown.
    RunSummary(const RunLedger& ledger, std::string spotWord, bool filterShown, std::string outputDir);

    // Adds a line after the figures (for example a hint about the most common undecoded sequence).
    void addLine(const std::string& line);

    // The summary, one string per line, without line feeds:
    //   "Summary: <in> <spotWord> in, <kept> kept, <filtered> filtered (<p>%)"
    //   "  barcodes: <name>: <n> (<p>%), ... (the top five); <k> more barcodes: <n> (<p>%)"
    //   "  undecoded: <n> (<p>%), ambiguous: <n> (<p>%)"
    //   "  outputs in <folder>"
    // then the added lines. Shares are of the kept reads (the reads written); the fixed slots
    // (undecoded, ambiguous, read, discarded) are listed on their own line, each with its count.
    std::vector<std::string> lines() const;
    void write(std::ostream& out) const;

    static constexpr std::size_t TOP_BARCODES = 5;

private:
    std::vector<std::string> slotNames_;
    std::vector<uint64_t> slotReads_;
    uint64_t readsIn_;
    uint64_t filtered_;
    std::string spotWord_;
    bool filterShown_;
    std::string outputDir_;
    std::vector<std::string> extra_;
};
