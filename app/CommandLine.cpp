#include "CommandLine.h"

#include <zlib.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <iostream>

#include <boost/filesystem.hpp>

#include "Barcode.h"
#include "Utils.h"
#include "merge.h"

namespace {

void setupSplit(CLI::App& split, CommandLineValues& v) {
    split.fallthrough();
    split.add_option("barcodeFile", v.barcodeFile, "Barcode file")->required()->check(CLI::ExistingFile);
    split.add_option("fastqFile1", v.fastqFile1, "Fastq file")->required()->check(CLI::ExistingFile);
    split.add_option("-2", v.fastqFile2, "Fastq file for PE mode")->check(CLI::ExistingFile);
    split.add_option("-n,-N", v.threadLimit, "Set the maximum thread numbers")->check(CLI::PositiveNumber);
    split.add_option("-m,-M", v.memoryLimit, "Set the maximum memory(GB)")->check(CLI::PositiveNumber);
}

void setupCal2fq(CLI::App& cal, CommandLineValues& v) {
    cal.fallthrough();
    cal.add_option("workspace", v.workspace, "The path storing cal files")
        ->required()
        ->check(CLI::ExistingDirectory);
    cal.add_option("cycle", v.cycle, "Total number of cycles")->required()->check(CLI::PositiveNumber);
    cal.add_option("fovCol", v.fovCol, "The max column of fov lists")->required()->check(CLI::PositiveNumber);
    cal.add_option("fovRow", v.fovRow, "The max row of fov lists")->required()->check(CLI::PositiveNumber);
    cal.add_option("-n,-N", v.slideName, "Set slide name")->required();
    cal.add_option("-B", v.barcodeFile, "Barcode file")->check(CLI::ExistingFile);
    cal.add_option("-u,-U", v.lane, "Set lane number")->check(CLI::PositiveNumber);
    cal.add_flag("-s,-S", v.singleFov, "Set single fov mode");
    cal.add_option("-p,-P", v.read1Length, "Set read1 lenght in PE mode")->check(CLI::PositiveNumber);
    cal.add_option("-e,-E", v.endCycleMode, "Set end cycle process mode")->check(CLI::Range(0, 3));
    cal.add_option("--start_col", v.startCol, "Set start column number")->check(CLI::PositiveNumber);
    cal.add_option("--start_row", v.startRow, "Set start row number")->check(CLI::PositiveNumber);
    cal.add_option("--read_len", v.readLength, "Set read length")->check(CLI::PositiveNumber);
}

// Its own -o (the merge writes into a folder it creates) and no top-level options.
void setupMerge(CLI::App& merge, CommandLineValues& v) {
    merge.add_option("-o,-O", v.mergeOutDir, "Output dir of the merged run (created)")->required();
    merge.add_option("runDirs", v.mergeRuns, "Output dirs of the cal2fq runs to merge")
        ->required()
        ->check(CLI::ExistingDirectory);
}

}  // namespace

Subcommands setupCommandLine(CLI::App& app, CommandLineValues& v) {
    app.description("Support cal2fq, splitBarcode");
    app.require_subcommand(1, 1);
    Subcommands subs;
    subs.split = app.add_subcommand("split", "just split barcode");
    setupSplit(*subs.split, v);
    subs.cal2fq = app.add_subcommand("cal2fq", "transform cal files to fq files");
    setupCal2fq(*subs.cal2fq, v);
    subs.merge = app.add_subcommand("merge", "merge the outputs of cal2fq runs over parts of one lane");
    setupMerge(*subs.merge, v);

    app.add_option("-o,-O", v.outputDir, "Output dir for decoded fastq")->check(CLI::ExistingDirectory);
    app.add_option("-b", v.barcodeRegions, "Barcode information: startCycle length mismatchNum")
        ->expected(3, 6);
    app.add_flag("-r,-R", v.reverse, "Apply reverse complement of barcode sequence");
    app.add_flag("-k,-K", v.barcodeInName, "Add barcode uid into fastq files");
    return subs;
}

