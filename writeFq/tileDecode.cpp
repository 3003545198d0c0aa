#include "tileDecode.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The filter word of a DNB that failed the poly-G check (any non-zero word fails its DNB; the
// quality check sets the cycle count).
constexpr unsigned int kPolyGFailedWord = 3;

// Cycle counts the vector decoder takes: its 16-bit filter counters hold up to twice the count.
constexpr int kMaxVectorCycles = 16383;

constexpr std::size_t kPieceBytes = 16;  // calls of one vector

void combinePolyG(unsigned int* words, int count, const uint8_t* gFlag, int filterMode) {
    const bool polyGOnly = filterMode == 3 || filterMode == 5;
    const bool polyGOrQuality = filterMode == 4 || filterMode == 6;
    if (!polyGOnly && !polyGOrQuality) return;
    for (int k = 0; k < count; ++k) {
        if (gFlag[k]) {
            words[k] = kPolyGFailedWord;
        } else if (polyGOnly) {
            words[k] = 0;
        }
    }
}

// Decodes the calls of DNBs [d0, d1) in one cycle into their rows and updates their filter state
// (words, poly-G counts and flags, index d - d0).
template <bool TwoBit>
void transCycle(const CycleStep& s, const CallDecoder& dec, int d0, int d1, std::size_t stride,
                unsigned cycles, char* bases, char* quals, unsigned int* words, uint32_t* gCount,
                uint8_t* gFlag) {
    for (int d = d0; d < d1; ++d) {
        unsigned code;
        if (TwoBit) {
            const unsigned v = s.block[d >> 1];
            code = (d & 1) ? (v & 0xF) : (v >> 4);
        } else {
            code = s.block[d];
        }
        const char base = TwoBit ? dec.base2[code] : dec.base8[code];
        const char q = TwoBit ? dec.qual2[code] : dec.qual8[code];
        const int k = d - d0;
        const std::size_t at = std::size_t(k) * stride + unsigned(s.cycle);
        bases[at] = base;
        quals[at] = q;
        if (!TwoBit && gCount) {
            if (s.resetG && gCount[k] <= s.gLimit) gCount[k] = 0;
            if (s.checked && !gFlag[k] && base == 'G' && ++gCount[k] > s.gLimit) gFlag[k] = 1;
        }
        if (s.checked && static_cast<unsigned char>(q) <= s.lowQualityChar) ++words[k];
        if (s.lastOfRead) words[k] = words[k] > s.errorLimit ? cycles : 0;
    }
}

#ifdef __SSE2__

// 16 bytes aligned for vector loads and stores.
struct alignas(16) VectorBytes {
    unsigned char bytes[16];
};

constexpr int kVectors = kTileDnbs / 16;  // call vectors per cycle of a tile
constexpr int kLanes = kTileDnbs / 8;     // 16-bit counter vectors of a tile

// Transposes 16 rows of 16 bytes: out[j] byte i = in[i] byte j. Each round interleaves row i with
// row i + 8, which rotates the 8-bit index (row, byte) left by one bit; four rounds swap its halves.
inline void interleaveRows(const __m128i* in, __m128i* out) {
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = _mm_unpacklo_epi8(in[i], in[i + 8]);
        out[2 * i + 1] = _mm_unpackhi_epi8(in[i], in[i + 8]);
    }
}

inline void transpose16(__m128i r[16]) {
    __m128i t[16];
    interleaveRows(r, t);
    interleaveRows(t, r);
    interleaveRows(r, t);
    interleaveRows(t, r);
}

// Writes the cycle-major tile `tile` (kTileDnbs bytes per cycle, `cycles` rounded up to 16 of them)
// of `count` DNBs as rows of `stride` bytes.
void tileToRows(const unsigned char* tile, std::size_t paddedCycles, int count, char* rows,
                std::size_t stride) {
    __m128i r[16];
    for (std::size_t c0 = 0; c0 < paddedCycles; c0 += kPieceBytes) {
        for (int k0 = 0; k0 < count; k0 += 16) {
            for (int i = 0; i < 16; ++i)
                r[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(tile + (c0 + i) * kTileDnbs + k0));
            transpose16(r);
            const int rows16 = std::min(16, count - k0);
            for (int j = 0; j < rows16; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + std::size_t(k0 + j) * stride + c0), r[j]);
        }
    }
}

// The filter state of a tile in 16-bit lanes: lane vector l holds DNBs 8l .. 8l + 7.
struct VectorFilterState {
    __m128i words[kLanes];
    __m128i gCount[kLanes];
    __m128i gFlag[kLanes];  // all ones once failed
};

inline __m128i lowHalf(__m128i bytes) {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}
inline __m128i highHalf(__m128i bytes) {
    return _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
}

