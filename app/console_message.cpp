// OnConsoleMessage: the server's answers as the console shows them.
#include "app/console_terminal.h"

#include "app/console_output.h"
#include "core/string_format.h"
#include "core/utf_convert.h"
#include "net/websocket_frame.h"

#include <cstring>

// Works on wide characters because a C1 control takes two bytes in UTF-8 but is one value here. An
// escape character becomes a question mark, so a clear-screen sequence shows as ?[2J.
std::string ConsoleSafeText(std::string_view text)
{
    std::wstring wide = Utf8ToWideLossy(text);
    for (wchar_t& c : wide) {
        if ((c < 0x20 && c != L'\t' && c != L'\n') || (c >= 0x7F && c <= 0x9F))
            c = L'?';
    }
    return WideToUtf8Lossy(wide);
}

void OnConsoleMessage(ConsoleConnection*, unsigned char* data, uint64_t length, int opcode)
{
    if (opcode == WS_TEXT) {
        const char* text = reinterpret_cast<const char*>(data);
        // Ends at the first zero byte or at length, whichever comes first, so the text needs no
        // terminator.
        const std::string_view answer(text, strnlen(text, size_t(length)));
        const char* format = answer.find("ERROR") != std::string_view::npos ? "\033[91m%s\n\033[39;49m"
                                                                             : "\033[32m%s\n\033[39;49m";
        // The answer is cleaned before the colours are put round it, and it is an argument rather
        // than the format, so its percent signs stay plain text.
        ConsolePrintA(format, ConsoleSafeText(answer));
    } else if (opcode == WS_BINARY) {
        // One write for the whole dump, so nothing else lands inside it.
        std::string dump = StringFormat("\033[93mBINDATA %lld\n\033[39;49m", static_cast<long long>(length));
        dump.reserve(dump.size() + size_t(length) * 16 + 1);
        for (uint64_t i = 0; i < length; ++i) {
            // The break comes before bytes 16, 32 and so on, so a dump of exactly 16 bytes gets no
            // empty row.
            if (i && i % 16 == 0)
                dump += '\n';
            static const char kHex[] = "0123456789ABCDEF";
            dump += "\033[32m0x";
            dump += kHex[data[i] >> 4];
            dump += kHex[data[i] & 15];
            dump += " \033[39;49m";
        }
        dump += '\n';
        ConsoleReply(dump);
    } else {
        ConsolePrintA("\033[91mInvalid data Type %d\n\033[39;49m", opcode);
    }
}
