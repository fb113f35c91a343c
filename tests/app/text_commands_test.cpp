/*
 * Calls the text command handlers directly with words already split, and compares the replies and
 * the state they change: the log flags, the console echo and the trigger of an engine reached
 * through a connection. Both command tables are then read to fix the order, names and help texts
 * of their rows and the entries that end them. Tests that alter the process-wide log settings run
 * in a fixture that puts them back.
 */
#include "app/about_text.h"
#include "app/command_tables.h"
#include "app/text_commands.h"

#include "acquisition/orvane_minicrate.h"
#include "core/log.h"
#include "net/websocket.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Keeps the process-wide log settings as a test found them.
class LogSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_flags = g_LogFlags.load();
        m_echo = g_ConsoleEcho.load();
    }
    // GoogleTest also runs this after a failed assertion in the test body, so later tests find the
    // settings unchanged either way.
    void TearDown() override
    {
        g_LogFlags = m_flags;
        g_ConsoleEcho = m_echo;
    }

private:
    uint32_t m_flags = 0;
    uint8_t m_echo = 0;
};

// The words are taken by value because a handler wants a CmdArgs it may modify; this also lets a
// test pass a braced list. The connection stays null for handlers tested without one.
std::string Call(std::string (*handler)(CmdArgs&, const char*, CmdConnection*), CmdArgs args,
                CmdConnection* connection = nullptr)
{
    return handler(args, "", connection);
}

} // namespace

using ConsoleLogCommand = LogSettings;

// The low four bits of the flags word go to bits 5 to 8 and the level to the low four bits. For
// 0x1E2 with flags 5 and level 1, 5 shifted left by 5 is 0xA0, and with level 1 that makes 0x0A1.
// A missing level is kept: 0x022 with flags 8 gives 0x100 plus the old 2. A nonzero echo number is
// stored as 1, so " +3" turns the echo on.
TEST_F(ConsoleLogCommand, EchoTraceFlagsAndLevel)
{
    struct Case {
        CmdArgs args;
        uint32_t flagsBefore;
        uint8_t echoBefore;
        std::string reply;
        uint32_t flagsAfter;
        uint8_t echoAfter;
    } cases[] = {
        // The echo alone leaves the flags and the level.
        {{"ConsoleLog", "1"}, 0x1E2, 0, "OK", 0x1E2, 1},
        {{"consolelog", "0"}, 0x1E2, 1, "OK", 0x1E2, 0},
        // Flags 5: TRACE_SOCKET and TRACE_HTTPSERVER; level 1: warnings.
        {{"ConsoleLog", "0", "5", "1"}, 0x1E2, 1, "OK", 0x0A1, 0},
        {{"ConsoleLog", "1", "0", "0"}, 0x1E2, 0, "OK", 0x000, 1},
        {{"ConsoleLog", "1", "8"}, 0x022, 0, "OK", 0x102, 1},
        // Bits of the number above bit 3 are ignored; bit 4 and the bits
        // above the trace flags are never touched.
        {{"ConsoleLog", "1", "16", "2"}, 0xFFFFFFF0, 0, "OK", 0xFFFFFE12, 1},
        {{"ConsoleLog", "1", "-1", "-1"}, 0x10, 0, "OK", 0x1FF, 1},
        // Numbers by the atoi rules: what is no number reads as 0, an
        // overflow saturates.
        {{"ConsoleLog", "yes", "x", "2x"}, 0x1E0, 1, "OK", 0x002, 0},
        {{"ConsoleLog", " +3", "99999999999", "0"}, 0x000, 0, "OK", 0x1E0, 1},
        {{"ConsoleLog", "-0"}, 0x1E2, 1, "OK", 0x1E2, 0},
        // Words past the level are ignored.
        {{"ConsoleLog", "1", "1", "1", "7"}, 0x1E2, 0, "OK", 0x021, 1},
        {{"ConsoleLog"}, 0x1E2, 0, "ERROR: 100, invalid argument", 0x1E2, 0},
    };
    for (const Case& c : cases) {
        // The handler changes both globals, so each row sets its own starting values and does not
        // depend on the rows before it.
        g_LogFlags = c.flagsBefore;
        g_ConsoleEcho = c.echoBefore;
        const std::string reply = Call(CmdConsoleLog, c.args);
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(reply, c.reply) << line;
        EXPECT_EQ(g_LogFlags.load(), c.flagsAfter) << line << std::hex << g_LogFlags.load();
        EXPECT_EQ(g_ConsoleEcho.load(), c.echoAfter) << line;
    }
}

