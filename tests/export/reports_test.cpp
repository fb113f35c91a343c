// The six reports against the independent reader: known analysis data in an
// engine, each report written into a web root of the test's own, and
// tests/export/xlsx_check.py comparing every non-empty cell of "Sheet1" with
// the expected ones and every other entry of the archive with the
// template's. Then the failures: no template, no "out" folder, a template
// that is no usable workbook, each leaving an older report as it was.
#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "core/string_format.h"
#include "tests/export/report_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace xlsx_test;

using Report = bool (COrvaneMinicrate::*)(const std::string&, std::string&);

std::string Ref(char column, int64_t row)
{
    return StringFormat("%c%d", column, row);
}

std::string ReportJson(const Expected& cells, const std::string& more = "")
{
    std::vector<std::string> numbers, texts;
    for (const auto& [ref, v] : cells)
        (std::holds_alternative<std::string>(v) ? texts : numbers).push_back(ref);
    return "{\"cells\":" + JsonCells(cells) + ",\"numbers\":" + JsonRefs(numbers) + ",\"texts\":" + JsonRefs(texts) +
           more + "}";
}

class Reports : public ReportTest {
protected:
    // Writes the report into out/<kind>_3.xlsx and has it checked.
    void ExpectReport(Report report, const std::string& kind, const Expected& cells, const std::string& more = "")
    {
        SCOPED_TRACE(kind);
        const std::string name = "out/" + kind + "_3.xlsx";
        std::string error;
        ASSERT_TRUE(((*e).*report)(name, error)) << error;
        EXPECT_TRUE(error.empty());
        ExpectWorkbook(root / name, Template(kind), ReportJson(cells, more), dir);
    }
};

// A crate whose boards sit in slots 2 and 5 only: the other blocks keep
// their zeros and are written all the same.
void FillStatistics(COrvaneMinicrate& e)
{
    for (uint32_t s : {2u, 5u})
        for (uint32_t ch = 0; ch < 64; ++ch) {
            e.histog[s].avg[ch] = 1000.0 * s + ch + 1.0 / 3;
            e.histog[s].rms[ch] = s + ch / 7.0;
        }
}

TEST_F(Reports, RmsRmsAAndMediaHoldEverySlotsChannels)
{
    FillStatistics(*e);
    Expected rms, rmsA, media;
    for (uint32_t s = 0; s < 9; ++s)
        for (uint32_t ch = 0; ch < 64; ++ch) {
            rms[Ref(char('A' + s), ch + 1)] = e->histog[s].rms[ch];
            rmsA[Ref('A', 64 * s + ch + 1)] = e->histog[s].rms[ch];
            media[Ref(char('A' + s), ch + 1)] = e->histog[s].avg[ch];
        }
    ASSERT_EQ(rms.size(), 576u);
    EXPECT_EQ(std::get<double>(rmsA.at("A65")), 0.0);                 // slot 1, channel 0
    EXPECT_EQ(std::get<double>(rmsA.at("A576")), 0.0);                // slot 8, channel 63
    EXPECT_EQ(std::get<double>(rmsA.at("A129")), 2.0);                // slot 2, channel 0
    EXPECT_EQ(std::get<double>(media.at("F64")), 5063.0 + 1.0 / 3);   // slot 5, channel 63
    ExpectReport(&COrvaneMinicrate::ExportRms, "rms", rms);
    ExpectReport(&COrvaneMinicrate::ExportRmsA, "rmsA", rmsA);
    ExpectReport(&COrvaneMinicrate::ExportMedia, "media", media);
}

TEST_F(Reports, WaveOfTheLiveBufferAndOfTheFrozenCopy)
{
    e->selbrd[0] = 2;
    e->selch[0] = 7;
    e->selbrd[1] = 5;
    e->selch[1] = 63;
    // Buffer 512 on both boards.
    e->records[2].flags = RECORD_BOARD_PRESENT | RECORD_EVENT_VALID | 3;
    e->records[5].flags = RECORD_BOARD_PRESENT | RECORD_EVENT_VALID | 3;
    for (int i = 0; i < 4096; ++i) {
        e->histog[2].wave[7][i] = 2000 + (i * 37) % 101;
        e->histog[5].wave[63][i] = 4095 - i;
        e->histog[2].frozenwave[7][i] = i % 4096;
        e->histog[5].frozenwave[63][i] = 17;
    }
    Expected live{{"A1", std::string("brd2 ch7")}, {"B1", std::string("brd5 ch63")}};
    for (int i = 0; i < 512; ++i) {
        live[Ref('A', i + 2)] = int64_t(2000 + (i * 37) % 101);
        live[Ref('B', i + 2)] = int64_t(4095 - i);
    }
    ExpectReport(&COrvaneMinicrate::ExportWave, "wave", live);

    // Frozen: its own counts, whatever the buffer is now.
    e->histog[2].frozencount = 4096;
    e->histog[5].frozencount = 16;
    e->stop_live = true;
    Expected frozen{{"A1", std::string("brd2 ch7")}, {"B1", std::string("brd5 ch63")}};
    for (int i = 0; i < 4096; ++i)
        frozen[Ref('A', i + 2)] = int64_t(i);
    for (int i = 0; i < 16; ++i)
        frozen[Ref('B', i + 2)] = int64_t(17);
    ExpectReport(&COrvaneMinicrate::ExportWave, "wave", frozen);
}

