/*
 * Formats a column and row as a FOV name, and checks a name character by character before turning
 * its two digit triples back into numbers.
 */
#include "fovName.h"

#include <cstdio>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Expects three digit characters, as isFovName checks; "012" gives 0*100 + 1*10 + 2 = 12.
int threeDigits(const char* p) {
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

}  // namespace

std::string fovName(int col, int row) {
    char name[32];
    std::snprintf(name, sizeof name, "C%03dR%03d", col, row);
    return name;
}

bool isFovName(std::string_view text) {
    return text.size() == kFovNameLength && text[0] == 'C' && isDigit(text[1]) && isDigit(text[2]) &&
           isDigit(text[3]) && text[4] == 'R' && isDigit(text[5]) && isDigit(text[6]) && isDigit(text[7]);
}

bool parseFovName(std::string_view text, int& col, int& row) {
    // Checking first leaves col and row unchanged on a malformed name.
    if (!isFovName(text)) return false;
    col = threeDigits(text.data() + 1);
    row = threeDigits(text.data() + 5);
    return true;
}
