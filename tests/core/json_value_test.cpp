/*
 * Pins how a CJson tree behaves as a value: creating and finding access, conversions to C++ types,
 * assignment, clearing and moving. GetAt on a non-const object may create what it is asked for,
 * while on a const one it only looks, so the tests use std::as_const or a const reference wherever
 * the tree must stay as it is. Refusals are compared by their exact text, mostly through ErrorOf,
 * so a reworded message fails here. Trees are often checked through tostring(), which shows a
 * stray change anywhere in them.
 */
#include "core/json.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Turns a refusal into its text for comparison. The text returned when nothing is thrown equals no
// expected message, so a missing throw fails the comparison. Exceptions not derived from
// std::runtime_error pass through.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(JsonValue, NewValueIsNullWithoutNameOrChildren)
{
    CJson j;
    EXPECT_EQ(j.type, CJson::JSON_NULL);
    EXPECT_TRUE(j.name.empty());
    EXPECT_TRUE(j.children.empty());
}

TEST(JsonValue, CreatingChainBuildsWholePath)
{
    CJson doc;
    // On a null value the kind of name picks the container: letters make an object, digits an
    // array. "3" fills elements 0 to 3, hence the size of 4 below, with nulls in front of the one
    // asked for.
    doc.GetAt("boards").GetAt("3").GetAt("x") = 1;
    ASSERT_EQ(doc.type, CJson::JSON_OBJECT);
    // The const reference makes the later lookups through boards finding ones too, so the checks
    // cannot create what they look for.
    const CJson& boards = std::as_const(doc).GetAt("boards");
    ASSERT_EQ(boards.type, CJson::JSON_ARRAY);
    ASSERT_EQ(boards.children.size(), 4u);
    EXPECT_EQ(boards.children.front().type, CJson::JSON_NULL);
    const CJson& x = boards.GetAt("3").GetAt("x");
    EXPECT_EQ(x.type, CJson::JSON_NUMBER);
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(int(x), 1);
}

TEST(JsonValue, CreatingAccessByDigitsGrowsArray)
{
    CJson j;
    // The result is dropped on purpose: the access alone turns the null into an array of one
    // element.
    j.GetAt("0");
    ASSERT_EQ(j.type, CJson::JSON_ARRAY);
    EXPECT_EQ(j.children.size(), 1u);
    j.GetAt("2");
    EXPECT_EQ(j.children.size(), 3u);
    // An empty name on a non-empty array is its first element.
    EXPECT_EQ(&j.GetAt(""), &j.children.front());
}

TEST(JsonValue, CreatingAccessByIndexOnObjectAppendsNamelessMembers)
{
    CJson j;
    j.GetAt("a") = 1;
    j.GetAt("b") = 2;
    // On an object an index counts members by position. Two exist, so reaching index 5 appends
    // four nameless nulls, and the last of the six is returned.
    CJson& last = j.GetAt(5);
    EXPECT_EQ(j.type, CJson::JSON_OBJECT);
    ASSERT_EQ(j.children.size(), 6u);
    EXPECT_EQ(&last, &j.children.back());
    EXPECT_TRUE(last.name.empty());
    EXPECT_EQ(last.type, CJson::JSON_NULL);
}

TEST(JsonValue, CreatingAccessOnScalarTurnsItIntoContainer)
{
    CJson a;
    a = 5;
    // The 5 is given up, not kept as an element: index 1 gives a fresh array of two, a null and
    // then true.
    a.GetAt(1) = true;
    EXPECT_EQ(a.type, CJson::JSON_ARRAY);
    EXPECT_EQ(a.children.size(), 2u);
    CJson o;
    o = std::string("text");
    o.GetAt("m") = 1;
    EXPECT_EQ(o.type, CJson::JSON_OBJECT);
    EXPECT_EQ(o.children.size(), 1u);
}