TEST_F(Reports, HistogFromTheLowestToTheHighestCountedValue)
{
    e->selbrd[0] = 1;
    e->selch[0] = 4;
    e->selbrd[1] = 8;
    e->selch[1] = 0;
    // 2047 and 2049: the empty 2048 between them is written as 0.
    e->histog[1].histogram[4][2047] = 5;
    e->histog[1].histogram[4][2049] = 3;
    // The whole range, with the largest count a bin holds at its end.
    for (int v = 0; v < 4096; ++v)
        e->histog[8].histogram[0][v] = uint32_t(v % 3);
    e->histog[8].histogram[0][0] = 1;
    e->histog[8].histogram[0][4095] = 0xFFFFFFFFu;
    Expected cells{{"A1", std::string("adc val")}, {"B1", std::string("brd1 ch4")},
                   {"C1", std::string("adc val")}, {"D1", std::string("brd8 ch0")},
                   {"A2", int64_t(2047)},          {"B2", int64_t(5)},
                   {"A3", int64_t(2048)},          {"B3", int64_t(0)},
                   {"A4", int64_t(2049)},          {"B4", int64_t(3)}};
    for (int v = 0; v < 4096; ++v) {
        cells[Ref('C', v + 2)] = int64_t(v);
        cells[Ref('D', v + 2)] = int64_t(e->histog[8].histogram[0][v]);
    }
    ASSERT_EQ(cells.size(), 4u + 6 + 2 * 4096);
    ExpectReport(&COrvaneMinicrate::ExportHistog, "histog", cells);
}

TEST_F(Reports, FftOfTheAveragedSpectraWithTheirFrequencies)
{
    e->selbrd[0] = 2;
    e->selch[0] = 1;
    e->selbrd[1] = 6;
    e->selch[1] = 33;
    // Trace 0: two full-buffer traces averaged; trace 1: one of 16 samples.
    e->accum[0].SetDepth(2);
    std::vector<int32_t> a(4096), b(4096), c(16);
    for (int i = 0; i < 4096; ++i) {
        a[i] = 2000 + int32_t(std::lround(300 * std::cos(2 * std::numbers::pi * 5 * i / 4096.0)));
        b[i] = 1990 + (i * 7919) % 13;
    }
    for (int i = 0; i < 16; ++i)
        c[i] = 1000 + int32_t(std::lround(100 * std::sin(2 * std::numbers::pi * 3 * i / 16.0)));
    ASSERT_TRUE(e->fft[6].Init(4, COrvaneMinicrate::kSampleRate, COrvaneMinicrate::kFullScale));
    e->accum[0].Add(a.data(), a.size(), e->fft[2]);
    e->accum[0].Add(b.data(), b.size(), e->fft[2]);
    e->accum[1].Add(c.data(), c.size(), e->fft[6]);

    // The spectra of an engine of the reports' own.
    CFft_int full, small;
    ASSERT_TRUE(full.Init(12, 2.5e6, 4096.0));
    ASSERT_TRUE(small.Init(4, 2.5e6, 4096.0));
    ASSERT_EQ(full.Compute(a.data(), a.size()), 0);
    const std::vector<float> magA = full.magnitude;
    ASSERT_EQ(full.Compute(b.data(), b.size()), 0);
    const std::vector<float> magB = full.magnitude;
    ASSERT_EQ(small.Compute(c.data(), c.size()), 0);

    Expected cells{{"A1", std::string("freq")}, {"B1", std::string("brd2 ch1")},
                   {"C1", std::string("freq")}, {"D1", std::string("brd6 ch33")}};
    ASSERT_EQ(magA.size(), 2049u);
    for (size_t i = 0; i < magA.size(); ++i) {
        cells[Ref('A', int64_t(i) + 2)] = double(i) * 610.3515625;
        cells[Ref('B', int64_t(i) + 2)] = double((magA[i] + magB[i]) / 2.0f);
    }
    for (size_t i = 0; i < 9; ++i) {
        cells[Ref('C', int64_t(i) + 2)] = double(i) * 156250.0;
        cells[Ref('D', int64_t(i) + 2)] = double(small.magnitude[i]);
    }
    EXPECT_NEAR(std::get<double>(cells.at("B7")), 150.0, 5.0);  // bin 5: 300 averaged with about 0
    ExpectReport(&COrvaneMinicrate::ExportFft, "fft", cells);
    // Both rings are full: the export raised their max-hold, as a refresh does.
    EXPECT_EQ(e->accum[0].CopyMaxHold().size(), 2049u);
    EXPECT_EQ(e->accum[1].CopyMaxHold(), small.magnitude);
}

