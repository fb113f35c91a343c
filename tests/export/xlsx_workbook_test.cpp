// The workbook layer against an independent reader: each case opens a
// template, assigns cells, saves, and tests/export/xlsx_check.py compares
// what openpyxl reads in "Sheet1" with the expected cells exactly, checks the
// sheet's XML (order, dimension, value forms) and that every other entry of
// the archive equals the template's.
#include "export/xlsx.h"
#include "export/xlsx_zip.h"
#include "platform/open_folder.h"
#include "tests/export/xlsx_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace xlsx_test;

struct Case {
    const char* name;
    const char* fixture;
    std::vector<Assign> assigns = {};
    Expected cells = {};
    std::vector<std::string> empty = {};             // made empty (NaN, infinity)
    std::map<std::string, std::string> styles = {};  // the cell's style index
    std::map<std::string, std::string> numberFormats = {};
    std::string otherSheets = "{}";                 // JSON: other sheets' cells
};

// The expected document of the checker: the last value assigned to each
// cell is the one written as a number or a text.
std::string ExpectedJson(const Case& c)
{
    std::map<std::string, bool> lastIsText;
    for (const Assign& a : c.assigns)
        lastIsText[a.ref] = std::holds_alternative<std::string>(a.value);
    std::vector<std::string> numbers, texts;
    for (const auto& [ref, text] : lastIsText)
        if (std::find(c.empty.begin(), c.empty.end(), ref) == c.empty.end())
            (text ? texts : numbers).push_back(ref);
    return "{\"cells\":" + JsonCells(c.cells) + ",\"numbers\":" + JsonRefs(numbers) + ",\"texts\":" + JsonRefs(texts) +
           ",\"empty\":" + JsonRefs(c.empty) + ",\"styles\":" + JsonMap(c.styles) +
           ",\"number_formats\":" + JsonMap(c.numberFormats) + ",\"other_sheets\":" + c.otherSheets + "}";
}

void AssignAll(xlsx::Worksheet& sheet, const std::vector<Assign>& assigns)
{
    for (const Assign& a : assigns)
        std::visit([&](const auto& v) { sheet.cell(a.ref).value() = v; }, a.value);
}

void ExpectChecked(const fs::path& written, const fs::path& templ, const Case& c, const fs::path& dir)
{
    SCOPED_TRACE(c.name);
    ExpectWorkbook(written, templ, ExpectedJson(c), dir);
}

