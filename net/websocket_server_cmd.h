// The WebSocket server with a command dispatcher: every message goes to a
// handler from a text table or a binary table, and the handler's result is
// sent back on the same connection as one message.
#pragma once

#include "core/data_view.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/regex.h"
#include "core/string_format.h"
#include "core/text_utils.h"
#include "net/websocket_frame.h"
#include "net/websocket_server.h"

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// A row of the text table; the terminator has a null name and carries the
// reply to unknown commands as its help.
template <class T>
struct TxtCommand {
    // Nonzero makes name an extended regular expression, tried without regard to case on the whole
    // message; zero compares name with the message's first word only.
    uint8_t isRegex;
    const char* name;
    // args is never empty. A plain row gets the message's words with the command itself at index
    // 0; a regex row gets the whole message as its single element.
    std::function<std::string(std::vector<std::string>& args, const char* help, CPortIO_WebSocket<T>* connection)> handler;
    const char* help;
};

// A row of the binary table, selected by the message's first byte; the
// terminator has code 0.
template <class T, class C = unsigned char>
struct BinCommand {
    C code;
    // view covers the whole message, code byte included, and pos arrives as 1, just past that
    // byte. An empty result sends no answer.
    std::function<std::vector<unsigned char>(CDataView& view, unsigned long& pos, CPortIO_WebSocket<T>* connection)> handler;
    const char* help;
};

// SetCommandTables, SetHelpCommand and InstallDispatcher belong before Open, because each
// connection takes the on-message callback once, when its handshake completes. From then on every
// message enters OnMessage, which picks the table by opcode.
template <class T, class C = unsigned char>
class CPortIO_WebSocketServerCmd : public CPortIO_WebSocketServer<T>
{
public:
    using Connection = CPortIO_WebSocket<T>;

    // The readers end before the tables and the help name go.
    ~CPortIO_WebSocketServerCmd() override { this->Close(); }

    // Only the pointers are kept and no lock is taken, so both tables must outlive the server and
    // stay unchanged while connections run. Either may be null if that kind of message is not
    // served.
    void SetCommandTables(const TxtCommand<T>* text, const BinCommand<T, C>* binary)
    {
        m_txtTable = text;
        m_binTable = binary;
    }
    void SetHelpCommand(const std::string& name) { m_helpName = name; }
    // Installs OnMessage as the server's on-message callback.
    void InstallDispatcher()
    {
        this->SetOnMessage([this](Connection* c, unsigned char* d, uint64_t n, int op) { OnMessage(c, d, n, op); });
    }

    void OnMessage(Connection* connection, unsigned char* data, uint64_t length, int opcode)
    {
        if (opcode == WS_BINARY) {
            OnBinary(connection, data, length);
        } else if (opcode == WS_TEXT) {
            // The length is not passed on: OnText reads up to the first NUL, so the data must be
            // NUL-terminated.
            OnText(connection, reinterpret_cast<const char*>(data));
        } else {
            LogPrintf(L"invalid OPT->%d\n", opcode);
            connection->Close();
        }
    }

private:
    void OnBinary(Connection* connection, unsigned char* data, uint64_t length)
    {
        if (!m_binTable) {
            LogPrintf(L"BIN Command table is NULL\n");
            connection->Close();
            return;
        }
        if (length == 0) {
            LogPrintf(L"BIN Command size error\n");
            connection->Close();
            return;
        }
        CDataView view(data, 0, uint32_t(length));
        const C code = C(view.getUint8());
        const BinCommand<T, C>* row = m_binTable;
        // The scan stops at the terminator or at the first row with this code, so a later
        // duplicate is never reached. A message whose first byte is 0 can match only the
        // terminator and counts as not found.
        while (row->code != 0 && row->code != code)
            ++row;
        if (row->code == 0) {
            LogPrintf(L"BIN Command=%X not found\n", unsigned(code));
            connection->Close();
            return;
        }
        unsigned long pos = 1;
        std::vector<unsigned char> reply;
        // No exception may leave the dispatcher for the thread that delivers messages. A failed
        // binary command closes the connection, whereas a failed text command is answered with an
        // error text.
        try {
            reply = row->handler(view, pos, connection);
        } catch (const std::exception& e) {
            LogPrintf(L"ERROR: BIN Command=%X failed: %s\n", unsigned(code), LogText(e.what()));
            connection->Close();
            return;
        } catch (...) {
            LogPrintf(L"ERROR: BIN Command=%X failed\n", unsigned(code));
            connection->Close();
            return;
        }
        if (!reply.empty())
            connection->SendMsg(WS_BINARY, reply.data(), uint32_t(reply.size()));
    }