TEST(JsonValue, ChildReferencesSurviveAddingSiblings)
{
    CJson j;
    // This reference is held across 1000 insertions. Children kept in a container that moves its
    // elements as it grows, such as std::vector, would leave it dangling.
    CJson& first = j.GetAt("first");
    first = 7;
    for (int i = 0; i < 1000; ++i)
        j.GetAt(("m" + std::to_string(i)).c_str()) = i;
    EXPECT_EQ(int(first), 7);
    EXPECT_EQ(&first, &std::as_const(j).GetAt("first"));
}

TEST(JsonValue, CreatingAccessRefusals)
{
    struct Case {
        const char* what;
        std::function<void(CJson&)> setup;
        std::function<void(CJson&)> access;
        const char* message;
    };
    auto object = [](CJson& j) { j.GetAt("a") = 1; };
    auto array = [](CJson& j) { j.GetAt(0) = 1; };
    auto none = [](CJson&) {};
    // The two digit names are too large for a 32-bit and a 64-bit integer. They must be refused as
    // an index, not wrapped into a small one that would then be created.
    const Case cases[] = {
        {"digits on object without it", object, [](CJson& j) { j.GetAt("12"); }, "CJson::GetAt() invalid name."},
        {"empty name on object", object, [](CJson& j) { j.GetAt(""); }, "CJson::GetAt() invalid name."},
        {"empty name on null", none, [](CJson& j) { j.GetAt(""); }, "CJson::GetAt() invalid name."},
        {"letters on array", array, [](CJson& j) { j.GetAt("a"); }, "CJson::GetAt() invalid type."},
        {"negative index", array, [](CJson& j) { j.GetAt(-1); }, "CJson::GetAt() invalid index."},
        {"huge index on array", array, [](CJson& j) { j.GetAt(2000000); }, "CJson::GetAt() invalid index."},
        {"huge index on null", none, [](CJson& j) { j.GetAt(1000000); }, "CJson::GetAt() invalid index."},
        {"huge name on null", none, [](CJson& j) { j.GetAt("4000000000"); }, "CJson::GetAt() invalid index."},
        {"huge name on array", array, [](CJson& j) { j.GetAt("99999999999999999999"); }, "CJson::GetAt() invalid index."},
    };
    for (const Case& c : cases) {
        CJson j;
        c.setup(j);
        // Taken before the access, so that a refusal that comes too late shows up, such as a null
        // already turned into an array when its index is found too large.
        std::string before = j.tostring();
        EXPECT_EQ(ErrorOf([&] { c.access(j); }), c.message) << c.what;
        EXPECT_EQ(j.tostring(), before) << c.what << ": the tree is unchanged";
    }
}

TEST(JsonValue, GrowthUpToTheCapAndOneByOneIsAllowed)
{
    CJson j;
    // The cap bounds the elements one call may add, not the size of the array. From empty, index
    // kMaxGrowth - 1 adds exactly kMaxGrowth; each of the next two calls adds one and so may go
    // past it.
    j.GetAt(CJson::kMaxGrowth - 1);
    EXPECT_EQ(j.children.size(), size_t(CJson::kMaxGrowth));
    j.GetAt(CJson::kMaxGrowth);
    j.GetAt(CJson::kMaxGrowth + 1);
    EXPECT_EQ(j.children.size(), size_t(CJson::kMaxGrowth) + 2);
}

TEST(JsonValue, ExistingDigitMemberIsFound)
{
    // Only the binary reader can make an object member named by digits.
    CJson j;
    j.GetAt("a") = 1;
    // Added through children directly, since GetAt("12") refuses to create such a member on an
    // object. The assignment after it keeps the name.
    j.children.emplace_back().name = "12";
    j.children.back() = 5;
    EXPECT_EQ(int(j.GetAt("12")), 5);
}

