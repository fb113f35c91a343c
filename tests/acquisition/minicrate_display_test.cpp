/*
 * Checks the JSON document behind the web page, from its initial values to what FillDisplay writes
 * into it out of engine state. MakeDisplayJson supplies the document, an engine set up on a
 * simulated crate supplies the values, and small readers look results up by dotted path. The
 * fixture tests run without an acquisition thread and write engine fields by hand before a fill,
 * reusing one page so that stale values from an earlier fill would show. The last two tests start
 * a run and fill the page while the thread works, once in a fixed order of steps and once against
 * concurrent setters.
 */
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "tests/acquisition/daq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Configuration with a single link and no boards section, so board settings start from what Init
// gives them. It is the default for MinicrateFill::Make.
const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";

// The node at a dotted path below doc (array positions as numbers); the
// end object when it is not there.
const CJson& At(const CJson& doc, const std::string& path)
{
    // Walks by pointer without copying, so the returned reference points into doc and is valid
    // only while doc lives unchanged. "boards.3.status" takes three steps: "boards", "3",
    // "status".
    const CJson* node = &doc;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        // On the last step dot is npos; dot - start is then a huge count, which substr clamps to
        // the rest of the path.
        node = &node->GetAt(path.substr(start, dot - start).c_str());
        // Stopping at the end object keeps the walk from going on below a missing node. The
        // readers' type checks then report the full path.
        if (dot == std::string::npos || node->IsEndObj())
            return *node;
        start = dot + 1;
    }
}

std::vector<std::string> Names(const CJson& node)
{
    // Keeps document order and duplicates, so comparing the result with a list checks order as
    // well as presence.
    std::vector<std::string> out;
    for (const CJson& c : node.children)
        out.push_back(c.name);
    return out;
}

// Every "hidden" member at any depth, by its path.
void Hidden(const CJson& node, const std::string& path, std::vector<std::pair<std::string, bool>>& out)
{
    // Array elements are numbered from 0 so that the paths match those At accepts; object members
    // go by their name.
    int index = 0;
    for (const CJson& c : node.children) {
        const std::string name = node.type == CJson::JSON_ARRAY ? std::to_string(index++) : c.name;
        // Records the path of the owner, not of the flag itself: run's flag inside status is
        // listed as "status.run", and one at the root gets an empty path. A "hidden" that is not a
        // boolean counts as false, and nothing below it is searched.
        if (c.name == "hidden")
            out.emplace_back(path, c.type == CJson::JSON_BOOL && c.flag);
        else
            Hidden(c, path.empty() ? name : path + "." + name, out);
    }
}

// The three typed readers use EXPECT rather than ASSERT because ASSERT can only be used in a
// function returning void. On a wrong type the failure is logged with its path and the node's own
// field is still returned, so the test goes on.
std::string Text(const CJson& doc, const std::string& path)
{
    const CJson& v = At(doc, path);
    EXPECT_EQ(v.type, CJson::JSON_STRING) << path;
    return v.text;
}

double Number(const CJson& doc, const std::string& path)
{
    const CJson& v = At(doc, path);
    EXPECT_EQ(v.type, CJson::JSON_NUMBER) << path;
    return v.number;
}

bool Flag(const CJson& doc, const std::string& path)
{
    const CJson& v = At(doc, path);
    EXPECT_EQ(v.type, CJson::JSON_BOOL) << path;
    return v.flag;
}

std::string Colour(const CJson& doc, const std::string& element)
{
    // The path is split at dots only, so the hyphen leaves "background-color" as one member name.
    return Text(doc, element + ".css.background-color");
}

