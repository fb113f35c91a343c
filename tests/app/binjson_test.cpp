/*
 * Sends binary JSON requests to the handler behind code 0x06 and checks the document it answers
 * with. A fixture starts an engine on three described boards and connects one websocket client,
 * whose document lives on between requests, so the requests of a test build on one another.
 * Request text is encoded, handed to the handler, and the reply decoded again after its leading
 * 0x86. Two predicates then tell a drawn plot from a null one. The last tests take the handler
 * from the command table and hold all page turns, which makes it wait on a second thread until
 * they are given back.
 */
#include "app/binary_commands.h"
#include "app/command_tables.h"
#include "app/wsdata.h"

#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "core/page_turns.h"
#include "core/shared_recursive_mutex.h"
#include "net/websocket.h"
#include "platform/thread_id.h"
#include "plot/drawcmd.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/app/binjson_request.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The names come in pairs, a plot's object and its canvas. Drawn tells the two apart by the
// _canvas ending, so a name added here must keep to it.
const char* const kTriggerMembers[] = {"trg", "trg_canvas", "cf", "cf_canvas"};
const char* const kNoiseMembers[] = {"n2histog1", "n2histog1_canvas", "n2histog2", "n2histog2_canvas", "n2fft",
                                     "n2fft_canvas", "n2wave", "n2wave_canvas", "n2avg", "n2avg_canvas", "n2rms",
                                     "n2rms_canvas"};

// Every canvas of the page sized, as the page's first request does.
constexpr const char* kSizes = R"("trg_canvas": {"size": {"w": 400, "h": 200}}, "cf_canvas": {"size": {"w": 400, "h": 200}},
    "n2histog1_canvas": {"size": {"w": 300, "h": 200}}, "n2histog2_canvas": {"size": {"w": 300, "h": 200}},
    "n2fft_canvas": {"size": {"w": 600, "h": 250}}, "n2wave_canvas": {"size": {"w": 600, "h": 250}},
    "n2avg_canvas": {"size": {"w": 500, "h": 200}}, "n2rms_canvas": {"size": {"w": 500, "h": 200}})";

// Three boards found; one client connected as the server does it.
class BinJson : public ::testing::Test {
protected:
    // Init has to come before OnClientConnect, which fills the connection's document from the
    // engine. If Init fails, the ASSERT leaves SetUp before a client is connected.
    void SetUp() override
    {
        CJson config = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}]})");
        ASSERT_TRUE(e->Init(config));
        OnClientConnect(e.get(), &applock, connection.get());
    }

    // The handler's reply to the message, with a read offset it must ignore.
    Bytes Send(const Bytes& message)
    {
        CDataView view(message.data(), 0, uint32_t(message.size()));
        unsigned long pos = 77;
        return CmdBinJson(view, pos, connection.get());
    }
    Bytes Send(const std::string& text) { return Send(BinJsonRequest(text)); }

    // The reply's document; the reply starts with 0x86.
    CJson Answer(const std::string& text)
    {
        CJson doc;
        const Bytes reply = Send(text);
        EXPECT_FALSE(reply.empty()) << text;
        // A helper that returns a value cannot use ASSERT, so an empty reply is recorded as a
        // failure and a blank document goes back. Without this return the next line would index an
        // empty vector.
        if (reply.empty())
            return doc;
        EXPECT_EQ(reply[0], 0x86);
        CDataView view(reply.data(), 0, uint32_t(reply.size()));
        // Decoding starts behind the 0x86 byte and must stop exactly at the reply's end, so bytes
        // left over after the document fail the test too.
        view.pos = 1;
        EXPECT_TRUE(doc.FromBin(view)) << doc.error;
        EXPECT_EQ(view.pos, reply.size());
        return doc;
    }

    // Members are destroyed in reverse order: the connection goes first, while the engine and the
    // lock it was given still exist, and the crate description outlives the engine. Keep this
    // order when adding members.
    CrateScope crate{"1:0:0=0,1:0:1=1,1:0:2=2"};
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
    lib::shared_recursive_mutex applock;
    std::unique_ptr<CPortIO_WebSocket<wsdata>> connection = std::make_unique<CPortIO_WebSocket<wsdata>>();
};

// Null has to be stated by a member that is present. The end object is ruled out first, so a reply
// that leaves the name out does not count as null.
bool IsNull(const CJson& doc, const char* name)
{
    const CJson& m = doc.GetAt(name);
    return !m.IsEndObj() && m.type == CJson::JSON_NULL;
}