TEST(JsonValue, FindingAccess)
{
    CJson j;
    j.GetAt("a").GetAt(1) = 2;
    j.GetAt("n") = 3;
    const CJson& c = j;
    EXPECT_EQ(int(c.GetAt("a").GetAt("1")), 2);
    EXPECT_EQ(c.GetAt("a").GetAt("").type, CJson::JSON_NULL);
    // Each row is a path of one or two names, a null second name meaning one step. Member "n" is a
    // number, so nothing is found below it by letters or digits, and the last row's index fits no
    // 64-bit integer and must count as absent.
    const char* missing[][2] = {{"b", nullptr}, {"a", "2"}, {"a", "x"}, {"n", "x"}, {"n", "0"},
                                {"a", "99999999999999999999"}};
    for (auto& m : missing) {
        const CJson& r = m[1] ? c.GetAt(m[0]).GetAt(m[1]) : c.GetAt(m[0]);
        EXPECT_TRUE(r.IsEndObj()) << m[0] << "/" << (m[1] ? m[1] : "");
        EXPECT_EQ(r.type, CJson::JSON_ENDOBJ);
    }
    EXPECT_EQ(c.tostring(), "{\"a\":[null,2],\"n\":3}") << "finding never creates";
}

TEST(JsonValue, EndObjectRefusesEveryWrite)
{
    CJson& end = CJson::EndObj();
    struct Case {
        std::function<void()> f;
        const char* message;
    };
    // Serves as source in one move and as target in the other. Both are refused, so it must still
    // hold 1 after the loop.
    CJson other;
    other = 1;
    // Value assignments, Parse, LoadFile and FromBin all report Clr(), because they clear their
    // target before anything else. That is also why LoadFile refuses before its missing file
    // matters. A move reports operator=() instead, whichever side is the end object.
    const Case cases[] = {
        {[&] { (void)int(end); }, "CJson::operator int() invalid object: this is end obj"},
        {[&] { (void)int64_t(end); }, "CJson::operator int() invalid object: this is end obj"},
        {[&] { (void)double(end); }, "CJson::operator double() invalid object: this is end obj"},
        {[&] { (void)bool(end); }, "CJson::operator bool() invalid object: this is end obj"},
        {[&] { (void)std::string(end); }, "CJson::operator std::string() invalid object: this is end obj"},
        {[&] { (void)std::wstring(end); }, "CJson::operator std::wstring() invalid object: this is end obj"},
        {[&] { end.Clr(); }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { end = 1; }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { end = std::string("x"); }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { end = std::vector<uint8_t>{1}; }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { end = std::move(other); }, "CJson::operator=() invalid object: this is end obj"},
        {[&] { other = std::move(end); }, "CJson::operator=() invalid object: this is end obj"},
        {[&] { end.Parse("1 "); }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { end.LoadFile(L"/nonexistent"); }, "CJson::Clr() invalid object: this is end obj"},
        {[&] { (void)end.tostring(); }, "CJson::tostring() invalid object: this is end obj"},
        {[&] { CDataWriter w; end.tobin(w); }, "CJson::tobin() invalid object: this is end obj"},
        {[&] { uint8_t b[] = {0}; CDataView v(b, 0, 1); end.FromBin(v); }, "CJson::Clr() invalid object: this is end obj"},
    };
    for (const Case& c : cases) {
        // A new one for each case, so that a line logged by an earlier case cannot satisfy this
        // one.
        LogTail log;
        EXPECT_EQ(ErrorOf(c.f), c.message);
        EXPECT_TRUE(log.Contains("] invalid object: this is end obj\n")) << c.message << ": " << log.Text();
    }
    // All cases shared one end object, so a write that got through in any of them would still be
    // visible here.
    EXPECT_EQ(end.type, CJson::JSON_ENDOBJ);
    EXPECT_TRUE(end.children.empty());
    EXPECT_TRUE(end.error.empty());
    EXPECT_EQ(int(other), 1) << "a refused move leaves the source";
    // Access through the end object stays on it.
    EXPECT_TRUE(end.GetAt(3).IsEndObj());
    EXPECT_TRUE(end.GetAt("x").IsEndObj());
    EXPECT_TRUE(std::as_const(end).GetAt("x").IsEndObj());
}