std::vector<Case> Cases()
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Case> cases;

    // A histogram-like layout: two column pairs written one pair after the
    // other, so the second pair's cells go into rows that already exist.
    {
        Case c{"report layout", "template", {}, {}};
        for (int col = 0; col < 2; ++col) {
            const std::string a(1, char('A' + 2 * col)), b(1, char('B' + 2 * col));
            c.assigns.push_back({a + "1", std::string("adc val")});
            c.assigns.push_back({b + "1", std::string("brd") + std::to_string(col) + " ch" + std::to_string(5 * col)});
            c.cells[a + "1"] = std::string("adc val");
            c.cells[b + "1"] = std::string("brd") + std::to_string(col) + " ch" + std::to_string(5 * col);
            for (int j = 0; j < 300 + 200 * col; ++j) {
                const std::string row = std::to_string(j + 2);
                c.assigns.push_back({a + row, int64_t(2000 + j)});
                c.assigns.push_back({b + row, int64_t(j * j % 97)});
                c.cells[a + row] = int64_t(2000 + j);
                c.cells[b + row] = int64_t(j * j % 97);
            }
        }
        cases.push_back(c);
    }
    // Rows and cells written in no order at all still come out in order.
    {
        Case c{"any order", "template",
               {{"C10", 1.0}, {"A10", 2.0}, {"B5", 3.0}, {"XFD1048576", 4.0}, {"A1", 5.0}, {"B10", 6.0},
                {"AA5", 7.0}, {"A5", 8.0}},
               {}};
        for (const Assign& a : c.assigns)
            c.cells[a.ref] = a.value;
        cases.push_back(c);
    }
    // Numbers read back exactly; NaN and infinities leave an empty cell; the
    // last assignment to a cell holds.
    {
        Case c{"numbers", "template",
               {{"A1", 0.1}, {"A2", 1.0 / 3}, {"A3", -2.5e-300}, {"A4", std::numeric_limits<double>::max()},
                {"A5", 5e-324}, {"A6", 610.3515625}, {"A7", int64_t(std::numeric_limits<int64_t>::min())},
                {"A8", int64_t(std::numeric_limits<int64_t>::max())},
                {"A9", uint64_t(std::numeric_limits<uint64_t>::max())}, {"A10", -0.0},
                {"B1", nan}, {"B2", inf}, {"B3", -inf},
                {"C1", std::string("replaced")}, {"C1", 12.5}, {"C2", 3.0}, {"C2", nan}, {"C3", 1.0},
                {"C3", std::string("text wins")}},
               {{"A1", 0.1}, {"A2", 1.0 / 3}, {"A3", -2.5e-300}, {"A4", std::numeric_limits<double>::max()},
                {"A5", 5e-324}, {"A6", 610.3515625}, {"A7", int64_t(std::numeric_limits<int64_t>::min())},
                {"A8", int64_t(std::numeric_limits<int64_t>::max())},
                {"A9", uint64_t(std::numeric_limits<uint64_t>::max())}, {"A10", 0.0}, {"C1", 12.5},
                {"C3", std::string("text wins")}},
               {"B1", "B2", "B3", "C2"}};
        cases.push_back(c);
    }
    // Texts as inline strings, read back exactly.
    {
        Case c{"texts", "template", {}, {}};
        const std::string texts[] = {"brd8 ch63", " both ends ", "tab\tinside", "two\nlines", "cr\r\nlf",
                                     "bell\x07", "_x0041_ stays", "<a & \"b\">", "\xC2\xB5s \xE2\x80\x93 \xCE\xA9",
                                     "\xF0\x9F\x98\x80"};
        int row = 1;
        for (const std::string& t : texts) {
            const std::string ref = "A" + std::to_string(row++);
            c.assigns.push_back({ref, t});
            c.cells[ref] = t;
        }
        cases.push_back(c);
    }
    // A template with number formats, a formula, shared strings and a second
    // sheet: "Sheet1" is the second sheet, stored as data2.xml. Overwritten
    // cells keep their style and lose their formula or shared string;
    // everything not written stays.
    {
        Case c{"styled template", "styled",
               {{"B2", 2.25}, {"C2", std::string("no formula")}, {"D4", int64_t(7)}, {"A1", 1.0},
                {"A4", 2.0}, {"E4", 3.0}, {"G2", 4.0}, {"B3", 5.0}, {"Z100", 6.0}},
               {{"B2", 2.25}, {"C2", std::string("no formula")}, {"D4", int64_t(7)}, {"A1", 1.0}, {"A4", 2.0},
                {"E4", 3.0}, {"G2", 4.0}, {"B3", 5.0}, {"Z100", 6.0}, {"F6", int64_t(9)}},
               {},
               {{"B2", "1"}, {"C2", "2"}, {"A6", "1"}},
               {{"B2", "0.000"}, {"C2", "0.00E+00"}, {"A6", "0.000"}},
               "{\"Notes\": {\"A1\": \"note\", \"B1\": 7}}"};
        cases.push_back(c);
    }
    // Prefixed names, indentation, rows and cells without references.
    {
        Case c{"prefixed", "prefixed",
               {{"A1", 10.0}, {"A2", 20.0}, {"D3", 30.0}, {"A3", 40.0}},
               {{"A1", 10.0}, {"B1", int64_t(2)}, {"A2", 20.0}, {"A3", 40.0}, {"B3", int64_t(3)},
                {"C3", int64_t(4)}, {"D3", 30.0}}};
        cases.push_back(c);
    }
    // No dimension and no sheet data: both are made, in their places.
    {
        Case c{"bare sheet", "bare", {{"B2", 1.0}, {"C3", std::string("x")}}, {{"B2", 1.0}, {"C3", std::string("x")}}};
        cases.push_back(c);
    }
    // Nothing but an empty cell.
    {
        Case c{"only nan", "template", {{"A1", nan}}, {}, {"A1"}};
        cases.push_back(c);
    }
    return cases;
}

// The reports' sequence: the template copied to the destination, the copy
// opened, filled, saved and closed.
TEST(XlsxWorkbook, CasesReadBackWithOpenpyxl)
{
    const fs::path dir = FreshDir();
    std::map<std::string, fs::path> fixtures;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        if (!fixtures.count(c.fixture))
            fixtures[c.fixture] = MakeFixture(c.fixture, dir);
        const fs::path templ = fixtures[c.fixture];
        const fs::path out = dir / "out.xlsx";
        fs::remove(out);
        fs::copy_file(templ, out);
        {
            xlsx::Document doc;
            doc.open(out.string());
            xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
            AssignAll(sheet, c.assigns);
            doc.save();
            doc.close();
        }
        ExpectChecked(out, templ, c, dir);
    }
}

TEST(XlsxWorkbook, EveryReportTemplateTakesCells)
{
    const fs::path dir = FreshDir();
    for (const char* kind : {"rms", "rmsA", "media", "wave", "histog", "fft"}) {
        SCOPED_TRACE(kind);
        const fs::path templ = TemplateDir() / (std::string(kind) + ".xlsx");
        const fs::path out = dir / (std::string(kind) + "_0.xlsx");
        Case c{kind, kind, {{"A1", std::string("freq")}, {"B2", 610.3515625}, {"I64", int64_t(4095)}}, {}};
        for (const Assign& a : c.assigns)
            c.cells[a.ref] = a.value;
        xlsx::Document doc;
        doc.open(templ.string());
        xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
        AssignAll(sheet, c.assigns);
        doc.saveAs(out.string());
        ExpectChecked(out, templ, c, dir);
    }
}