TEST(MinicrateDisplay, TheDocumentHoldsEveryElementInOrderWithItsInitialValues)
{
    // The document is kept in a local because display and boards below are references into it.
    const CJson doc = COrvaneMinicrate::MakeDisplayJson();
    ASSERT_EQ(Names(doc), std::vector<std::string>{"display"});
    const CJson& display = At(doc, "display");
    // Compares the complete list, so an added, missing or moved element fails here even if its own
    // content is right.
    EXPECT_EQ(Names(display),
        (std::vector<std::string>{"run_number", "write_file", "trigger_mode", "Resume", "rate", "soft_rate",
            "stop_live", "one_plot", "rmsfft", "trg_apl", "txt_soft_rate", "selbrd", "selch", "seldata",
            "fft_average", "num_fft", "seltrgbrd", "seltrgch", "delaytrg", "leveltrg", "selchtrg", "seltrgmode",
            "trigger", "falledge", "boards"}));

    // Element: its attributes after "@attr@" (null), as compact JSON text.
    struct Element {
        const char* path;
        const char* attributes;
    } elements[] = {
        {"run_number", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"write_file", R"({"@attr@":null,"checked":false,"hidden":false})"},
        {"trigger_mode", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"Resume", R"({"@attr@":null,"hidden":true})"},
        {"rate", R"({"@attr@":null,"html":0})"},
        {"soft_rate", R"({"@attr@":null,"val":20,"hidden":true})"},
        {"stop_live", R"({"@attr@":null,"checked":false})"},
        {"one_plot", R"({"@attr@":null,"checked":false})"},
        {"rmsfft", R"([{"@attr@":null,"html":0,"hidden":false},{"@attr@":null,"html":0,"hidden":false}])"},
        {"trg_apl", R"([{"@attr@":null,"html":0,"hidden":false},{"@attr@":null,"html":0,"hidden":false}])"},
        {"txt_soft_rate", R"({"@attr@":null,"hidden":true})"},
        {"selbrd", R"([{"@attr@":null,"val":0,"hidden":false},{"@attr@":null,"val":0,"hidden":false}])"},
        {"selch", R"([{"@attr@":null,"val":0,"hidden":false},{"@attr@":null,"val":0,"hidden":false}])"},
        {"seldata", R"({"@attr@":null,"val":0})"},
        {"fft_average", R"({"@attr@":null,"checked":false,"hidden":false})"},
        {"num_fft", R"({"@attr@":null,"val":10,"hidden":false})"},
        {"seltrgbrd", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"seltrgch", R"([{"@attr@":null,"val":0,"hidden":false},{"@attr@":null,"val":0,"hidden":false}])"},
        {"delaytrg", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"leveltrg", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"selchtrg", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"seltrgmode", R"({"@attr@":null,"val":0,"hidden":false})"},
        {"trigger", R"({"@attr@":null,"hidden":false,"css":{"background-color":"black"}})"},
        {"falledge", R"({"@attr@":null,"checked":false,"hidden":false})"},
    };
    // Comparing the serialized text pins member order and value types too: 0, false and "0" all
    // print differently.
    for (const Element& e : elements)
        EXPECT_EQ(At(display, e.path).tostring(), e.attributes) << e.path;

    const CJson& boards = At(display, "boards");
    ASSERT_EQ(boards.type, CJson::JSON_ARRAY);
    ASSERT_EQ(boards.children.size(), 9u);
    // Adjacent literals join into one string, the compact text of a whole board element. Two
    // initial values stand out: test_pulse holds the text "disabled" and the firmware version
    // holds true, where the neighbouring elements hold 0.
    const char* board = R"({"status":{)"
                        R"("label":{"@attr@":null,"html":0,"hidden":false},)"
                        R"("run":{"@attr@":null,"hidden":false,"css":{"background-color":"black"}},)"
                        R"("ready":{"@attr@":null,"hidden":false,"css":{"background-color":"black"}},)"
                        R"("busy":{"@attr@":null,"hidden":false,"css":{"background-color":"black"}},)"
                        R"("temperature":{"@attr@":null,"html":0,"hidden":false},)"
                        R"("event_num":{"@attr@":null,"html":0,"hidden":false}},)"
                        R"("control":{)"
                        R"("label":{"@attr@":null,"html":0,"hidden":false},)"
                        R"("buffer":{"@attr@":null,"val":0,"hidden":false},)"
                        R"("force_run":{"@attr@":null,"checked":false,"hidden":false},)"
                        R"("inibit_trigger":{"@attr@":null,"checked":false,"hidden":false},)"
                        R"("test_pattern":{"@attr@":null,"checked":false,"hidden":false},)"
                        R"("tt_link_prop_en":{"@attr@":null,"checked":false,"hidden":false}},)"
                        R"("post_trigger":{"@attr@":null,"val":0,"hidden":false},)"
                        R"("dac":{)"
                        R"("label":{"@attr@":null,"html":0,"hidden":false},)"
                        R"("A":{"@attr@":null,"val":0,"hidden":false},)"
                        R"("B":{"@attr@":null,"val":0,"hidden":false},)"
                        R"("C":{"@attr@":null,"val":0,"hidden":false},)"
                        R"("D":{"@attr@":null,"val":0,"hidden":false}},)"
                        R"("test_pulse":{"@attr@":null,"val":"disabled","hidden":false},)"
                        R"("firmware":{)"
                        R"("label":{"@attr@":null,"html":0,"hidden":false},)"
                        R"("version":{"@attr@":null,"html":true,"hidden":false}},)"
                        R"("singleshot":{"brd":{"@attr@":null,"hidden":false},"ttlink":{"@attr@":null,"hidden":false}}})";
    // Before a fill the nine boards are identical; even slot 0's trigger link starts out visible.
    for (const CJson& b : boards.children)
        EXPECT_EQ(b.tostring(), board);
}

