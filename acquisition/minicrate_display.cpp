// COrvaneMinicrate's page state document: the two templates a client's
// document is built from, and the fill that writes the engine's state into
// its "display" object before every answer to the page.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "acquisition/config_entries.h"
#include "core/string_format.h"

#include <string>
#include <utility>

namespace {

// Every element begins with "@attr@": the page applies the members after it
// to the element whose id is the key path; the key path below "display" is
// the Set path of the same setting.
constexpr const char* kDisplayTemplate = R"({"display": {
  "run_number": {"@attr@": null, "val": 0, "hidden": false},
  "write_file": {"@attr@": null, "checked": false, "hidden": false},
  "trigger_mode": {"@attr@": null, "val": 0, "hidden": false},
  "Resume": {"@attr@": null, "hidden": true},
  "rate": {"@attr@": null, "html": 0},
  "soft_rate": {"@attr@": null, "val": 20, "hidden": true},
  "stop_live": {"@attr@": null, "checked": false},
  "one_plot": {"@attr@": null, "checked": false},
  "rmsfft": [{"@attr@": null, "html": 0, "hidden": false}, {"@attr@": null, "html": 0, "hidden": false}],
  "trg_apl": [{"@attr@": null, "html": 0, "hidden": false}, {"@attr@": null, "html": 0, "hidden": false}],
  "txt_soft_rate": {"@attr@": null, "hidden": true},
  "selbrd": [{"@attr@": null, "val": 0, "hidden": false}, {"@attr@": null, "val": 0, "hidden": false}],
  "selch": [{"@attr@": null, "val": 0, "hidden": false}, {"@attr@": null, "val": 0, "hidden": false}],
  "seldata": {"@attr@": null, "val": 0},
  "fft_average": {"@attr@": null, "checked": false, "hidden": false},
  "num_fft": {"@attr@": null, "val": 10, "hidden": false},
  "seltrgbrd": {"@attr@": null, "val": 0, "hidden": false},
  "seltrgch": [{"@attr@": null, "val": 0, "hidden": false}, {"@attr@": null, "val": 0, "hidden": false}],
  "delaytrg": {"@attr@": null, "val": 0, "hidden": false},
  "leveltrg": {"@attr@": null, "val": 0, "hidden": false},
  "selchtrg": {"@attr@": null, "val": 0, "hidden": false},
  "seltrgmode": {"@attr@": null, "val": 0, "hidden": false},
  "trigger": {"@attr@": null, "hidden": false, "css": {"background-color": "black"}},
  "falledge": {"@attr@": null, "checked": false, "hidden": false},
  "boards": []
}})";

// One per slot, element s of "boards".
constexpr const char* kBoardTemplate = R"({
  "status": {
    "label": {"@attr@": null, "html": 0, "hidden": false},
    "run": {"@attr@": null, "hidden": false, "css": {"background-color": "black"}},
    "ready": {"@attr@": null, "hidden": false, "css": {"background-color": "black"}},
    "busy": {"@attr@": null, "hidden": false, "css": {"background-color": "black"}},
    "temperature": {"@attr@": null, "html": 0, "hidden": false},
    "event_num": {"@attr@": null, "html": 0, "hidden": false}
  },
  "control": {
    "label": {"@attr@": null, "html": 0, "hidden": false},
    "buffer": {"@attr@": null, "val": 0, "hidden": false},
    "force_run": {"@attr@": null, "checked": false, "hidden": false},
    "inibit_trigger": {"@attr@": null, "checked": false, "hidden": false},
    "test_pattern": {"@attr@": null, "checked": false, "hidden": false},
    "tt_link_prop_en": {"@attr@": null, "checked": false, "hidden": false}
  },
  "post_trigger": {"@attr@": null, "val": 0, "hidden": false},
  "dac": {
    "label": {"@attr@": null, "html": 0, "hidden": false},
    "A": {"@attr@": null, "val": 0, "hidden": false},
    "B": {"@attr@": null, "val": 0, "hidden": false},
    "C": {"@attr@": null, "val": 0, "hidden": false},
    "D": {"@attr@": null, "val": 0, "hidden": false}
  },
  "test_pulse": {"@attr@": null, "val": "disabled", "hidden": false},
  "firmware": {
    "label": {"@attr@": null, "html": 0, "hidden": false},
    "version": {"@attr@": null, "html": true, "hidden": false}
  },
  "singleshot": {
    "brd": {"@attr@": null, "hidden": false},
    "ttlink": {"@attr@": null, "hidden": false}
  }
})";

