// The library's entry points: run one conversion, log its parameters.
#pragma once

#include "Logging.h"
#include "fastqParameters.h"

// The driver's logger, channel "writefastq.generateFastq".
extern Tarn::Log::Logger gfLog;

// Writes the record to the driver's log at info.
void print_fq_params(const fastqParameters& p);

// Most cycles a CAL file can hold (its cycle count is a signed 16-bit number).
constexpr int kMaxCalCycles = 32767;

// Result of a CAL run that converted every usable FOV and completed its outputs, but dropped FOVs
// whose CAL file was present and could not be used (each named on standard error).
constexpr int kResultFovsDropped = -5;

// Runs one whole conversion. Returns 0 on success, -1 when the run could not be set up (no usable
// CAL header, more cycles than a CAL file holds, outputs refused before any file was created, the
// engine's init failed, or memory ran out), -2 when writing output failed, -3 for an unknown
// data_mode, -4 when the input could not be read completely: malformed or unreadable FASTQ (what was
// read before is written), or a CAL run that could load none of its fields of view;
// kResultFovsDropped (-5) as described there. A run that ends with -5 or 0 has renamed its outputs
// into place; any other ends with them under their ".partial" names (said on standard error).
// Stores the resolved thread count in p.thread_number.
int generateFastqImplTP(fastqParameters& p);
