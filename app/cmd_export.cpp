#include "acquisition/orvane_minicrate.h"
#include "app/text_commands.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "net/websocket.h"

#include <mutex>

namespace {

struct ReportKind {
    const char* id;
    bool (COrvaneMinicrate::*write)(const std::string& output, std::string& error);
};

// Compared exactly: the page names the kinds in this case.
constexpr ReportKind kReports[] = {
    {"rms", &COrvaneMinicrate::ExportRms},   {"rmsA", &COrvaneMinicrate::ExportRmsA},
    {"media", &COrvaneMinicrate::ExportMedia}, {"wave", &COrvaneMinicrate::ExportWave},
    {"fft", &COrvaneMinicrate::ExportFft},     {"histog", &COrvaneMinicrate::ExportHistog},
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
    for (const ReportKind& kind : kReports) {
        if (id != kind.id)
            continue;
        // Named from the table, never from the request.
        const std::string output = StringFormat("out/%s_%d.xlsx", kind.id, connection->Id());
        std::string error;
        if ((engine.*kind.write)(output, error))
            return "Done " + output;
        return "ERROR: 104," + error;
    }
    return kInvalidArgument;
}