    void OnText(Connection* connection, const char* text)
    {
        if (!m_txtTable) {
            LogPrintf(L"TXT Command table is NULL\n");
            return;
        }
        std::vector<std::string> words = Split(text, ' ', true);
        // Help is recognised only as the sole word, and before the table is searched, so it hides
        // a row of the same name for one-word messages. With further words the message goes to the
        // table as usual.
        if (words.size() == 1 && StrIEqual(words[0], m_helpName.c_str())) {
            const std::string listing = HelpListing();
            connection->SendMsg(WS_TEXT, listing.data(), uint32_t(listing.size()));
            return;
        }
        const TxtCommand<T>* row = m_txtTable;
        // Rows are tried in table order and the first match wins, so a broad pattern must stand
        // below the narrower rows it would swallow. A message without words skips the loop,
        // leaving row on the first entry instead of the terminator.
        for (; row->name && !words.empty(); ++row) {
            if (row->isRegex) {
                CRegex pattern(row->name, std::regex_constants::extended | std::regex_constants::icase);
                if (!pattern.Search(text))
                    continue;
                // The pattern has only selected the row; the handler gets the text unsplit and
                // takes it apart itself.
                std::vector<std::string> whole{text};
                Reply(connection, *row, whole);
                return;
            }
            if (StrIEqual(words[0], row->name)) {
                Reply(connection, *row, words);
                return;
            }
        }
        // This must come before the unknown-command reply: with no words there is no words[0] to
        // log, and row does not stand on the terminator whose help is that reply.
        if (words.empty()) {
            LogPrintf(L"empty message\n");
            return;
        }
        LogPrintf(L"command not found %s\n", LogText(words[0]));
        // Here row is the terminator. A null help still sends a message, an empty one, so the
        // client gets an answer to each unknown command.
        const char* unknown = row->help ? row->help : "";
        connection->SendMsg(WS_TEXT, unknown, uint32_t(std::strlen(unknown)));
    }

    // A handler that throws is answered with an ERROR text.
    void Reply(Connection* connection, const TxtCommand<T>& row, std::vector<std::string>& args)
    {
        std::string reply;
        try {
            reply = row.handler(args, row.help, connection);
        } catch (const std::exception& e) {
            LogPrintf(L"ERROR: command %s failed: %s\n", LogText(args[0]), LogText(e.what()));
            reply = std::string("ERROR: ") + e.what();
        } catch (...) {
            LogPrintf(L"ERROR: command %s failed\n", LogText(args[0]));
            reply = "ERROR";
        }
        // The reply is cut at its first NUL: a handler returning the four bytes "OK", NUL, "x"
        // sends 2. A length of 0 sends nothing, so a handler stays silent by returning an empty
        // string.
        const size_t length = std::strlen(reply.c_str());
        if (length)
            connection->SendMsg(WS_TEXT, reply.data(), uint32_t(length));
    }

    // Needs a text table, which OnText has checked before calling; the binary table is optional.
    // Regex rows list their help alone, since the pattern would tell a user little, so that help
    // has to name the command too.
    std::string HelpListing() const
    {
        std::string listing;
        for (const TxtCommand<T>* row = m_txtTable; row->name; ++row)
            listing += row->isRegex ? StringFormat("%s\n", row->help) : StringFormat("%s %s\n", row->name, row->help);
        // The width of 2 pads the code with zeros: code 10 is listed as [0x0A].
        if (m_binTable)
            for (const BinCommand<T, C>* row = m_binTable; row->code != 0; ++row)
                listing += StringFormat("[0x%0*X] %s\n", 2, unsigned(row->code), row->help);
        return listing;
    }

    const TxtCommand<T>* m_txtTable = nullptr;
    const BinCommand<T, C>* m_binTable = nullptr;
    std::string m_helpName;
};