TEST(JsonValue, WrongTypeConversionsNameTheMember)
{
    CJson doc;
    doc.GetAt("obj").GetAt("x") = 1;
    doc.GetAt("arr").GetAt(0).GetAt(0) = 1;
    doc.GetAt("nul");
    doc.GetAt("bin") = std::vector<uint8_t>{1};
    const CJson& c = doc;
    // This element is itself an array, hence no number, and it has no name, so its message begins
    // with the bare colon.
    const CJson& element = c.GetAt("arr").GetAt("0");
    struct Case {
        std::function<void()> f;
        const char* message;
    };
    const Case cases[] = {
        {[&] { (void)int(c.GetAt("obj")); }, "obj: operator int() invalid type."},
        {[&] { (void)int64_t(c.GetAt("arr")); }, "arr: operator int() invalid type."},
        {[&] { (void)double(c.GetAt("nul")); }, "nul: operator double() invalid type."},
        {[&] { (void)bool(c.GetAt("bin")); }, "bin: operator bool() invalid type."},
        {[&] { (void)std::string(c.GetAt("obj")); }, "obj: operator std::string() invalid type."},
        {[&] { (void)std::wstring(c.GetAt("nul")); }, "nul: operator std::wstring() invalid type."},
        {[&] { (void)int(element); }, ": operator int() invalid type."},
    };
    // Spans all the cases, as none may log. Conversions of the end object differ: they throw and
    // log.
    LogTail log;
    for (const Case& k : cases)
        EXPECT_EQ(ErrorOf(k.f), k.message);
    EXPECT_EQ(log.Text(), "") << "a wrong type is not logged";
}

