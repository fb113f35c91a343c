// Writing the cells of the histog report (two full 4096-bin ranges: 16,388
// cells) and of the wave report (two 4096-sample traces: 8,194 cells):
// - Layer: the report's own sequence through the workbook layer: the
//   template opened, every cell addressed by its "%c%d" reference text, the
//   workbook saved as the output (a temporary file renamed over it), closed;
// - Xlsxwriter: libxlsxwriter writing the same cells, in the same order, by
//   row and column numbers into a new workbook;
// - XlsxwriterConstantMemory: libxlsxwriter's fast mode, which streams rows
//   to a temporary file and so needs the cells sorted by row;
// - Report: the report function itself (COrvaneMinicrate::ExportHistog,
//   COrvaneMinicrate::ExportWave) on an engine whose analysis blocks hold
//   the same values: the Layer sequence plus the copy of the engine's data
//   under its hardware lock.
// peak_MiB is the growth of the resident set over the benchmark. openpyxl
// runs in bench/xlsx_vs_openpyxl.py, which also dumps the same cells:
//     bench_xlsx_report --dump-cells=KIND:FILE
#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "core/string_format.h"
#include "export/xlsx.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct BenchCell {
    char column;
    int row;  // from 1
    bool text;
    int64_t number;
    std::string string;
};

enum class Kind { Histog, Wave };

const char* KindName(Kind kind)
{
    return kind == Kind::Histog ? "histog" : "wave";
}

constexpr int32_t kBenchBoard[2] = {2, 3};
constexpr int32_t kBenchChannel[2] = {5, 22};

// The reports' order: trace 0's columns top to bottom, then trace 1's.
std::vector<BenchCell> Cells(Kind kind)
{
    std::vector<BenchCell> cells;
    for (int t = 0; t < 2; ++t) {
        const int board = kBenchBoard[t], channel = kBenchChannel[t];
        const std::string title = StringFormat("brd%d ch%d", board, channel);
        if (kind == Kind::Histog) {
            const char a = char('A' + 2 * t), b = char('B' + 2 * t);
            cells.push_back({a, 1, true, 0, "adc val"});
            cells.push_back({b, 1, true, 0, title});
            for (int j = 0; j <= 4095; ++j) {
                const double x = (j - 2048.0 - 100 * t) / 300.0;
                cells.push_back({a, j + 2, false, j, {}});
                // At least 1: the report writes every bin from the lowest
                // counted to the highest, here all 4096.
                cells.push_back({b, j + 2, false, 1 + int64_t(std::llround(250000.0 * std::exp(-x * x / 2))), {}});
            }
        } else {
            const char a = char('A' + t);
            cells.push_back({a, 1, true, 0, title});
            for (int i = 0; i < 4096; ++i)
                cells.push_back({a, i + 2, false, 1800 + (i * 7919 + t * 31) % 97 - 48 + (i % 512 == 0 ? 900 : 0), {}});
        }
    }
    return cells;
}

fs::path WorkDir()
{
    const char* t = std::getenv("TMPDIR");
    fs::path dir = fs::path(t && *t ? t : "/tmp") / ("tovrin-bench-xlsx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// The shipped template: from TOVRIN_TEMPLATE_DIR, else from the web root
// of the checkout the benchmark runs in.
fs::path TemplatePath(Kind kind)
{
    const char* root = std::getenv("TOVRIN_TEMPLATE_DIR");
    return fs::path(root && *root ? root : "examples/webroot/template") / (std::string(KindName(kind)) + ".xlsx");
}

long StatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return 0;
}

// Starts a peak measurement: freed heap goes back to the kernel and the
// resident set's high-water mark is reset to the current size.
long StartPeak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return StatusKb("VmRSS");
}

void EndPeak(benchmark::State& state, long startKb)
{
    state.counters["peak_MiB"] = double(StatusKb("VmHWM") - startKb) / 1024.0;
}

void BM_Layer(benchmark::State& state, Kind kind)
{
    const std::vector<BenchCell> cells = Cells(kind);
    const fs::path templ = TemplatePath(kind);
    const fs::path out = WorkDir() / (std::string(KindName(kind)) + "_layer.xlsx");
    if (!fs::exists(templ)) {
        state.SkipWithError(("no template " + templ.string()).c_str());
        return;
    }
    const long start = StartPeak();
    for (auto _ : state) {
        xlsx::Document doc;
        doc.open(templ.string());
        xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
        for (const BenchCell& c : cells) {
            if (c.text)
                sheet.cell(StringFormat("%c%d", c.column, c.row)).value() = c.string;
            else
                sheet.cell(StringFormat("%c%d", c.column, c.row)).value() = c.number;
        }
        doc.saveAs(out.string());
        doc.close();
    }
    EndPeak(state, start);
    state.counters["cells"] = double(cells.size());
    state.counters["file_bytes"] = double(fs::file_size(out));
}

