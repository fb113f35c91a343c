// Text from outside the program (peers, commands, documents, files) made fit
// for a log message: whatever it holds, the message stays one line and
// carries no terminal code.
#pragma once

#include <string>
#include <string_view>

// Every control character (below 0x20, 0x7F, and the C1 controls 0x80-0x9F,
// which some terminals take as escape codes) becomes \xHH, two upper-case
// hexadecimal digits; all else is kept. UTF-8 is converted as
// Utf8ToWideLossy does: invalid bytes become U+FFFD.
std::wstring LogText(std::string_view utf8);
std::wstring LogText(std::wstring_view wide);

// The same with line feeds kept, for a report of the program's own lines
// that quotes outside text with its line ends already blanked (the JSON
// text reader's error report).
std::wstring LogTextLines(std::string_view utf8);
