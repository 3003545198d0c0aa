// calLaneGen: writes a synthetic CAL lane for trying and testing `fqtool cal2fq`.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "calLane.h"

namespace {

// Printed after the option list in --help. The record columns and the kept-cycle rule it states
// are what writeExpected and keptCycles in calLane.h produce.
const char* kFooter = R"(
Lane layout: <workspace>/<slide>/L<lane as 2 digits>/calFile/C<col>R<row>.cal (3 digits each), one
file per FOV from (--start-col, --start-row) to (--cols, --rows).

Reads: every DNB gets random calls (8-bit: Phred 25-41; 2-bit: codes 2-3), with --no-call-rate
no-calls. A share of DNBs is planted instead: --poly-g (all G, high quality), --low-quality (every
cycle low: 8-bit Phred 2-9, 2-bit code 1), and with a barcode list and --barcode-start:
--exact, --mismatch (--mismatches letters changed) and --with-n (one barcode letter a no-call).
In 2-bit mode code 0 is the no-call code (table value 0 means N).

Expected records (--expect FILE, "-" for standard output): one line per DNB, tab-separated:
  FOV  DNB  KIND  BARCODE  SEQ1  QUAL1  [SEQ2  QUAL2]
KIND is plain, exact, mismatch, ncall, polyg or lowqual; BARCODE is the planted barcode's name or
"-". SEQ/QUAL are the bases and quality characters (Phred+33) the converter makes of the calls,
before filtering and barcode routing (barcode letters are still in the read). The kept cycles are
the first --total cycles (default: stored cycles minus the dropped ones) without the file cycles
--end-cycle1/--end-cycle2; --read1 L splits them into read 1 (L cycles) and read 2 (the rest);
without it the records are single-end. Lines come in FOV order, DNBs in order.
)";

// Parsing writes straight into laneSpec and layout. qualityTable and the barcode options stay as
// text or counts until run turns them into laneSpec.qualityTable and laneSpec.barcodes.
struct Options {
    callane::LaneSpec laneSpec;
    callane::ReadLayout layout;
    std::string qualityTable = "0,12,25,38";
    std::string barcodeFile, writeBarcodes, expect;
    int makeCount = 0, makeLength = 10;
};

// Each option is bound to a LaneSpec field, so an option left out keeps the LaneSpec default;
// --dnbs has no range check, so 0 gives files with empty cycle blocks.
void addLaneOptions(CLI::App& app, Options& o) {
    auto& s = o.laneSpec;
    app.add_option("-w,--workspace", s.workspace, "Workspace directory (created)")->required();
    app.add_option("-n,--slide", s.slide, "Slide name");
    app.add_option("-u,--lane", s.lane, "Lane number")->check(CLI::Range(1, 99));
    app.add_option("--cols", s.cols, "Last FOV column")->check(CLI::PositiveNumber);
    app.add_option("--rows", s.rows, "Last FOV row")->check(CLI::PositiveNumber);
    app.add_option("--start-col", s.startCol, "First FOV column")->check(CLI::PositiveNumber);
    app.add_option("--start-row", s.startRow, "First FOV row")->check(CLI::PositiveNumber);
    app.add_option("--dnbs", s.dnbs, "DNBs per FOV");
    // The upper bound fits the 2-byte cycle count that calHeader writes with a uint16_t cast.
    app.add_option("--cycles", s.cycles, "Cycle blocks stored per file")->check(CLI::Range(1, 32767));
    app.add_flag("--two-bit", s.twoBit, "2-bit-quality encoding (two DNBs per byte)");
    app.add_option("--quality-table", o.qualityTable, "Phred values of 2-bit codes 0-3, as a,b,c,d");
    app.add_flag("--table", s.writeTable, "8-bit files also store a quality table");
    app.add_option("--seed", s.seed, "Random seed");
    app.add_option("--no-call-rate", s.noCallRate, "Share of random no-calls")->check(CLI::Range(0.0, 1.0));
}

