// CAL test fixtures, made by code: a scratch directory and byte-level CAL files, plus the lane
// generator shared with the calLaneGen tool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/calLane.h"

namespace calfix {

// A scratch directory under the working directory, removed with its content at scope end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::current_path() / "caltest.XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header bytes of a CAL file: 8 fixed bytes, and with flag > 0 the 64-byte table padded to
// 1024 bytes (reserved bytes 0xEE).
inline std::string rawHead(uint32_t dnbs, int16_t cycles, int16_t flag, std::vector<uint8_t> table = {}) {
    std::string h;
    putLe(h, dnbs, 4);
    putLe(h, static_cast<uint16_t>(cycles), 2);
    putLe(h, static_cast<uint16_t>(flag), 2);
    if (flag <= 0) return h;
    table.resize(64, 0);
    h.append(table.begin(), table.end());
    h.append(1024 - h.size(), static_cast<char>(0xEE));
    return h;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A one-FOV lane in `ws` with plain random calls.
inline callane::LaneSpec smallLane(const std::string& ws, uint32_t dnbs, int cycles, bool twoBit) {
    callane::LaneSpec s;
    s.workspace = ws;
    s.dnbs = dnbs;
    s.cycles = cycles;
    s.twoBit = twoBit;
    s.seed = 7;
    return s;
}

// Writes the CAL file of FOV (col, row) of `s` (directories included) and returns its calls.
inline callane::FovCalls writeFov(const callane::LaneSpec& s, int col = 1, int row = 1) {
    std::filesystem::create_directories(callane::calDir(s));
    callane::FovCalls f = callane::generateFov(s, col, row);
    callane::writeCalFile(callane::calFilePath(s, col, row), s, f);
    return f;
}

}  // namespace calfix
