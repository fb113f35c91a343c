// COrvaneMinicrate's readout: the status poll that decides whether an event
// is read, the block read of one link's boards with the start of their
// analysis tasks, the check of the event counters of what was read together,
// and the closing of a failed link.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/log.h"
#include "core/string_format.h"
#include "platform/caen_comm.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>

namespace {

void WithoutEvent(BOARDRECORD& record, RecordWords& words)
{
    record.flags &= uint8_t(~RECORD_EVENT_VALID);
    ClearPayload(record, words);
}

} // namespace

bool COrvaneMinicrate::PollReady()
{
    std::lock_guard hold(hwlock);
    uint32_t seen = 0, ready = 0, run = 0, forcerun = 0;
    bool errorMet = false;
    bool stopped = false;
    std::optional<std::pair<uint32_t, uint32_t>> mismatch;
    for (auto& [slot, board] : boards) {
        if (board.error) {
            errorMet = true;
            continue;
        }
        uint32_t status = 0;
        const int rc = CAENComm_Read32(board.handle, A_StatusReg, &status);
        if (rc != kCommSuccess) {
            LogPrintf(L"CAENComm_Read32 ERROR %d board %u\n", rc, slot);
            CloseLink(board.linkarg);
            stopped = true;
            break;
        }
        board.status = status;
        if ((status & STATUS_RUN) && !(board.prevstatus & STATUS_RUN))
            RunStart(slot, board);
        board.prevstatus = status;
        const uint32_t bit = 1u << slot;
        seen |= bit;
        if (status & STATUS_READY)
            ready |= bit;
        if (status & STATUS_RUN)
            run |= bit;
        if (board.control & CONTROL_FORCE_RUN)
            forcerun |= bit;
        if ((status & STATUS_SLOT_MASK) != slot) {
            mismatch.emplace(slot, status & STATUS_SLOT_MASK);
            // Polled every turn: one line per mismatch, not hundreds a second.
            if (mismatch != m_mismatch)
                LogPrintf(L"FATAL slot mismach board=%u read=%u\n", slot, status & STATUS_SLOT_MASK);
            stopped = true;
            break;
        }
    }
    m_mismatch = mismatch;
    // A walk cut short would store masks of some boards only.
    if (errorMet || stopped)
        return false;

    bool result = false;
    if (forcerun) {
        result = ready != 0;
        if (result)
            partial_ready = false;
    } else {
        const uint32_t found = found_mask & seen;
        if (found && ready && found == ready) {
            result = true;
            partial_ready = false;
        } else if (found && ready && !partial_ready) {
            partial_ready = true;
        } else if (found && ready) {
            result = true;
            partial_ready = false;
            // Every other poll while a board's READY stays up: the first
            // at once, then one a second.
            uint64_t leftOut = 0;
            if ((g_LogFlags & 0xF) >= 1 && m_forcedLog.Pass(DaqNow(), leftOut)) {
                LogPrintf(L"Trigger FORCED rdy=%03X brd=%03X lnk=%03X\n", ready, found_mask.load(), seen);
                if (leftOut)
                    LogPrintf(L"WARNING Trigger FORCED: %llu more like it left out since the last one\n", leftOut);
            }
        }
    }
    seen_mask = seen;
    ready_mask = ready;
    run_mask = run;
    forcerun_mask = forcerun;
    return result;
}

void COrvaneMinicrate::RunStart(uint32_t slot, BOARDINFO& board)
{
    if (boardtask[slot].valid())
        boardtask[slot].wait();
    const uint32_t code = board.control & CONTROL_BUFFER_MASK;
    fft[slot].Init(12 - code, kSampleRate, kFullScale);
    std::memset(&histog[slot], 0, sizeof(_HISTOGDATA));
    board.eventnumber = 0;
    accum[0].Clear();
    accum[1].Clear();
    m_countersLog.Reset();
}