inline __m128i clampedLimit(unsigned limit) {
    return _mm_set1_epi16(static_cast<short>(std::min<unsigned>(limit, 32767)));
}

// The 8-bit vector decoder: as decodeTileScalar for 8-bit calls (base code in bits 7-6, Phred value
// in bits 5-0, N at Phred 0). `cycleTiles` is scratch of 2 x paddedCycles x kTileDnbs bytes.
void decodeTile8(const std::vector<CycleStep>& steps, int d0, int d1, char* bases, char* quals,
                 std::size_t stride, unsigned int* words, int filterMode, unsigned char* cycleTiles) {
    const int count = d1 - d0;
    const auto cycles = static_cast<unsigned>(steps.size());
    const std::size_t padded = tileRowStride(int(cycles));
    unsigned char* letterTile = cycleTiles;
    unsigned char* qualityTile = cycleTiles + padded * kTileDnbs;
    const bool polyG = filterMode > 2;

    const __m128i phredMask = _mm_set1_epi8(0x3F);
    const __m128i codeMask = _mm_set1_epi8(0x03);
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i offset33 = _mm_set1_epi8(33);
    const __m128i letterA = _mm_set1_epi8(BASE[0]);
    const __m128i code1 = _mm_set1_epi8(1), code2 = _mm_set1_epi8(2), code3 = _mm_set1_epi8(3);
    const __m128i flipC = _mm_set1_epi8(static_cast<char>(BASE[0] ^ BASE[1]));
    const __m128i flipG = _mm_set1_epi8(static_cast<char>(BASE[0] ^ BASE[2]));
    const __m128i flipT = _mm_set1_epi8(static_cast<char>(BASE[0] ^ BASE[3]));
    const __m128i letterN = _mm_set1_epi8('N');
    const __m128i letterG = _mm_set1_epi8('G');
    const __m128i cycleWord = _mm_set1_epi16(static_cast<short>(cycles));

    VectorFilterState f;
    for (int l = 0; l < kLanes; ++l)
        f.words[l] = f.gCount[l] = f.gFlag[l] = zero;

    alignas(16) unsigned char lastCalls[kTileDnbs] = {};
    for (const CycleStep& s : steps) {
        const unsigned char* calls = s.block + d0;
        if (count < kTileDnbs) {  // never read past the cycle block
            std::memcpy(lastCalls, calls, std::size_t(count));
            calls = lastCalls;
        }
        // Phred + 33 <= lowQualityChar, as Phred <= lowQualityChar - 33 (no call is low below 33).
        const bool anyLow = s.checked && s.lowQualityChar >= 33;
        const __m128i lowBound =
            _mm_set1_epi8(static_cast<char>(anyLow ? std::min(s.lowQualityChar - 33, 255u) : 0u));
        const __m128i gLimit = clampedLimit(s.gLimit);
        unsigned char* letterRow = letterTile + std::size_t(s.cycle) * kTileDnbs;
        unsigned char* qualityRow = qualityTile + std::size_t(s.cycle) * kTileDnbs;
        for (int v = 0; v < kVectors; ++v) {
            const __m128i code = _mm_loadu_si128(reinterpret_cast<const __m128i*>(calls + v * 16));
            const __m128i phred = _mm_and_si128(code, phredMask);
            const __m128i isN = _mm_cmpeq_epi8(phred, zero);
            const __m128i base = _mm_and_si128(_mm_srli_epi16(code, 6), codeMask);
            __m128i letter = _mm_xor_si128(letterA, _mm_and_si128(_mm_cmpeq_epi8(base, code1), flipC));
            letter = _mm_xor_si128(letter, _mm_and_si128(_mm_cmpeq_epi8(base, code2), flipG));
            letter = _mm_xor_si128(letter, _mm_and_si128(_mm_cmpeq_epi8(base, code3), flipT));
            letter = _mm_or_si128(_mm_and_si128(isN, letterN), _mm_andnot_si128(isN, letter));
            _mm_store_si128(reinterpret_cast<__m128i*>(letterRow + v * 16), letter);
            _mm_store_si128(reinterpret_cast<__m128i*>(qualityRow + v * 16), _mm_add_epi8(phred, offset33));

            for (int half = 0; half < 2; ++half) {
                const int l = 2 * v + half;
                if (polyG) {
                    if (s.resetG)  // a count within the limit starts again in read 2
                        f.gCount[l] = _mm_and_si128(f.gCount[l], _mm_cmpgt_epi16(f.gCount[l], gLimit));
                    if (s.checked) {
                        const __m128i isG = _mm_and_si128(_mm_cmpeq_epi8(letter, letterG), one);
                        const __m128i step =
                            _mm_andnot_si128(f.gFlag[l], half ? highHalf(isG) : lowHalf(isG));
                        f.gCount[l] = _mm_add_epi16(f.gCount[l], step);
                        const __m128i over =
                            _mm_and_si128(_mm_cmpgt_epi16(f.gCount[l], gLimit), _mm_cmpgt_epi16(step, zero));
                        f.gFlag[l] = _mm_or_si128(f.gFlag[l], over);
                    }
                }
                if (anyLow) {
                    const __m128i low =
                        _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(phred, lowBound), zero), one);
                    f.words[l] = _mm_add_epi16(f.words[l], half ? highHalf(low) : lowHalf(low));
                }
                if (s.lastOfRead)
                    f.words[l] =
                        _mm_and_si128(_mm_cmpgt_epi16(f.words[l], clampedLimit(s.errorLimit)), cycleWord);
            }
        }
    }

    alignas(16) uint16_t laneWords[kTileDnbs];
    alignas(16) uint16_t laneFlags[kTileDnbs];
    for (int l = 0; l < kLanes; ++l) {
        _mm_store_si128(reinterpret_cast<__m128i*>(laneWords + 8 * l), f.words[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(laneFlags + 8 * l), f.gFlag[l]);
    }
    uint8_t gFlag[kTileDnbs];
    for (int k = 0; k < count; ++k) {
        words[k] = laneWords[k];
        gFlag[k] = laneFlags[k] != 0;
    }
    if (polyG) combinePolyG(words, count, gFlag, filterMode);

    // The padding cycles of the tiles hold earlier bytes; they land past each row's cycles.
    tileToRows(letterTile, padded, count, bases, stride);
    tileToRows(qualityTile, padded, count, quals, stride);
}

