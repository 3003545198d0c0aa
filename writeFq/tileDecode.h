// Decoding of a FOV's calls a tile of DNBs at a time.
//
// A FOV's calls are stored cycle by cycle, while FASTQ records need them DNB by DNB. A tile of
// kTileDnbs DNBs is taken through every cycle: its calls of one cycle are one contiguous run of
// the cycle block, and its decoded rows stay in the first-level cache. Two decoders give the same
// results: a scalar one for every encoding, and for 8-bit calls a vector one that decodes 16 DNBs
// per instruction into cycle-major tiles and turns them into rows by 16 x 16 transposes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calToFastq.h"

// Everything one cycle's pass needs.
struct CycleStep {
    const unsigned char* block;  // the cycle's calls (after the prefix)
    int cycle;
    bool checked;
    unsigned lowQualityChar;  // q at or below this is low quality
    bool lastOfRead;
    unsigned errorLimit;
    bool resetG;  // first cycle of read 2
    unsigned gLimit;
};

// The steps of `cycles` cycle blocks of a FOV of dnbNumber DNBs laid out as in a read slot.
std::vector<CycleStep> cycleSteps(const unsigned char* calData, int cycles, int dnbNumber, int read2Start,
                                  int twoBitMode, const CycleFilterTable& table);

// Bytes from one row of a tile to the next: the cycle count rounded up to 16 (the vector decoder
// writes whole 16-byte pieces of a row).
std::size_t tileRowStride(int cycles);

// Decodes DNBs [d0, d1) (d1 - d0 <= kTileDnbs) through every cycle into rows of `stride` bytes
// (at least tileRowStride(cycles)): DNB d's letters in bases + (d - d0) * stride, its quality
// characters likewise in quals; bytes of a row past the cycle count are not defined. Sets
// words[d - d0] to 0 for a passing DNB and non-zero for a failing one by `filterMode` and the
// steps (a quality failure gives the cycle count, a poly-G failure 3). Uses the vector decoder
// when it applies (8-bit calls, fewer than 16384 cycles, a vector unit), else the scalar one.
void decodeTile(const std::vector<CycleStep>& steps, const CallDecoder& dec, int d0, int d1, char* bases,
                char* quals, std::size_t stride, unsigned int* words, int filterMode);

// The same through the scalar decoder only (the reference the vector decoder is held to).
void decodeTileScalar(const std::vector<CycleStep>& steps, const CallDecoder& dec, int d0, int d1,
                      char* bases, char* quals, std::size_t stride, unsigned int* words, int filterMode);
