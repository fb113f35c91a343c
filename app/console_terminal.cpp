/*
 * Runs the interactive client: it connects to the local server, sends what the operator types and
 * offers to reconnect after a failure. The calling thread reads and sends lines, while the reader
 * started on connecting delivers the answers to OnConsoleMessage. One connection, one pattern and
 * one writer serve all reconnects. The end of console input ends the terminal, whereas a failed
 * open or send leads to the reconnect prompt.
 */
#include "app/console_terminal.h"

#include "app/console_binary.h"
#include "app/console_output.h"
#include "core/data_writer.h"
#include "core/regex.h"
#include "core/utf_convert.h"
#include "net/websocket_frame.h"

#include <cstring>
#include <exception>

const char kConsoleHelp[] =
    "Terminal commands:\n"
    "clear                        Clear terminal screen\n"
    "auth                         Autentication WS\n"
    "bin[<number>,<number>,....]  WebSocket Binary array message\n"
    "                             <number> example:         10 = 8bit  integer;\n"
    "                                                  (int)10 = 32bit integer;\n"
    "                                                (short)10 = 16bit integer;\n"
    "                                                     0x0A = 8bit  integer;\n"
    "                                                   0x000A = 16bit integer;\n"
    "                                               0x0000000A = 32bit integer;\n"
    "                                                     10.0 = 64bit float;\n"
    "                                                    10.0f = 32bit float;\n"
    "                                                  \"prova\" = string data;\n";

namespace {

// The server's answers may be a whole log or state document.
constexpr size_t kReceiveBuffer = 0x200000;

enum class Outcome { InputEnded, SendFailed };

bool Connect(ConsoleConnection& connection, uint16_t port)
{
    const std::wstring address = FormatWsAddress(port);
    if (!connection.OpenSpec(address.c_str())) {
        ConsolePrintA("\033[95mOpen %s ERROR\n\033[39;49m", WideToUtf8Lossy(address));
        return false;
    }
    ConsolePrintA("\033[95mSuccess\n\033[39;49m");
    // The 2 MiB buffer and the callback are in place before the reader starts, since it depends on
    // both from its first message.
    connection.ReceiveBuffer().resize(kReceiveBuffer);
    connection.SetOnMessage(OnConsoleMessage);
    connection.StartReader();
    ConsolePrintA("CTRL-C to exit!\n");
    return true;
}

// A bin[...] list as a binary message; false when it is refused.
bool BuildFromLine(CRegex& binPattern, const char* line, CDataWriter& writer, bool& isBin)
{
    // Reported apart from the result, so that the caller can tell a line that is no bin list,
    // which may be another command, from a list that was refused.
    isBin = binPattern.Search(line);
    if (!isBin)
        return false;
    std::string list;
    binPattern.GetGroup(1, list);
    try {
        // Exceptions from parsing or writing an element count as a refusal, so a mistyped list
        // costs one error message and not the session.
        return BuildBinaryMessage(list, writer);
    } catch (const std::exception&) {
        return false;
    } catch (int) { // a value type the writer does not write
        return false;
    }
}

Outcome LineLoop(ConsoleConnection& connection, CRegex& binPattern, CDataWriter& writer)
{
    for (;;) {
        const char* line = ReadConsoleLine();
        if (!line)
            return Outcome::InputEnded;
        bool sent = true;
        bool isBin = false;
        const bool built = BuildFromLine(binPattern, line, writer, isBin);
        if (isBin) {
            if (!built) {
                ConsolePrintA("\033[95mBinCmd ERROR\n\033[39;49m");
                continue;
            }
            // The writer is reused, but BuildBinaryMessage starts it at position 0 each time, so
            // bytes left by a refused list do not get into this message.
            sent = connection.SendMsg(WS_BINARY, writer.buffer->data(), uint32_t(writer.pos));
        } else if (std::strcmp(line, "clear") == 0) {
            // Clears the screen and the scrollback, then moves the cursor to the top left.
            ConsolePrintA("\033[2J\033[3J\033[H");
        } else if (std::strcmp(line, "wshelp") == 0) {
            ConsolePrintA("%s\n", kConsoleHelp);
        } else if (std::strcmp(line, "auth") == 0) {
            // This reads further console lines, so the text behind line is no longer valid
            // afterwards. A send failure in there leaves sent true, and the loop goes on with the
            // same connection.
            ConsoleAuthenticate(&connection);
        } else if (!WsIsValidUtf8(reinterpret_cast<const uint8_t*>(line), std::strlen(line))) {
            // A text message must be UTF-8: the server would close the
            // connection for this one.
            ConsolePrintA("\033[95mTextCmd ERROR: not UTF-8, not sent\n\033[39;49m");
        } else {
            sent = connection.SendMsg(WS_TEXT, line, uint32_t(std::strlen(line)));
        }
        if (!sent) {
            ConsolePrintA("\033[95mws.SendMsg ERROR\n\033[39;49m");
            // Closed here because the caller opens the same object again on reconnecting.
            connection.Close();
            return Outcome::SendFailed;
        }
    }
}

} // namespace

std::wstring FormatWsAddress(uint16_t port)
{
    return WStringFormat(L"ws:%s:%u", L"localhost", port);
}

void ConsoleTerminal(uint16_t port)
{
    // Captures what stands between the brackets: bin[1,2] gives 1,2. At least one character is
    // required, so bin[] does not match and is treated as a text command.
    CRegex binPattern("bin[[]([^]]+)[]]");
    ConsoleConnection connection;
    CDataWriter writer;
    for (;;) {
        // LineLoop runs only after a successful connect; a failed one goes straight to the prompt.
        if (Connect(connection, port) && LineLoop(connection, binPattern, writer) == Outcome::InputEnded)
            break;
        ConsolePrintA("\033[95mPress return to reconnect\n\033[39;49m");
        // What is typed here is discarded: a line of any content reconnects, and only the end of
        // input leaves the loop.
        if (!ReadConsoleLine())
            break;
        ConsolePrintA("\033[95mReconnecting....\n\033[39;49m");
    }
    connection.Close();
}