#endif  // __SSE2__

}  // namespace

std::vector<CycleStep> cycleSteps(const unsigned char* calData, int cycles, int dnbNumber, int read2Start,
                                  int twoBitMode, const CycleFilterTable& table) {
    const size_t blockSize = calBlockSize(static_cast<uint32_t>(dnbNumber), twoBitMode);
    std::vector<CycleStep> steps;
    steps.reserve(size_t(cycles));
    unsigned errorLimit = 0;
    for (int c = 0; c < cycles; ++c) {
        const bool checked = c < table.cycles && table.kind(c) != CYCLE_UNCHECKED;
        if (checked) errorLimit = table.errorLimit(c);
        steps.push_back(CycleStep{calData + size_t(c) * blockSize + kCalBlockPrefixSize, c, checked,
                                  checked ? table.threshold(c) + 32u : 0u,
                                  c + 1 == read2Start || c + 1 == cycles, errorLimit, c == read2Start,
                                  c < table.cycles ? table.gLimit(c) : 0u});
    }
    return steps;
}

std::size_t tileRowStride(int cycles) {
    const std::size_t c = std::size_t(std::max(cycles, 0));
    return (c + kPieceBytes - 1) / kPieceBytes * kPieceBytes;
}

void decodeTileScalar(const std::vector<CycleStep>& steps, const CallDecoder& dec, int d0, int d1,
                      char* bases, char* quals, std::size_t stride, unsigned int* words, int filterMode) {
    const auto cycles = static_cast<unsigned>(steps.size());
    const bool polyG = filterMode > 2;
    uint32_t gCount[kTileDnbs] = {};
    uint8_t gFlag[kTileDnbs] = {};
    std::fill(words, words + (d1 - d0), 0u);
    for (const CycleStep& s : steps) {
        if (dec.twoBit) {
            transCycle<true>(s, dec, d0, d1, stride, cycles, bases, quals, words, nullptr, nullptr);
        } else {
            transCycle<false>(s, dec, d0, d1, stride, cycles, bases, quals, words, polyG ? gCount : nullptr,
                              gFlag);
        }
    }
    if (polyG) combinePolyG(words, d1 - d0, gFlag, filterMode);
}

void decodeTile(const std::vector<CycleStep>& steps, const CallDecoder& dec, int d0, int d1, char* bases,
                char* quals, std::size_t stride, unsigned int* words, int filterMode) {
#ifdef __SSE2__
    const int cycles = static_cast<int>(steps.size());
    if (!dec.twoBit && cycles <= kMaxVectorCycles && d1 > d0) {
        // Scratch for the cycle-major tiles, one per thread, grown to the longest run seen.
        thread_local std::vector<VectorBytes> scratch;
        const std::size_t vectors = 2 * tileRowStride(cycles) * kTileDnbs / sizeof(VectorBytes);
        if (scratch.size() < vectors) scratch.resize(vectors);
        decodeTile8(steps, d0, d1, bases, quals, stride, words, filterMode, scratch.data()->bytes);
        return;
    }
#endif
    decodeTileScalar(steps, dec, d0, d1, bases, quals, stride, words, filterMode);
}