void usage(std::ostream& out) {
    static const char* const lines[] = {
        "USAGE:",
        "  Version 1.0.0: ",
        "\n  cmd split <barcode> <fq> [-OPTION]\n",
        "OPTION:\n  -2 FILE\t\tFastq for PE mode.[None]",
        "  -o DIR\t\tOutput dir for decoded fastq.[None]",
        "  -b INT INT INT\tBarcode information : startCycle, length, mismatchNum.[Last 10 cycle with 1 mismatch]",
        "  -r\t\t\tApply reverse complement of barcode sequence.[False]",
        "  -n THREAD\t\tSet the maximum thread numbers.[CPU number]",
        "  -m MEMORY\t\tSet the maximum memory(GB).[Available memory]",
        "\n[ERROR] : The parameters number is not correct!",
    };
    for (const char* line : lines) out << line << "\n";
    out.flush();
}

namespace {

// Refuses, on standard error, a barcode list that would lose or misroute reads.
bool barcodeListAccepted(const std::string& barcodeFile) {
    if (barcodeFile.empty()) return true;
    const std::string problem = barcodeListProblem(barcodeFile);
    if (problem.empty()) return true;
    std::cerr << problem << std::endl;
    return false;
}

// Refuses, on standard error, cycle counts and FOV ranges no CAL lane can have, before anything
// is sized from them.
bool calSizesAccepted(const CommandLineValues& v) {
    std::string problem;
    if (v.cycle > kMaxCalCycles) {
        problem = "cycle " + std::to_string(v.cycle) + " is above " + std::to_string(kMaxCalCycles) +
                  ", the most cycles a CAL file holds";
    } else if (v.fovCol > kMaxFovIndex || v.fovRow > kMaxFovIndex) {
        problem = "fovCol " + std::to_string(v.fovCol) + " or fovRow " + std::to_string(v.fovRow) +
                  " is above " + std::to_string(kMaxFovIndex) +
                  ", the largest column and row a CAL file name (C%03dR%03d) holds";
    }
    if (problem.empty()) return true;
    std::cerr << problem << std::endl;
    return false;
}

}  // namespace

int fillCommonParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    std::string outPath = v.outputDir;
    if (outPath.empty()) outPath = boost::filesystem::path(v.fastqFile1).parent_path().string();
    if (outPath.empty()) outPath = ".";
    p.out_path = outPath;
    p.compress_level = -1;

    std::string barcodeFile = v.barcodeFile;
    if (!barcodeListAccepted(barcodeFile)) return -1;
    if (!barcodeFile.empty()) load_barcode_file(barcodeFile, p.barcode_info.barcodes);
    if (!barcodeFile.empty() && p.barcode_info.barcodes.empty()) {
        // A list was asked for but gives nothing to split by: refused before anything is created.
        out << "barcodeFile: " << barcodeFile
            << " holds no barcode (no line with a name and a sequence)" << std::endl;
        return -1;
    }
    p.barcode_info.split_barcode = true;
    p.reverse = v.reverse;
    p.barcode_in_read_name = v.barcodeInName;

    const std::vector<int>& b = v.barcodeRegions;
    bool bad = !b.empty() && b.size() != 3 && b.size() != 6;
    for (size_t k = 0; k < b.size(); k += 3) bad = bad || b[k] == INT_MAX;  // start + 1 must fit
    if (bad) {
        out << "Bad input of option '-b'" << std::endl;
        return -1;
    }
    for (size_t k = 0; k + 2 < b.size(); k += 3) {
        p.barcode_info.split_info.push_back(splitInfo{b[k] + 1, b[k + 1], b[k + 2]});
    }
    return 0;
}

namespace {

// Reads one whole line (any length) without its line feed. Returns false at end of file or on a
// read error (a truncated gzip stream, for example), with line unspecified.
bool readLine(gzFile file, std::string& line) {
    line.clear();
    char buffer[4096];
    for (;;) {
        if (gzgets(file, buffer, sizeof buffer) == nullptr) break;
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF line end
            return true;
        }
    }
    int status = Z_OK;
    gzerror(file, &status);
    // A last line without a line feed is still a line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return status == Z_OK && gzeof(file) && !line.empty();
}

