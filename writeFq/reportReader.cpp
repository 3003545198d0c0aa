/*
 * Parses a run report's JSON text in two stages. JsonParser turns the whole text into a Json tree
 * and throws JsonError with the byte offset at the first malformed spot. The read* functions then
 * walk that tree into a RunReport and throw FieldError with a path such as fovs[3].slots when a
 * member is missing or of the wrong kind. The accessor helpers (member, ofKind, text, count,
 * integer, flag, items and their list forms) carry that path down, so each message names the exact
 * member. parseRunReport catches both errors and returns their message; readRunReport loads a file
 * and prefixes its path.
 */
#include "reportReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "report.h"

namespace {

// ---- A small JSON reader ----

struct Json {
    // ofKind indexes its table of names with a Kind, so it relies on the order of these kinds.
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written
    // items holds an array's elements and members an object's members; when a name repeats in an
    // object, every copy is kept.
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;  // in text order

    // The member named key, or null when there is none (or this is no object).
    const Json* find(const std::string& key) const {
        // Linear search; with a repeated name the first one in the text wins.
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

// Thrown by JsonParser::fail and caught only in parseRunReport.
struct JsonError {
    std::string message;
};

// Recursive descent over the text; nesting is bounded so that no input can exhaust the stack.
class JsonParser {
public:
    // Keeps a reference to text, which must outlive the parser; parseRunReport passes its own
    // argument, which does.
    explicit JsonParser(const std::string& text) : s_(text) {}

    // Exactly one value with optional blanks around it: "[1] x" fails at byte 4 with text after
    // the end of the document.
    Json document() {
        Json v = value(0);
        blanks();
        if (pos_ != s_.size()) fail("text after the end of the document");
        return v;
    }

private:
    // value fails when depth exceeds this, so a value more than 32 containers below the top is
    // refused before the recursion goes any deeper.
    static constexpr int kMaxDepth = 32;

    // pos_ at the moment of the call becomes the byte offset in the message.
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError{"malformed JSON at byte " + std::to_string(pos_) + ": " + what};
    }
    // Only space, line feed, tab and carriage return count as blanks.
    void blanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Skips blanks first, so callers can look for punctuation without skipping them themselves;
    // pos_ stays after the blanks even when c is not there.
    bool take(char c) {
        blanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }
    // Matches a literal at pos_ without skipping blanks, because value has already skipped them;
    // what follows the literal is left for the caller's next take or expect.
    bool word(const char* w) {
        const std::size_t n = std::strlen(w);
        if (s_.compare(pos_, n, w) != 0) return false;
        pos_ += n;
        return true;
    }

    // Chooses by the first character; object, array, string and number each start with pos_ on
    // that character. A literal null leaves v at its default kind, Null.
    Json value(int depth) {
        if (depth > kMaxDepth) fail("nested too deeply");
        blanks();
        if (pos_ >= s_.size()) fail("unexpected end");
        Json v;
        const char c = s_[pos_];
        if (c == '{') {
            object(v, depth);
        } else if (c == '[') {
            array(v, depth);
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Json::Number;
            v.text = number();
        } else if (word("true") || word("false")) {
            v.kind = Json::Bool;
            v.boolean = c == 't';
        } else if (!word("null")) {
            fail("unexpected character");
        }
        return v;
    }

    void object(Json& v, int depth) {
        v.kind = Json::Object;
        // Steps over the '{' that value has already seen.
        ++pos_;
        if (take('}')) return;
        do {
            blanks();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
            std::string key = string();
            expect(':');
            // Depth grows by one per container level, which is what kMaxDepth counts.
            v.members.emplace_back(std::move(key), value(depth + 1));
        } while (take(','));
        expect('}');
    }

    void array(Json& v, int depth) {
        v.kind = Json::Array;
        ++pos_;
        if (take(']')) return;
        do
            v.items.push_back(value(depth + 1));
        while (take(','));
        expect(']');
    }

    // Takes the longest run of digits, '.', 'e', 'E', '+' and '-' as the number's text without
    // checking its form; count, integer and strtod decide later whether that text is acceptable,
    // so "1.5" passes here but is refused as a count.
    std::string number() {
        const std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        while (pos_ < s_.size() && std::strchr("0123456789.eE+-", s_[pos_]) != nullptr)
            ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Encodes a code point below 0x10000 as one, two or three UTF-8 bytes; for example 0xE9 is
    // below 0x800 and becomes 0xC3 0xA9.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Called with pos_ on the opening quote; returns the unescaped content and leaves pos_ after
    // the closing quote.
    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last byte ends the loop, which then fails as an unterminated
            // string.
            if (pos_ >= s_.size()) break;
            c = s_[pos_++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    char* end = nullptr;
                    // substr takes at most four bytes, so a short tail yields fewer than four and
                    // is refused; end must reach the end of the four for them to count as hex.
                    const std::string hex = s_.substr(pos_, 4);
                    const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
                    if (hex.size() != 4 || *end != '\0') fail("bad \\u escape");
                    appendUtf8(out, static_cast<unsigned>(code));
                    pos_ += 4;
                    break;
                }
                default:
                    out += c;  // '"', '\\', '/'
            }
        }
        if (pos_ >= s_.size()) fail("unterminated string");
        ++pos_;  // the closing quote
        return out;
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

// ---- From JSON to the report ----

// Thrown with the path of the member that is missing or of the wrong kind.
struct FieldError {
    std::string message;
};

// A missing member and a value that is not an object both give the same "no member" message naming
// where.
const Json& member(const Json& object, const std::string& key, const std::string& where) {
    const Json* v = object.kind == Json::Object ? object.find(key) : nullptr;
    if (v == nullptr) throw FieldError{"no member \"" + key + "\" in " + where};
    return *v;
}

// Returns v itself, so the check can sit inside an expression, as text, flag and items use it.
const Json& ofKind(const Json& v, Json::Kind kind, const std::string& where) {
    static const char* const names[] = {"null",     "true or false", "a number",
                                        "a string", "an array",      "an object"};
    if (v.kind != kind) throw FieldError{where + " is not " + names[kind]};
    return v;
}

std::string text(const Json& object, const std::string& key, const std::string& where) {
    return ofKind(member(object, key, where), Json::String, where + "." + key).text;
}

// Reads the full unsigned 64-bit value. The '-' test is needed because strtoull would accept a
// negative number by wrapping it. errno, cleared first, catches values past 2^64-1, and end must
// reach the end of the text, so "12.0" and "1e3" are refused.
uint64_t count(const Json& v, const std::string& where) {
    const std::string& t = ofKind(v, Json::Number, where).text;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(t.c_str(), &end, 10);
    if (t.empty() || t[0] == '-' || *end != '\0' || errno != 0)
        throw FieldError{where + " is not a count: " + t};
    return n;
}

uint64_t count(const Json& object, const std::string& key, const std::string& where) {
    return count(member(object, key, where), where + "." + key);
}

// Accepts only whole numbers from -1000000 to 1000000, so the cast to int loses nothing; "7" gives
// 7, while "2.5" is refused because end stops at '.'.
int integer(const Json& v, const std::string& where) {
    const std::string& t = ofKind(v, Json::Number, where).text;
    char* end = nullptr;
    const long n = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || n < -1000000 || n > 1000000)
        throw FieldError{where + " is not a small whole number: " + t};
    return static_cast<int>(n);
}

int integer(const Json& object, const std::string& key, const std::string& where) {
    return integer(member(object, key, where), where + "." + key);
}

bool flag(const Json& object, const std::string& key, const std::string& where) {
    return ofKind(member(object, key, where), Json::Bool, where + "." + key).boolean;
}

const std::vector<Json>& items(const Json& object, const std::string& key, const std::string& where) {
    return ofKind(member(object, key, where), Json::Array, where + "." + key).items;
}

// Builds the path of an element: at("fovs", 2) gives "fovs[2]".
std::string at(const std::string& where, std::size_t i) {
    return where + "[" + std::to_string(i) + "]";
}

// Every element must be a string; otherwise the error names it as where.key[i].
std::vector<std::string> texts(const Json& object, const std::string& key, const std::string& where) {
    std::vector<std::string> out;
    const auto& list = items(object, key, where);
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(ofKind(list[i], Json::String, at(where + "." + key, i)).text);
    return out;
}

std::vector<uint64_t> counts(const Json& object, const std::string& key, const std::string& where) {
    std::vector<uint64_t> out;
    const auto& list = items(object, key, where);
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(count(list[i], at(where + "." + key, i)));
    return out;
}

std::vector<int> integers(const Json& object, const std::string& key, const std::string& where) {
    std::vector<int> out;
    const auto& list = items(object, key, where);
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(integer(list[i], at(where + "." + key, i)));
    return out;
}

// A FOV entry: its slot counts by name, in the report's slot order.
FovLedger readFov(const Json& v, const std::vector<std::string>& slotNames, const std::string& where) {
    FovLedger f;
    f.fov = text(v, "fov", where);
    f.readsIn = count(v, "reads_in", where);
    f.readsFiltered = count(v, "reads_filtered", where);
    const Json& slots = ofKind(member(v, "slots", where), Json::Object, where + ".slots");
    // Each slot count is looked up by name in slotNames order, so the members of "slots" may come
    // in any order. A slot name absent from the object throws, and members not in slotNames are
    // ignored.
    for (const std::string& name : slotNames)
        f.slotReads.push_back(count(slots, name, where + ".slots"));
    // dropped is optional; when it is absent the FOV keeps an empty reason.
    if (const Json* dropped = v.find("dropped"))
        f.dropped = ofKind(*dropped, Json::String, where + ".dropped").text;
    return f;
}

ReportOutput readOutput(const Json& v, const std::string& where) {
    ReportOutput o;
    o.slot = text(v, "slot", where);
    o.files = texts(v, "files", where);
    o.reads = count(v, "reads", where);
    o.bases = count(v, "bases", where);
    o.q20Bases = count(v, "q20_bases", where);
    o.q30Bases = count(v, "q30_bases", where);
    o.gcBases = count(v, "gc_bases", where);
    o.nBases = count(v, "n_bases", where);
    return o;
}

ReportCycles readCycles(const Json& v, const std::string& where) {
    ReportCycles c;
    c.read = integer(v, "read", where);
    c.qualitySum = counts(v, "quality_sum", where);
    // The length of quality_sum fixes the number of cycles. Each column of A, C, G, T and N must
    // have that length and fills column k of bases; with 150 quality sums and an A list of 149,
    // the error reads "cycles[0].A has 149 cycles, quality_sum 150".
    c.bases.assign(c.qualitySum.size(), {0, 0, 0, 0, 0});
    const char* const letters[] = {"A", "C", "G", "T", "N"};
    for (int k = 0; k < 5; ++k) {
        const std::vector<uint64_t> column = counts(v, letters[k], where);
        if (column.size() != c.bases.size())
            throw FieldError{where + "." + letters[k] + " has " + std::to_string(column.size()) +
                             " cycles, quality_sum " + std::to_string(c.bases.size())};
        for (std::size_t i = 0; i < column.size(); ++i)
            c.bases[i][k] = column[i];
    }
    return c;
}

ClosePair readClosePair(const Json& v, const std::string& where) {
    ClosePair p;
    p.name1 = text(v, "barcode1", where);
    p.sequence1 = text(v, "sequence1", where);
    p.name2 = text(v, "barcode2", where);
    p.sequence2 = text(v, "sequence2", where);
    p.distance = integer(v, "distance", where);
    p.distances = integers(v, "distances", where);
    return p;
}

void readBarcodes(const Json& b, RunReport& r) {
    const std::string where = "barcodes";
    r.demultiplexed = flag(b, "demultiplexed", where);
    // The JSON member reverse_complement fills reversed.
    r.reversed = flag(b, "reverse_complement", where);
    const auto& regions = items(b, "regions", where);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::string w = at(where + ".regions", i);
        r.regions.emplace_back();
        r.regions.back().startCycle = integer(regions[i], "start", w);
        r.regions.back().length = integer(regions[i], "length", w);
        r.regions.back().mismatchNum = integer(regions[i], "mismatches", w);
    }
    // The layout is rebuilt from the regions just read, not taken from the document, so it must
    // come after the regions loop.
    r.layout = indexLayout(r.regions);
    // The pre-flight counts as checked exactly when the report lists regions.
    r.preflight.checked = !r.regions.empty();
    r.preflight.minDistance = integers(b, "min_distance", where);
    r.preflight.closePairCount = count(b, "close_pairs", where);
    const auto& pairs = items(b, "preflight", where);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        r.preflight.closePairs.push_back(readClosePair(pairs[i], at(where + ".preflight", i)));
    BarcodeTally& t = r.barcodes;
    const auto& perBarcode = items(b, "per_barcode", where);
    for (std::size_t i = 0; i < perBarcode.size(); ++i) {
        const std::string w = at(where + ".per_barcode", i);
        BarcodeCount c;
        c.name = text(perBarcode[i], "barcode", w);
        c.sequence = text(perBarcode[i], "sequence", w);
        c.correct = count(perBarcode[i], "correct", w);
        c.corrected = count(perBarcode[i], "corrected", w);
        c.total = count(perBarcode[i], "total", w);
        t.barcodes.push_back(c);
    }
    t.lookedUp = count(b, "looked_up", where);
    t.undecoded = count(b, "undecoded", where);
    t.ambiguous = count(b, "ambiguous", where);
    const auto& top = items(b, "undecoded_top", where);
    for (std::size_t i = 0; i < top.size(); ++i) {
        const std::string w = at(where + ".undecoded_top", i);
        // Each entry must have a hint member, even when the hint is an empty string.
        t.undecodedTop.push_back(UndecodedSequence{text(top[i], "sequence", w), count(top[i], "count", w),
                                                   text(top[i], "hint", w)});
    }
}

