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

bool COrvaneMinicrate::SaveConfig()
{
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
    std::string path;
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
    if (WriteFileReplacing(path, text, replaceFollowLink | replaceKeepMode | replaceSync) != ReplaceResult::Replaced) {
        LogPrintf(L"ERROR SaveConfig %s: %s\n", LogText(configpath), Utf8ToWideLossy(std::strerror(errno)));
        return false;
    }
    return true;
}
