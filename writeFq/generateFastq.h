// The library's entry points: run one conversion, log its parameters.
#pragma once

#include "Logging.h"
#include "fastqParameters.h"

// The driver's logger, channel "writefastq.generateFastq".
extern Tarn::Log::Logger gfLog;

// Writes the record to the driver's log at info.
void print_fq_params(const fastqParameters& p);

// Runs one whole conversion. Returns 0 on success, -1 when the run could not be set up (no usable
// CAL header, or the engine's init failed), -2 when writing output failed, -3 for an unknown
// data_mode, -4 when the input could not be read completely: malformed or unreadable FASTQ (what was
// read before is written), or a CAL run that could load none of its fields of view.
// Stores the resolved thread count in p.thread_number.
int generateFastqImplTP(fastqParameters& p);