// A canvas counts as drawn when it holds a non-empty binary drawing list, a plot's object when it
// has a plotarea member.
bool Drawn(const CJson& doc, const char* name)
{
    const std::string n = name;
    const CJson& m = doc.GetAt(name);
    if (n.ends_with("_canvas"))
        return m.type == CJson::JSON_BINARY && !m.bytes.empty();
    return m.type == CJson::JSON_OBJECT && !m.GetAt("plotarea").IsEndObj();
}

} // namespace

TEST_F(BinJson, ConnectBuildsTheDocumentFilledFromTheEngine)
{
    const CJson& boards = connection->Data().json.GetAt("display").GetAt("boards");
    ASSERT_EQ(boards.type, CJson::JSON_ARRAY);
    ASSERT_EQ(boards.children.size(), 9u);
    // Slots 0 to 2 found, the others hidden.
    const CJson& doc = connection->Data().json;
    // The boards are an array, yet an entry is looked up by its index written as text: slot 2 is
    // read at display, boards, "2", status, label, hidden.
    auto hidden = [&](int slot) {
        return bool(doc.GetAt("display").GetAt("boards").GetAt(std::to_string(slot).c_str()).GetAt("status").GetAt(
            "label").GetAt("hidden"));
    };
    // Slots 2 and 3 are the two sides of the edge: the crate describes boards up to slot 2.
    EXPECT_FALSE(hidden(2));
    EXPECT_TRUE(hidden(3));
}