TEST(MinicrateDisplay, SetHiddenReachesEveryDepthOfObjectsAndArrays)
{
    // The input mixes the cases that matter: "hidden" as a boolean, number, string, null and
    // object, inside objects and arrays, next to a plain string "hidden" and a member "Hidden"
    // that must both be left alone.
    CJson doc = ParseJson(R"({"hidden": false, "a": {"hidden": 3, "b": [{"hidden": "x", "c": {"hidden": null}},
        {"d": {"hidden": {"hidden": false}}}]}, "e": [1, "hidden"], "f": {"Hidden": false}})");
    COrvaneMinicrate::SetHidden(doc, true);
    // Whatever type the member had, it becomes a boolean. The object {"hidden": false} under d is
    // replaced as a whole, not entered. Matching is by exact, case-sensitive member name.
    EXPECT_EQ(doc.tostring(), R"({"hidden":true,"a":{"hidden":true,"b":[{"hidden":true,"c":{"hidden":true}},)"
                              R"({"d":{"hidden":true}}]},"e":[1,"hidden"],"f":{"Hidden":false}})");
    // Called on a subtree, the change stays inside it and leaves the root's own flag out.
    COrvaneMinicrate::SetHidden(doc.GetAt("a"), false);
    EXPECT_EQ(doc.GetAt("a").tostring(), R"({"hidden":false,"b":[{"hidden":false,"c":{"hidden":false}},)"
                                         R"({"d":{"hidden":false}}]})");
    // A scalar has no members, so the call must leave it as it is, even when its text is "hidden".
    CJson scalar;
    scalar = "hidden";
    COrvaneMinicrate::SetHidden(scalar, true);
    EXPECT_EQ(scalar.tostring(), R"("hidden")");
}

// An engine of boards found at start-up without an acquisition thread, so a
// test sets what the thread and the settings would keep.
class MinicrateFill : public ::testing::Test {
protected:
    // The crate has to hold its boards before Init looks for them, and start_daq_thread has to be
    // cleared before Init as well. The ASSERT leaves only this function on failure, not the
    // calling test, and page is then not rebuilt.
    void Make(const std::string& boards, const char* config = kOneLink)
    {
        crate.Use(boards);
        e = std::make_unique<COrvaneMinicrate>();
        e->start_daq_thread = false;
        doc = ParseJson(config);
        ASSERT_TRUE(e->Init(doc));
        page = COrvaneMinicrate::MakeDisplayJson();
    }
    CJson& Display() { return page.GetAt("display"); }
    // Writes into the same page on repeated calls, so a test can see whether a value is really
    // reset or merely left over.
    void Fill() { e->FillDisplay(Display()); }
    std::string Board(uint32_t slot, const char* rest) { return "boards." + std::to_string(slot) + "." + rest; }

    // Declared ahead of the engine, so it is destroyed after it: members go in reverse order. The
    // board given here is replaced when Make calls Use.
    CrateScope crate{"1:0:0=0"};
    std::unique_ptr<COrvaneMinicrate> e;
    CJson doc;
    CJson page;
};