// An engine just started: the rings and the histograms are empty and the
// blocks hold zeros.
TEST_F(Reports, AnEmptyEngine)
{
    Expected zeros;
    for (uint32_t s = 0; s < 9; ++s)
        for (uint32_t ch = 0; ch < 64; ++ch)
            zeros[Ref(char('A' + s), ch + 1)] = 0.0;
    ExpectReport(&COrvaneMinicrate::ExportRms, "rms", zeros);
    ExpectReport(&COrvaneMinicrate::ExportMedia, "media", zeros);
    ExpectReport(&COrvaneMinicrate::ExportFft, "fft",
                 {{"A1", std::string("freq")}, {"B1", std::string("brd0 ch0")}, {"C1", std::string("freq")},
                  {"D1", std::string("brd0 ch1")}});
    ExpectReport(&COrvaneMinicrate::ExportHistog, "histog",
                 {{"A1", std::string("adc val")}, {"B1", std::string("brd0 ch0")}, {"C1", std::string("adc val")},
                  {"D1", std::string("brd0 ch1")}});
    Expected wave{{"A1", std::string("brd0 ch0")}, {"B1", std::string("brd0 ch1")}};
    for (int i = 0; i < 4096; ++i) {
        wave[Ref('A', i + 2)] = int64_t(0);
        wave[Ref('B', i + 2)] = int64_t(0);
    }
    ExpectReport(&COrvaneMinicrate::ExportWave, "wave", wave);
}

// The template's number formats, its other sheet and its cells outside the
// report's survive; the report's cells replace formulas and shared strings.
TEST_F(Reports, TemplateFormatsAndOtherSheetsSurvive)
{
    fs::remove(Template("media"));
    MakeFixture("styled", dir);
    fs::copy_file(dir / "styled.xlsx", Template("media"));
    FillStatistics(*e);
    Expected cells;
    for (uint32_t s = 0; s < 9; ++s)
        for (uint32_t ch = 0; ch < 64; ++ch)
            cells[Ref(char('A' + s), ch + 1)] = e->histog[s].avg[ch];
    ExpectReport(&COrvaneMinicrate::ExportMedia, "media", cells,
                 ",\"styles\":{\"B2\":\"1\",\"C2\":\"2\",\"A6\":\"1\"}"
                 ",\"number_formats\":{\"B2\":\"0.000\",\"C2\":\"0.00E+00\",\"A6\":\"0.000\"}"
                 ",\"other_sheets\":{\"Notes\":{\"A1\":\"note\",\"B1\":7}}");
}

// The web root's %NAME% references are expanded at every export.
TEST_F(Reports, WebRootWithAnEnvironmentReference)
{
    ASSERT_EQ(::setenv("TOVRIN_REPORT_TEST_ROOT", dir.c_str(), 1), 0);
    UseRoot("%TOVRIN_REPORT_TEST_ROOT%/webroot");
    std::string error;
    EXPECT_TRUE(e->ExportRmsA("out/rmsA_0.xlsx", error)) << error;
    EXPECT_TRUE(fs::exists(root / "out" / "rmsA_0.xlsx"));
    ::unsetenv("TOVRIN_REPORT_TEST_ROOT");
}

// Where "out" leads: a report is written only into a folder strictly inside
// the web root that is not the template folder; elsewhere nothing is written
// and the error says why.
TEST_F(Reports, OnlyIntoAFolderInsideTheWebRoot)
{
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        fs::path target;  // of the link "out"
        fs::path written; // the folder that receives the report
        const char* refusal;
    } cases[] = {
        {"a folder inside", "reports", root / "reports", nullptr},
        {"a folder outside", elsewhere, elsewhere, "not inside the web root"},
        {"the web root", ".", root, "not inside the web root"},
        {"the template folder", "template", root / "template", "the template folder"},
    };
    fs::create_directories(root / "reports");
    fs::create_directories(elsewhere);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "out");
        fs::create_directory_symlink(c.target, root / "out");
        std::string error;
        const bool written = e->ExportRms("out/rms_5.xlsx", error);
        EXPECT_EQ(fs::exists(c.written / "rms_5.xlsx"), c.refusal == nullptr);
        if (!c.refusal) {
            EXPECT_TRUE(written) << error;
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(error, "Report folder out leads to " + fs::canonical(c.written).string() + ", " + c.refusal);
    }
    // Straight into the web root, no folder named.
    std::string error;
    EXPECT_FALSE(e->ExportRms("rms_5.xlsx", error));
    EXPECT_EQ(error, "Report folder . leads to " + fs::canonical(root).string() + ", not inside the web root");
    EXPECT_FALSE(fs::exists(root / "rms_5.xlsx"));
}