void BM_Report(benchmark::State& state, Kind kind)
{
    const std::vector<BenchCell> cells = Cells(kind);
    const fs::path root = WorkDir() / "webroot";
    fs::create_directories(root / "template");
    fs::create_directories(root / "out");
    const fs::path templ = root / "template" / (std::string(KindName(kind)) + ".xlsx");
    std::error_code ec;
    fs::copy_file(TemplatePath(kind), templ, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        state.SkipWithError(("no template " + TemplatePath(kind).string()).c_str());
        return;
    }
    CJson config;
    if (!config.Parse(("{\"WebRootDir\": \"" + root.string() + "\"}").c_str())) {
        state.SkipWithError(config.error.c_str());
        return;
    }
    // The cells' values in the blocks of the two traces' slots; the wave's
    // boards have a full buffer.
    auto engine = std::make_unique<COrvaneMinicrate>();
    engine->config = &config;
    for (int t = 0; t < 2; ++t) {
        engine->selbrd[t] = kBenchBoard[t];
        engine->selch[t] = kBenchChannel[t];
        engine->records[kBenchBoard[t]].flags = RECORD_BOARD_PRESENT | RECORD_EVENT_VALID;
    }
    for (const BenchCell& c : cells) {
        if (c.text)
            continue;
        const size_t at = size_t(c.row - 2);
        if (kind == Kind::Histog) {
            const int t = (c.column - 'A') / 2;
            if ((c.column - 'A') % 2)
                engine->histog[kBenchBoard[t]].histogram[kBenchChannel[t]][at] = uint32_t(c.number);
        } else {
            const int t = c.column - 'A';
            engine->histog[kBenchBoard[t]].wave[kBenchChannel[t]][at] = int32_t(c.number);
        }
    }
    const std::string output = "out/" + std::string(KindName(kind)) + "_0.xlsx";
    const auto report = kind == Kind::Histog ? &COrvaneMinicrate::ExportHistog : &COrvaneMinicrate::ExportWave;
    const long start = StartPeak();
    for (auto _ : state) {
        std::string error;
        if (!((*engine).*report)(output, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    EndPeak(state, start);
    state.counters["cells"] = double(cells.size());
    state.counters["file_bytes"] = double(fs::file_size(root / output));
}

void WriteXlsxwriter(const std::vector<BenchCell>& cells, const fs::path& out, bool constantMemory)
{
    const std::string tmpdir = out.parent_path().string();
    lxw_workbook_options options = {};
    options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    options.tmpdir = const_cast<char*>(tmpdir.c_str());
    lxw_workbook* book = workbook_new_opt(out.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Sheet1");
    for (const BenchCell& c : cells) {
        const lxw_row_t row = lxw_row_t(c.row - 1);
        const lxw_col_t col = lxw_col_t(c.column - 'A');
        if (c.text)
            worksheet_write_string(sheet, row, col, c.string.c_str(), nullptr);
        else
            worksheet_write_number(sheet, row, col, double(c.number), nullptr);
    }
    if (workbook_close(book) != LXW_NO_ERROR)
        std::abort();
}

void BM_Xlsxwriter(benchmark::State& state, Kind kind, bool constantMemory)
{
    std::vector<BenchCell> cells = Cells(kind);
    if (constantMemory)
        std::stable_sort(cells.begin(), cells.end(), [](const BenchCell& a, const BenchCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
    const fs::path out = WorkDir() / (std::string(KindName(kind)) + (constantMemory ? "_cm.xlsx" : "_xlsxwriter.xlsx"));
    const long start = StartPeak();
    for (auto _ : state)
        WriteXlsxwriter(cells, out, constantMemory);
    EndPeak(state, start);
    state.counters["cells"] = double(cells.size());
    state.counters["file_bytes"] = double(fs::file_size(out));
}

void BM_XlsxwriterConstantMemory(benchmark::State& state, Kind kind)
{
    BM_Xlsxwriter(state, kind, true);
}

BENCHMARK_CAPTURE(BM_Layer, histog, Kind::Histog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, histog, Kind::Histog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Xlsxwriter, histog, Kind::Histog, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxwriterConstantMemory, histog, Kind::Histog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Layer, wave, Kind::Wave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, wave, Kind::Wave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Xlsxwriter, wave, Kind::Wave, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_XlsxwriterConstantMemory, wave, Kind::Wave)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line per cell: reference, 'n' or 's', value.
int DumpCells(const std::string& request)
{
    const size_t colon = request.find(':');
    const std::string kind = request.substr(0, colon);
    if (colon == std::string::npos || (kind != "histog" && kind != "wave"))
        return 2;
    std::ofstream out(request.substr(colon + 1));
    for (const BenchCell& c : Cells(kind == "histog" ? Kind::Histog : Kind::Wave))
        out << StringFormat("%c%d", c.column, c.row) << '\t' << (c.text ? 's' : 'n') << '\t'
            << (c.text ? c.string : std::to_string(c.number)) << '\n';
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--dump-cells=", 13) == 0)
            return DumpCells(argv[i] + 13);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(WorkDir());
    return 0;
}
