// Engineering notation for plot read-outs: a mantissa between 1 and 999 with
// a fixed number of significant digits, then an SI prefix and a unit, or a
// power of ten that is a multiple of 3.
#pragma once

#include <string>

// Writes value with digits significant digits (limited to 3..9) into out and
// returns the text's length. A null unit selects exponent notation ("12.3e+3");
// a unit, even an empty one, selects SI prefixes ("1.23mV").
int FormatEngValue(std::wstring& out, int digits, double value, const wchar_t* unit);

// FormatEngValue with an empty unit, as UTF-8.
std::string FormatEngValueA(int digits, double value);

// How many significant digits value needs when it is known to within
// resolution; 3 by default.
int SignificantDigits(double value, double resolution);