TEST_F(Reports, FailuresAndWhatTheyLeave)
{
    const Report all[] = {&COrvaneMinicrate::ExportRms,  &COrvaneMinicrate::ExportRmsA,
                          &COrvaneMinicrate::ExportMedia, &COrvaneMinicrate::ExportWave,
                          &COrvaneMinicrate::ExportHistog, &COrvaneMinicrate::ExportFft};
    const char* kinds[] = {"rms", "rmsA", "media", "wave", "histog", "fft"};

    // No template: nothing is touched, an older report stays.
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(kinds[k]);
        fs::rename(Template(kinds[k]), dir / "kept.xlsx");
        const fs::path older = root / "out" / (std::string(kinds[k]) + "_1.xlsx");
        WriteText(older, "older");
        std::string error;
        EXPECT_FALSE(((*e).*all[k])("out/" + std::string(kinds[k]) + "_1.xlsx", error));
        EXPECT_EQ(error, StringFormat("Template file template/%s.xlsx not found", kinds[k]));
        EXPECT_EQ(ReadFileBytes(older), "older");
        EXPECT_FALSE(((*e).*all[k])("out/" + std::string(kinds[k]) + "_2.xlsx", error));
        EXPECT_FALSE(fs::exists(root / "out" / (std::string(kinds[k]) + "_2.xlsx")));
        fs::rename(dir / "kept.xlsx", Template(kinds[k]));
    }

    // What "out" holds: each entry's name, and a file's bytes.
    using Entries = std::map<std::string, std::string>;
    auto describe = [](const Entries& entries) {
        std::string text;
        for (const auto& [name, bytes] : entries)
            text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
        return text;
    };
    auto outFolder = [&] {
        Entries entries;
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(root / "out", ec))
            entries[entry.path().filename().string()] =
                entry.is_regular_file() ? ReadFileBytes(entry.path()) : std::string("<folder>");
        return entries;
    };
    const fs::path older = root / "out" / "rms_4.xlsx";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string errorPart;
    } cases[] = {
        // The system never makes the "out" folder.
        {"no out folder", [&] { fs::remove_all(root / "out"); }, "No such file or directory"},
        // Nothing can be renamed over the destination.
        {"destination a folder",
         [&] {
             fs::remove(older);
             fs::create_directories(older / "inside");
         },
         "rms_4.xlsx"},
        {"no Sheet1",
         [&] {
             fs::remove(Template("rms"));
             fs::copy_file(MakeFixture("no_sheet1", dir), Template("rms"));
         },
         "has no worksheet \"Sheet1\""},
        {"no workbook", [&] { WriteText(Template("rms"), "PK\x03\x04 no zip"); }, "is not a valid workbook"},
        // A zip bomb: refused, not unpacked.
        {"sheet too large",
         [&] {
             fs::remove(Template("rms"));
             fs::copy_file(MakeFixture("bomb", dir), Template("rms"));
         },
         "a part may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "out");
        fs::create_directories(root / "out");
        fs::remove(Template("rms"));
        fs::copy_file(TemplateDir() / "rms.xlsx", Template("rms"));
        WriteText(older, "older report");
        c.prepare();
        const Entries before = outFolder();
        std::string error;
        EXPECT_FALSE(e->ExportRms("out/rms_4.xlsx", error));
        EXPECT_EQ(error.rfind("OpenXLSX: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        // An older report stays as it was, and no temporary file is left.
        const Entries after = outFolder();
        EXPECT_TRUE(after == before) << describe(after) << "instead of " << describe(before);
    }

    // Once the template is whole again the report replaces the older one.
    fs::remove(Template("rms"));
    fs::copy_file(TemplateDir() / "rms.xlsx", Template("rms"));
    fs::create_directories(root / "out");
    WriteText(older, "older report");
    std::string error;
    ASSERT_TRUE(e->ExportRms("out/rms_4.xlsx", error)) << error;
    const Entries after = outFolder();
    ASSERT_EQ(after.size(), 1u) << describe(after);
    EXPECT_EQ(after.begin()->first, "rms_4.xlsx");
    EXPECT_EQ(after.begin()->second.rfind("PK\x03\x04", 0), 0u);
}

} // namespace
