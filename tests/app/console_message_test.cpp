/*
 * Captures what the console prints for a received message and compares it exactly, colour
 * sequences included. The opcode picks the form: 1 is text, 2 a hexadecimal dump, and the others
 * tested give an error line. Text from the peer has its control characters replaced before
 * printing, and the closing tests cover that filter, the address and the help.
 */
#include "app/console_terminal.h"

#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The text is taken by value because the handler wants a pointer to writable bytes. The size goes
// along, so zero bytes inside the data reach it.
std::string Printed(std::string data, int opcode)
{
    return CaptureStdout([&] {
        OnConsoleMessage(nullptr, reinterpret_cast<unsigned char*>(data.data()), data.size(), opcode);
    });
}

} // namespace

TEST(OnConsoleMessage, TextIsGreenOrRedWhenItHoldsError)
{
    EXPECT_EQ(Printed("OK", 1), "\033[32mOK\n\033[39;49m");
    EXPECT_EQ(Printed("ERROR: 101, run", 1), "\033[91mERROR: 101, run\n\033[39;49m");
    EXPECT_EQ(Printed("no ERROR here", 1), "\033[91mno ERROR here\n\033[39;49m");
    EXPECT_EQ(Printed("error", 1), "\033[32merror\n\033[39;49m");
    EXPECT_EQ(Printed("", 1), "\033[32m\n\033[39;49m");
    // Only the bytes before a zero byte count.
    EXPECT_EQ(Printed(std::string("OK\0ERROR", 8), 1), "\033[32mOK\n\033[39;49m");
}

TEST(OnConsoleMessage, BinaryIsDumpedSixteenBytesALine)
{
    std::string data;
    for (int i = 0; i < 20; ++i)
        data += char(i == 19 ? 0xAB : i);
    std::string expected = "\033[93mBINDATA 20\n\033[39;49m";
    for (int i = 0; i < 20; ++i) {
        // The break comes before the seventeenth byte, not after the sixteenth.
        if (i == 16)
            expected += "\n";
        char b[32];
        // Going through uint8_t keeps 0xAB at two digits; a signed char would widen to 0xFFFFFFAB.
        std::snprintf(b, sizeof b, "\033[32m0x%02X \033[39;49m", unsigned(uint8_t(data[size_t(i)])));
        expected += b;
    }
    expected += "\n";
    EXPECT_EQ(Printed(data, 2), expected);
    EXPECT_EQ(Printed("", 2), "\033[93mBINDATA 0\n\033[39;49m\n");
}

TEST(OnConsoleMessage, OtherOpcodesAreNamed)
{
    EXPECT_EQ(Printed("x", 3), "\033[91mInvalid data Type 3\n\033[39;49m");
    EXPECT_EQ(Printed("", 10), "\033[91mInvalid data Type 10\n\033[39;49m");
}

TEST(OnConsoleMessage, PeerTextCannotDriveTheTerminal)
{
    // A title change, a clipboard write, a hidden line, a C1 CSI.
    EXPECT_EQ(Printed("a\033]0;owned\007b\033]52;c;eA==\007\rc\xc2\x9b" "2Jd\x7f\te\n", 1),
              "\033[32ma?]0;owned?b?]52;c;eA==??c?2Jd?\te\n\n\033[39;49m");
}

TEST(ConsoleSafeText, ReplacesControlsAndBadBytes)
{
    // A control encoded in two bytes, such as C2 80, becomes a single question mark, while C2 A0,
    // just past that range, stays. A byte that is not UTF-8 becomes the replacement character EF
    // BF BD.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\tand\nline", "tab\tand\nline"},
        {std::string("\x00\x01\x1f", 3), "???"},
        {"\x7f", "?"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "??\xc2\xa0"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConsoleSafeText(c.in), c.out) << c.in;
}

TEST(ConsoleTerminalTexts, AddressAndHelp)
{
    EXPECT_EQ(FormatWsAddress(4444), L"ws:localhost:4444");
    EXPECT_EQ(FormatWsAddress(65535), L"ws:localhost:65535");
    // The exact length is pinned, so an edit to the help text must change this number too.
    EXPECT_EQ(std::strlen(kConsoleHelp), 845u);
    const std::string help = kConsoleHelp;
    EXPECT_EQ(help.rfind("Terminal commands:\nclear                        Clear terminal screen\n", 0), 0u);
    EXPECT_NE(help.find("                                                  \"prova\" = string data;\n"),
              std::string::npos);
}
