// Number text of the JSON value, independent of the process locale.
#pragma once

#include <string>

// Appends the number as printf would with the given format ("%g" when
// empty), in the "C" locale.
void AppendNumberText(std::string& out, double number, const std::string& format);
// The same for JSON text: NaN becomes null and an infinity 1e+999 or
// -1e+999 (which reads back as that infinity).
void AppendJsonNumber(std::string& out, double number, const std::string& format);