TEST_F(MinicrateFill, EmptySlotsAreHiddenButSlotZerosTriggerLink)
{
    // Two boards in slots 3 and 5, with slot 0 left empty, so that slot numbers differ from the
    // order in which boards are listed. Firmware and temperature are given for slot 3 only; slot 5
    // shows the crate's defaults.
    Make("1:0:0=3,1:0:1=5;fwrev=3:0x3A020305;temp=3:0x2A0027");
    Fill();
    const CJson& d = Display();
    for (uint32_t s = 0; s < 9; ++s) {
        const bool present = s == 3 || s == 5;
        std::vector<std::pair<std::string, bool>> hidden;
        Hidden(At(d, "boards." + std::to_string(s)), "", hidden);
        // 6 flags in status, 6 in control, 1 for post_trigger, 5 in dac, 1 for test_pulse, 2 in
        // firmware and 2 in singleshot make 23. The count guards the loop below against passing on
        // a short list.
        ASSERT_EQ(hidden.size(), 23u);
        for (const auto& [path, value] : hidden) {
            // The trigger link follows the slot number alone: shown for slot 0 although it is
            // empty, hidden for slots 3 and 5 although boards are there. The other 22 flags follow
            // presence.
            const bool expected = path == "singleshot.ttlink" ? s != 0 : !present;
            EXPECT_EQ(value, expected) << s << " " << path;
        }
        // Labels carry the slot number on empty slots too.
        for (const char* group : {"status", "control", "dac", "firmware"})
            EXPECT_EQ(Number(d, Board(s, group) + ".label.html"), s) << s << " " << group;
        // An empty slot keeps the values MakeDisplayJson gave it; only its visibility and labels
        // are touched.
        if (!present) {
            EXPECT_EQ(Text(d, Board(s, "test_pulse.val")), "disabled") << s;
            EXPECT_TRUE(Flag(d, Board(s, "firmware.version.html"))) << s;
            EXPECT_EQ(Colour(d, Board(s, "status.run")), "black") << s;
        }
    }
    EXPECT_EQ(Text(d, Board(3, "firmware.version.html")), "V3.5 2/10/2019");
    // Low byte first, then bits 23..16: in 0x2A0027 these are 0x27 = 39 and 0x2A = 42.
    EXPECT_EQ(Text(d, Board(3, "status.temperature.html")), "39 42");
    EXPECT_EQ(Text(d, Board(5, "status.temperature.html")), "43 46"); // the crate's own: 38 + 5, 41 + 5
    EXPECT_EQ(Text(d, Board(5, "firmware.version.html")), "V1.4 15/3/2024");
    EXPECT_EQ(Number(d, Board(3, "status.event_num.html")), 0);
    // Filling turns the initial text "disabled" into a number, so the member changes its JSON
    // type.
    EXPECT_EQ(Number(d, Board(3, "test_pulse.val")), TESTPULSE_DISABLED);
    EXPECT_EQ(Number(d, Board(3, "dac.A.val")), 1792);
    EXPECT_EQ(Number(d, Board(3, "dac.C.val")), 2048);
    EXPECT_TRUE(Flag(d, "Resume.hidden"));
    EXPECT_EQ(At(d, "boards").children.size(), 9u);
}

