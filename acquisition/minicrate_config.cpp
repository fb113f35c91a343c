// COrvaneMinicrate::SaveConfig: the boards' kept settings written into the
// configuration document, and the document to the configuration file.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "acquisition/config_entries.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/utf_convert.h"
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// The DACs are kept as register values, 16 raw steps per configuration unit.
constexpr double kDacUnit = 0.0625;

void StoreBoard(CJson& config, uint32_t slot, const BOARDINFO& board)
{
    const std::string path = BoardPath(slot);
    CJson& control = ControlEntry(config, slot);
    control.GetAt("buffer") = SamplesPerChannel(board.control & CONTROL_BUFFER_MASK);
    for (const ControlFlag& f : kControlFlags)
        control.GetAt(f.name) = (board.control & f.bit) != 0;
    CJson& entry = BoardEntry(config, slot);
    entry.GetAt("test_pulse") = TestPulseNameOf(board.testpulse);
    CJson& dac = EnsureKind(entry.GetAt("dac"), EntryKind::Array, path + ".dac");
    for (int k = 0; k < 4; ++k) {
        CJson& value = dac.GetAt(k);
        value = double(board.dac[k]) * kDacUnit;
        value.format = "%.4f";
    }
    entry.GetAt("post_trigger") = board.posttrigger.load();
}

} // namespace

bool COrvaneMinicrate::SaveConfig(std::string* late)
{
    struct Written {
        ReplaceResult result;
        int error;
    };
    BoundedJobs::Ticket write;
    auto written = std::make_shared<Written>();
    const BoundedJobs::Clock::time_point deadline = BoundedJobs::Clock::now() + m_configWrites.Bound();
    std::string path;
    {
        // The document is changed and the write given in one turn, so the
        // saves are written in the order their documents were made.
        std::lock_guard save(m_saveLock);
        if (!config)
            return false;
        // A Set on another connection changes the kept values under the
        // hardware lock; the file is written without it.
        std::map<uint32_t, BOARDINFO> kept;
        {
            std::lock_guard hold(hwlock);
            kept = boards;
        }
        std::string text;
        try {
            for (const auto& [slot, board] : kept)
                StoreBoard(*config, slot, board);
            text = config->tostring(true);
            WideToUtf8(configpath.c_str(), path);
        } catch (const std::exception& e) {
            LogPrintf(L"ERROR SaveConfig: %s\n", LogText(e.what()));
            return false;
        }
        if (path.empty()) {
            LogPrintf(L"ERROR SaveConfig: no configuration file\n");
            return false;
        }
        // On a thread of its own: a file system that stops answering holds
        // the write, not the command, and the write that is given up on
        // leaves the file as it was, unless its rename was under way: then
        // the log tells when it lands (putting the old file back could
        // undo a later Save).
        try {
            write = m_configWrites.Give(
                [path, text = std::move(text), written](const BoundedJobs::Commit& commit) {
                    written->result =
                        WriteFileReplacing(path, text, replaceFollowLink | replaceKeepMode | replaceSync, commit);
                    written->error = errno;
                    if (written->result == ReplaceResult::Replaced)
                        commit.Landed();
                },
                L"SaveConfig " + configpath);
        } catch (const std::exception& e) {
            LogPrintf(L"ERROR SaveConfig %s: %s\n", LogText(configpath), LogText(e.what()));
            return false;
        }
    }
    if (!m_configWrites.Wait(write, deadline)) {
        LogPrintf(L"ERROR SaveConfig %s: not written within %g s\n", LogText(configpath),
            double(m_configWrites.Bound().count()) / 1000.0);
        if (late)
            *late = path;
        return false;
    }
    if (written->result != ReplaceResult::Replaced) {
        LogPrintf(L"ERROR SaveConfig %s: %s\n", LogText(configpath), Utf8ToWideLossy(std::strerror(written->error)));
        return false;
    }
    return true;
}
