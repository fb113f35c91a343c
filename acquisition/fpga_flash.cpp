/*
 * Loads an image file into memory, erases a fixed run of flash sectors and programs the image page
 * by page through the controller's registers. The constructor must find the expected controller
 * and complete its opening writes before an erase or page write will run; the destructor undoes
 * the opening. Erase and program share one pattern: set the address, write the enable command,
 * write the operation, then poll until idle. The first failure stops the sequence and leaves the
 * flash as far as it got, with no rollback.
 */
#include "acquisition/fpga_flash.h"

#include "core/log.h"
#include "core/log_text.h"
#include "platform/caen_comm.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

using namespace boardflash;

namespace {

// The flash is read by the FPGA's loader least significant bit first.
uint8_t ReverseBits(uint8_t b)
{
    // Swaps halves, then pairs, then neighbours: 0x12 becomes 0x21, then 0x84, then 0x48.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

constexpr uint32_t kPagesPerSector = kSectorBytes / kPageBytes;
// A page program ends within this time on a board that answers: poll
// without pausing until then.
constexpr auto kSpinTime = std::chrono::milliseconds(2);

} // namespace

CFpgaFlash::CFpgaFlash(int32_t handle, uint32_t base, std::vector<uint8_t> image)
    : m_handle(handle)
    , m_base(base)
    , m_image(std::move(image))
    , m_imageSize(static_cast<int32_t>(std::min<size_t>(m_image.size(), INT32_MAX)))
{
    // A handle of -1 touches no hardware. m_ok stays 0, so EraseSector and WritePage refuse, while
    // LoadFile still works.
    if (m_handle == -1)
        return;
    uint32_t id = 0;
    if (!ReadReg(kIdentification, id))
        return;
    if (id != kControllerId) {
        LogPrintf(L"ERROR flash controller identification 0x%08X, expected 0x%08X\n", id, kControllerId);
        return;
    }
    // Set before the opening writes, so that if one of them fails the destructor still sends the
    // closing words. m_ok alone tells whether all three succeeded.
    m_opened = true;
    m_ok = WriteReg(kRelease, kReleaseToController) && WriteReg(kEnable, kEnableOn)
        && WriteReg(kUnlock, kUnlockWord);
}

CFpgaFlash::~CFpgaFlash()
{
    if (!m_opened)
        return;
    // Both, whatever the first gives: the flash must go back to the loader.
    WriteReg(kEnable, kEnableOff);
    WriteReg(kRelease, kReleaseToLoader);
}

void CFpgaFlash::SetProgress(std::function<void(int, int, int)> progress)
{
    m_progress = std::move(progress);
}

void CFpgaFlash::SetBusyLimits(uint32_t eraseMs, uint32_t pageMs)
{
    m_eraseLimitMs = eraseMs;
    m_pageLimitMs = pageMs;
}

bool CFpgaFlash::ReadReg(uint32_t offset, uint32_t& value)
{
    const int rc = CAENComm_Read32(m_handle, m_base + offset, &value);
    if (rc != 0)
        LogPrintf(L"ERROR (%d): CAENComm_Read32 flash 0x%X\n", rc, m_base + offset);
    return rc == 0;
}

bool CFpgaFlash::WriteReg(uint32_t offset, uint32_t value)
{
    const int rc = CAENComm_Write32(m_handle, m_base + offset, value);
    if (rc != 0)
        LogPrintf(L"ERROR (%d): CAENComm_Write32 flash 0x%X = 0x%X\n", rc, m_base + offset, value);
    return rc == 0;
}

int CFpgaFlash::WaitIdle(uint32_t address, uint32_t limitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        // Late is decided before the poll: only a busy answer to a poll
        // started past the limit ends the wait, not one that came back late.
        const Clock::duration waited = Clock::now() - start;
        const bool late = waited > std::chrono::milliseconds(limitMs);
        uint32_t v = 0;
        // The command register answers for the controller first. Only when that is free is a
        // status fetch issued, and the same register then read again for the flash's own busy bit.
        // A link error ends the wait at once.
        if (!ReadReg(kCommand, v))
            return -1;
        if (!(v & kControllerBusyMask)) {
            if (!WriteReg(kCommand, kCmdFetchStatus) || !ReadReg(kCommand, v))
                return -1;
            if (!(v & kFlashBusy))
                return 0;
        }
        // With a limit of 2000 ms, a busy poll begun at 1999 ms is followed by another; that one,
        // begun past the limit, is the last.
        if (late) {
            LogPrintf(L"ERROR flash still busy after %u ms at 0x%X\n", limitMs, address);
            return -1;
        }
        if (waited > kSpinTime)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int CFpgaFlash::EraseSector(uint32_t address)
{
    if (!m_ok)
        return -1;
    if (!WriteReg(kAddress, address) || !WriteReg(kCommand, kCmdWriteEnable)
        || !WriteReg(kCommand, kCmdEraseSector))
        return -1;
    return WaitIdle(address, m_eraseLimitMs);
}

int CFpgaFlash::WritePage(uint32_t address, const uint8_t* page)
{
    if (!m_ok)
        return -1;
    // The length register takes the byte count less one.
    if (!WriteReg(kAddress, address) || !WriteReg(kLength, kPageBytes - 1))
        return -1;
    uint32_t addresses[kPageWords];
    uint32_t words[kPageWords];
    int errors[kPageWords] = {};
    for (uint32_t i = 0; i < kPageWords; ++i) {
        addresses[i] = m_base + kPageData + 4 * i;
        // Lowest byte first: page bytes 01 02 03 04 become 0x04030201, whatever the host's byte
        // order.
        words[i] = uint32_t(page[4 * i]) | uint32_t(page[4 * i + 1]) << 8 | uint32_t(page[4 * i + 2]) << 16
            | uint32_t(page[4 * i + 3]) << 24;
    }
    const int rc = CAENComm_MultiWrite32(m_handle, addresses, int(kPageWords), words, errors);
    if (rc != 0) {
        LogPrintf(L"ERROR (%d): CAENComm_MultiWrite32 flash page 0x%X\n", rc, address);
        return -1;
    }
    // The call can succeed as a whole while a single word failed, so each word's code is checked
    // before the program command is given.
    for (uint32_t i = 0; i < kPageWords; ++i)
        if (errors[i] != 0) {
            LogPrintf(L"ERROR (%d): CAENComm_MultiWrite32 flash page 0x%X word %u\n", errors[i], address, i);
            return -1;
        }
    if (!WriteReg(kCommand, kCmdWriteEnable) || !WriteReg(kCommand, kCmdProgramPage))
        return -1;
    return WaitIdle(address, m_pageLimitMs);
}

int CFpgaFlash::LoadFile(const char* fileName)
{
    if (!fileName)
        return -1;
    // Only a regular file: a FIFO or a terminal would hold the update for
    // ever, a device such as /dev/zero would be flashed.
    CRegularFile file;
    const char* failure = nullptr;
    // The tests run in order and the first that fails gives the logged reason; the content is read
    // only after the file is known to be regular.
    if (file.Open(fileName) != CRegularFile::Opened)
        failure = "cannot be opened";
    else if (!file.IsRegular())
        failure = "not a regular file";
    else if (m_image.size() < size_t(m_imageSize) || !file.ReadPrefix(m_image.data(), size_t(m_imageSize)))
        failure = "shorter than the image";
    if (!failure)
        return 0;
    LogPrintf(L"ERROR flash image %s: %hs (%d bytes)\n", LogText(fileName), failure, m_imageSize);
    return -1;
}

int CFpgaFlash::Program(const char* fileName)
{
    // Loading comes before any erase, so a bad file leaves the flash untouched. An empty image
    // would erase everything and write nothing.
    if (LoadFile(fileName) != 0 || m_image.empty())
        return -1;
    const int sectors = kSectors;
    for (int k = 0; k < sectors; ++k) {
        if (EraseSector(kImageAddress + uint32_t(k) * kSectorBytes) != 0)
            return -1;
        if (m_progress)
            m_progress(kPhaseErase, sectors, k);
    }
    uint8_t page[kPageBytes];
    // Downwards, so the image's first page is programmed last and a run that stops midway leaves
    // its start unwritten.
    for (int s = sectors - 1; s >= 0; --s) {
        for (int p = int(kPagesPerSector) - 1; p >= 0; --p) {
            const int64_t offset = int64_t(s) * kSectorBytes + int64_t(p) * kPageBytes;
            // Signed 64-bit, so a page wholly past the image gives zero or less and is skipped
            // instead of wrapping.
            const int64_t remaining = m_imageSize - offset;
            if (remaining < 1)
                continue;
            // The image's last page may be partial: with 10 bytes remaining, 10 are copied and the
            // rest is programmed as zeros.
            std::memset(page, 0, sizeof page);
            const size_t n = size_t(std::min<int64_t>(remaining, kPageBytes));
            for (size_t i = 0; i < n; ++i)
                page[i] = ReverseBits(m_image[size_t(offset) + i]);
            if (WritePage(kImageAddress + uint32_t(offset), page) != 0)
                return -1;
        }
        if (m_progress)
            m_progress(kPhaseWrite, sectors, s);
    }
    return 0;
}
