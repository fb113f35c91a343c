// The XLSX reports of COrvaneMinicrate, one per kind: the engine's data
// copied, the kind's template read, its "Sheet1" filled from that copy and
// the workbook saved as the output.
#include "acquisition/minicrate_report_data.h"
#include "acquisition/orvane_minicrate.h"
#include "core/bounded_jobs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/string_format.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "export/report_folder.h"
#include "export/xlsx.h"
#include "platform/open_folder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

using Data = MinicrateReportData;
using Fill = void (*)(xlsx::Worksheet& sheet, const Data& data);

template <class V>
void Put(xlsx::Worksheet& sheet, char column, int64_t row, const V& value)
{
    sheet.cell(StringFormat("%c%d", column, row)).value() = value;
}

std::string TraceTitle(const Data::Trace& trace)
{
    return StringFormat("brd%d ch%d", trace.board, trace.channel);
}

// The reply to a report whose file work did not end within the bound.
bool NotWritten(const std::string& path, const BoundedJobs& files, std::string& error)
{
    error = StringFormat("Report file %s not written within %g s", path, double(files.Bound().count()) / 1000.0);
    LogPrintf(L"ERROR %s\n", LogText(error));
    return false;
}

// The frame of every report: the data taken from the engine, the template
// opened and filled, and the workbook saved as the output. The output's
// folder is opened and judged first and held open until the save, so the
// report goes into the folder judged, whatever its path names meanwhile.
// The save goes to a temporary file beside the output, renamed over it only
// once whole: the HTTP server never hands out half a report, and a failed
// one leaves an older report of that name as it was. What touches the files
// runs on the engine's report threads, waited for within the bound: a file
// system that stops answering answers the command with the report's name,
// and the report given up on never appears, unless its rename was under
// way: then the log tells when it lands (removing it could take a later
// report of that name).
bool WriteReport(COrvaneMinicrate& engine, const char* kind, unsigned parts, Fill fill, const std::string& output,
                 std::string& error)
{
    const std::string templateName = StringFormat("%s/%s.xlsx", kTemplateFolder, kind);
    BoundedJobs& files = engine.ReportFiles();
    const BoundedJobs::Clock::time_point deadline = BoundedJobs::Clock::now() + files.Bound();
    std::string root;
    try {
        if (!engine.config)
            throw std::runtime_error("no configuration");
        root = ExpandEnvVars(std::string(std::as_const(*engine.config).GetAt("WebRootDir")));
        const fs::path templ = root + "/" + templateName;
        const size_t slash = output.rfind('/');
        const std::string folderName = slash == std::string::npos ? std::string(".") : output.substr(0, slash);
        const std::string fileName = output.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::string dataFolder = WideToUtf8Lossy(engine.datafolder);

        struct Target {
            std::string refusal;
            std::shared_ptr<COpenFolder> folder;
        };
        const auto target = std::make_shared<Target>();
        const BoundedJobs::Ticket judged = files.Give([target, templ, templateName, root, folderName, output,
                                                          dataFolder](const BoundedJobs::Commit&) {
            std::error_code ec;
            if (!fs::exists(templ, ec)) {
                target->refusal = StringFormat("Template file %s not found", templateName);
                return;
            }
            // The "out" folder is never made here: without it nothing is written.
            auto folder = std::make_shared<COpenFolder>();
            if (folder->Open(root + "/" + folderName) != COpenFolder::Opened)
                throw xlsx::Error("cannot write " + root + "/" + output + ": " + std::strerror(errno));
            if (const std::optional<std::string> refusal = ReportFolderRefusal(*folder, root, dataFolder)) {
                target->refusal = StringFormat("Report folder %s leads to %s, %s", folderName, folder->RealPath(),
                    *refusal);
                return;
            }
            target->folder = std::move(folder);
        });
        if (!files.Wait(judged, deadline))
            return NotWritten(root + "/" + output, files, error);
        if (!target->folder) {
            error = target->refusal;
            return false;
        }
        const auto data = std::make_shared<const Data>(TakeReportData(engine, parts));
        const BoundedJobs::Ticket saved = files.Give(
            [folder = target->folder, templ, fileName, data, fill](const BoundedJobs::Commit& commit) {
                xlsx::Document doc;
                doc.open(templ.string());
                xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
                fill(sheet, *data);
                doc.saveAs(*folder, fileName, commit);
                commit.Landed();
                doc.close();
            },
            L"Report file " + Utf8ToWideLossy(root + "/" + output));
        if (!files.Wait(saved, deadline))
            return NotWritten(root + "/" + output, files, error);
        return true;
    } catch (const std::runtime_error& e) {
        error = std::string("OpenXLSX: ") + e.what();
    } catch (...) {
        error = "OpenXLSX ERROR";
    }
    return false;
}