TEST(XlsxWorkbook, CommittedTemplatesAreTheScriptsOwn)
{
    int status = 0;
    const std::string out = RunChecker("templates " + Quoted(TemplateDir()), status);
    EXPECT_EQ(status, 0) << out;
}

// A workbook saved without a cell assigned is the template, byte for byte;
// saving twice writes the second state over the first.
TEST(XlsxWorkbook, SaveWithoutChangesCopiesTheFile)
{
    const fs::path dir = FreshDir();
    const fs::path templ = TemplateDir() / "histog.xlsx";
    xlsx::Document doc;
    doc.open(templ.string());
    xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
    doc.saveAs((dir / "same.xlsx").string());
    EXPECT_EQ(ReadFileBytes(dir / "same.xlsx"), ReadFileBytes(templ));

    sheet.cell("A1").value() = 1.0;
    doc.saveAs((dir / "twice.xlsx").string());
    sheet.cell("A2").value() = 2.0;
    doc.saveAs((dir / "twice.xlsx").string());
    Case c{"twice", "histog", {{"A1", 1.0}, {"A2", 2.0}}, {{"A1", 1.0}, {"A2", 2.0}}};
    ExpectChecked(dir / "twice.xlsx", templ, c, dir);
    EXPECT_EQ(ReadFileBytes(templ), ReadFileBytes(TemplateDir() / "histog.xlsx"));
}

void ExpectError(const std::function<void()>& f, const std::string& part)
{
    try {
        f();
        ADD_FAILURE() << "no error, expected one with \"" << part << "\"";
    } catch (const xlsx::Error& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

TEST(XlsxWorkbook, FilesThatAreNoUsableWorkbook)
{
    const fs::path dir = FreshDir();
    WriteText(dir / "garbage.xlsx", "PK\x03\x04 this is no zip archive");
    fs::create_directory(dir / "folder.xlsx");
    // Past the size a workbook may have: refused before it is read.
    WriteText(dir / "sparse.xlsx", "");
    fs::resize_file(dir / "sparse.xlsx", xlsx::detail::kMaxWorkbookBytes + 1);
    struct Case {
        fs::path path;
        std::string error;
    } opens[] = {
        {dir / "missing.xlsx", "not found"},
        {dir / "folder.xlsx", "is not a file"},
        {dir / "garbage.xlsx", "is not a valid workbook"},
        {dir / "sparse.xlsx", "holds 67108865 bytes, more than the 67108864 a workbook may have"},
    };
    for (const Case& c : opens) {
        xlsx::Document doc;
        ExpectError([&] { doc.open(c.path.string()); }, c.error);
        EXPECT_FALSE(doc.isOpen());
    }

    struct SheetCase {
        const char* fixture;
        std::string error;
    } sheets[] = {
        {"no_sheet1", "has no worksheet \"Sheet1\""},
        {"chartsheet", "\"Sheet1\" is not a worksheet"},
        {"unordered", "row 2 is out of order"},
        // What would take gigabytes to hold, refused before it is held: a
        // sheet whose directory entry claims 4 GB, one that really unpacks
        // past the size a part may have, one with a cell too many.
        {"claimed_size", "sheet1.xml: unpacks to 4000000000 bytes, more than the 16777216 a part may have"},
        {"bomb", "sheet1.xml: unpacks to 17826274 bytes, more than the 16777216 a part may have"},
        {"many_cells", "sheet1.xml holds more than 1048576 cells"},
    };
    for (const SheetCase& c : sheets) {
        SCOPED_TRACE(c.fixture);
        xlsx::Document doc;
        doc.open(MakeFixture(c.fixture, dir).string());
        ExpectError([&] { doc.workbook().worksheet("Sheet1"); }, c.error);
    }
    // Sheet names are compared exactly.
    xlsx::Document doc;
    doc.open((TemplateDir() / "rms.xlsx").string());
    ExpectError([&] { doc.workbook().worksheet("sheet1"); }, "has no worksheet \"sheet1\"");
}

TEST(XlsxWorkbook, RefusedCellsAndValues)
{
    xlsx::Document doc;
    doc.open((TemplateDir() / "rms.xlsx").string());
    xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
    for (const char* ref : {"", "a1", "A0", "XFE1", "A1048577", "$A$1", "A1:B2"})
        ExpectError([&] { sheet.cell(ref); }, "invalid cell reference");
    ExpectError([&] { sheet.cell("A1").value() = std::string("\xFF"); }, "not valid UTF-8");
    ExpectError([&] { sheet.cell("A1").value() = std::string(32768, 'x'); }, "longer than 32767");
}

// A save that cannot complete throws, leaves no temporary file behind and
// keeps the document usable.
TEST(XlsxWorkbook, FailedSaveLeavesNothingBehind)
{
    const fs::path dir = FreshDir();
    fs::create_directories(dir / "target.xlsx" / "inside");
    xlsx::Document doc;
    doc.open((TemplateDir() / "wave.xlsx").string());
    xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
    sheet.cell("A1").value() = std::string("brd0 ch0");

    ExpectError([&] { doc.saveAs((dir / "no-such-folder" / "x.xlsx").string()); }, "cannot write");
    ExpectError([&] { doc.saveAs((dir / "target.xlsx").string()); }, "cannot replace");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"target.xlsx"});

    doc.saveAs((dir / "ok.xlsx").string());
    Case c{"after failures", "wave", {{"A1", std::string("brd0 ch0")}}, {{"A1", std::string("brd0 ch0")}}};
    ExpectChecked(dir / "ok.xlsx", TemplateDir() / "wave.xlsx", c, dir);
}