void readDocument(const Json& doc, RunReport& r) {
    const std::string where = "the report";
    ofKind(doc, Json::Object, where);
    r.version = text(doc, "fqtool_version", where);
    r.job = text(doc, "job", where);
    // The member named run supplies the prefix.
    r.prefix = text(doc, "run", where);
    r.command = texts(doc, "command", where);
    r.started = text(doc, "started", where);
    // seconds is the one number read as floating point, with strtod, rather than as a count.
    r.seconds =
        std::strtod(ofKind(member(doc, "seconds", where), Json::Number, "seconds").text.c_str(), nullptr);
    // Slot names must be read before the FOVs, because readFov looks up each FOV's slot counts by
    // these names.
    r.slotNames = texts(doc, "slots", where);
    const auto& fovs = items(doc, "fovs", where);
    for (std::size_t i = 0; i < fovs.size(); ++i)
        r.fovs.push_back(readFov(fovs[i], r.slotNames, at("fovs", i)));
    const auto& outputs = items(doc, "outputs", where);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        r.outputs.push_back(readOutput(outputs[i], at("outputs", i)));
    const auto& cycles = items(doc, "cycles", where);
    for (std::size_t i = 0; i < cycles.size(); ++i)
        r.cycles.push_back(readCycles(cycles[i], at("cycles", i)));
    readBarcodes(ofKind(member(doc, "barcodes", where), Json::Object, "barcodes"), r);
}

}  // namespace

std::string parseRunReport(const std::string& text, RunReport& report) {
    // The report is reset first, so nothing from an earlier use survives; on failure it keeps
    // whatever was read before the failing member.
    report = RunReport();
    try {
        JsonParser parser(text);
        readDocument(parser.document(), report);
    } catch (const JsonError& e) {
        return e.message;
    } catch (const FieldError& e) {
        return e.message;
    }
    return std::string();
}

std::string readRunReport(const std::string& path, RunReport& report) {
    // Binary mode keeps the bytes as written; the whole file is read into memory and parsed in one
    // piece.
    std::ifstream in(path, std::ios::binary);
    // errno from the failed open supplies the cause in the message.
    if (!in) return path + ": cannot open the run report (" + std::strerror(errno) + ")";
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return path + ": read error";
    const std::string problem = parseRunReport(text.str(), report);
    // An empty problem is returned as it is; otherwise the path goes in front.
    return problem.empty() ? problem : path + ": " + problem;
}