void FillColumns(xlsx::Worksheet& sheet, const double (&values)[kCrateSlots][_HISTOGDATA::kChannels])
{
    for (uint32_t s = 0; s < kCrateSlots; ++s)
        for (uint32_t ch = 0; ch < _HISTOGDATA::kChannels; ++ch)
            Put(sheet, char('A' + s), ch + 1, values[s][ch]);
}

void FillRms(xlsx::Worksheet& sheet, const Data& data)
{
    FillColumns(sheet, data.rms);
}

void FillMedia(xlsx::Worksheet& sheet, const Data& data)
{
    FillColumns(sheet, data.avg);
}

void FillRmsA(xlsx::Worksheet& sheet, const Data& data)
{
    for (uint32_t s = 0; s < kCrateSlots; ++s)
        for (uint32_t ch = 0; ch < _HISTOGDATA::kChannels; ++ch)
            Put(sheet, 'A', _HISTOGDATA::kChannels * s + ch + 1, data.rms[s][ch]);
}

void FillWave(xlsx::Worksheet& sheet, const Data& data)
{
    for (int t = 0; t < 2; ++t) {
        const Data::Trace& trace = data.trace[t];
        const char column = char('A' + t);
        Put(sheet, column, 1, TraceTitle(trace));
        for (size_t i = 0; i < trace.wave.size(); ++i)
            Put(sheet, column, int64_t(i) + 2, int64_t(trace.wave[i]));
    }
}

void FillHistog(xlsx::Worksheet& sheet, const Data& data)
{
    for (int t = 0; t < 2; ++t) {
        const Data::Trace& trace = data.trace[t];
        int64_t first = -1, last = -1;
        for (size_t v = 0; v < trace.histogram.size(); ++v)
            if (trace.histogram[v]) {
                if (first < 0)
                    first = int64_t(v);
                last = int64_t(v);
            }
        const char a = char('A' + 2 * t), b = char('B' + 2 * t);
        Put(sheet, a, 1, "adc val");
        Put(sheet, b, 1, TraceTitle(trace));
        if (first < 0 || last < 0)
            continue;
        for (int64_t j = 0; j <= last - first; ++j) {
            Put(sheet, a, j + 2, first + j);
            Put(sheet, b, j + 2, int64_t(trace.histogram[size_t(first + j)]));
        }
    }
}

void FillFft(xlsx::Worksheet& sheet, const Data& data)
{
    for (int t = 0; t < 2; ++t) {
        const Data::Trace& trace = data.trace[t];
        const char a = char('A' + 2 * t), b = char('B' + 2 * t);
        Put(sheet, a, 1, "freq");
        Put(sheet, b, 1, TraceTitle(trace));
        for (size_t i = 0; i < trace.spectrum.size(); ++i) {
            Put(sheet, a, int64_t(i) + 2, double(i) * double(trace.df));
            Put(sheet, b, int64_t(i) + 2, double(trace.spectrum[i]));
        }
    }
}

} // namespace

bool COrvaneMinicrate::ExportRms(const std::string& output, std::string& error)
{
    return WriteReport(*this, "rms", Data::kStatistics, FillRms, output, error);
}

bool COrvaneMinicrate::ExportRmsA(const std::string& output, std::string& error)
{
    return WriteReport(*this, "rmsA", Data::kStatistics, FillRmsA, output, error);
}

bool COrvaneMinicrate::ExportMedia(const std::string& output, std::string& error)
{
    return WriteReport(*this, "media", Data::kStatistics, FillMedia, output, error);
}

bool COrvaneMinicrate::ExportWave(const std::string& output, std::string& error)
{
    return WriteReport(*this, "wave", Data::kWaves, FillWave, output, error);
}

bool COrvaneMinicrate::ExportHistog(const std::string& output, std::string& error)
{
    return WriteReport(*this, "histog", Data::kHistograms, FillHistog, output, error);
}

bool COrvaneMinicrate::ExportFft(const std::string& output, std::string& error)
{
    return WriteReport(*this, "fft", Data::kSpectra, FillFft, output, error);
}