// The version is spelled out in full, so this text has to change together with the one CmdVersion
// returns.
TEST(InformationCommands, VersionAndAboutIgnoreTheirArguments)
{
    EXPECT_EQ(Call(CmdVersion, {"Version"}), "V3.5-30-ga102182");
    EXPECT_EQ(Call(CmdVersion, {"VERSION", "x", "y"}), "V3.5-30-ga102182");
    // Read from the source tree when the test runs, so that tree must still be in place. The check
    // for an empty text keeps two empty strings from passing as equal.
    const std::string about = ReadFileBytes(TOVRIN_SOURCE_DIR "/app/copyright.txt");
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(std::string(AboutText()), about);
    EXPECT_EQ(Call(CmdAbout, {"About", "x"}), about);
}

using LogCommand = LogSettings;

TEST_F(LogCommand, OnlyDelIsReplaced)
{
    g_ConsoleEcho = 0;
    LogPrintf(L"log command: del[\x7F] e-acute[\u00E9] euro[\u20AC] tab[\t]\n");
    const std::string reply = Call(CmdLog, {"Log"});
    // The reply is UTF-8: U+00E9 becomes two bytes and U+20AC three. The tab is a control
    // character too, but stays.
    EXPECT_NE(reply.find("log command: del[.] e-acute[\xC3\xA9] euro[\xE2\x82\xAC] tab[\t]\n"), std::string::npos);
    EXPECT_EQ(reply.find('\x7F'), std::string::npos);
    // Read after the reply was made, so the file may have grown since; the comparison below
    // therefore covers the shorter of the two lengths. Replacing DEL here as well swaps one byte
    // for one, so positions still agree.
    std::string file = g_LogFile->ReadAll();
    for (char& c : file)
        if (c == '\x7F')
            c = '.';
    // The whole file, as it stood.
    EXPECT_EQ(reply.substr(0, file.size()), file.substr(0, reply.size()));
}

TEST(RunControlCommands, ArmTriggerClearsTheFoundFlag)
{
    COrvaneMinicrate engine;
    CPortIO_WebSocket<wsdata> connection;
    // The connection does not own the engine, a local here. The engine is declared first and so
    // destroyed last.
    connection.Data().minicrate = &engine;
    engine.trigger.found = true;
    EXPECT_EQ(Call(CmdArmTrigger, {"ArmTrigger"}, &connection), "OK");
    EXPECT_FALSE(engine.trigger.found);
    // Arming again with the flag already clear, and with a word too many, gives the same reply.
    EXPECT_EQ(Call(CmdArmTrigger, {"armtrigger", "extra"}, &connection), "OK");
    EXPECT_FALSE(engine.trigger.found);
}

TEST(CommandTables, RowsInOrderWithTheirHelpTexts)
{
    struct Row {
        std::string name;
        std::string help;
    };
    const std::vector<Row> expected = {
        {"Start", "<run number> : Start Run"},
        {"Stop", ": Stop Run"},
        {"Set", "<param> <value> : set parameter"},
        {"Save", ": Save configuration"},
        {"Version", ": print version app"},
        {"help", " [param]: print commands help or param list"},
        {"Log", " : Read App Log"},
        {"ConsoleLog",
         "<0/1> [<flags> <level>] :Enable Log on console flags (bit0=TRACE_SOCKET, bit1=TRACE_WEBSOKET, "
         "bit2=TRACE_HTTPSERVER, bit3=TRACE_FREETYPE) level: 0=error, 1=warning, 2=info"},
        {"ExportData", "<id> :Export data"},
        {"Resume", " : Resume Link error"},
        {"About", " : About Program"},
        {"ReadRegs", " : Read all Regs"},
        {"FirmUpdate", "<board> <filename>: Update STD FPGA Firmware"},
        {"ArmTrigger", " : Arm Trigger"},
    };
    // Declared outside the loop because it is needed afterwards: it then counts the rows and
    // points at the closing entry, whose name is null and whose help is the text for an invalid
    // command.
    size_t i = 0;
    for (; CMD_TABLE_TXT[i].name; ++i) {
        // Ends the test before expected is read past its end when the table has more rows; the
        // count after the loop catches a table with fewer.
        ASSERT_LT(i, expected.size());
        EXPECT_EQ(CMD_TABLE_TXT[i].isRegex, 0);
        EXPECT_EQ(CMD_TABLE_TXT[i].name, expected[i].name);
        EXPECT_EQ(CMD_TABLE_TXT[i].help, expected[i].help);
        EXPECT_TRUE(CMD_TABLE_TXT[i].handler);
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_STREQ(CMD_TABLE_TXT[i].help, "ERROR: Invalid Command");
    // The one binary row, then the terminator.
    EXPECT_EQ(CMD_TABLE_BIN[0].code, 0x06);
    EXPECT_STREQ(CMD_TABLE_BIN[0].help, "<binjson> : Json Command");
    EXPECT_TRUE(CMD_TABLE_BIN[0].handler);
    // Code 0 closes this table as the null name closes the text table, so 0 cannot serve as a
    // command code.
    EXPECT_EQ(CMD_TABLE_BIN[1].code, 0);
    EXPECT_EQ(CMD_TABLE_BIN[1].help, nullptr);
}
