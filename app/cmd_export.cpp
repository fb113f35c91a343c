#include "acquisition/orvane_minicrate.h"
#include "app/text_commands.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "export/reports.h"
#include "net/websocket.h"

#include <mutex>

namespace {

struct ReportKind {
    const char* id;
    bool (*write)(COrvaneMinicrate& engine, const std::string& output, std::string& error);
};

// Compared exactly: the page names the kinds in this case.
constexpr ReportKind kReports[] = {
    {"rms", ExportRms},   {"rmsA", ExportRmsA}, {"media", ExportMedia},
    {"wave", ExportWave}, {"fft", ExportFft},   {"histog", ExportHistog},
};

} // namespace

std::string CmdExportData(CmdArgs& args, const char*, CmdConnection* connection)
{
    wsdata& d = connection->Data();
    lib::shared_lock held(*d.applock, std::try_to_lock);
    if (!held.owns_lock())
        return "ERROR: 110, Firmware Updating";
    if (args.size() < 2)
        return kInvalidArgument;
    const std::string& id = args[1];
    COrvaneMinicrate& engine = *d.minicrate;
    // During a run only the frozen waveforms, which nothing writes while
    // stop_live stays set, can be exported.
    if (engine.running && !(engine.stop_live && id == "wave"))
        return "ERROR: 103, Daq is Running";
    const std::string output = StringFormat("out/%s_%d.xlsx", id, connection->Id());
    for (const ReportKind& kind : kReports) {
        if (id != kind.id)
            continue;
        std::string error;
        if (kind.write(engine, output, error))
            return "Done " + output;
        return "ERROR: 104," + error;
    }
    return kInvalidArgument;
}
