// The run report: where every read of a run went, per field of view and per output, the figures of
// each output, the barcode pre-flight and the undecoded diagnosis, written at the end of a good run
// into the output folder as
//   <prefix>.report.json               for tools (every count adds up across runs),
//   <prefix>.report.html               one self-contained page (inline SVG, no network),
//   <prefix>_mqc.json                   MultiQC custom content: reads per barcode,
//   <prefix>_general_stats_mqc.json     MultiQC custom content: the run's general statistics,
// each created under its temporary name through the writer's output commit.
//
// Counts are of spots: DNBs (cal2fq) or read pairs / reads (split). A report balances: per FOV
// reads_in = sum of its slots + reads_filtered, and for the run reads_in = reads_written +
// reads_filtered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "barcodeDiagnosis.h"
#include "runLedger.h"

class OutputCommit;
class WriteFastqBase;

// Figures of one output slot, over its read-1 and read-2 files.
struct ReportOutput {
    std::string slot;                // "undecoded", a barcode name, "ambiguous", "discarded", "read"
    std::vector<std::string> files;  // file names (read 1, read 2), without the folder
    uint64_t reads = 0;              // records of the read-1 file (spots)
    uint64_t bases = 0;              // bases of all its files
    uint64_t q20Bases = 0;           // bases of Phred 20 and above
    uint64_t q30Bases = 0;
    uint64_t gcBases = 0;
    uint64_t nBases = 0;
};

// Per-cycle figures of one read over every output but the discarded one: bases per cycle (A, C, G,
// T, N) and the sum of their Phred values, so that mean quality = qualitySum / bases.
struct ReportCycles {
    int read = 1;
    std::vector<std::array<uint64_t, 5>> bases;  // [cycle] A, C, G, T, N
    std::vector<uint64_t> qualitySum;            // [cycle]
};

// Everything a report shows, as plain values.
struct RunReport {
    std::string version;
    std::string job;     // "cal2fq" or "split"
    std::string prefix;  // the output file prefix, which names the run ("S1_L01")
    std::vector<std::string> command;
    std::string started;  // local time, ISO 8601 with offset
    double seconds = 0;
    std::vector<std::string> slotNames;  // output slot order
    std::vector<FovLedger> fovs;         // list order
    std::vector<ReportOutput> outputs;   // slot order
    std::vector<ReportCycles> cycles;    // per read
    bool demultiplexed = false;
    bool reversed = false;  // the run used the reverse complement of the barcode list
    std::vector<splitInfo> regions;
    IndexLayout layout;
    BarcodePreflight preflight;
    BarcodeTally barcodes;

    uint64_t readsIn() const;
    uint64_t readsFiltered() const;
    uint64_t readsWritten() const;  // sum over the FOVs' slots
    // Reads of the slot named `name` over all FOVs (0 when there is none).
    uint64_t slotReads(const std::string& name) const;
};

// The time as "2026-12-12T21:08:16+01:00" (local time).
std::string isoTime(std::chrono::system_clock::time_point t);

// The four documents of a report.
std::string reportJson(const RunReport& report);
std::string reportHtml(const RunReport& report);
std::string multiqcBarcodeReads(const RunReport& report);
std::string multiqcGeneralStats(const RunReport& report);

// The final paths of the report files of `prefix` in `dir`, in the order above.
std::vector<std::string> reportPaths(const std::string& dir, const std::string& prefix);

// Writes the four documents, each under the temporary name commit.add gives it. Returns true,
// or false with `error` naming the file and the cause.
[[nodiscard]] bool writeReportFiles(const RunReport& report, const std::string& dir, OutputCommit& commit,
                                    std::string& error);

// The report of a writer whose outputs have been closed and whose statistics and barcode set are
// still there (call before the engine releases them).
RunReport collectRunReport(const WriteFastqBase& writer, const std::string& job);

// Collects the report, stores the top undecoded hint in the writer's ledger and writes the files.
// Returns true, or false after logging the file that could not be written.
[[nodiscard]] bool writeRunReport(WriteFastqBase& writer, const std::string& job);

// The most frequent undecoded barcode string that has a hint, as one line ("ACGT... (1234
// reads): reverse complement of barcode 3: try -r"); empty when none has a hint.
std::string topUndecodedHint(const BarcodeTally& tally);

// One line for the run's summary when undecoded reads are at least minShare of the reads written
// with barcodes, and the report found a hint: "38.5% of reads undecoded; most frequent: <hint>".
// Empty otherwise.
std::string undecodedSummaryLine(const RunLedger& ledger, double minShare = 0.1);
