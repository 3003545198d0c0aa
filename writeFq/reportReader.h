// Reading a run report back: <prefix>.report.json, as reportJson writes it, into a RunReport, so
// that the reports of runs over parts of a lane can be added up into the report of the whole lane.
//
// The reader takes any well-formed JSON (members in any order, any blanks) but only the members
// reportJson writes. Every count is read exactly (as a 64-bit integer). What reportJson derives on
// writing is not read: the run totals (reads_in, reads_written, reads_filtered), the percentages of
// the outputs and the layout of the barcode regions, which is rebuilt from the regions.
#pragma once

#include <string>

struct RunReport;

// Parses the text of a report into report. Returns an empty string, or what is wrong (the member
// and, for malformed JSON, the byte offset); the caller adds the file name.
std::string parseRunReport(const std::string& text, RunReport& report);

// Reads the report at path. Returns an empty string, or a message naming the file and what is wrong.
std::string readRunReport(const std::string& path, RunReport& report);