// Rates are only range-checked one by one. drawKind subtracts them in turn from one uniform draw,
// so shares summing past 1 starve the later kinds, e.g. --exact 0.9 --mismatch 0.5 leaves no ncall
// DNBs.
void addPlantOptions(CLI::App& app, Options& o) {
    auto& s = o.laneSpec;
    app.add_option("--barcodes", o.barcodeFile, "Barcode list to plant from (name sequence per line)")
        ->check(CLI::ExistingFile);
    app.add_option("--make-barcodes", o.makeCount, "Make this many random barcodes instead");
    app.add_option("--barcode-length", o.makeLength, "Length of made barcodes");
    app.add_option("--write-barcodes", o.writeBarcodes, "Write the barcode list to this file");
    // With two starts, barcodeCycle uses the second one only when --first-index-length is above 0;
    // otherwise every letter follows the first start.
    app.add_option("--barcode-start", s.barcodeStarts, "1-based file cycle(s) of the barcode (one or two)")
        ->expected(1, 2);
    app.add_option("--first-index-length", s.firstIndexLength, "Letters at the first of two starts");
    app.add_option("--exact", s.exactRate, "Share of exact barcodes")->check(CLI::Range(0.0, 1.0));
    app.add_option("--mismatch", s.mismatchRate, "Share of barcodes with mismatches")->check(CLI::Range(0.0, 1.0));
    app.add_option("--mismatches", s.mismatches, "Letters changed in a mismatch barcode");
    app.add_option("--with-n", s.nCallRate, "Share of barcodes with one no-call")->check(CLI::Range(0.0, 1.0));
    app.add_option("--poly-g", s.polyGRate, "Share of poly-G reads")->check(CLI::Range(0.0, 1.0));
    app.add_option("--low-quality", s.lowQualityRate, "Share of low-quality reads")->check(CLI::Range(0.0, 1.0));
    app.add_option("--expect", o.expect, "Write the expected records to this file (- for stdout)");
    app.add_option("--read1", o.layout.read1Length, "Read-1 length of the expected records (0 single-end)");
    app.add_option("--total", o.layout.totalCycles, "Cycles the run keeps");
    app.add_option("--end-cycle1", o.layout.endCycle1, "File cycle dropped at the end of read 1");
    app.add_option("--end-cycle2", o.layout.endCycle2, "File cycle dropped at the end of read 2");
}

// Only the first four comma-separated items are read and later ones are ignored: "0,12,25" fails
// at the fourth, "0,12,25,38,50" is accepted. std::stoi throws on text that does not start with a
// number, and run catches that. Entries are stored as they parse, so a failure leaves the table
// partly overwritten.
bool parseTable(const std::string& text, std::array<uint8_t, 4>& table) {
    std::istringstream in(text);
    std::string item;
    for (int k = 0; k < 4; ++k) {
        if (!std::getline(in, item, ',')) return false;
        const int v = std::stoi(item);
        if (v < 0 || v > 255) return false;
        table[k] = static_cast<uint8_t>(v);
    }
    return true;
}

// Fills the barcode list from the file or makes one; writes it when asked. Returns 0 or 1.
int prepareBarcodes(Options& o) {
    auto& list = o.laneSpec.barcodes;
    if (!o.barcodeFile.empty() && !callane::readBarcodeList(o.barcodeFile, list)) {
        std::cerr << "calLaneGen: cannot read barcode list " << o.barcodeFile << "\n";
        return 1;
    }
    if (o.barcodeFile.empty() && o.makeCount > 0) {
        list = callane::makeBarcodes(o.makeCount, o.makeLength, o.laneSpec.seed);
    }
    if (!o.writeBarcodes.empty() && !callane::writeBarcodeList(o.writeBarcodes, list)) {
        std::cerr << "calLaneGen: cannot write barcode list " << o.writeBarcodes << "\n";
        return 1;
    }
    return 0;
}

// The false return is turned into an exception so that a value rejected by parseTable and one that
// std::stoi throws on share one message.
int run(Options& o) {
    try {
        if (!parseTable(o.qualityTable, o.laneSpec.qualityTable)) throw std::invalid_argument(o.qualityTable);
    } catch (const std::exception&) {
        std::cerr << "calLaneGen: bad --quality-table " << o.qualityTable << " (want four values 0-255)\n";
        return 1;
    }
    // Barcodes must be in place before writeLane, because drawKind plants barcode kinds only when
    // the list and the starts are both non-empty.
    if (prepareBarcodes(o) != 0) return 1;
    // Declared at function scope so the stream outlives writeLane, which writes through the
    // expected pointer.
    std::ofstream file;
    std::ostream* expected = nullptr;
    if (o.expect == "-") {
        expected = &std::cout;
    } else if (!o.expect.empty()) {
        file.open(o.expect, std::ios::trunc);
        if (!file) {
            std::cerr << "calLaneGen: cannot create " << o.expect << "\n";
            return 1;
        }
        expected = &file;
    }
    const std::string why = callane::writeLane(o.laneSpec, expected, o.layout);
    // The file is closed before its state is checked, so a failure while flushing buffered records
    // is still reported. writeLane checks good() only before that flush.
    const bool toFile = expected == &file;
    if (toFile) file.close();
    // A reason from writeLane is reported in preference to a failed close of the expected file.
    if (!why.empty() || (toFile && !file)) {
        std::cerr << "calLaneGen: " << (why.empty() ? "cannot write " + o.expect : why) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// CLI11_PARSE returns from main with CLI11's exit code on a parse error or after printing --help,
// so run sees only parsed options.
int main(int argc, char** argv) {
    CLI::App app{"Writes a synthetic CAL lane (and optionally its expected FASTQ records)"};
    app.footer(kFooter);
    Options o;
    addLaneOptions(app, o);
    addPlantOptions(app, o);
    CLI11_PARSE(app, argc, argv);
    return run(o);
}