bool COrvaneMinicrate::ReadLink(uint32_t linkarg)
{
    bool inError = false;
    for (auto& [slot, board] : boards) {
        if (board.linkarg != linkarg)
            continue;
        inError = inError || board.error;
        if (boardtask[slot].valid())
            boardtask[slot].wait();
        BOARDRECORD& record = records[slot];
        if (board.error || !(board.status & STATUS_READY)) {
            WithoutEvent(record, recordwords[slot]);
            continue;
        }

        const uint32_t code = board.control & CONTROL_BUFFER_MASK;
        record.flags = uint8_t((record.flags & ~RECORD_CODE_MASK) | code);
        const int asked = int(EventWords(code));
        int got = 0;
        // What the read may write is below the bound from here on.
        recordwords[slot] = std::max(recordwords[slot], RecordWords(asked));
        const int rc = CAENComm_BLTRead(board.handle, A_EventData, record.payload, asked, &got);
        if (rc != kCommSuccess) {
            LogPrintf(L"CAENComm_BLTRead ERROR %d board %u\n", rc, slot);
            CloseLink(linkarg);
            WithoutEvent(record, recordwords[slot]);
            continue;
        }
        if (got != asked) {
            // A board whose READY stays up without an event is read on
            // nearly every turn.
            uint64_t leftOut = 0;
            if (m_incompleteLog[slot].Pass(m_readNs, leftOut)) {
                LogPrintf(L"CAENComm_BLTRead board %u not read all data, request %d read %d\n", slot, asked, got);
                if (leftOut)
                    LogPrintf(L"WARNING board %u: %llu more like it left out since the last one\n", slot, leftOut);
            }
            WithoutEvent(record, recordwords[slot]);
            continue;
        }
        const uint32_t trailerAt = uint32_t(asked) - 1;
        if (trailerAt != BOARDRECORD::kTrailerWord) {
            record.payload[BOARDRECORD::kTrailerWord] = record.payload[trailerAt];
            record.payload[trailerAt] = 0;
        }
        if (record.payload[BOARDRECORD::kTrailerWord] != EVENT_TRAILER) {
            LogPrintf(L"Invalid data trailer board %u: %08X\n", slot, record.payload[BOARDRECORD::kTrailerWord]);
            WithoutEvent(record, recordwords[slot]);
            continue;
        }
        board.eventnumber = record.payload[0] & EVENT_NUMBER_MASK;
        record.flags |= RECORD_EVENT_VALID;
        // Replaced while the acquisition thread holds the hardware lock, so
        // a copy taken under that lock is never half written.
        boardtask[slot] = m_boardWorkers[slot]
                              ->Run(WorkerThread::Job([this, slot] {
                                  const uint64_t start = MonotonicNs();
                                  const bool done = DaqElaborate(slot);
                                  NotePhase(DaqPhaseTimes::Analysis, start);
                                  return done;
                              }))
                              .share();
    }
    return inError;
}

void COrvaneMinicrate::CheckEventCounters(uint64_t nowNs)
{
    if ((g_LogFlags & 0xF) < 1)
        return;
    // The counters of the boards whose event was read: a board whose READY
    // came late is read with the others' event of a later trigger.
    std::optional<uint32_t> first;
    bool differ = false;
    for (const auto& [slot, board] : boards)
        if (records[slot].flags & RECORD_EVENT_VALID) {
            const uint32_t n = board.eventnumber;
            differ = differ || (first && n != *first);
            first = first.value_or(n);
        }
    uint64_t leftOut = 0;
    if (!differ || !m_countersLog.Pass(nowNs, leftOut))
        return;
    std::wstring counters;
    for (const auto& [slot, board] : boards)
        if (records[slot].flags & RECORD_EVENT_VALID)
            counters += WStringFormat(L" %u:%u", slot, board.eventnumber.load());
    if (leftOut)
        LogPrintf(L"WARNING event counters differ, board:event%s (%llu more left out since the last one)\n", counters,
            leftOut);
    else
        LogPrintf(L"WARNING event counters differ, board:event%s\n", counters);
}

void COrvaneMinicrate::CloseLink(uint32_t linkarg)
{
    for (auto& [slot, board] : boards) {
        if (board.linkarg != linkarg)
            continue;
        board.error = true;
        if (board.handle >= 0)
            CAENComm_CloseDevice(board.handle);
        board.handle = -1;
        board.status &= ~(STATUS_RUN | STATUS_READY);
        board.control &= ~CONTROL_FORCE_RUN;
    }
    LogPrintf(L"Closed All link %u Handle\n", linkarg);
}