TEST_F(MinicrateFill, BoardValuesColoursAndFirmwareTexts)
{
    Make("1:0:0=0,1:0:1=3");
    struct Case {
        uint32_t status;
        bool error;
        // Expected colours. With no error, bit 0x10 turns run green, 0x20 turns ready green and
        // 0x40 turns busy red. An error overrides ready only.
        const char *run, *ready, *busy;
    } cases[] = {
        {0x03, false, "black", "black", "black"},
        {0x13, false, "green", "black", "black"},
        {0x23, false, "black", "green", "black"},
        {0x53, false, "green", "black", "red"}, // RUN and BUSY
        {0x73, false, "green", "green", "red"},
        {0x23, true, "black", "red", "black"}, // in error: red whatever READY says
        {0x03, true, "black", "red", "black"},
        {0x0C, false, "black", "black", "black"}, // any slot bits: still element 3
    };
    // The cases share one page, so going from 0x13 to 0x23 also proves that run returns from green
    // to black.
    for (const Case& c : cases) {
        BOARDINFO& b = e->boards.at(3);
        b.status = c.status;
        b.error = c.error;
        Fill();
        const CJson& d = Display();
        EXPECT_EQ(Colour(d, Board(3, "status.run")), c.run) << std::hex << c.status;
        EXPECT_EQ(Colour(d, Board(3, "status.ready")), c.ready) << std::hex << c.status;
        EXPECT_EQ(Colour(d, Board(3, "status.busy")), c.busy) << std::hex << c.status;
        // One board in error is enough to show Resume, and clearing the error hides it again.
        EXPECT_EQ(Flag(d, "Resume.hidden"), !c.error) << std::hex << c.status;
        // Slot 0's board is untouched, so a change written to the wrong element would show up
        // here.
        EXPECT_EQ(Colour(d, Board(0, "status.ready")), "black");
        EXPECT_EQ(At(d, "boards").children.size(), 9u);
    }

    // The word splits into the version in the low two bytes, a day byte printed in hex, a month
    // nibble and a top nibble of years since 2016. 0x8C1F0A0B gives 0x0A.0x0B = V10.11, day 1F,
    // month 0xC = 12 and year 2016 + 8 = 2024.
    struct Firmware {
        uint32_t word;
        const char* text;
    } firmware[] = {
        {0x3A020305, "V3.5 2/10/2019"},
        {0x00000000, "V0.0 0/0/2016"},
        {0xFFFFFFFF, "V255.255 FF/15/2031"},
        {0x8C1F0A0B, "V10.11 1F/12/2024"},
    };
    for (const Firmware& f : firmware) {
        e->boards.at(0).fwrevision = f.word;
        Fill();
        EXPECT_EQ(Text(Display(), Board(0, "firmware.version.html")), f.text) << std::hex << f.word;
    }

    BOARDINFO& b = e->boards.at(0);
    // The low four bits hold the buffer value, here 3. The remaining set bits, 4, 7, 8 and 10, are
    // there for the four flags, which are all expected on.
    b.control = 0x593;
    b.posttrigger = 77;
    b.dac[0] = 1792;
    b.dac[1] = 65535;
    b.dac[2] = 1;
    b.dac[3] = 0;
    b.testpulse = TESTPULSE_INTERNAL_EVEN;
    b.temperature = 0xFFFF00FF; // only bits 7..0 and 23..16
    b.eventnumber = 0xABCDEF;
    Fill();
    // A reference into the page, so the second fill below is seen through it without fetching it
    // again.
    const CJson& d = Display();
    EXPECT_EQ(Number(d, Board(0, "control.buffer.val")), 3);
    for (const char* flag : {"force_run", "inibit_trigger", "test_pattern", "tt_link_prop_en"})
        EXPECT_TRUE(Flag(d, Board(0, "control.") + flag + ".checked")) << flag;
    // Bit 3 belongs to the buffer value, which becomes 8, while the four flags must go off.
    b.control = 0x8;
    Fill();
    EXPECT_EQ(Number(d, Board(0, "control.buffer.val")), 8);
    for (const char* flag : {"force_run", "inibit_trigger", "test_pattern", "tt_link_prop_en"})
        EXPECT_FALSE(Flag(d, Board(0, "control.") + flag + ".checked")) << flag;
    EXPECT_EQ(Number(d, Board(0, "post_trigger.val")), 77);
    // The page shows a sixteenth of the stored value: 1792 / 16 = 112. 65535 / 16 = 4095.9375 and
    // 1 / 16 = 0.0625 show that the fraction is kept.
    EXPECT_EQ(Number(d, Board(0, "dac.A.val")), 112);
    EXPECT_EQ(Number(d, Board(0, "dac.B.val")), 4095.9375);
    EXPECT_EQ(Number(d, Board(0, "dac.C.val")), 0.0625);
    EXPECT_EQ(Number(d, Board(0, "dac.D.val")), 0);
    EXPECT_EQ(Number(d, Board(0, "test_pulse.val")), TESTPULSE_INTERNAL_EVEN);
    EXPECT_EQ(Text(d, Board(0, "status.temperature.html")), "255 255");
    EXPECT_EQ(Number(d, Board(0, "status.event_num.html")), 0xABCDEF);
}

