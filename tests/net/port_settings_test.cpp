/*
 * Checks how a port's settings are listed, read and written as VARIANT values, by id and by name.
 * A write by id converts the value to the setting's type, while a write by name wants the listed
 * type exactly. In these tests a write leaves its VARIANT argument empty whether it succeeds, is
 * refused or throws, so arguments are built anew for each call. Texts cross between wide strings
 * and stored UTF-8, and what cannot be converted is refused.
 */
#include "net/socket_port.h"
#include "platform/lasterror.h"
#include "tests/support/variant_values.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testvariant::Text;
// A VT_BOOL made from 1 reads back as -1 in the tests below.
constexpr auto Make = testvariant::Int;

} // namespace

TEST(PortSettings, EnumerationGivesFourteenRowsInTableOrder)
{
    CPortIO_Socket port;
    // The rows are not in id order: 108 stands between 104 and 105.
    struct { const wchar_t* name; uint32_t id; VARTYPE type; bool choices; } expected[] = {
        {L"SocketType", 101, VT_INT, true}, {L"Host", 102, VT_BSTR, false},
        {L"Port", 103, VT_UI2, false},      {L"PortUDP", 104, VT_UI2, false},
        {L"EnProxy", 108, VT_BOOL, false},  {L"Proxy", 105, VT_BSTR, false},
        {L"ProxyPort", 106, VT_UI2, false}, {L"ProxyType", 107, VT_I4, true},
        {L"OpenAsync", 109, VT_BOOL, false}, {L"LocalhostOnly", 110, VT_BOOL, false},
        {L"SSL", 111, VT_BOOL, false},      {L"SSLCert", 112, VT_BSTR, false},
        {L"SSLKey", 113, VT_BSTR, false},   {L"SendTimeout", 114, VT_UI4, false},
    };
    const SettingDesc* row = nullptr;
    size_t i = 0;
    // A restart of 1 begins at the first row and 0 moves on from the row passed in, so the flag is
    // set for the first call alone.
    for (int restart = 1; port.EnumSettings(&row, restart); restart = 0, ++i) {
        // Stops the test before a surplus row would index past the end of the expected table.
        ASSERT_LT(i, std::size(expected));
        EXPECT_EQ(std::wstring(row->name), expected[i].name);
        EXPECT_EQ(row->id, expected[i].id);
        EXPECT_EQ(row->type, expected[i].type);
        EXPECT_EQ(row->choices != nullptr, expected[i].choices);
    }
    EXPECT_EQ(i, 14u);
    // Past the last row the call keeps failing until a restart, which begins again at id 101.
    EXPECT_FALSE(port.EnumSettings(&row, 0));
    ASSERT_TRUE(port.EnumSettings(&row, 1));
    EXPECT_EQ(row->id, 101u);
    const SettingChoice* c = row->choices;
    EXPECT_EQ(std::wstring(c[0].name), L"TCP");
    EXPECT_EQ(std::wstring(c[2].name), L"Server");
    EXPECT_EQ(c[2].value, 2);
    // A null name ends the list of choices.
    EXPECT_EQ(c[3].name, nullptr);
}

TEST(PortSettings, DefaultsAndReportedTypes)
{
    CPortIO_Socket port;
    // The type read back can differ from the listed one: ProxyType is listed as VT_I4 and SSL as
    // VT_BOOL, yet both read back as VT_INT.
    struct { int id; VARTYPE vt; int64_t value; } cases[] = {
        {101, VT_INT, 0}, {103, VT_UI2, 0}, {104, VT_UI2, 0}, {106, VT_UI2, 0},
        {107, VT_INT, 1}, {108, VT_BOOL, 0}, {109, VT_BOOL, 0}, {110, VT_BOOL, 0},
        {111, VT_INT, 0}, {114, VT_UI4, 10000},
    };
    for (auto& c : cases) {
        VARIANT v;
        VariantInit(&v);
        ASSERT_TRUE(port.GetSetting(c.id, &v)) << c.id;
        EXPECT_EQ(v.vt, c.vt) << c.id;
        int64_t got = v.vt == VT_INT ? v.intVal : v.vt == VT_UI2 ? v.uiVal : v.vt == VT_UI4 ? v.ulVal : v.boolVal;
        EXPECT_EQ(got, c.value) << c.id;
    }
    for (int id : {102, 105, 112, 113}) {
        // The variant starts as a number, so the test shows that GetSetting replaces its type as
        // well as its value. An empty text still comes back as a VT_BSTR.
        VARIANT v = Make(VT_INT, 5);
        ASSERT_TRUE(port.GetSetting(id, &v));
        ASSERT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(v.bstrVal), L"");
        VariantClear(&v);
    }
}

