// Cell references, number texts and inline string texts of the workbook
// layer.
#include "export/xlsx.h"
#include "export/xlsx_cell_ref.h"
#include "export/xlsx_value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

using namespace xlsx::detail;

// Column letters count in base 26 with A as 1 and no zero digit: AA is 26 + 1 = 27, ZZ is 26 * 26
// + 26 = 702, and XFD is 24 * 676 + 6 * 26 + 4 = 16384, the last column.
TEST(XlsxCellRef, ParsesTheFormatsRange)
{
    struct Case {
        const char* text;
        uint32_t row, column;
    } cases[] = {
        {"A1", 1, 1},         {"I64", 64, 9},       {"Z9", 9, 26},          {"AA10", 10, 27},
        {"AZ2", 2, 52},       {"ZZ1", 1, 702},      {"AAA1", 1, 703},       {"XFD1048576", 1048576, 16384},
        {"B4097", 4097, 2},   {"D1000000", 1000000, 4},
    };
    for (const Case& c : cases) {
        const std::optional<CellRef> ref = ParseCellRef(c.text);
        ASSERT_TRUE(ref) << c.text;
        EXPECT_EQ(ref->row, c.row) << c.text;
        EXPECT_EQ(ref->column, c.column) << c.text;
        EXPECT_EQ(FormatCellRef(*ref), c.text);
    }
}

TEST(XlsxCellRef, RefusesAnythingElse)
{
    // XFE1 and A1048577 lie one past the last column and the last row. The others break the form:
    // lowercase letters, a leading zero in the row, signs, spaces, or a range in place of one
    // cell.
    for (const char* text : {"", "A", "1", "a1", "Ab1", "A0", "A01", "XFE1", "A1048577", "AAAA1", "A1 ", " A1",
                             "$A$1", "A-1", "A+1", "A1B", "A1:B2", "A99999999"})
        EXPECT_FALSE(ParseCellRef(text)) << '"' << text << '"';
}

TEST(XlsxCellRef, ColumnNamesRoundTrip)
{
    for (uint32_t column = 1; column <= kMaxColumn; ++column) {
        const std::optional<CellRef> ref = ParseCellRef(ColumnName(column) + "1");
        ASSERT_TRUE(ref && ref->column == column) << column;
    }
}

// The buffer is filled while the constructor's arguments are evaluated, and NumberText's result
// marks where the text ends, so no terminating null is needed.
std::string Number(double d)
{
    char text[kNumberTextSize];
    return std::string(text, NumberText(d, text));
}

TEST(XlsxNumberText, ShortestRoundTripWithPointAndCapitalE)
{
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {2.5e6 / 4096, "610.3515625"},
        {1.0 / 3, "0.3333333333333333"},
        {1e21, "1E+21"},
        {5e-324, "5E-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014E-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
        {4095.0, "4095"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Number(c.value), c.text);
}

TEST(XlsxNumberText, NoTextForNaNOrInfinity)
{
    // With no digits to write, the result is an empty text, whatever the sign.
    for (double d : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_EQ(Number(d), "");
}

TEST(XlsxNumberText, EveryDoubleReadsBackTheSame)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        // Random bits rather than random values spread the samples over the whole exponent range,
        // subnormals included.
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN and infinity give an empty text, which strtod would read as 0.
        if (!std::isfinite(d))
            continue;
        const std::string text = Number(d);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        ASSERT_EQ(text.find_first_of(",e"), std::string::npos) << text;
    }
}

TEST(XlsxNumberText, IntegersInFull)
{
    char text[kNumberTextSize];
    // Both extremes take 20 characters, the first counting its minus sign.
    EXPECT_EQ(std::string(text, IntegerText(std::numeric_limits<int64_t>::min(), text)), "-9223372036854775808");
    EXPECT_EQ(std::string(text, IntegerText(0, text)), "0");
    EXPECT_EQ(std::string(text, UnsignedText(std::numeric_limits<uint64_t>::max(), text)), "18446744073709551615");
}

TEST(XlsxCellText, EscapesWhatXmlCannotCarry)
{
    struct Case {
        // A std::string with an explicit length can carry the null character inside one of the
        // inputs.
        std::string in, out;
        // Expected only where whitespace starts or ends the text; inner tabs, spaces and line
        // breaks do not need it.
        bool preserve;
    } cases[] = {
        {"brd2 ch5", "brd2 ch5", false},
        {"adc val", "adc val", false},
        {"<a & \"b\">", "<a & \"b\">", false},  // the XML writer escapes these
        {"tab\tand\nline", "tab\tand\nline", false},
        {"cr\r\nlf", "cr_x000D_\nlf", false},
        {std::string("nul\0bell\x07", 9), "nul_x0000_bell_x0007_", false},
        {"_x0041_", "_x005F_x0041_", false},
        {"_x004_ _xZZZZ_ x0041_", "_x004_ _xZZZZ_ x0041_", false},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "_xFFFE__xFFFF_", false},
        {"\xC2\xB5s \xE2\x80\x93 \xF0\x9F\x98\x80", "\xC2\xB5s \xE2\x80\x93 \xF0\x9F\x98\x80", false},
        {" lead", " lead", true},
        {"trail\n", "trail\n", true},
        {"", "", false},
    };
    // A carriage return is escaped because XML parsers turn a raw one into a line feed. A literal
    // _x0041_ gets its first underscore escaped, or it would read back as "A"; _x004_ has only
    // three hex digits and stays.
    for (const Case& c : cases) {
        const CellText t = EncodeCellText(c.in);
        EXPECT_EQ(t.text, c.out) << c.in;
        EXPECT_EQ(t.preserveSpace, c.preserve) << c.in;
    }
}

TEST(XlsxCellText, RefusesInvalidUtf8AndOverlongText)
{
    // In turn: a byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate
    // (U+D800), and an overlong form of "/".
    for (const std::string& bad : {std::string("\xFF"), std::string("a\xC3"), std::string("\xED\xA0\x80"),
                                   std::string("\xC0\xAF")})
        EXPECT_THROW(EncodeCellText(bad), xlsx::Error);

    EXPECT_NO_THROW(EncodeCellText(std::string(kMaxCellTextUnits, 'a')));
    EXPECT_THROW(EncodeCellText(std::string(kMaxCellTextUnits + 1, 'a')), xlsx::Error);
    // Characters beyond U+FFFF count twice, as the format counts them.
    std::string emoji;
    // With a limit of 32767 units, 16383 emoji fill 32766: one "a" still fits, while another emoji
    // makes 32768.
    for (size_t i = 0; i < kMaxCellTextUnits / 2; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_NO_THROW(EncodeCellText(emoji + "a"));
    EXPECT_THROW(EncodeCellText(emoji + "\xF0\x9F\x98\x80"), xlsx::Error);
}

}  // namespace