// The text between a leading "@" and the last "C<3 digits>R<3 digits>" of a read name, as the
// search "^@(.*)C(\d{3})R(\d{3}).*" gives it. Done by hand: a regular-expression engine recurses
// per character and may exhaust the stack on a very long first line (a file that is not FASTQ).
bool readPrefixOf(const std::string& header, std::string& prefix) {
    if (header.size() < 9 || header[0] != '@') return false;
    auto digits = [&](size_t at) {
        for (size_t i = at; i < at + 3; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(header[i]))) return false;
        }
        return true;
    };
    for (size_t pos = header.size() - 8; pos >= 1; --pos) {
        if (header[pos] == 'C' && digits(pos + 1) && header[pos + 4] == 'R' && digits(pos + 5)) {
            prefix = header.substr(1, pos - 1);
            return true;
        }
    }
    return false;
}

// Opens path (gzip or plain), reads the first two lines; returns how many were read (0..2).
int firstTwoLines(const std::string& path, std::string& header, std::string& sequence) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    int read = 0;
    if (readLine(file, header)) {
        ++read;
        if (readLine(file, sequence)) ++read;
    }
    gzclose(file);
    return read;
}

}  // namespace

void getReadLength(fastqParameters& p) {
    std::string header, sequence;
    const int lines = firstTwoLines(p.fq1, header, sequence);
    std::string prefix;
    if (lines >= 1 && readPrefixOf(header, prefix)) p.read_prefix = prefix;
    if (lines == 2) p.read1_length = static_cast<int>(sequence.size());
    if (!p.fq2.empty() && firstTwoLines(p.fq2, header, sequence) == 2) {
        p.read2_length = static_cast<int>(sequence.size());
    }
}

void fillSplitParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    out << (v.fastqFile2.empty() ? "Use SE mode" : "Use PE mode") << std::endl;
    p.data_mode = 1;
    p.fq1 = v.fastqFile1;
    p.fq2 = v.fastqFile2;
    p.thread_number = v.threadLimit;
    // Truncated toward zero; a value past the int range is held at its end.
    p.memory = v.memoryLimit >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(v.memoryLimit);
    p.read1_length = 0;
    p.read2_length = 0;
    getReadLength(p);
    p.total_length = p.read1_length + p.read2_length;
    if (v.barcodeRegions.empty()) {
        p.barcode_info.split_info.push_back(splitInfo{p.total_length - 9, 10, 1});
    }
}

std::string computeReadStructure(int cycle, int read1Length, const std::vector<int>& regions,
                                 int mode, ReadStructure& rs) {
    const bool pairedEnd = read1Length != 0;
    long long barcodeCycles = 0;  // B: the region lengths
    for (size_t k = 1; k < regions.size(); k += 3) barcodeCycles += regions[k];
    long long r1 = pairedEnd ? read1Length : cycle - barcodeCycles;
    long long r2 = pairedEnd ? cycle - read1Length - barcodeCycles : 0;
    long long total = cycle;
    std::vector<long long> starts;
    for (size_t k = 0; k < regions.size(); k += 3) starts.push_back(regions[k]);

    if ((mode == 2 || mode == 3) && !pairedEnd) {
        return "End cycle process mode " + std::to_string(mode) +
               " needs a read 2: give the read 1 length with -p";
    }
    if (pairedEnd && r2 < 1) {
        return "Bad read structure: " + std::to_string(cycle) + " cycles leave read 2 with " +
               std::to_string(r2) + " cycles after read 1 (" + std::to_string(read1Length) +
               ") and the barcode cycles (" + std::to_string(barcodeCycles) + ")";
    }
    long long end1 = 0, end2 = 0;
    if (mode == 1 || mode == 3) end1 = r1;
    if (mode == 2 || mode == 3) end2 = r1 + r2;
    if (end1 > 0) {
        --r1;
        --total;
        for (long long& s : starts) s -= s > r1 ? 1 : 0;
    }
    if (end2 > 0) {
        --r2;
        --total;
        for (long long& s : starts) s -= s > r1 + r2 ? 1 : 0;
    }
    if (r1 < 1 || (pairedEnd && r2 < 1)) {
        return "Bad read structure: with " + std::to_string(cycle) + " cycles, read 1 length " +
               std::to_string(read1Length) + ", " + std::to_string(barcodeCycles) +
               " barcode cycles and end cycle process mode " + std::to_string(mode) +
               " a read would have no cycles";
    }
    if (end1 > 0 && end2 > 0 && end1 >= end2) {
        return "Bad read structure: the read 1 end cycle must lie before the read 2 end cycle";
    }
    if (r2 + barcodeCycles > INT_MAX) return "Bad read structure: too many barcode cycles";
    rs.read1 = static_cast<int>(r1);
    rs.read2 = static_cast<int>(r2 + barcodeCycles);  // the barcode cycles are counted in read 2
    rs.total = static_cast<int>(total);
    rs.endCycle1 = static_cast<int>(end1);
    rs.endCycle2 = static_cast<int>(end2);
    rs.starts.assign(starts.begin(), starts.end());
    return std::string();
}

