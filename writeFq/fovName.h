// Names of fields of view: a FOV of column c and row r is "C%03dR%03d" ("C001R012"), the name of
// its CAL file and the FOV part of its read names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Characters of a FOV name.
constexpr std::size_t kFovNameLength = 8;

// The name of the FOV of (col, row); columns and rows above 999 get more digits.
std::string fovName(int col, int row);

// True when text is exactly a FOV name: 'C', three digits, 'R', three digits; then col and row hold
// its column and row (left unchanged otherwise).
bool parseFovName(std::string_view text, int& col, int& row);

// True when text is exactly a FOV name, whatever its column and row.
bool isFovName(std::string_view text);
