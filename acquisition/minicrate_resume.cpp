// COrvaneMinicrate::Resume (every board reopened and reprogrammed from the
// values kept for it) and ReadBoardRegs (one board's registers read back).
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "core/log.h"
#include "platform/caen_comm.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kSignalsWaitMs = 100;

// A failed access of a board reopened or read back: logged with its link
// and node, and the board in error.
bool Check(int rc, BOARDINFO& board, const wchar_t* message)
{
    if (rc == kCommSuccess)
        return true;
    LogPrintf(message, board.linkarg, board.node);
    board.error = true;
    return false;
}

} // namespace

bool COrvaneMinicrate::Resume()
{
    std::lock_guard hold(hwlock);
    for (auto& [slot, board] : boards) {
        if (board.handle >= 0) {
            CAENComm_CloseDevice(board.handle);
            board.handle = -1;
        }
        int32_t handle = -1;
        if (!Check(CAENComm_OpenDevice(board.linktype, &board.linkarg, int(board.node), 0, &handle), board,
                L"FAIL CAENComm_OpenDevice link %u nobe %u\n"))
            continue;
        board.handle = handle;
        board.error = false;
        ReprogramBoard(board);
    }

    if (BOARDINFO* board = SignalsBoard()) {
        const wchar_t* failed = L"FAIL CAENComm_Write32 A_Signals link %u nobe %u\n";
        // The end of run goes out also after a refused sync: each word is
        // tried and each failure logged.
        Check(CAENComm_Write32(board->handle, A_Signals, SIGNALS_SYNC), *board, failed);
        Sleep(kSignalsWaitMs);
        Check(CAENComm_Write32(board->handle, A_Signals, SIGNALS_TTLINK_EOR), *board, failed);
    }

    for (const auto& [slot, board] : boards)
        ReadBoardRegs(slot);
    for (const auto& [slot, board] : boards)
        if (board.error)
            return false;
    return true;
}

bool COrvaneMinicrate::ReprogramBoard(BOARDINFO& board)
{
    const int32_t h = board.handle;
    if (!Check(CAENComm_Write32(h, A_ControlReg, board.control), board,
            L"FAIL CAENComm_Write32 A_ControlReg link %u nobe %u\n"))
        return false;
    if (!Check(CAENComm_Write32(h, A_PostTrigger, board.posttrigger), board,
            L"FAIL CAENComm_Write32 A_PostTrigger link %u nobe %u\n"))
        return false;
    for (uint32_t k = 0; k < 4; ++k) {
        // A Set whose write failed may have left more than 16 bits here;
        // the DAC index above them must stay k.
        board.dac[k] &= 0xFFFF;
        if (!Check(CAENComm_Write32(h, write_dac, WriteDacWord(k, board.dac[k])), board,
                L"FAIL CAENComm_Write32 write_dac link %u nobe %u\n"))
            return false;
    }
    if (!Check(CAENComm_Write32(h, A_RELE, board.testpulse), board,
            L"FAIL CAENComm_Write32 A_RELE link %u nobe %u\n"))
        return false;
    uint32_t revision = 0;
    if (!Check(CAENComm_Read32(h, A_FWRevision, &revision), board,
            L"FAIL CAENComm_Read32 A_FWRevision link %u nobe %u\n"))
        return false;
    board.fwrevision = revision;
    return true;
}

bool COrvaneMinicrate::ReadBoardRegs(uint32_t slot)
{
    std::lock_guard hold(hwlock);
    const auto it = boards.find(slot);
    if (it == boards.end() || it->second.handle < 0)
        return false;
    BOARDINFO& board = it->second;
    const struct {
        uint32_t address;
        Relaxed<uint32_t>* into;
        const wchar_t* failed;
    } regs[] = {
        {A_ControlReg, &board.control, L"FAIL CAENComm_Read32 A_ControlReg link %u nobe %u\n"},
        {A_PostTrigger, &board.posttrigger, L"FAIL CAENComm_Read32 A_PostTrigger link %u nobe %u\n"},
        {A_DAC_A, &board.dac[0], L"FAIL CAENComm_Read32 A_DAC_A link %u nobe %u\n"},
        {A_DAC_B, &board.dac[1], L"FAIL CAENComm_Read32 A_DAC_B link %u nobe %u\n"},
        {A_DAC_C, &board.dac[2], L"FAIL CAENComm_Read32 A_DAC_C link %u nobe %u\n"},
        {A_DAC_D, &board.dac[3], L"FAIL CAENComm_Read32 A_DAC_D link %u nobe %u\n"},
        {A_Temperature, &board.temperature, L"FAIL CAENComm_Read32 A_Temperature link %u nobe %u\n"},
        {A_RELE, &board.testpulse, L"FAIL CAENComm_Read32 A_RELE link %u nobe %u\n"},
    };
    for (const auto& r : regs) {
        uint32_t value = 0;
        int rc = CAENComm_Read32(board.handle, r.address, &value);
        // A buffer code the readout cannot size is no control value.
        if (rc == kCommSuccess && r.address == A_ControlReg && (value & CONTROL_BUFFER_MASK) > kMaxConfigBufferCode)
            rc = kCommGenericError;
        if (!Check(rc, board, r.failed))
            return false;
        *r.into = value;
    }
    return true;
}