TEST_F(MinicrateFill, EngineStateAndTheSoftwareTriggerElements)
{
    Make("1:0:0=0");
    // Fields are written directly, not through Set, and mostly to values unlike the page's initial
    // ones, so that an element the fill skips is noticed.
    e->run_number = 42;
    e->write_file = true;
    e->selbrd[1] = 0;
    e->selch[0] = 17;
    e->seldata = 1;
    e->soft_rate = 12.5;
    e->one_plot = true;
    e->fft_average = true;
    e->num_fft = 7;
    e->rate = 12.345;
    e->trigger.seltrgbrd = 4;
    e->trigger.seltrgch[1] = 33;
    e->trigger.delaytrg = 3;
    e->trigger.leveltrg = 250;
    e->trigger.selchtrg = 1;
    e->trigger.seltrgmode = 1;
    e->trigger.falledge = true;
    e->trigger.found = true;
    e->trigger.amplitude[0] = 855.4;
    e->trigger.amplitude[1] = -12.5;
    // Mode 1 comes first because the soft rate elements start out hidden: they must appear, then
    // be hidden again by modes 0 and 2.
    for (int mode : {1, 0, 2}) {
        e->trigger_mode = mode;
        Fill();
        const CJson& d = Display();
        EXPECT_EQ(Flag(d, "soft_rate.hidden"), mode != 1) << mode;
        EXPECT_EQ(Flag(d, "txt_soft_rate.hidden"), mode != 1) << mode;
        EXPECT_EQ(Number(d, "trigger_mode.val"), mode);
    }
    const CJson& d = Display();
    // The rate is written as text with one decimal, so 12.345 becomes "12.3".
    EXPECT_EQ(Text(d, "rate.html"), "12.3");
    EXPECT_EQ(Number(d, "run_number.val"), 42);
    EXPECT_TRUE(Flag(d, "write_file.checked"));
    EXPECT_EQ(Number(d, "selbrd.0.val"), 0);
    EXPECT_EQ(Number(d, "selch.0.val"), 17);
    // Not set above, so this is the engine's own starting value and not the page's initial 0.
    EXPECT_EQ(Number(d, "selch.1.val"), 1);
    EXPECT_EQ(Number(d, "seldata.val"), 1);
    EXPECT_EQ(Number(d, "soft_rate.val"), 12.5);
    EXPECT_FALSE(Flag(d, "stop_live.checked"));
    EXPECT_TRUE(Flag(d, "one_plot.checked"));
    EXPECT_EQ(Text(d, "trg_apl.0.html"), "CH1=855");
    // Amplitudes are shown without decimals. The tie at -12.5 goes to the even neighbour, -12.
    EXPECT_EQ(Text(d, "trg_apl.1.html"), "CH2=-12");
    EXPECT_TRUE(Flag(d, "fft_average.checked"));
    EXPECT_EQ(Number(d, "num_fft.val"), 7);
    EXPECT_EQ(Number(d, "seltrgbrd.val"), 4);
    EXPECT_EQ(Number(d, "seltrgch.0.val"), 0);
    EXPECT_EQ(Number(d, "seltrgch.1.val"), 33);
    EXPECT_EQ(Number(d, "delaytrg.val"), 3);
    EXPECT_EQ(Number(d, "leveltrg.val"), 250);
    EXPECT_EQ(Number(d, "selchtrg.val"), 1);
    EXPECT_EQ(Number(d, "seltrgmode.val"), 1);
    EXPECT_EQ(Colour(d, "trigger"), "green");
    EXPECT_TRUE(Flag(d, "falledge.checked"));
    // The lamp follows the found flag at the time of the fill and goes dark once it is cleared.
    e->trigger.found = false;
    Fill();
    EXPECT_EQ(Colour(Display(), "trigger"), "black");
}