TEST_F(BinJson, EachMenuAnswersWithItsPlotsAndNullForTheOthers)
{
    // The menu text is matched whole and by case, so "MENUTRIGGER" and "menu_noise" choose
    // nothing, like a number, a null or no member at all. "print" chooses both groups.
    struct Case {
        const char* menusel; // JSON text of the member, nullptr for none
        bool trigger;
        bool noise;
    } cases[] = {
        {R"("menuTrigger")", true, false},
        {R"("menu_noise2")", false, true},
        {R"("print")", true, true},
        {R"("MENUTRIGGER")", false, false},
        {R"("menu_noise")", false, false},
        {"6", false, false},
        {"null", false, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        // A nullptr leaves the member out altogether, which is a different request from the one
        // with a JSON null.
        const std::string menu = c.menusel ? std::string(R"("menusel": )") + c.menusel + ", " : "";
        const CJson doc = Answer("{" + menu + kSizes + "}");
        SCOPED_TRACE(c.menusel ? c.menusel : "no menusel");
        // Both groups are checked in each case because the connection is shared: "MENUTRIGGER"
        // follows "print", which drew all the plots, and they must now come back as null rather
        // than linger.
        for (const char* m : kTriggerMembers)
            EXPECT_TRUE(c.trigger ? Drawn(doc, m) : IsNull(doc, m)) << m;
        for (const char* m : kNoiseMembers)
            EXPECT_TRUE(c.noise ? Drawn(doc, m) : IsNull(doc, m)) << m;
        const CJson& boards = doc.GetAt("display").GetAt("boards");
        EXPECT_EQ(boards.children.size(), 9u);
    }
}

TEST_F(BinJson, RefreshRedrawsWithoutItThePreviousMembersComeAgain)
{
    const CJson first = Answer(std::string(R"({"menusel": "menu_noise2", )") + kSizes + "}");
    ASSERT_TRUE(Drawn(first, "n2wave_canvas"));

    // Nothing asked: the members of the last redraw again, byte for byte.
    const CJson same = Answer(R"({"menusel": "menu_noise2"})");
    for (const char* m : kNoiseMembers)
        EXPECT_EQ(same.GetAt(m).tostring(), first.GetAt(m).tostring()) << m;

    // A refresh redraws each plot of the menu.
    const CJson again = Answer(R"({"menusel": "menu_noise2", "refresh": true})");
    for (const char* m : kNoiseMembers)
        EXPECT_TRUE(Drawn(again, m)) << m;
    // The refresh stays within the chosen menu, so the trigger canvas is still null although its
    // size is known.
    EXPECT_TRUE(IsNull(again, "trg_canvas"));
}

TEST_F(BinJson, OnePlotPicksWhichRmsViewAnswers)
{
    // The list of plot names is compared as JSON text, which checks the number of curves and their
    // order at once.
    auto rmsNames = [&](const CJson& doc) { return doc.GetAt("n2rms").GetAt("plotname").tostring(); };
    const CJson perBoard = Answer(std::string(R"({"menusel": "menu_noise2", )") + kSizes + "}");
    EXPECT_EQ(rmsNames(perBoard), R"(["RMS0","RMS1","RMS2"])");

    // The switch is set on the engine, not by a request. The next answer must show it twice: in
    // the RMS plot's names and in the one_plot checkbox of the display.
    e->one_plot = true;
    const CJson all = Answer(std::string(R"({"menusel": "menu_noise2", )") + kSizes + "}");
    EXPECT_EQ(rmsNames(all), R"(["RMS"])");
    EXPECT_TRUE(bool(all.GetAt("display").GetAt("one_plot").GetAt("checked")));

    // Back to the per-board view: redrawn whole (its size first) at its next answer.
    e->one_plot = false;
    const CJson back = Answer(R"({"menusel": "menu_noise2", "refresh": true})");
    EXPECT_EQ(rmsNames(back), R"(["RMS0","RMS1","RMS2"])");
    const std::vector<uint8_t>& list = back.GetAt("n2rms_canvas").bytes;
    // The length is asserted first because the next line indexes the list. The opcode is two
    // bytes, low byte first: 0x34 followed by 0x12 would read as 0x1234.
    ASSERT_GE(list.size(), 10u);
    EXPECT_EQ(list[0] | list[1] << 8, libimg::op_size);
}

TEST_F(BinJson, BadDocumentsAndPlotValuesAreRefusedTheNextIsAnswered)
{
    // The sizes sent here stay with the connection. The refresh requests further down rely on
    // that, since they send none and still expect drawn canvases.
    const CJson good = Answer(std::string(R"({"menusel": "print", )") + kSizes + "}");
    ASSERT_TRUE(Drawn(good, "n2fft_canvas"));

    // Arrays of one element each, nested levels deep around a null.
    auto nested = [](int levels) {
        // After the 0x06 command code, a level adds five bytes: type code 5 and a count of 1 in
        // four bytes, low byte first. With levels = 2 the message is 06, twice 05 01 00 00 00, and
        // a final 00 for the null.
        Bytes m{0x06};
        for (int i = 0; i < levels; ++i)
            m.insert(m.end(), {5, 1, 0, 0, 0});
        m.push_back(0);
        return m;
    };

    // An array of nulls: count + 1 values.
    auto nulls = [](size_t count) {
        // The count is written low byte first, so 300 becomes 2C 01 00 00, and one zero byte per
        // null follows it.
        Bytes m{0x06, 5};
        for (int i = 0; i < 4; ++i)
            m.push_back(uint8_t(count >> (8 * i)));
        m.insert(m.end(), count, 0);
        return m;
    };

    // These fail while the bytes are being read: a count of 2 with no members behind it, a text
    // length of 0x7FFFFFFF with a single byte left, unknown type codes, and the depth and value
    // limits passed by one.
    const struct {
        const char* name;
        Bytes message;
    } unparsed[] = {
        {"code alone", {0x06}},
        {"object without its members", {0x06, 4, 2, 0, 0, 0}},
        {"text past the end", {0x06, 1, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
        {"type code 6", {0x06, 6}},
        {"type code 9", {0x06, 9}},
        {"201 levels", nested(CJson::kMaxDepth + 1)},
        {"one value too many", nulls(kBinJsonMaxValues)},
    };
    for (const auto& c : unparsed) {
        LogTail log;
        EXPECT_TRUE(Send(c.message).empty()) << c.name;
        EXPECT_TRUE(log.Contains("CmdJson parser ERROR:\n")) << c.name << log.Text();
    }
    // 200 levels are read, and as many values as allowed.
    for (const Bytes& limit : {nested(CJson::kMaxDepth), nulls(kBinJsonMaxValues - 1)}) {
        // Both messages sit exactly on a limit. The array itself counts as a value, so
        // kBinJsonMaxValues - 1 nulls fill the allowance and one more null is refused above.
        const Bytes reply = Send(limit);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], 0x86);
    }

    // These are well-formed documents, so the parser accepts them and the refusal comes from the
    // plot: an object, array or null where a number belongs, or a canvas width of 100000 or -5.
    // The log text differs from the parser's for that reason.
    const char* refusedPlots[] = {
        R"({"menusel": "menu_noise2", "n2fft": {"zoom": {"x": {}, "y": 0, "w": 10, "h": 10}}})",
        R"({"menusel": "menuTrigger", "trg": {"axisy": {"min": [1], "max": 5, "autoscale": false}}})",
        R"({"menusel": "menu_noise2", "n2wave_canvas": {"size": {"w": 100000, "h": 200}}})",
        R"({"menusel": "print", "n2avg_canvas": {"size": {"w": -5, "h": 200}}})",
        R"({"menusel": "print", "cf": {"marker_prt": [{"data": "x", "x": null, "y": 1}]}})",
    };
    for (const char* text : refusedPlots) {
        LogTail log;
        EXPECT_TRUE(Send(text).empty()) << text;
        EXPECT_TRUE(log.Contains("ERROR plot ")) << text << log.Text();
        // The next request is answered, the refused plot drawn whole again.
        const CJson next = Answer(R"({"menusel": "print", "refresh": true})");
        for (const char* m : kNoiseMembers)
            EXPECT_TRUE(Drawn(next, m)) << text << " " << m;
    }
}

// The server's binjson row draws and answers in a page turn: while every
// turn is held, a request waits, and is answered once one is given back.
TEST_F(BinJson, TheServersHandlerAnswersInAPageTurn)
{
    // The row is looked up because the handler registered in the table is what is tested here.
    // Code 0 ends the table, so the walk stops there when 0x06 is absent and the ASSERT reports
    // it.
    const BinCommand<wsdata, unsigned char>* row = CMD_TABLE_BIN;
    while (row->code != 0 && row->code != 0x06)
        ++row;
    ASSERT_EQ(row->code, 0x06);
    PageTurns& turns = ThePageTurns();
    // As many turns are taken as there are, which leaves none for the reader. The pointers let
    // them be given back together by clearing the vector.
    std::vector<std::unique_ptr<PageTurns::Turn>> held;
    for (size_t i = 0; i < turns.Turns(); ++i)
        held.push_back(std::make_unique<PageTurns::Turn>(turns));
    const Bytes message = BinJsonRequest("{}");
    Bytes reply;
    // The handler blocks until a turn is free, and this thread holds them all, so it has to run on
    // another one.
    std::thread reader([&] {
        CDataView view(message.data(), 0, uint32_t(message.size()));
        unsigned long pos = 1;
        reply = row->handler(view, pos, connection.get());
    });
    ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == 1; }));
    // The reader assigns the reply after the handler returns, and it cannot return while it waits
    // for a turn. Hence the reply is still empty and nothing writes it during this check.
    EXPECT_TRUE(reply.empty());
    // The turns must be given back before the join, or the reader would wait for a turn and this
    // thread for the reader.
    held.clear();
    reader.join();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0x86);
}