TEST(JsonValue, ConversionsOfScalars)
{
    CJson s;
    s = std::string("2.5");
    EXPECT_EQ(int(s), 2);
    EXPECT_EQ(int64_t(s), 2);
    EXPECT_EQ(double(s), 2.5);
    EXPECT_TRUE(bool(s));
    // Text is judged by its leading number and not by the word: "2.5" and "1" are true, while
    // "true" has no number and is false.
    s = std::string("true");
    EXPECT_FALSE(bool(s));
    s = std::string("1");
    EXPECT_TRUE(bool(s));

    CJson n;
    n = 1234567;
    // Without a format a number is written with six significant digits, so 1234567 loses its last
    // digit in text.
    EXPECT_EQ(std::string(n), "1.23457e+06");
    n = 0.1;
    EXPECT_EQ(std::string(n), "0.1");
    n = -2.9;
    // Cut toward zero; rounding down would give -3.
    EXPECT_EQ(int(n), -2);
    EXPECT_EQ(std::wstring(n), L"-2.9");
    CJson b;
    b = true;
    EXPECT_EQ(std::string(b), "true");
    EXPECT_EQ(int(b), 1);
    EXPECT_EQ(double(b), 1.0);
    CJson u;
    u = std::string("\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(std::wstring(u), L"\u00e9t\u00e9");
}

TEST(JsonValue, WideTextOfInvalidUtf8Raises)
{
    CJson s;
    s = std::string("ok \xff");
    // These exceptions come from the utf8 library and are no std::runtime_error, so ErrorOf would
    // not catch them. The byte 0xff can start no sequence.
    EXPECT_THROW((void)std::wstring(s), utf8::invalid_utf8);
    s = std::string("\xed\xa0\x80"); // an encoded surrogate
    EXPECT_THROW((void)std::wstring(s), utf8::invalid_code_point);
    // 0xc3 announces a second byte, but the text ends there.
    s = std::string("cut \xc3");
    EXPECT_THROW((void)std::wstring(s), utf8::not_enough_room);
    s = std::string("\xf0\x9f\x98\x80");
    EXPECT_EQ(std::wstring(s), L"\U0001F600");
    CJson empty;
    empty = std::string();
    EXPECT_EQ(std::wstring(empty), L"");
}

TEST(JsonValue, StringToIntegerFollowsAtoiRulesAndSaturates)
{
    struct Case {
        const char* text;
        int i32;
        int64_t i64;
    };
    // Blanks are skipped, one sign is taken and digits are read up to the first other character,
    // so "0x10" stops at the x and gives 0. 3000000000 fits only the 64-bit type: int has to stop
    // at its maximum, where narrowing the 64-bit result would wrap to -1294967296.
    const Case cases[] = {
        {"  -42abc", -42, -42},
        {"+7", 7, 7},
        {"abc", 0, 0},
        {"", 0, 0},
        {"\t\n 12", 12, 12},
        {"3000000000", std::numeric_limits<int>::max(), 3000000000LL},
        {"-2147483648", std::numeric_limits<int>::min(), -2147483648LL},
        {"-99999999999999999999", std::numeric_limits<int>::min(), std::numeric_limits<int64_t>::min()},
        {"99999999999999999999", std::numeric_limits<int>::max(), std::numeric_limits<int64_t>::max()},
        {"0x10", 0, 0},
    };
    for (const Case& c : cases) {
        CJson j;
        j = std::string(c.text);
        EXPECT_EQ(int(j), c.i32) << c.text;
        EXPECT_EQ(int64_t(j), c.i64) << c.text;
    }
}

TEST(JsonValue, NumberToIntegerTruncatesAndSaturates)
{
    struct Case {
        double value;
        int i32;
        int64_t i64;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Converting a double that is out of the integer's range is undefined in C++, so the limits
    // must be applied before the cast. NaN compares false with both limits and needs its own
    // answer, 0.
    const Case cases[] = {
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {3e9, std::numeric_limits<int>::max(), 3000000000LL},
        {-3e9, std::numeric_limits<int>::min(), -3000000000LL},
        {1e300, std::numeric_limits<int>::max(), std::numeric_limits<int64_t>::max()},
        {-inf, std::numeric_limits<int>::min(), std::numeric_limits<int64_t>::min()},
        {std::nan(""), 0, 0},
    };
    for (const Case& c : cases) {
        CJson j;
        j = c.value;
        EXPECT_EQ(int(j), c.i32) << c.value;
        EXPECT_EQ(int64_t(j), c.i64) << c.value;
    }
}

TEST(JsonValue, StrToDoubleAcceptsOnlyTheDecimalGrammar)
{
    struct Case {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Narrower than strtod, which would read "nan", "inf" and the hexadecimal "0x1A" as 26. An
    // exponent without digits is left unread, so "1e+" is 1, and a comma ends the number.
    const Case cases[] = {
        {"2.5", 2.5},      {"  -1.5e3xyz", -1500}, {"+.5", 0.5},     {"5.", 5},
        {"1e", 1},         {"1e+", 1},             {"1E-2", 0.01},   {"nan", 0},
        {"inf", 0},        {"-infinity", 0},       {"0x1A", 0},      {".", 0},
        {"-", 0},          {"", 0},                {"1,5", 1},       {"1e999", inf},
        {"-1e999", -inf},  {"1e-999", 0},          {"0.0001e4", 1},  {"\v\f 3", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrToDouble(c.text), c.value) << c.text;
    // Zero and minus zero compare equal, so only the sign bit shows that an underflow keeps its
    // sign.
    EXPECT_TRUE(std::signbit(StrToDouble("-1e-999")));
}

TEST(JsonValue, NumberFormatIsKeptOnlyByNumberAssignment)
{
    CJson j;
    j = 1.0;
    j.format = "%.2f";
    // Assigning a double to a value that is already a number keeps the format, so 3.0 is written
    // as "3.00".
    j = 3.0;
    EXPECT_EQ(j.format, "%.2f");
    EXPECT_EQ(std::string(j), "3.00");
    j = 4;   // an integer keeps no format
    EXPECT_TRUE(j.format.empty());
    CJson s;
    s = std::string("x");
    s.format = "%.2f";
    // The format was set while the value was a string, so it must not start to apply once the
    // value becomes a number.
    s = 3.0;
    EXPECT_TRUE(s.format.empty());
}

TEST(JsonValue, AssignmentsKeepTheNameAndClearFirst)
{
    CJson doc;
    CJson& m = doc.GetAt("m");
    m.GetAt("inner") = 1;
    m = std::string("s");
    EXPECT_EQ(m.name, "m");
    EXPECT_EQ(m.type, CJson::JSON_STRING);
    EXPECT_TRUE(m.children.empty());
    // A pointer converts to bool in preference to std::string, so without an overload of its own a
    // literal would be stored as true.
    m = "literal";
    EXPECT_EQ(m.type, CJson::JSON_STRING);
    EXPECT_EQ(m.text, "literal");
    m = false;
    EXPECT_EQ(m.type, CJson::JSON_BOOL);
    EXPECT_FALSE(m.flag);
    m = 7u;
    EXPECT_EQ(m.type, CJson::JSON_NUMBER);
    EXPECT_EQ(m.number, 7.0);
    std::vector<uint8_t> data{1, 2, 3};
    m = std::move(data);
    EXPECT_EQ(m.type, CJson::JSON_BINARY);
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{1, 2, 3}));
    // Shows that the buffer was taken over and not copied.
    EXPECT_TRUE(data.empty());
    m.error = "old";
    m.Clr();
    EXPECT_EQ(m.type, CJson::JSON_NULL);
    EXPECT_EQ(m.name, "m");
    EXPECT_TRUE(m.error.empty());
    EXPECT_TRUE(m.bytes.empty());
}

TEST(JsonValue, MoveTakesEverythingAndLeavesSourceNull)
{
    CJson src;
    src.name = "named";
    src.GetAt("a") = 1;
    src.GetAt("b") = std::string("x");
    src.error = "err";
    CJson doc;
    CJson& x = doc.GetAt("x");
    // Old content of the target, which must be gone from the text checked below.
    x.GetAt(0) = 5;
    x = std::move(src);
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.error, "err");
    EXPECT_EQ(doc.tostring(), "{\"x\":{\"a\":1,\"b\":\"x\"}}");
    EXPECT_EQ(src.type, CJson::JSON_NULL);
    EXPECT_TRUE(src.children.empty());
    EXPECT_TRUE(src.error.empty());
    // The source gives up its value, children and error but keeps its own name, just as the named
    // target kept "x".
    EXPECT_EQ(src.name, "named");

    CJson arr;
    CJson& element = arr.GetAt(0);
    CJson named;
    named.name = "n";
    named = 2;
    element = std::move(named);
    EXPECT_EQ(element.name, "n") << "a nameless target takes the source's name";
}

TEST(JsonValue, MoveIntoOwnAncestorReadsSourceFirst)
{
    CJson doc;
    doc.GetAt("keep") = 1;
    CJson& inner = doc.GetAt("wrap").GetAt("inner");
    inner.GetAt("v") = std::string("value");
    inner.GetAt("list").GetAt(2) = 3;
    // The source lives inside the target. Clearing doc first would destroy inner before it is
    // read, so its content has to be taken out beforehand. The reference inner is dangling
    // afterwards and must not be used.
    doc = std::move(inner);
    EXPECT_EQ(doc.tostring(), "{\"v\":\"value\",\"list\":[null,null,3]}");
    EXPECT_EQ(doc.name, "inner") << "a nameless root takes the source's name";

    CJson root;
    CJson& a = root.GetAt("a");
    a.GetAt("b") = 4;
    // The same with a direct child. The target has a name, so it stays "a" and does not become
    // "b".
    a = std::move(a.GetAt("b"));
    EXPECT_EQ(root.tostring(), "{\"a\":4}");

    CJson self;
    self = 9;
    // Clearing the target would also empty the source here, so a self-move has to leave the value
    // alone.
    self = std::move(self);
    EXPECT_EQ(int(self), 9);
}

} // namespace