// The keys of the "dac" object in kBoardTemplate, in the order of the board's DAC index: entry k
// names the element that shows dac[k], so neither the order nor the spelling can change alone.
constexpr const char* kDacNames[] = {"A", "B", "C", "D"};
// The groups of kBoardTemplate that have a "label" element; WriteDisplay puts the slot number in
// each. A group added here needs a "label" in the template as well.
constexpr const char* kLabelGroups[] = {"status", "control", "dac", "firmware"};
// The page shows a DAC in units of 16 raw steps.
constexpr double kDacUnit = 0.0625;

// The member if it is there, else null; never creates it.
CJson* Find(CJson& parent, const char* name)
{
    // as_const selects the const GetAt, which answers a missing name with an end marker instead of
    // adding a member. The cast back only restores the write access the caller already had, since
    // parent came in as non-const.
    const CJson& v = std::as_const(parent).GetAt(name);
    return v.IsEndObj() ? nullptr : const_cast<CJson*>(&v);
}

// Expects an element that carries a "css" object in its template, as "run", "ready", "busy" and
// "trigger" do.
void SetColour(CJson& element, const char* colour)
{
    element.GetAt("css").GetAt("background-color") = colour;
}

// "V%u.%u %X/%d/%d": major.minor, then day (in hexadecimal), month, year.
std::string FirmwareText(uint32_t r)
{
    // For example 0x61120203 gives "V2.3 12/1/2022": bytes 2 and 3 are the version, 0x12 the day,
    // the nibble 1 the month, and the top nibble 6 is added to 2016. Four bits of year reach from
    // 2016 to 2031.
    return StringFormat("V%u.%u %X/%d/%d", (r >> 8) & 0xFF, r & 0xFF, (r >> 16) & 0xFF, int((r >> 24) & 0xF),
        int((r >> 28) + 2016));
}

// Writes the values of one board into its slot's element, which must have the layout of
// kBoardTemplate. It leaves "hidden" and the labels alone: WriteDisplay has set those for all
// slots, with or without a board, before it calls this.
void FillBoard(CJson& element, const DisplayValues::Board& board)
{
    const uint32_t status = board.status;
    const uint32_t temperature = board.temperature;
    const uint32_t control = board.control;

    CJson& group = element.GetAt("status");
    SetColour(group.GetAt("run"), status & STATUS_RUN ? "green" : "black");
    // The error is tested first, so a failed board shows red whatever its status says. CloseLink
    // also clears the RUN and READY bits, so "run" is black for a link it closed.
    SetColour(group.GetAt("ready"), board.error ? "red" : status & STATUS_READY ? "green" : "black");
    SetColour(group.GetAt("busy"), status & STATUS_BUSY ? "red" : "black");
    // Two readings packed in one register, the low byte and bits 16 to 23: 0x002A0028 shows as "40
    // 42". The bits between and above are dropped.
    group.GetAt("temperature").GetAt("html") = StringFormat("%d %d", temperature & 0xFF, (temperature >> 16) & 0xFF);
    // Goes back to 0 when a run starts, because RunStart clears the counter as it sees the RUN bit
    // rise.
    group.GetAt("event_num").GetAt("html") = board.eventnumber;

    CJson& controls = element.GetAt("control");
    controls.GetAt("buffer").GetAt("val") = control & CONTROL_BUFFER_MASK;
    // The name of each flag is used as a key under "control", so the names in kControlFlags have
    // to match the checkboxes of kBoardTemplate.
    for (const ControlFlag& f : kControlFlags)
        controls.GetAt(f.name).GetAt("checked") = (control & f.bit) != 0;

    element.GetAt("post_trigger").GetAt("val") = board.posttrigger;
    CJson& dac = element.GetAt("dac");
    // Raw 32768 is shown as 2048, and one raw step as 0.0625. The product is kept as a double, so
    // values that are no multiple of 16 keep their fraction.
    for (int k = 0; k < 4; ++k)
        dac.GetAt(kDacNames[k]).GetAt("val") = double(board.dac[k]) * kDacUnit;
    // The number replaces the template's text "disabled", which stays only for a slot that has no
    // board to fill it.
    element.GetAt("test_pulse").GetAt("val") = board.testpulse;
    element.GetAt("firmware").GetAt("version").GetAt("html") = FirmwareText(board.fwrevision);
}

} // namespace