std::vector<fovInfo> fovList(int firstCol, int lastCol, int firstRow, int lastRow) {
    std::vector<fovInfo> fovs;
    for (int col = firstCol; col <= lastCol; ++col) {
        for (int row = firstRow; row <= lastRow; ++row) fovs.push_back(fovInfo{col, row});
    }
    return fovs;
}

namespace {

bool isDirectory(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::is_directory(path, ec);  // a status that cannot be read: no
}

std::string laneDirectory(const CommandLineValues& v) {
    char lane[16];
    std::snprintf(lane, sizeof lane, "L%02d", v.lane);
    return v.workspace + "/" + v.slideName + "/" + lane;
}

void fillFixedCalSettings(fastqParameters& p) {
    p.filter_mode = 1;
    p.filter_quality_read1 = 20;
    p.filter_quality_read2 = 10;
    p.filter_cyc1 = 15;
    p.filter_cyc2 = 15;
    p.filter_error_num1 = 2;
    p.filter_error_num2 = 2;
    p.output_discarded = 0;
    p.use_gpu = true;
    p.thread_number = 0;
    p.memory = 0;
}

}  // namespace

int fillCal2fqParameters(const CommandLineValues& v, fastqParameters& p, std::ostream& out) {
    p.data_mode = 0;
    if (!calSizesAccepted(v)) return -1;
    if (!v.barcodeFile.empty() && v.barcodeRegions.empty()) {
        // The CAL files do not say which cycles hold the barcode: refused before anything is created.
        out << "barcodeFile: " << v.barcodeFile
            << " is given but no barcode cycles: give them with -b START LENGTH MISMATCHES" << std::endl;
        return -1;
    }
    ReadStructure rs;
    const std::string problem =
        computeReadStructure(v.cycle, v.read1Length, v.barcodeRegions, v.endCycleMode, rs);

    const std::string laneDir = laneDirectory(v);
    const std::string calDir = laneDir + "/calFile";
    if (!isDirectory(calDir)) {
        out << "The CalPath: " << calDir << " not exists!" << std::endl;
        return -10;
    }
    if (!problem.empty()) {
        out << problem << std::endl;
        return -1;
    }
    std::string metricsDir = laneDir + "/metrics";
    if (!isDirectory(metricsDir) && !create_directory(metricsDir)) {
        out << "Cannot create the metrics directory: " << metricsDir << std::endl;
        return -10;
    }
    p.read_prefix = v.slideName + "L" + std::to_string(v.lane);
    p.cal_path = calDir;
    p.end_cycle_process_read1 = rs.endCycle1;
    p.end_cycle_process_read2 = rs.endCycle2;
    for (size_t k = 0; k < p.barcode_info.split_info.size() && k < rs.starts.size(); ++k) {
        p.barcode_info.split_info[k].startCycle = rs.starts[k];
    }
    p.read1_length = rs.read1;
    p.read2_length = rs.read2;
    p.total_length = rs.total;
    fillFixedCalSettings(p);
    p.fov_list = fovList(v.startCol, v.fovCol, v.startRow, v.fovRow);
    return 0;
}

double elapsedSeconds(long long nanoseconds) {
    const double seconds = static_cast<double>(nanoseconds / 1000) / 1000.0 / 1000.0;
    return seconds < 0.01 ? 0 : seconds;
}

int runMergeCommand(const CommandLineValues& v, std::ostream& out, std::ostream& err) {
    std::string error;
    if (mergeRuns(v.mergeRuns, v.mergeOutDir, error) != 0) {
        err << "merge failed: " << error << std::endl;
        return 1;
    }
    out << "Merged " << v.mergeRuns.size() << " runs into " << v.mergeOutDir << std::endl;
    return 0;
}