// Saved into an open folder: written there whatever its path names by then;
// a failure names the file by the path the folder had when it was opened.
TEST(XlsxWorkbook, SaveIntoAnOpenFolder)
{
    const fs::path dir = FreshDir();
    fs::create_directories(dir / "out" / "target.xlsx" / "inside");
    fs::create_directories(dir / "other");
    const std::string opened = fs::canonical(dir / "out").string();
    COpenFolder folder;
    ASSERT_EQ(folder.Open((dir / "out").string()), COpenFolder::Opened);
    fs::rename(dir / "out", dir / "moved");
    fs::create_directory_symlink(dir / "other", dir / "out");

    xlsx::Document doc;
    doc.open((TemplateDir() / "wave.xlsx").string());
    doc.workbook().worksheet("Sheet1").cell("B3").value() = int64_t(7);
    ExpectError([&] { doc.saveAs(folder, "target.xlsx"); },
                "cannot replace " + opened + "/target.xlsx: ");
    // A commit that refuses (its writer was given up on): nothing appears.
    ExpectError([&] { doc.saveAs(folder, "wave_0.xlsx", [] { return false; }); },
                opened + "/wave_0.xlsx not written: given up on");
    EXPECT_TRUE(fs::is_empty(dir / "moved" / "target.xlsx" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "moved" / "wave_0.xlsx"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "moved"), fs::directory_iterator()), 1);
    doc.saveAs(folder, "wave_0.xlsx", [] { return true; });
    Case c{"into a folder", "wave", {{"B3", int64_t(7)}}, {{"B3", int64_t(7)}}};
    ExpectChecked(dir / "moved" / "wave_0.xlsx", TemplateDir() / "wave.xlsx", c, dir);
    EXPECT_TRUE(fs::is_empty(dir / "other"));
}

TEST(XlsxWorkbook, HandlesOfAClosedDocumentThrow)
{
    xlsx::Document doc;
    ExpectError([&] { doc.workbook(); }, "not open");
    ExpectError([&] { doc.save(); }, "not open");
    doc.open((TemplateDir() / "fft.xlsx").string());
    xlsx::Workbook book = doc.workbook();
    xlsx::Worksheet sheet = book.worksheet("Sheet1");
    xlsx::Cell cell = sheet.cell("B2");
    doc.close();
    doc.close();
    ExpectError([&] { cell.value() = 1.0; }, "not open");
    ExpectError([&] { sheet.cell("A1"); }, "not open");
    ExpectError([&] { book.worksheet("Sheet1"); }, "not open");
    ExpectError([&] { doc.save(); }, "not open");
}

// Reports for different connections run at the same time.
TEST(XlsxWorkbook, DocumentsOnSeveralThreads)
{
    const fs::path dir = FreshDir();
    std::vector<std::thread> threads;
    std::vector<std::string> errors(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            try {
                xlsx::Document doc;
                doc.open((TemplateDir() / "wave.xlsx").string());
                xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
                for (int i = 0; i < 2000; ++i)
                    sheet.cell("A" + std::to_string(i + 1)).value() = int64_t(i * t);
                doc.saveAs((dir / ("wave_" + std::to_string(t) + ".xlsx")).string());
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(errors[t], "");
        Case c{"thread", "wave", {}, {}};
        for (int i = 0; i < 2000; ++i) {
            c.assigns.push_back({"A" + std::to_string(i + 1), int64_t(i * t)});
            c.cells["A" + std::to_string(i + 1)] = int64_t(i * t);
        }
        ExpectChecked(dir / ("wave_" + std::to_string(t) + ".xlsx"), TemplateDir() / "wave.xlsx", c, dir);
    }
}

}  // namespace