TEST_F(MinicrateFill, StopLiveKeepsTheLastRmsTexts)
{
    Make("1:0:0=0");
    Fill();
    EXPECT_EQ(Text(Display(), "rmsfft.0.html"), "RMS=nan"); // nothing held yet
    CFft_int fft;
    fft.Init(2, 2.5e6, 4096.0);
    // The mean is 1 and each sample lies 1 away from it, so the RMS is 1.00. The flat trace has no
    // deviation and gives 0.00 whatever its level.
    const int32_t trace[4] = {0, 2, 0, 2};
    e->accum[0].Add(trace, 4, fft);
    const int32_t flat[4] = {7, 7, 7, 7};
    e->accum[1].Add(flat, 4, fft);
    Fill();
    EXPECT_EQ(Text(Display(), "rmsfft.0.html"), "RMS=1.00");
    EXPECT_EQ(Text(Display(), "rmsfft.1.html"), "RMS=0.00");

    // Both accumulators change after live updating stops. Without the hold, the next fill would
    // show "RMS=nan" and "RMS=1.00" instead of the earlier texts.
    e->stop_live = true;
    e->accum[0].Clear();
    e->accum[1].Add(trace, 4, fft);
    Fill();
    EXPECT_EQ(Text(Display(), "rmsfft.0.html"), "RMS=1.00");
    EXPECT_EQ(Text(Display(), "rmsfft.1.html"), "RMS=0.00");
    EXPECT_TRUE(Flag(Display(), "stop_live.checked"));
    // With the hold released, the next fill shows the current contents at once, including nan for
    // the emptied accumulator.
    e->stop_live = false;
    Fill();
    EXPECT_EQ(Text(Display(), "rmsfft.0.html"), "RMS=nan");
    EXPECT_EQ(Text(Display(), "rmsfft.1.html"), "RMS=1.00"); // depth 1: the flat trace is gone
}

TEST(MinicrateDisplayLive, AFillAfterTurnsOfTheAcquisitionThread)
{
    DaqEngine d("1:0:0=0,1:0:1=2;fwrev=2:0x3A020305;temp=2:0x140013", kOneLink);
    ASSERT_TRUE(d.found);
    CJson page = COrvaneMinicrate::MakeDisplayJson();
    CJson& display = page.GetAt("display");
    d.StartRun();
    ASSERT_TRUE(d.Turn());
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    d.Advance(301); // a refresh tick reads the temperatures
    ASSERT_TRUE(d.Turn(2));
    d->FillDisplay(display);
    EXPECT_EQ(Colour(display, "boards.2.status.run"), "green");
    // 0x140013 holds 0x13 = 19 in its low byte and 0x14 = 20 in bits 23..16.
    EXPECT_EQ(Text(display, "boards.2.status.temperature.html"), "19 20");
    EXPECT_EQ(Text(display, "boards.2.firmware.version.html"), "V3.5 2/10/2019");
    EXPECT_TRUE(Flag(display, "boards.1.status.run.hidden"));
    EXPECT_FALSE(Flag(display, "boards.2.status.run.hidden"));
    EXPECT_TRUE(Flag(display, "Resume.hidden"));

    // A failed readout: the board's ready light turns red, Resume is shown.
    SimFaults f;
    f.statusError = kCommBusError;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(SimBoardId{kLinkOpticalA3818, 0, 1}, f));
    // The acquisition thread meets the fault in its own time, so the test waits for the error flag
    // before filling the page.
    ASSERT_TRUE(WaitUntil([&] { return d.Board(2).error.load(); }));
    d->FillDisplay(display);
    EXPECT_EQ(Colour(display, "boards.2.status.ready"), "red");
    EXPECT_EQ(Colour(display, "boards.0.status.ready"), "red"); // the same link was closed
    EXPECT_FALSE(Flag(display, "Resume.hidden"));
}