// Builds the document with its starting values and no engine state. Its "display" member is what
// FillDisplay expects to be handed.
CJson COrvaneMinicrate::MakeDisplayJson()
{
    CJson doc;
    doc.Parse(kDisplayTemplate);
    CJson& boardList = doc.GetAt("display").GetAt("boards");
    // Elements are added in slot order, so an element's position is its slot number, which is how
    // WriteDisplay finds it later. Slots without a board get one too, and are hidden there instead
    // of left out.
    for (int s = 0; s < int(kSlots); ++s)
        boardList.GetAt(s).Parse(kBoardTemplate);
    return doc;
}

// Sets each "hidden" member below the node, at any depth, to the same value. Since it overwrites
// them all, an element that needs a different visibility must be set after this call.
void COrvaneMinicrate::SetHidden(CJson& node, bool hidden)
{
    // A plain value has no members to look into; this ends the recursion.
    if (node.type != CJson::JSON_OBJECT && node.type != CJson::JSON_ARRAY)
        return;
    for (CJson& child : node.children) {
        if (child.name == "hidden")
            child = hidden;
        else
            SetHidden(child, hidden);
    }
}

// Copies the engine's state into plain values, so that the JSON is written from a copy that no
// longer changes. The fields are loaded one after another, and a decision taken twice, such as the
// one on stop_live, uses the copied value both times.
DisplayValues COrvaneMinicrate::TakeDisplayValues()
{
    DisplayValues v;
    // A slot is present when a board was found in it at start-up: the
    // found mask holds the present flags of the event records, which the
    // readout rewrites while this runs.
    v.present = found_mask;
    v.mode = trigger_mode;
    v.rate = rate.load();
    v.run_number = run_number.load();
    v.write_file = write_file.load();
    for (int t = 0; t < 2; ++t) {
        v.selbrd[t] = selbrd[t].load();
        v.selch[t] = selch[t].load();
        v.amplitude[t] = trigger.amplitude[t].load();
        v.seltrgch[t] = trigger.seltrgch[t].load();
    }
    v.seldata = seldata.load();
    v.soft_rate = soft_rate.load();
    v.stop_live = stop_live.load();
    v.one_plot = one_plot.load();
    v.fft_average = fft_average.load();
    v.num_fft = num_fft.load();
    v.seltrgbrd = trigger.seltrgbrd.load();
    v.delaytrg = trigger.delaytrg.load();
    v.leveltrg = trigger.leveltrg.load();
    v.selchtrg = trigger.selchtrg.load();
    v.seltrgmode = trigger.seltrgmode.load();
    v.found = trigger.found;
    v.falledge = trigger.falledge.load();
    v.boards.reserve(boards.size());
    // The map's key goes along with the copy, since WriteDisplay places a board by it.
    for (const auto& [slot, board] : boards) {
        DisplayValues::Board& b = v.boards.emplace_back();
        b.slot = slot;
        b.error = board.error;
        b.status = board.status;
        b.temperature = board.temperature;
        b.control = board.control;
        b.eventnumber = board.eventnumber.load();
        b.posttrigger = board.posttrigger.load();
        for (int k = 0; k < 4; ++k)
            b.dac[k] = board.dac[k].load();
        b.testpulse = board.testpulse.load();
        b.fwrevision = board.fwrevision;
    }
    // With the live view stopped, rms is left unfilled. WriteDisplay tests the same copied flag
    // and does not read it then, even if the setting has changed in between.
    if (!v.stop_live)
        for (int t = 0; t < 2; ++t)
            v.rms[t] = accum[t].MeanSd().second;
    return v;
}

// Takes the "display" object itself, not the whole document: WriteDisplay looks for "boards"
// directly in it.
void COrvaneMinicrate::FillDisplay(CJson& display)
{
    WriteDisplay(display, TakeDisplayValues());
}