// A page's reader waits for its turn, draws and answers in the program's
// own policy: the commands of a page's connection run on that reader.
TEST_F(BinJson, AReaderDrawsAndAnswersCommandsInTheProgramsPolicy)
{
    const BinCommand<wsdata, unsigned char>* row = CMD_TABLE_BIN;
    while (row->code != 0 && row->code != 0x06)
        ++row;
    ASSERT_EQ(row->code, 0x06);
    // The test makes sense only if the program starts in the ordinary policy, which the reader
    // inherits. An argument of 0 asks about the calling thread.
    ASSERT_EQ(sched_getscheduler(0), SCHED_OTHER);
    PageTurns& turns = ThePageTurns();
    std::vector<std::unique_ptr<PageTurns::Turn>> held;
    for (size_t i = 0; i < turns.Turns(); ++i)
        held.push_back(std::make_unique<PageTurns::Turn>(turns));
    const Bytes message = BinJsonRequest(R"({"menusel": "print", "refresh": true})");
    std::atomic<int> tid{0};
    // SCHED_OTHER is 0 on Linux, so a start value of 0 would pass even if the reader never stored
    // the policy. -1 is no policy.
    int after = -1;
    Bytes reply;
    std::thread reader([&] {
        // The id is stored before the first command, so it is set once the reader is seen waiting.
        // A tid still at 0 would make the check below ask about the main thread instead.
        tid = int(GetCurrentThreadId());
        // The first command has to wait for its turn, the second finds turns free. Reading the
        // policy after both shows whether a command left the thread in another one.
        for (int i = 0; i < 2; ++i) {
            CDataView view(message.data(), 0, uint32_t(message.size()));
            unsigned long pos = 1;
            reply = row->handler(view, pos, connection.get());
        }
        after = sched_getscheduler(0);
    });
    ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == 1; }));
    EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
    held.clear();
    reader.join();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(after, SCHED_OTHER);
}
