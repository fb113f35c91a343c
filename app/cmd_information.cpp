#include "acquisition/orvane_minicrate.h"
#include "app/about_text.h"
#include "app/text_commands.h"
#include "core/leading_integer.h"
#include "core/log.h"
#include "core/string_format.h"
#include "core/text_utils.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t kTraceFlags = TRACE_SOCKET | TRACE_WEBSOKET | TRACE_HTTPSERVER | TRACE_FREETYPE;
constexpr uint32_t kLevelBits = 0xF;

} // namespace

std::string CmdVersion(CmdArgs&, const char*, CmdConnection*)
{
    return kVersionText;
}

std::string CmdHelp(CmdArgs& args, const char*, CmdConnection*)
{
    // A lone help is the server's own command listing.
    if (args.size() < 2 || !(StrIEqual(args[1], "param") || StrIEqual(args[1], "set")))
        return kInvalidArgument;
    return COrvaneMinicrate::SetParamList();
}

std::string CmdLog(CmdArgs&, const char*, CmdConnection*)
{
    std::string text = g_LogFile->ReadAll();
    // DEL is the one byte above 126 as a signed char; bytes 0x80 to 0xFF
    // are left alone, so UTF-8 text stays whole.
    std::replace(text.begin(), text.end(), '\x7F', '.');
    return text;
}

std::string CmdConsoleLog(CmdArgs& args, const char*, CmdConnection*)
{
    if (args.size() < 2)
        return kInvalidArgument;
    g_ConsoleEcho = AtoiSaturated(args[1].c_str()) != 0 ? 1 : 0;
    // Bit 4 and the bits above the trace flags are never touched.
    uint32_t flags = g_LogFlags.load();
    uint32_t changed;
    do {
        changed = flags;
        if (args.size() > 2) {
            const unsigned n = unsigned(AtoiSaturated(args[2].c_str()));
            changed &= ~kTraceFlags;
            if (n & 1)
                changed |= TRACE_SOCKET;
            if (n & 2)
                changed |= TRACE_WEBSOKET;
            if (n & 4)
                changed |= TRACE_HTTPSERVER;
            if (n & 8)
                changed |= TRACE_FREETYPE;
        }
        if (args.size() > 3)
            changed = (changed & ~kLevelBits) | (unsigned(AtoiSaturated(args[3].c_str())) & kLevelBits);
    } while (!g_LogFlags.compare_exchange_weak(flags, changed));
    return "OK";
}

std::string CmdAbout(CmdArgs&, const char*, CmdConnection*)
{
    return std::string(AboutText());
}

std::string CmdReadRegs(CmdArgs&, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) {
        // The map is complete once the engine is set up; a board that
        // cannot be read only turns its own line into FAIL. One hold for
        // every board: the command waits for the acquisition once.
        std::lock_guard hold(engine.hwlock);
        std::string reply;
        for (const auto& [slot, board] : engine.boards)
            reply += StringFormat(engine.ReadBoardRegs(slot) ? "BRD %u read OK\n" : "BRD %u read FAIL\n", board.node);
        return reply;
    });
}