// Works from v alone and never reads the engine. Visibility and labels of all slots come first,
// then the common settings, then the values of the boards, which rely on the elements being in
// place.
void COrvaneMinicrate::WriteDisplay(CJson& display, const DisplayValues& v)
{
    // Null when the document has no "boards"; the board parts are then skipped and the common
    // settings still written.
    CJson* boardList = Find(display, "boards");

    for (uint32_t s = 0; s < kSlots; ++s) {
        // An array element is looked up by its position written as text, "0" for the first, so a
        // missing one is skipped and not created.
        CJson* element = boardList ? Find(*boardList, std::to_string(s).c_str()) : nullptr;
        if (!element)
            continue;
        // A present mask of 0x005 shows slots 0 and 2 and hides the others. This must come before
        // the "ttlink" line below, as it would overwrite the exception made there.
        SetHidden(*element, !(v.present >> s & 1));
        for (const char* group : kLabelGroups)
            element->GetAt(group).GetAt("label").GetAt("html") = s;
        // The trigger-link single shot belongs to slot 0, shown even when empty.
        element->GetAt("singleshot").GetAt("ttlink").GetAt("hidden") = s != 0;
    }

    const int32_t mode = v.mode;
    display.GetAt("rate").GetAt("html") = StringFormat("%.1f", v.rate);
    display.GetAt("run_number").GetAt("val") = v.run_number;
    display.GetAt("write_file").GetAt("checked") = v.write_file;
    display.GetAt("trigger_mode").GetAt("val") = mode;
    for (int t = 0; t < 2; ++t) {
        display.GetAt("selbrd").GetAt(t).GetAt("val") = v.selbrd[t];
        display.GetAt("selch").GetAt(t).GetAt("val") = v.selch[t];
    }
    display.GetAt("seldata").GetAt("val") = v.seldata;
    // The rate field and its caption, "txt_soft_rate", are shown together, in mode 1 only. The
    // value is written in the other modes too, so it is current when the field appears.
    display.GetAt("soft_rate").GetAt("hidden") = mode != 1;
    display.GetAt("soft_rate").GetAt("val") = v.soft_rate;
    display.GetAt("txt_soft_rate").GetAt("hidden") = mode != 1;
    display.GetAt("stop_live").GetAt("checked") = v.stop_live;
    display.GetAt("one_plot").GetAt("checked") = v.one_plot;
    // The captions count from 1 while the traces count from 0; amplitudes are rounded to whole
    // numbers.
    display.GetAt("trg_apl").GetAt(0).GetAt("html") = StringFormat("CH1=%.0f", v.amplitude[0]);
    display.GetAt("trg_apl").GetAt(1).GetAt("html") = StringFormat("CH2=%.0f", v.amplitude[1]);
    display.GetAt("fft_average").GetAt("checked") = v.fft_average;
    display.GetAt("num_fft").GetAt("val") = v.num_fft;
    display.GetAt("seltrgbrd").GetAt("val") = v.seltrgbrd;
    for (int t = 0; t < 2; ++t)
        display.GetAt("seltrgch").GetAt(t).GetAt("val") = v.seltrgch[t];
    display.GetAt("delaytrg").GetAt("val") = v.delaytrg;
    display.GetAt("leveltrg").GetAt("val") = v.leveltrg;
    display.GetAt("selchtrg").GetAt("val") = v.selchtrg;
    display.GetAt("seltrgmode").GetAt("val") = v.seltrgmode;
    SetColour(display.GetAt("trigger"), v.found ? "green" : "black");
    display.GetAt("falledge").GetAt("checked") = v.falledge;

    // Each board's element by its place in the map, never by the slot bits
    // of its status: a faulty board reports any slot from 0 to 15.
    bool anyError = false;
    for (const DisplayValues::Board& board : v.boards) {
        // Taken before the element is looked up, so a board in error counts even if it has no
        // element on the page.
        anyError = anyError || board.error;
        CJson* element =
            boardList && board.slot < kSlots ? Find(*boardList, std::to_string(board.slot).c_str()) : nullptr;
        if (element)
            FillBoard(*element, board);
    }
    // Offered as soon as one board is in error, and hidden again once none is.
    display.GetAt("Resume").GetAt("hidden") = !anyError;

    // While the live view is stopped the two texts are not touched, so a document that is filled
    // again keeps the last RMS written to it.
    if (!v.stop_live)
        for (int t = 0; t < 2; ++t)
            display.GetAt("rmsfft").GetAt(t).GetAt("html") = StringFormat("RMS=%.2f", v.rms[t]);
}