TEST(PortSettings, IdsOutsideTheTable)
{
    CPortIO_Socket port;
    // The valid ids run from 101 to 114, so 100 and 115 test both edges.
    for (int id : {0, 100, 115}) {
        VARIANT v = Make(VT_I4, 9);
        EXPECT_FALSE(port.GetSetting(id, &v)) << id;
        EXPECT_EQ(v.vt, VT_I4) << "untouched";
        EXPECT_EQ(v.lVal, 9);
        EXPECT_FALSE(port.SetSetting(id, &v)) << id;
        EXPECT_EQ(v.vt, VT_EMPTY) << "cleared all the same";
    }
}

TEST(PortSettings, SslFromBoolTrueReadsBackAsIntMinusOne)
{
    CPortIO_Socket port;
    VARIANT t = Make(VT_BOOL, 1);
    ASSERT_TRUE(port.SetSetting(111, &t));
    EXPECT_EQ(t.vt, VT_EMPTY);
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(port.GetSetting(111, &v));
    EXPECT_EQ(v.vt, VT_INT);
    // VARIANT_TRUE is -1, and SSL keeps it as a plain integer. EnProxy, set the same way below,
    // reads back as VT_BOOL.
    EXPECT_EQ(v.intVal, -1);
    VARIANT e = Make(VT_BOOL, 1);
    ASSERT_TRUE(port.SetSetting(108, &e));
    ASSERT_TRUE(port.GetSetting(108, &v));
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, VARIANT_TRUE);
}

TEST(PortSettings, TextsRoundTripAsUtf8)
{
    CPortIO_Socket port;
    // The character outside ASCII takes two bytes in UTF-8, so a narrowing copy would not survive
    // the round trip.
    VARIANT h = Text(L"h\u00f6st");
    ASSERT_TRUE(port.SetSetting(102, &h));
    EXPECT_EQ(h.vt, VT_EMPTY);
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(port.GetSetting(102, &v));
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(v.bstrVal), L"h\u00f6st");
    VariantClear(&v);
}

TEST(PortSettings, TextFromNonTextLeavesSettingUnchanged)
{
    CPortIO_Socket port;
    VARIANT h = Text(L"keep");
    ASSERT_TRUE(port.SetSetting(102, &h));
    // A number is not turned into text: the write by id returns false here and does not throw,
    // unlike a failed conversion to a number.
    VARIANT n = Make(VT_I4, 5);
    EXPECT_FALSE(port.SetSetting(102, &n));
    EXPECT_EQ(n.vt, VT_EMPTY);
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(port.GetSetting(102, &v));
    EXPECT_EQ(std::wstring(v.bstrVal), L"keep");
    VariantClear(&v);
}

TEST(PortSettings, ByIdAnyConvertibleTypeConversionFailureThrows)
{
    CPortIO_Socket port;
    VARIANT p = Text(L"8080");
    ASSERT_TRUE(port.SetSetting(103, &p));
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(port.GetSetting(103, &v));
    EXPECT_EQ(v.uiVal, 8080);
    // 70000 is above 65535, the largest value a VT_UI2 can hold.
    VARIANT big = Make(VT_INT, 70000);
    try {
        port.SetSetting(103, &big);
        FAIL() << "no throw";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_OVERFLOW);
    }
    // The argument is cleared even when the conversion throws.
    EXPECT_EQ(big.vt, VT_EMPTY);
    VARIANT bad = Text(L"tcp");
    EXPECT_THROW(port.SetSetting(101, &bad), _com_error);
}

TEST(PortSettings, ByNameMatchesNameWithoutCaseAndTypeExactly)
{
    CPortIO_Socket port;
    VARIANT p = Make(VT_UI2, 4444);
    EXPECT_TRUE(port.SetSettingByName(L"port", &p));
    EXPECT_EQ(p.vt, VT_EMPTY);
    VARIANT v;
    VariantInit(&v);
    port.GetSetting(103, &v);
    EXPECT_EQ(v.uiVal, 4444);

    // The value 80 would fit, but Port is listed as VT_UI2 and a write by name does not convert.
    // The port therefore stays 4444.
    VARIANT wrongType = Make(VT_I4, 80);
    EXPECT_FALSE(port.SetSettingByName(L"port", &wrongType));
    EXPECT_EQ(wrongType.vt, VT_EMPTY);
    port.GetSetting(103, &v);
    EXPECT_EQ(v.uiVal, 4444);

    // ProxyType by name only as VT_I4, though it reads back as VT_INT.
    VARIANT asInt = Make(VT_INT, 2);
    EXPECT_FALSE(port.SetSettingByName(L"ProxyType", &asInt));
    VARIANT asI4 = Make(VT_I4, 2);
    EXPECT_TRUE(port.SetSettingByName(L"PROXYTYPE", &asI4));
    port.GetSetting(107, &v);
    EXPECT_EQ(v.vt, VT_INT);
    EXPECT_EQ(v.intVal, 2);

    VARIANT unknown = Make(VT_INT, 1);
    EXPECT_FALSE(port.SetSettingByName(L"NoSuch", &unknown));
    EXPECT_EQ(unknown.vt, VT_EMPTY);
}

