/*
 * Builds a run report from the FASTQ writer's state and renders it four ways: a JSON report, a
 * standalone HTML page with inline SVG charts and a table-sorting script, and two MultiQC
 * custom-content JSON files. collectRunReport gathers the ledger's per-FOV counts, per-slot output
 * figures and per-cycle base and quality sums from the statistics slots, plus barcode tallies when
 * the run demultiplexes. The render functions only read the finished RunReport. writeRunReport
 * ties it together: collect, warn when reads in differ from written plus filtered, store the top
 * undecoded hint in the ledger, then write all four files under their OutputCommit temporary
 * names.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>

#include "Barcode.h"
#include "fovName.h"
#include "outputCommit.h"
#include "statQualInFq.h"
#include "writeFastq.h"

#ifndef FQTOOL_VERSION
#define FQTOOL_VERSION "unknown"
#endif

namespace {

Tarn::Log::Logger reportLog("writefastq.report");

// ---- Text helpers ----

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string html(const std::string& s) {
    // Escapes the five characters that matter in both element text and double- or single-quoted
    // attribute values, so one helper serves titles, cells and labels.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A number with `digits` decimals (no exponent).
std::string fixed(double v, int digits) {
    // NaN and infinity are printed as 0, because JSON has no literal for them and the HTML would
    // otherwise show "nan".
    if (!std::isfinite(v)) v = 0;
    std::ostringstream os;
    os << std::fixed << std::setprecision(digits) << v;
    return os.str();
}

double percent(uint64_t part, uint64_t whole) {
    // A zero whole gives 0 instead of dividing by zero, so an empty run or an output with no bases
    // shows 0.00 in every ratio.
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// 1234567 -> "1,234,567".
std::string grouped(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit whenever the number of digits still to come, that digit
        // included, is a multiple of three. Example 1234567: seven digits, commas before i=1 (six
        // left) and i=4 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

template <class T, class F>
std::string jsonArray(const std::vector<T>& items, F each) {
    // Joins each item's rendering with ", " inside brackets; each must already return valid JSON
    // text, such as jsonString or a number.
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + each(items[i]);
    return out + "]";
}

std::string jsonCounts(const std::vector<uint64_t>& v) {
    return jsonArray(v, [](uint64_t x) { return std::to_string(x); });
}

uint64_t sum(const std::vector<uint64_t>& v) {
    uint64_t total = 0;
    for (uint64_t x : v)
        total += x;
    return total;
}

}  // namespace

// ---- RunReport ----

uint64_t RunReport::readsIn() const {
    // The reads-in, filtered and written totals are sums over the FOV ledger entries, not over the
    // output statistics. The JSON, the tiles and the balance check all use these sums.
    uint64_t n = 0;
    for (const FovLedger& f : fovs)
        n += f.readsIn;
    return n;
}

uint64_t RunReport::readsFiltered() const {
    uint64_t n = 0;
    for (const FovLedger& f : fovs)
        n += f.readsFiltered;
    return n;
}

uint64_t RunReport::readsWritten() const {
    uint64_t n = 0;
    for (const FovLedger& f : fovs)
        n += sum(f.slotReads);
    return n;
}

uint64_t RunReport::slotReads(const std::string& name) const {
    // Adds up every slot index carrying this name, so duplicate names add together. A FOV whose
    // slotReads list is shorter than slotNames counts 0 for the missing slots.
    uint64_t n = 0;
    for (std::size_t s = 0; s < slotNames.size(); ++s)
        if (slotNames[s] == name)
            for (const FovLedger& f : fovs)
                n += s < f.slotReads.size() ? f.slotReads[s] : 0;
    return n;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    // Formats in local time with the numeric UTC offset.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string s = text;  // "+hhmm" -> "+hh:mm"
    // strftime's %z gives "+hhmm"; a colon is inserted two characters from the end. Example
    // "...+0800" becomes "...+08:00". Without a trailing sign the text is returned unchanged.
    if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) s.insert(s.size() - 2, ":");
    return s;
}

// ---- JSON ----

namespace {

std::string fovJson(const FovLedger& f, const std::vector<std::string>& slotNames) {
    // Slots are keyed by the run's slot names; a slot beyond the FOV's own list is written as 0.
    // The "dropped" key appears only for dropped FOVs.
    std::ostringstream os;
    os << "{\"fov\": " << jsonString(f.fov) << ", \"reads_in\": " << f.readsIn
       << ", \"reads_filtered\": " << f.readsFiltered << ", \"slots\": {";
    for (std::size_t s = 0; s < slotNames.size(); ++s)
        os << (s ? ", " : "") << jsonString(slotNames[s]) << ": "
           << (s < f.slotReads.size() ? f.slotReads[s] : 0);
    os << "}";
    if (!f.dropped.empty()) os << ", \"dropped\": " << jsonString(f.dropped);
    return os.str() + "}";
}

std::string outputJson(const ReportOutput& o) {
    // Both rounded percentages and the raw q20, q30, GC and N base counts are written. The
    // percentages are taken over all bases of the output, N included.
    std::ostringstream os;
    os << "{\"slot\": " << jsonString(o.slot) << ", \"files\": " << jsonArray(o.files, jsonString)
       << ", \"reads\": " << o.reads << ", \"bases\": " << o.bases
       << ", \"q20\": " << fixed(percent(o.q20Bases, o.bases), 2)
       << ", \"q30\": " << fixed(percent(o.q30Bases, o.bases), 2)
       << ", \"gc\": " << fixed(percent(o.gcBases, o.bases), 2) << ", \"q20_bases\": " << o.q20Bases
       << ", \"q30_bases\": " << o.q30Bases << ", \"gc_bases\": " << o.gcBases
       << ", \"n_bases\": " << o.nBases << "}";
    return os.str();
}

std::string cyclesJson(const ReportCycles& c) {
    std::ostringstream os;
    // Transposes the per-cycle rows into one array per letter. Column k of bases follows the
    // letters order A, C, G, T, N. quality_sum holds, per cycle, the sum of Phred values over all
    // bases.
    os << "{\"read\": " << c.read;
    const char* letters[] = {"A", "C", "G", "T", "N"};
    for (int k = 0; k < 5; ++k) {
        std::vector<uint64_t> column;
        for (const auto& cycle : c.bases)
            column.push_back(cycle[k]);
        os << ", \"" << letters[k] << "\": " << jsonCounts(column);
    }
    os << ", \"quality_sum\": " << jsonCounts(c.qualitySum) << "}";
    return os.str();
}

std::string closePairJson(const ClosePair& p) {
    std::ostringstream os;
    os << "{\"barcode1\": " << jsonString(p.name1) << ", \"sequence1\": " << jsonString(p.sequence1)
       << ", \"barcode2\": " << jsonString(p.name2) << ", \"sequence2\": " << jsonString(p.sequence2)
       << ", \"distance\": " << p.distance
       << ", \"distances\": " << jsonArray(p.distances, [](int d) { return std::to_string(d); }) << "}";
    return os.str();
}

std::string barcodesJson(const RunReport& r) {
    const BarcodeTally& t = r.barcodes;
    std::ostringstream os;
    // The close_pairs count is written beside the preflight list; the count and the list are
    // separate fields of the pre-flight.
    os << "{\"demultiplexed\": " << (r.demultiplexed ? "true" : "false")
       << ", \"reverse_complement\": " << (r.reversed ? "true" : "false") << ",\n    \"regions\": "
       << jsonArray(r.regions,
                    [](const splitInfo& s) {
                        return "{\"start\": " + std::to_string(s.startCycle) +
                               ", \"length\": " + std::to_string(s.length) +
                               ", \"mismatches\": " + std::to_string(s.mismatchNum) + "}";
                    })
       << ",\n    \"min_distance\": "
       << jsonArray(r.preflight.minDistance, [](int d) { return std::to_string(d); })
       << ", \"close_pairs\": " << r.preflight.closePairCount
       << ",\n    \"preflight\": " << jsonArray(r.preflight.closePairs, closePairJson)
       << ",\n    \"per_barcode\": "
       << jsonArray(t.barcodes,
                    [](const BarcodeCount& c) {
                        return "{\"barcode\": " + jsonString(c.name) +
                               ", \"sequence\": " + jsonString(c.sequence) +
                               ", \"correct\": " + std::to_string(c.correct) +
                               ", \"corrected\": " + std::to_string(c.corrected) +
                               ", \"total\": " + std::to_string(c.total) + "}";
                    })
       << ",\n    \"looked_up\": " << t.lookedUp << ", \"undecoded\": " << t.undecoded
       << ", \"ambiguous\": " << t.ambiguous << ",\n    \"undecoded_top\": "
       << jsonArray(t.undecodedTop,
                    [](const UndecodedSequence& u) {
                        return "{\"sequence\": " + jsonString(u.sequence) +
                               ", \"count\": " + std::to_string(u.count) +
                               ", \"hint\": " + jsonString(u.hint) + "}";
                    })
       << "}";
    return os.str();
}

}  // namespace

std::string reportJson(const RunReport& r) {
    std::ostringstream os;
    // Top-level counts come from the RunReport sums, then one line per FOV, output and read's
    // cycle arrays, then the barcode block. The block is written even for runs that do not
    // demultiplex, with an empty tally.
    os << "{\n  \"fqtool_version\": " << jsonString(r.version) << ",\n  \"job\": " << jsonString(r.job)
       << ",\n  \"run\": " << jsonString(r.prefix) << ",\n  \"command\": " << jsonArray(r.command, jsonString)
       << ",\n  \"started\": " << jsonString(r.started) << ",\n  \"seconds\": " << fixed(r.seconds, 3)
       << ",\n  \"reads_in\": " << r.readsIn() << ",\n  \"reads_written\": " << r.readsWritten()
       << ",\n  \"reads_filtered\": " << r.readsFiltered()
       << ",\n  \"slots\": " << jsonArray(r.slotNames, jsonString) << ",\n  \"fovs\": [";
    for (std::size_t i = 0; i < r.fovs.size(); ++i)
        os << (i ? ",\n    " : "\n    ") << fovJson(r.fovs[i], r.slotNames);
    os << "\n  ],\n  \"outputs\": [";
    for (std::size_t i = 0; i < r.outputs.size(); ++i)
        os << (i ? ",\n    " : "\n    ") << outputJson(r.outputs[i]);
    os << "\n  ],\n  \"cycles\": [";
    for (std::size_t i = 0; i < r.cycles.size(); ++i)
        os << (i ? ",\n    " : "\n    ") << cyclesJson(r.cycles[i]);
    os << "\n  ],\n  \"barcodes\": " << barcodesJson(r) << "\n}\n";
    return os.str();
}

// ---- MultiQC custom content ----

std::string multiqcBarcodeReads(const RunReport& r) {
    std::ostringstream os;
    // The description names the job as "split" only for that job; every other job is described as
    // cal2fq.
    os << "{\n  \"id\": \"fqtool_reads_per_barcode\",\n  \"section_name\": \"fqtool: reads per barcode\",\n"
       << "  \"description\": \"Reads (DNBs or read pairs) written to each output of a run of fqtool "
       << (r.job == "split" ? "split" : "cal2fq") << ", undecoded and ambiguous reads included.\",\n"
       << "  \"plot_type\": \"bargraph\",\n"
       << "  \"pconfig\": {\"id\": \"fqtool_reads_per_barcode_plot\", \"title\": \"fqtool: reads per "
          "barcode\", "
       << "\"ylab\": \"Reads\", \"cpswitch_counts_label\": \"Reads\"},\n"
       << "  \"data\": {" << jsonString(r.prefix) << ": {";
    // The data is keyed by the run prefix, so reports of several runs can sit side by side in one
    // MultiQC view.
    for (std::size_t s = 0; s < r.slotNames.size(); ++s)
        os << (s ? ", " : "") << jsonString(r.slotNames[s]) << ": " << r.slotReads(r.slotNames[s]);
    os << "}}\n}\n";
    return os.str();
}

std::string multiqcGeneralStats(const RunReport& r) {
    // Base, Q30 and GC totals are summed over every output, the discarded slot included, while the
    // filtered share is taken over reads in and the undecoded share over reads written.
    uint64_t bases = 0, q30 = 0, gc = 0;
    for (const ReportOutput& o : r.outputs) {
        bases += o.bases;
        q30 += o.q30Bases;
        gc += o.gcBases;
    }
    const uint64_t in = r.readsIn(), written = r.readsWritten();
    std::ostringstream os;
    os << "{\n  \"id\": \"fqtool_general_stats\",\n  \"plot_type\": \"generalstats\",\n  \"pconfig\": [\n"
       << "    {\"reads_in\": {\"title\": \"Reads in\", \"description\": \"fqtool: reads (DNBs or read "
          "pairs) "
          "read\", \"namespace\": \"fqtool\", \"format\": \"{:,.0f}\", \"scale\": \"Blues\"}},\n"
       << "    {\"reads_written\": {\"title\": \"Reads written\", \"description\": \"fqtool: reads written "
          "to "
          "the outputs\", \"namespace\": \"fqtool\", \"format\": \"{:,.0f}\", \"scale\": \"Greens\"}},\n"
       << "    {\"filtered\": {\"title\": \"% Filtered\", \"description\": \"fqtool: reads dropped by the "
          "filter\", \"namespace\": \"fqtool\", \"suffix\": \"%\", \"max\": 100, \"min\": 0, \"scale\": "
          "\"OrRd\"}},\n"
       << "    {\"undecoded\": {\"title\": \"% Undecoded\", \"description\": \"fqtool: written reads whose "
          "barcode matched none\", \"namespace\": \"fqtool\", \"suffix\": \"%\", \"max\": 100, \"min\": 0, "
          "\"scale\": \"OrRd\"}},\n"
       << "    {\"q30\": {\"title\": \"% Q30\", \"description\": \"fqtool: bases of Phred 30 and above\", "
          "\"namespace\": \"fqtool\", \"suffix\": \"%\", \"max\": 100, \"min\": 0, \"scale\": \"RdYlGn\"}},\n"
       << "    {\"gc\": {\"title\": \"% GC\", \"description\": \"fqtool: G and C bases\", \"namespace\": "
          "\"fqtool\", \"suffix\": \"%\", \"max\": 100, \"min\": 0, \"scale\": \"PuBu\"}}\n  ],\n"
       << "  \"data\": {" << jsonString(r.prefix) << ": {\"reads_in\": " << in
       << ", \"reads_written\": " << written << ", \"filtered\": " << fixed(percent(r.readsFiltered(), in), 2)
       << ", \"undecoded\": " << fixed(percent(r.slotReads("undecoded"), written), 2)
       << ", \"q30\": " << fixed(percent(q30, bases), 2) << ", \"gc\": " << fixed(percent(gc, bases), 2)
       << "}}\n}\n";
    return os.str();
}

// ---- HTML ----

namespace {

constexpr int kChartWidth = 760;

const char* kSlotColor = "#3b75af";
const char* kUndecodedColor = "#c44e52";
const char* kAmbiguousColor = "#dd8452";
const char* kDiscardedColor = "#8c8c8c";

const char* slotColor(const std::string& name) {
    // Named special slots get their own colours; every barcode slot shares one.
    if (name == "undecoded") return kUndecodedColor;
    if (name == "ambiguous") return kAmbiguousColor;
    if (name == "discarded") return kDiscardedColor;
    return kSlotColor;
}

// Horizontal bars: one per output slot, length by reads, with count and share.
std::string barsSvg(const RunReport& r) {
    // Both floors of 1 keep the divisions below defined for a run with no reads. Bar lengths are
    // scaled to the largest slot, while the printed share is of all written reads.
    const uint64_t written = std::max<uint64_t>(r.readsWritten(), 1);
    uint64_t most = 1;
    for (const std::string& s : r.slotNames)
        most = std::max(most, r.slotReads(s));
    // Rows shrink from 20 to 14 px above 48 slots. The bar area is 760 - 130 - 150 = 480 px,
    // leaving 150 px for the count text after the longest bar.
    const int row = r.slotNames.size() > 48 ? 14 : 20, label = 130, area = kChartWidth - label - 150;
    const int height = static_cast<int>(r.slotNames.size()) * row + 10;
    std::ostringstream os;
    os << "<svg class=\"chart\" viewBox=\"0 0 " << kChartWidth << " " << height << "\" width=\""
       << kChartWidth << "\" height=\"" << height << "\" role=\"img\" aria-label=\"Reads per barcode\">";
    for (std::size_t i = 0; i < r.slotNames.size(); ++i) {
        const std::string& name = r.slotNames[i];
        const uint64_t n = r.slotReads(name);
        const int y = static_cast<int>(i) * row + 5;
        const double w = static_cast<double>(area) * static_cast<double>(n) / static_cast<double>(most);
        const std::string share = fixed(percent(n, written), 2) + "%";
        os << "<g><title>" << html(name) << ": " << grouped(n) << " reads (" << share << ")</title>"
           << "<text x=\"" << label - 6 << "\" y=\"" << y + row * 0.72 << "\" text-anchor=\"end\">"
           << html(name) << "</text><rect x=\"" << label << "\" y=\"" << y + 2 << "\" width=\""
           << fixed(std::max(w, 0.5), 1) << "\" height=\"" << row - 4 << "\" fill=\"" << slotColor(name)
           << "\"/><text x=\"" << label + static_cast<int>(w) + 6 << "\" y=\"" << y + row * 0.72
           << "\" class=\"num\">" << grouped(n) << " (" << share << ")</text></g>";
    }
    return os.str() + "</svg>";
}

struct Series {
    std::string name;
    std::string color;
    std::vector<double> values;
};

// A line chart over cycles 1..n with a y axis from 0 to yMax.
std::string lineChartSvg(const std::string& label, const std::vector<Series>& series, double yMax,
                         double yStep, const std::string& yUnit) {
    // The plot area is 612 x 184 px, with a 48 px left margin for the y labels and 100 px right
    // for the legend.
    const int w = kChartWidth, h = 230, left = 48, right = 100, top = 12, bottom = 34;
    const int pw = w - left - right, ph = h - top - bottom;
    std::size_t cycles = 0;
    for (const Series& s : series)
        cycles = std::max(cycles, s.values.size());
    // With one cycle, xStep is 0 and every point sits on the left edge. The x axis spans the
    // longest series, so shorter series end early.
    const double xStep = cycles > 1 ? static_cast<double>(pw) / static_cast<double>(cycles - 1) : 0;
    auto x = [&](std::size_t i) { return left + xStep * static_cast<double>(i); };
    // Values are clamped to [0, yMax] and the axis is inverted for SVG. yMax must be positive; the
    // callers pass at least 40 or 100.
    auto y = [&](double v) { return top + ph - ph * std::min(std::max(v, 0.0), yMax) / yMax; };
    std::ostringstream os;
    os << "<svg class=\"chart\" viewBox=\"0 0 " << w << " " << h << "\" width=\"" << w << "\" height=\"" << h
       << "\" role=\"img\" aria-label=\"" << html(label) << "\">";
    // The small epsilon lets the top gridline at yMax survive floating-point drift in the repeated
    // additions.
    for (double v = 0; v <= yMax + 1e-9; v += yStep) {
        os << "<line x1=\"" << left << "\" x2=\"" << left + pw << "\" y1=\"" << fixed(y(v), 1) << "\" y2=\""
           << fixed(y(v), 1) << "\" class=\"grid\"/><text x=\"" << left - 6 << "\" y=\"" << fixed(y(v) + 4, 1)
           << "\" text-anchor=\"end\" class=\"num\">" << fixed(v, 0) << yUnit << "</text>";
    }
    // About ten x labels at most: 150 cycles gives tickEvery 15, so labels at cycles 1, 16, ...,
    // 136.
    const std::size_t tickEvery = std::max<std::size_t>(1, (cycles + 9) / 10);
    for (std::size_t i = 0; i < cycles; i += tickEvery)
        os << "<text x=\"" << fixed(x(i), 1) << "\" y=\"" << h - bottom + 16
           << "\" text-anchor=\"middle\" class=\"num\">" << i + 1 << "</text>";
    os << "<text x=\"" << left + pw / 2 << "\" y=\"" << h - 4 << "\" text-anchor=\"middle\">cycle</text>";
    for (std::size_t k = 0; k < series.size(); ++k) {
        const Series& s = series[k];
        os << "<g><title>" << html(s.name) << "</title><polyline fill=\"none\" stroke=\"" << s.color
           << "\" stroke-width=\"1.8\" points=\"";
        for (std::size_t i = 0; i < s.values.size(); ++i)
            os << fixed(x(i), 1) << "," << fixed(y(s.values[i]), 1) << " ";
        // Legend entries stack 16 px apart in the right margin, one per series, in series order.
        const int ly = top + 14 + 16 * static_cast<int>(k);
        os << "\"/></g><line x1=\"" << left + pw + 10 << "\" x2=\"" << left + pw + 24 << "\" y1=\"" << ly - 4
           << "\" y2=\"" << ly - 4 << "\" stroke=\"" << s.color << "\" stroke-width=\"3\"/><text x=\""
           << left + pw + 28 << "\" y=\"" << ly << "\">" << html(s.name) << "</text>";
    }
    return os.str() + "</svg>";
}

std::string cycleCharts(const ReportCycles& c) {
    std::vector<double> meanQuality;
    std::vector<Series> composition = {{"A", "#2ca02c", {}},
                                       {"C", "#1f77b4", {}},
                                       {"G", "#111111", {}},
                                       {"T", "#d62728", {}},
                                       {"N", "#9467bd", {}}};
    double most = 0;
    // The mean quality at a cycle is the Phred sum divided by all bases counted at that cycle, N
    // included; a cycle with no bases gets 0.
    for (std::size_t i = 0; i < c.bases.size(); ++i) {
        uint64_t total = 0;
        for (uint64_t n : c.bases[i])
            total += n;
        const double mean = total ? static_cast<double>(c.qualitySum[i]) / static_cast<double>(total) : 0.0;
        meanQuality.push_back(mean);
        most = std::max(most, mean);
        for (int k = 0; k < 5; ++k)
            composition[k].values.push_back(percent(c.bases[i][k], total));
    }
    // The quality axis is at least 40 and otherwise rounds most + 2 up to the next ten. Example: a
    // highest mean of 41.3 gives ceil(4.33) * 10 = 50.
    const double qMax = std::max(40.0, std::ceil((most + 2) / 10) * 10);
    std::ostringstream os;
    os << "<h3>Read " << c.read << ": mean quality per cycle</h3>"
       << lineChartSvg("Read " + std::to_string(c.read) + " mean quality",
                       {{"mean Phred", "#3b75af", meanQuality}}, qMax, 10, "")
       << "<h3>Read " << c.read << ": base composition per cycle</h3>"
       << lineChartSvg("Read " + std::to_string(c.read) + " base composition", composition, 100.0, 25, "%");
    return os.str();
}

// Colour of a pass rate within [lo, hi]: red, yellow, green.
std::string rateColor(double rate, double lo, double hi) {
    // t is the rate's place within [lo, hi]; when lo >= hi, every rate gets the green end. The
    // first half blends red to yellow, the second yellow to green. Example t = 0.75: k = 1, u =
    // 0.5, giving #8cbc6d.
    double t = lo < hi ? (rate - lo) / (hi - lo) : 1;
    t = std::min(std::max(t, 0.0), 1.0);
    const double a[3][3] = {{215, 48, 39}, {254, 224, 139}, {26, 152, 80}};
    const int k = t < 0.5 ? 0 : 1;
    const double u = t < 0.5 ? t * 2 : (t - 0.5) * 2;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(a[k][0] + (a[k + 1][0] - a[k][0]) * u),
                  static_cast<int>(a[k][1] + (a[k + 1][1] - a[k][1]) * u),
                  static_cast<int>(a[k][2] + (a[k + 1][2] - a[k][2]) * u));
    return buf;
}

double passRate(const FovLedger& f) {
    // A FOV with no reads has a pass rate of 0; the heat map colours such FOVs grey instead of
    // using this rate.
    return f.readsIn == 0 ? 0.0 : 1.0 - static_cast<double>(f.readsFiltered) / static_cast<double>(f.readsIn);
}

// Pass rate per FOV on the slide's column x row grid; dropped FOVs dark with a cross. Empty when
// the FOV names carry no grid place.
std::string heatMapSvg(const RunReport& r) {
    int minCol = 1 << 30, maxCol = -1, minRow = 1 << 30, maxRow = -1;
    double lo = 1.0, hi = 0.0;
    for (const FovLedger& f : r.fovs) {
        int c = 0, w = 0;
        // A single FOV name without a grid place drops the whole map, since cells could not be
        // placed.
        if (!parseFovName(f.fov, c, w)) return std::string();
        minCol = std::min(minCol, c), maxCol = std::max(maxCol, c);
        minRow = std::min(minRow, w), maxRow = std::max(maxRow, w);
        // The colour scale is set only by FOVs that were read and had reads, so dropped or empty
        // ones cannot stretch it.
        if (f.dropped.empty() && f.readsIn > 0) {
            lo = std::min(lo, passRate(f));
            hi = std::max(hi, passRate(f));
        }
    }
    // maxCol stays negative only when the report has no FOVs.
    if (maxCol < 0) return std::string();
    // The scale spans the FOVs' rates in steps of 5%, so that differences across the slide show.
    lo = std::max(0.0, std::floor(std::min(lo, 0.95) * 20) / 20);
    hi = std::min(1.0, std::max(lo + 0.05, std::ceil(hi * 20) / 20));
    const int cols = maxCol - minCol + 1, rows = maxRow - minRow + 1;
    // The cells share about 600 px across the columns, kept between 8 and 44 px; 20 columns gives
    // 30 px cells.
    const int cell = std::max(8, std::min(44, (kChartWidth - 160) / cols));
    const int left = 44, top = 22, w = left + cols * cell + 130, h = top + rows * cell + 10;
    std::ostringstream os;
    os << "<svg class=\"chart\" viewBox=\"0 0 " << w << " " << h << "\" width=\"" << w << "\" height=\"" << h
       << "\" role=\"img\" aria-label=\"Pass rate per field of view\">";
    // Axis labels are kept about 24 px apart: 8 px cells label every third column and row; cells
    // of 24 px or more label each one.
    const int labelEvery = std::max(1, 24 / cell);
    for (int c = 0; c < cols; c += labelEvery)
        os << "<text x=\"" << left + c * cell + cell / 2 << "\" y=\"" << top - 6
           << "\" text-anchor=\"middle\" class=\"num\">C" << minCol + c << "</text>";
    for (int w2 = 0; w2 < rows; w2 += labelEvery)
        os << "<text x=\"" << left - 4 << "\" y=\"" << top + w2 * cell + cell / 2 + 4
           << "\" text-anchor=\"end\" class=\"num\">R" << minRow + w2 << "</text>";
    for (const FovLedger& f : r.fovs) {
        int c = 0, w2 = 0;
        // The result is not checked here because the first loop already returned when any name
        // failed to parse.
        parseFovName(f.fov, c, w2);
        const int x = left + (c - minCol) * cell, y = top + (w2 - minRow) * cell;
        // Each cell is in one of three states: dropped (dark with a white cross), read but empty
        // (light grey), or coloured by its pass rate.
        const bool dropped = !f.dropped.empty(), empty = !dropped && f.readsIn == 0;
        const std::string what = dropped ? "dropped: " + html(f.dropped)
                                 : empty ? std::string("no reads")
                                         : fixed(100 * passRate(f), 2) + "% passed (" +
                                               grouped(f.readsIn - f.readsFiltered) + " of " +
                                               grouped(f.readsIn) + ")";
        const std::string fill = dropped ? "#3a3a3a" : empty ? "#d9d9d9" : rateColor(passRate(f), lo, hi);
        os << "<g><title>" << html(f.fov) << ": " << what << "</title><rect x=\"" << x << "\" y=\"" << y
           << "\" width=\"" << cell - 1 << "\" height=\"" << cell - 1 << "\" fill=\"" << fill << "\"/>";
        if (dropped)
            os << "<path d=\"M" << x + 3 << " " << y + 3 << "L" << x + cell - 4 << " " << y + cell - 4 << "M"
               << x + cell - 4 << " " << y + 3 << "L" << x + 3 << " " << y + cell - 4
               << "\" stroke=\"#fff\" stroke-width=\"1.5\"/>";
        os << "</g>";
    }
    const int lx = left + cols * cell + 20;
    // The gradient runs from lo at the bottom to hi at the top with the cells' own three colours,
    // and is at least 40 px tall even for a single row.
    os << "<defs><linearGradient id=\"rate\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">"
       << "<stop offset=\"0\" stop-color=\"" << rateColor(lo, lo, hi)
       << "\"/><stop offset=\"0.5\" stop-color=\"" << rateColor((lo + hi) / 2, lo, hi)
       << "\"/><stop offset=\"1\" stop-color=\"" << rateColor(hi, lo, hi)
       << "\"/></linearGradient></defs><rect x=\"" << lx << "\" y=\"" << top << "\" width=\"14\" height=\""
       << std::max(rows * cell - 1, 40) << "\" fill=\"url(#rate)\"/><text x=\"" << lx + 20 << "\" y=\""
       << top + 10 << "\" class=\"num\">" << fixed(100 * hi, 0) << "%</text><text x=\"" << lx + 20
       << "\" y=\"" << top + std::max(rows * cell - 1, 40) << "\" class=\"num\">" << fixed(100 * lo, 0)
       << "%</text>";
    return os.str() + "</svg>";
}

std::string tableRow(const std::vector<std::string>& cells, const std::vector<bool>& numeric) {
    // Cells are inserted as given, so callers escape text themselves and may pass markup such as
    // <code> or <br>. Flagged columns get the right-aligned numeric class.
    std::string out = "<tr>";
    for (std::size_t i = 0; i < cells.size(); ++i)
        out += std::string(i < numeric.size() && numeric[i] ? "<td class=\"num\">" : "<td>") + cells[i] +
               "</td>";
    return out + "</tr>";
}

std::string tableHead(const std::vector<std::string>& names) {
    std::string out = "<table class=\"sortable\"><thead><tr>";
    for (const std::string& n : names)
        out += "<th>" + html(n) + "</th>";
    return out + "</tr></thead><tbody>";
}

std::string summaryTiles(const RunReport& r) {
    uint64_t bases = 0, q30 = 0;
    for (const ReportOutput& o : r.outputs) {
        bases += o.bases;
        q30 += o.q30Bases;
    }
    const uint64_t in = r.readsIn(), written = r.readsWritten();
    // Tiles read left to right. The undecoded share is placed before Q30 only for demultiplexed
    // runs, and a dropped-FOV tile is added only when some FOV was dropped.
    std::vector<std::pair<std::string, std::string>> tiles = {
        {"reads in", grouped(in)},
        {"written", grouped(written)},
        {"filtered", fixed(percent(r.readsFiltered(), in), 2) + "%"},
        {"Q30", fixed(percent(q30, bases), 2) + "%"}};
    if (r.demultiplexed)
        tiles.insert(tiles.begin() + 3,
                     {"undecoded", fixed(percent(r.slotReads("undecoded"), written), 2) + "%"});
    uint64_t dropped = 0;
    for (const FovLedger& f : r.fovs)
        dropped += !f.dropped.empty();
    if (dropped > 0)
        tiles.push_back({"FOVs dropped", std::to_string(dropped) + " of " + std::to_string(r.fovs.size())});
    std::string out = "<div class=\"tiles\">";
    for (const auto& [label, value] : tiles)
        out += "<div class=\"tile\"><div class=\"value\">" + html(value) + "</div><div class=\"label\">" +
               html(label) + "</div></div>";
    return out + "</div>";
}

std::string undecodedSection(const RunReport& r) {
    const BarcodeTally& t = r.barcodes;
    std::ostringstream os;
    os << "<h2 id=\"undecoded\">Undecoded barcodes</h2>";
    if (t.undecodedTop.empty()) return os.str() + "<p>No undecoded barcode strings.</p>";
    // The undecoded share is over the barcodes looked up, while each row's share is over the
    // undecoded reads.
    os << "<p>" << grouped(t.undecoded) << " reads (" << fixed(percent(t.undecoded, t.lookedUp), 2)
       << "% of the barcodes looked up) matched no barcode. The most frequent strings:</p>"
       << tableHead({"sequence", "reads", "% of undecoded", "hint"});
    // Strings seen once say little when others recur: they are left to the JSON report.
    const bool recurring = t.undecodedTop.front().count > 1;
    for (const UndecodedSequence& u : t.undecodedTop)
        if (!recurring || u.count > 1)
            os << tableRow({"<code>" + html(u.sequence) + "</code>", grouped(u.count),
                            fixed(percent(u.count, t.undecoded), 2), html(u.hint)},
                           {false, true, true, false});
    return os.str() + "</tbody></table>";
}

std::string preflightSection(const RunReport& r) {
    const BarcodePreflight& p = r.preflight;
    std::ostringstream os;
    os << "<h2 id=\"preflight\">Barcode pre-flight</h2><p>Smallest distance between two listed barcodes: ";
    // One entry per index region, numbered only when there are several. A negative distance prints
    // as "-". The mismatch budget is read from layout.budgets at the same index.
    for (std::size_t i = 0; i < p.minDistance.size(); ++i)
        os << (i ? ", " : "") << (p.minDistance.size() > 1 ? "index " + std::to_string(i + 1) + " " : "")
           << (p.minDistance[i] < 0 ? std::string("-") : std::to_string(p.minDistance[i])) << " ("
           << r.layout.budgets[i] << " mismatch(es) allowed)";
    os << ".</p>";
    if (p.closePairs.empty())
        return os.str() + "<p>No two barcodes are within twice the mismatch budget of each other.</p>";
    os << "<p class=\"warn\">" << p.closePairCount
       << " pair(s) within twice the mismatch budget: reads between them may turn ambiguous.</p>"
       << tableHead({"barcode", "sequence", "barcode", "sequence", "distance"});
    for (const ClosePair& c : p.closePairs)
        os << tableRow({html(c.name1), "<code>" + html(c.sequence1) + "</code>", html(c.name2),
                        "<code>" + html(c.sequence2) + "</code>", std::to_string(c.distance)},
                       {false, false, false, false, true});
    return os.str() + "</tbody></table>";
}

std::string perBarcodeTable(const RunReport& r) {
    const BarcodeTally& t = r.barcodes;
    std::ostringstream os;
    os << "<details><summary>Reads per barcode: exact and corrected</summary>"
       << tableHead({"barcode", "sequence", "exact", "corrected", "total", "% of looked up"});
    for (const BarcodeCount& c : t.barcodes)
        os << tableRow({html(c.name), "<code>" + html(c.sequence) + "</code>", grouped(c.correct),
                        grouped(c.corrected), grouped(c.total), fixed(percent(c.total, t.lookedUp), 2)},
                       {false, false, true, true, true, true});
    // The ambiguous and undecoded rows sit in the same table body, so a column sort moves them
    // with the barcode rows.
    os << tableRow(
              {"ambiguous", "", "", "", grouped(t.ambiguous), fixed(percent(t.ambiguous, t.lookedUp), 2)},
              {false, false, true, true, true, true})
       << tableRow(
              {"undecoded", "", "", "", grouped(t.undecoded), fixed(percent(t.undecoded, t.lookedUp), 2)},
              {false, false, true, true, true, true});
    return os.str() + "</tbody></table></details>";
}

std::string outputsTable(const RunReport& r) {
    std::ostringstream os;
    os << "<h2 id=\"outputs\">Outputs</h2>"
       << tableHead({"output", "files", "reads", "bases", "Q20 %", "Q30 %", "GC %"});
    for (const ReportOutput& o : r.outputs) {
        std::string files;
        for (const std::string& f : o.files)
            files += (files.empty() ? "" : "<br>") + html(f);
        os << tableRow(
            {html(o.slot), files, grouped(o.reads), grouped(o.bases), fixed(percent(o.q20Bases, o.bases), 2),
             fixed(percent(o.q30Bases, o.bases), 2), fixed(percent(o.gcBases, o.bases), 2)},
            {false, false, true, true, true, true, true});
    }
    return os.str() + "</tbody></table>";
}

std::string fovTable(const RunReport& r) {
    std::ostringstream os;
    // Dropped FOVs get an empty passed cell instead of a 0.00 that would read as a real rate.
    os << "<details><summary>Reads per field of view (" << r.fovs.size() << ")</summary>"
       << tableHead({"FOV", "reads in", "filtered", "written", "passed %", "dropped"});
    for (const FovLedger& f : r.fovs)
        os << tableRow({html(f.fov), grouped(f.readsIn), grouped(f.readsFiltered), grouped(sum(f.slotReads)),
                        f.dropped.empty() ? fixed(100 * passRate(f), 2) : "", html(f.dropped)},
                       {false, true, true, true, true, false});
    return os.str() + "</tbody></table></details>";
}

const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #222; margin: 24px auto; max-width: 800px; padding: 0 16px; }
h1 { font-size: 22px; margin-bottom: 4px; } h2 { font-size: 17px; margin-top: 28px; border-bottom: 1px solid #ddd; }
h3 { font-size: 14px; margin: 14px 0 4px; font-weight: 600; }
.meta { color: #666; font-size: 12px; word-break: break-all; }
.tiles { display: flex; flex-wrap: wrap; gap: 10px; margin: 16px 0; }
.tile { background: #f3f5f8; border-radius: 6px; padding: 8px 14px; min-width: 96px; }
.tile .value { font-size: 19px; font-weight: 600; } .tile .label { color: #666; font-size: 12px; }
svg.chart { display: block; max-width: 100%; height: auto; font-size: 11px; }
svg.chart text { fill: #333; } svg.chart .grid { stroke: #e5e5e5; }
.num { font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; margin: 8px 0; font-size: 13px; }
th, td { padding: 3px 10px; border-bottom: 1px solid #eee; text-align: left; } td.num { text-align: right; }
th { cursor: pointer; background: #f3f5f8; user-select: none; }
.warn { color: #a33; } code { font-size: 12px; }
details { margin: 10px 0; } summary { cursor: pointer; color: #3b75af; }
)";

// Sorts a table by the clicked column (numbers as numbers); marks the page ready once set up.
const char* kScript = R"(
(function () {
  function value(cell) {
    var t = cell.textContent.replace(/,/g, '').trim();
    var n = parseFloat(t);
    return isNaN(n) || !/^-?[0-9.]+%?$/.test(t) ? t : n;
  }
  document.querySelectorAll('table.sortable').forEach(function (table) {
    table.querySelectorAll('th').forEach(function (th, col) {
      th.addEventListener('click', function () {
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        var up = th.getAttribute('data-sorted') !== 'up';
        rows.sort(function (a, b) {
          var x = value(a.cells[col]), y = value(b.cells[col]);
          var c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
          return up ? c : -c;
        });
        rows.forEach(function (row) { body.appendChild(row); });
        table.querySelectorAll('th').forEach(function (h) { h.removeAttribute('data-sorted'); });
        th.setAttribute('data-sorted', up ? 'up' : 'down');
      });
    });
  });
  document.body.setAttribute('data-ready', 'yes');
})();
)";

std::string commandText(const std::vector<std::string>& command) {
    // Joins the arguments with single spaces, without quoting, for display only.
    std::string text;
    for (const std::string& a : command)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace

std::string reportHtml(const RunReport& r) {
    std::ostringstream os;
    // The barcode sections appear only for demultiplexed runs, and the heat map only when every
    // FOV name carries a grid place. The FOV and output tables always follow, then the sorting
    // script.
    os << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       << "<title>fqtool " << html(r.job) << " report: " << html(r.prefix) << "</title><style>" << kStyle
       << "</style></head>\n<body>\n<h1>fqtool " << html(r.job) << ": " << html(r.prefix) << "</h1>"
       << "<div class=\"meta\">started " << html(r.started) << ", " << fixed(r.seconds, 1) << " s, fqtool "
       << html(r.version) << "<br>" << html(commandText(r.command)) << "</div>\n"
       << summaryTiles(r) << "\n<h2 id=\"reads\">Reads per output</h2>" << barsSvg(r) << "\n";
    if (r.demultiplexed)
        os << perBarcodeTable(r) << "\n" << undecodedSection(r) << "\n" << preflightSection(r) << "\n";
    os << "<h2 id=\"quality\">Quality and base composition</h2>";
    for (const ReportCycles& c : r.cycles)
        os << cycleCharts(c) << "\n";
    const std::string heat = heatMapSvg(r);
    if (!heat.empty())
        os << "<h2 id=\"fovs\">Pass rate per field of view</h2><p>Share of each FOV's reads that passed the "
              "filter, "
              "on the slide's column &times; row grid; dropped FOVs are dark and crossed.</p>"
           << heat << "\n";
    os << fovTable(r) << "\n" << outputsTable(r) << "\n<script>" << kScript << "</script>\n</body></html>\n";
    return os.str();
}

// ---- Files ----

std::vector<std::string> reportPaths(const std::string& dir, const std::string& prefix) {
    // An empty dir means the current folder. The order of the four paths must match the texts
    // array in writeReportFiles.
    const std::string base = (dir.empty() ? std::string(".") : dir) + "/" + prefix;
    return {base + ".report.json", base + ".report.html", base + "_mqc.json",
            base + "_general_stats_mqc.json"};
}

namespace {

bool writeWhole(const std::string& path, const std::string& text, std::string& error) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // errno is saved right after fwrite because fclose may change it. A short write reports the
    // write's cause; a failing fclose alone reports its own.
    const int writeErrno = errno;
    if (std::fclose(fp) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

}  // namespace

bool writeReportFiles(const RunReport& report, const std::string& dir, OutputCommit& commit,
                      std::string& error) {
    // Each file is written under its OutputCommit temporary name, and the renames are left to the
    // caller's commitAll. The loop stops at the first failure, and the files already written stay
    // registered.
    const std::vector<std::string> paths = reportPaths(dir, report.prefix);
    const std::string texts[] = {reportJson(report), reportHtml(report), multiqcBarcodeReads(report),
                                 multiqcGeneralStats(report)};
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!writeWhole(commit.add(paths[i]), texts[i], error)) return false;
    return true;
}

// ---- Collecting from the writer ----

namespace {

std::string fileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the counts of one statistics slot to an output's figures and, unless null, to the per-cycle
// figures of its read.
void addSlotFigures(const FQ_STATINFO& s, ReportOutput& out, ReportCycles* cycles) {
    // The read's per-cycle arrays grow to the longest slot of that read, and every slot adds into
    // the same arrays, so the charts show the whole run.
    const std::size_t length = s.readLength;
    if (cycles != nullptr && cycles->bases.size() < length) {
        cycles->bases.resize(length, {0, 0, 0, 0, 0});
        cycles->qualitySum.resize(length, 0);
    }
    for (std::size_t i = 0; i < length; ++i) {
        uint64_t base[STAT_BASE_COLUMNS];
        for (int k = 0; k < STAT_BASE_COLUMNS; ++k) {
            base[k] = s.at(i, k);
            out.bases += base[k];
        }
        // Columns 1, 2 and 4 are C, G and N, in the A, C, G, T, N order the cycle JSON uses.
        out.gcBases += base[1] + base[2];
        out.nBases += base[4];
        uint64_t qualitySum = 0;
        // Quality columns follow the base columns, one per Phred value; the loop also stops at the
        // table's width. Q20 and Q30 count bases at or above the threshold.
        for (int q = 0; q <= STAT_MAX_PHRED && STAT_BASE_COLUMNS + q < STAT_COLUMNS; ++q) {
            const uint64_t n = s.at(i, STAT_BASE_COLUMNS + q);
            qualitySum += n * static_cast<uint64_t>(q);
            out.q20Bases += q >= 20 ? n : 0;
            out.q30Bases += q >= 30 ? n : 0;
        }
        if (cycles != nullptr) {
            for (int k = 0; k < STAT_BASE_COLUMNS; ++k)
                cycles->bases[i][k] += base[k];
            cycles->qualitySum[i] += qualitySum;
        }
    }
}

void collectOutputs(const WriteFastqBase& w, RunReport& r) {
    // One ReportCycles per read (two when paired-end), filled by the slots below and indexed by
    // read - 1.
    const int reads = w.pairedEnd ? 2 : 1;
    for (int read = 1; read <= reads; ++read)
        r.cycles.push_back(ReportCycles{read, {}, {}});
    for (int slot = 0; slot < w.outputFileCount; ++slot) {
        ReportOutput out;
        // A slot with no ledger name is labelled by its index.
        out.slot = slot < static_cast<int>(r.slotNames.size()) ? r.slotNames[slot] : std::to_string(slot);
        for (int read = 1; read <= reads; ++read) {
            if (slot < static_cast<int>(w.outputPaths.size()) && !w.outputPaths[slot][read - 1].empty())
                out.files.push_back(fileName(w.outputPaths[slot][read - 1]));
            const FQ_STATINFO* s = w.fqStat != nullptr ? w.fqStat->slot(slot, read) : nullptr;
            if (s == nullptr) continue;
            // Reads are taken from read 1 only, so a read pair counts once in the output's read
            // figure.
            if (read == 1) out.reads = s->readNum;
            // The discarded slot still counts in its own output figures but adds nothing to the
            // per-cycle charts.
            addSlotFigures(*s, out, out.slot == "discarded" ? nullptr : &r.cycles[read - 1]);
        }
        r.outputs.push_back(std::move(out));
    }
}

}  // namespace

RunReport collectRunReport(const WriteFastqBase& w, const std::string& job) {
    RunReport r;
    r.version = FQTOOL_VERSION;
    r.job = job;
    std::string slideId;
    WriteFastqBase::filePrefixAndSlideId(w.readPrefix, r.prefix, slideId);
    r.command = w.runCommand;
    r.started = isoTime(w.runStarted);
    // The duration runs from the writer's start time to this collection, so it covers the
    // conversion but not the report writing.
    r.seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - w.runStarted).count();
    r.slotNames = w.ledger->slotNames();
    r.fovs = w.ledger->fovs();
    collectOutputs(w, r);
    // Barcode sections need the split setting, a barcode object and at least one listed barcode;
    // otherwise barcodes stays empty.
    r.demultiplexed = w.barcodeSettings.split_barcode && w.barcode != nullptr && w.barcode->barcodeNum > 0;
    r.reversed = w.reverseBarcode;
    r.regions = w.barcodeSettings.split_info;
    r.layout = indexLayout(r.regions);
    r.preflight = w.preflight;
    if (r.demultiplexed) r.barcodes = tallyBarcodes(*w.barcode, r.layout, r.reversed);
    return r;
}

std::string topUndecodedHint(const BarcodeTally& tally) {
    // The first entry with a hint wins, in undecodedTop order; an empty string means no entry has
    // one.
    for (const UndecodedSequence& u : tally.undecodedTop)
        if (!u.hint.empty()) return u.sequence + " (" + grouped(u.count) + " reads): " + u.hint;
    return std::string();
}

std::string undecodedSummaryLine(const RunLedger& ledger, double minShare) {
    const std::string hint = ledger.undecodedHint();
    // Returns an empty string unless a hint was stored and undecoded reads reach minShare of
    // written. Example: minShare 0.1, 1000 written, 150 undecoded gives "15.0% of reads undecoded;
    // most frequent: ...".
    if (hint.empty()) return std::string();
    const std::vector<std::string> names = ledger.slotNames();
    const std::vector<uint64_t> reads = ledger.totalSlotReads();
    uint64_t written = 0, undecoded = 0;
    for (std::size_t s = 0; s < reads.size(); ++s) {
        written += reads[s];
        if (s < names.size() && names[s] == "undecoded") undecoded += reads[s];
    }
    if (written == 0 || static_cast<double>(undecoded) < minShare * static_cast<double>(written))
        return std::string();
    return fixed(percent(undecoded, written), 1) + "% of reads undecoded; most frequent: " + hint;
}

bool writeRunReport(WriteFastqBase& w, const std::string& job) {
    const RunReport report = collectRunReport(w, job);
    // An imbalance is only logged; the report is still written with the numbers as they are.
    if (report.readsIn() != report.readsWritten() + report.readsFiltered()) {
        TLOG_WARNING(reportLog) << "run report: the reads do not balance: " << report.readsIn() << " in, "
                                << report.readsWritten() << " written, " << report.readsFiltered()
                                << " filtered";
    }
    // The hint is stored in the ledger, where undecodedSummaryLine reads it, even when the report
    // files fail to write.
    w.ledger->setUndecodedHint(topUndecodedHint(report.barcodes));
    std::string error;
    if (!writeReportFiles(report, w.outPath, w.outputCommit, error)) {
        TLOG_ERROR(reportLog) << "writing the run report failed: " << error;
        return false;
    }
    return true;
}