TEST(MinicrateDisplayLive, ThePageFillsWhileSetRunsOnSeveralThreadsAndTheThreadReads)
{
    // Three boards on two links, with a boards entry for each, so that settings, fills and readout
    // have several boards to work on together.
    DaqEngine d("1:0:0=0,1:0:1=1,1:1:0=2", R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}],
        "boards": [{"control": {"buffer": 256}}, {"control": {"buffer": 256}}, {"control": {"buffer": 256}}]})");
    ASSERT_TRUE(d.found);
    // Replaces the engine's setwait callback with one that does nothing and returns at once.
    d->setwait = [](uint32_t) {};
    d.StartRun();
    // Some paths occur more than once with different values, such as selch.0 with 5 and 2, so
    // their final value depends on thread timing. boards.1.post_trigger and boards.2.dac.A have
    // one value each and can be checked exactly at the end.
    const std::pair<const char*, const char*> settings[] = {
        {"selbrd.0", "1"}, {"selbrd.1", "2"}, {"selch.0", "5"}, {"selch.1", "7"}, {"seltrgbrd", "1"},
        {"seltrgch.0", "3"}, {"seltrgch.1", "4"}, {"stop_live", "true"}, {"num_fft", "3"},
        {"stop_live", "false"}, {"fft_average", "true"}, {"boards.1.post_trigger", "30"},
        {"boards.2.dac.A", "1700"}, {"boards.0.test_pulse", "0x60030"}, {"soft_rate", "20"}, {"one_plot", "true"},
        {"delaytrg", "2"}, {"leveltrg", "20"}, {"falledge", "false"}, {"seldata", "1"},
        {"boards.0.control.buffer", "4"}, {"run_number", "3"}, {"selbrd.0", "0"}, {"seltrgbrd", "0"},
        {"seltrgbrd", "2"}, {"selch.0", "2"},
    };
    // Must equal the number of setter threads: the fill loop and the trigger loop both end when it
    // reaches 0.
    std::atomic<int> setters{3};
    std::atomic<bool> refusedWrongly{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < std::size(settings); ++i) {
                    // An offset of 7 rows per thread makes the threads start at rows 0, 7 and 14
                    // of the 26, so they work on different settings at the same moment.
                    const auto& [path, value] = settings[(i + size_t(t) * 7) % std::size(settings)];
                    std::string reason;
                    // Rows that a running acquisition must refuse: slot 0's control settings,
                    // matched by the 16 characters of the prefix, and the run number.
                    const bool runRow = std::strncmp(path, "boards.0.control", 16) == 0
                        || std::strcmp(path, "run_number") == 0;
                    // Set must fail exactly for those rows, so a result equal to runRow is wrong
                    // either way. A refusal must also give the expected reason. The outcome is
                    // latched in an atomic and checked after the joins.
                    if (d->Set(path, value, reason) == runRow || (runRow && reason != "Daq is Running"))
                        refusedWrongly = true;
                }
            --setters;
        });
    threads.emplace_back([&] {
        // The page belongs to this thread alone, so only the engine is shared with the setters.
        CJson page = COrvaneMinicrate::MakeDisplayJson();
        while (setters > 0)
            d->FillDisplay(page.GetAt("display"));
    });
    uint32_t fired = 0;
    while (setters > 0) {
        ProcessSimCrate().FireTrigger();
        d.Advance(40);
        // Integer division asks for one event per four triggers: the first three pass 0, the
        // fourth passes 1 and the eighth passes 2.
        ASSERT_TRUE(d.Events(++fired / 4));
    }
    // After the joins no setter can change selch between the fill and the direct read that it is
    // compared with.
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(refusedWrongly);
    EXPECT_TRUE(d->DaqThreadRunning());
    for (uint32_t slot : {0u, 1u, 2u})
        EXPECT_FALSE(d.Board(slot).error) << slot;

    CJson page = COrvaneMinicrate::MakeDisplayJson();
    d->FillDisplay(page.GetAt("display"));
    // Compared with the engine's current value because either of the table's two values may have
    // been stored last.
    EXPECT_EQ(double(page.GetAt("display").GetAt("selch").GetAt(0).GetAt("val")), double(d->selch[0]));
    EXPECT_EQ(double(page.GetAt("display").GetAt("boards").GetAt(1).GetAt("post_trigger").GetAt("val")), 30.0);
    EXPECT_EQ(double(page.GetAt("display").GetAt("boards").GetAt(2).GetAt("dac").GetAt("A").GetAt("val")), 1700.0);
}

} // namespace