TEST(PortSettings, VariantToIntAndUShort)
{
    VARIANT i = Make(VT_INT, -7);
    EXPECT_EQ(VariantToInt(i), -7);
    VARIANT b = Make(VT_BOOL, 1);
    EXPECT_EQ(VariantToInt(b), -1);
    // 65535 is the upper edge of the range, and -1 below lies just under the lower one.
    VARIANT t = Text(L"65535");
    EXPECT_EQ(VariantToUShort(t), 65535);
    EXPECT_EQ(t.vt, VT_BSTR) << "the argument is not consumed";
    VariantClear(&t);
    VARIANT neg = Make(VT_INT, -1);
    EXPECT_THROW(VariantToUShort(neg), _com_error);
}

TEST(PortSettings, SendTimeoutIsUnsignedMilliseconds)
{
    CPortIO_Socket port;
    // Reads the setting anew on each call, so the checks see what the port holds and not the
    // argument that was passed.
    auto current = [&] {
        VARIANT v;
        VariantInit(&v);
        EXPECT_TRUE(port.GetSetting(114, &v));
        EXPECT_EQ(v.vt, VT_UI4);
        return v.ulVal;
    };
    VARIANT byName = Make(VT_UI4, 250);
    EXPECT_TRUE(port.SetSettingByName(L"sendtimeout", &byName));
    EXPECT_EQ(current(), 250u);
    VARIANT signedByName = Make(VT_I4, 300);
    EXPECT_FALSE(port.SetSettingByName(L"SendTimeout", &signedByName));
    EXPECT_EQ(current(), 250u);
    // The largest 32-bit value is accepted from text, which shows that the setting is not read as
    // a signed number. The refused -1 afterwards leaves it in place.
    VARIANT asText = Text(L"4294967295");
    EXPECT_TRUE(port.SetSetting(114, &asText));
    EXPECT_EQ(current(), 0xFFFFFFFFu);
    VARIANT negative = Make(VT_INT, -1);
    EXPECT_THROW(port.SetSetting(114, &negative), _com_error);
    EXPECT_EQ(current(), 0xFFFFFFFFu);
}

TEST(PortSettings, TextThatIsNoUnicodeIsRefusedNotThrown)
{
    // A lone surrogate has no UTF-8 form: the setting keeps its text.
    const wchar_t surrogate[] = {L'h', wchar_t(0xD800), L'\0'};
    CPortIO_Socket port;
    VARIANT h = Text(L"keep");
    ASSERT_TRUE(port.SetSetting(102, &h));
    for (int id : {102, 105, 112, 113}) {
        VARIANT bad = Text(surrogate);
        // Cleared in each round, so the code checked below must come from this call.
        SetLastError(0);
        EXPECT_FALSE(port.SetSetting(id, &bad)) << id;
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << id;
        EXPECT_EQ(bad.vt, VT_EMPTY) << id;
    }
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(port.GetSetting(102, &v));
    EXPECT_EQ(std::wstring(v.bstrVal), L"keep");
    VariantClear(&v);

    // An address text with such a host does not open the old host.
    std::wstring address = std::wstring(surrogate) + L":80";
    SetLastError(0);
    EXPECT_FALSE(port.OpenSpec(address.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_FALSE(port.IsOpen());
}

TEST(PortSettings, StoredTextThatIsNoUtf8IsRefusedAsWideText)
{
    // What GetSetting makes of a stored text.
    VARIANT v = Text(L"old");
    SetLastError(0);
    EXPECT_FALSE(VariantFromUtf8(v, "bad \xff"));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(v.vt, VT_EMPTY);
    // These bytes follow the UTF-8 bit pattern but encode U+D800, which UTF-8 does not allow. The
    // next text ends after a lead byte whose continuation byte is missing.
    EXPECT_FALSE(VariantFromUtf8(v, "\xed\xa0\x80")); // an encoded surrogate
    EXPECT_FALSE(VariantFromUtf8(v, "cut \xc3"));
    ASSERT_TRUE(VariantFromUtf8(v, "h\xc3\xb6st"));
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(v.bstrVal), L"h\u00f6st");
    VariantClear(&v);

    // A failed conversion must leave the output string as it was.
    std::string out = "kept";
    VARIANT n = Make(VT_I4, 1);
    EXPECT_FALSE(VariantToUtf8(n, out));
    EXPECT_EQ(out, "kept");
}
