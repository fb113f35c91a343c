/*
 * Simulates a flash controller's registers and the memory they change. Writes mostly latch state:
 * address, length, page words, enable, hold and unlock. Writing the command register tests that
 * state in Refusal, then either counts a refusal or changes the sectors at once. The time an erase
 * or program takes is kept apart from the data, as a busy deadline for the flash and a count of
 * command-register reads for the controller. Both must run out before the next erase or program is
 * accepted.
 */
#include "platform/sim_flash.h"

#include "platform/caen_comm.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

using namespace boardflash;

namespace {

constexpr uint32_t kSectors = SimFlash::kFlashBytes / kSectorBytes;
constexpr uint32_t kForever = UINT32_MAX;

} // namespace

bool SimFlash::Covers(uint32_t address)
{
    return address >= kBase && address - kBase < kBlockSize;
}

// Depends on the address alone, so untouched sectors need no memory. The + 1 keeps address 0 from
// giving zero: there x is 0x9E3779B1 and the byte 0x9E ^ 0xBB = 0x25.
uint8_t SimFlash::FormerByte(uint32_t address)
{
    const uint32_t x = (address + 1) * 0x9E3779B1u;
    return static_cast<uint8_t>((x >> 24) ^ (x >> 13));
}

bool SimFlash::FlashBusy(uint64_t now, const SimFlashFaults& faults) const
{
    return faults.neverIdle || now < m_busyUntilNs;
}

int SimFlash::Read(uint32_t address, const SimFlashFaults& faults, uint32_t& value)
{
    switch (address - kBase) {
    case kCommand:
        if (++m_commandReads == faults.failedCommandRead)
            return kCommLinkError;
        value = (m_pollsLeft ? (m_lastCommand << 1) & kControllerBusyMask : 0)
            | (m_statusBusy ? kFlashBusy : 0);
        // Lowered after the value is formed: with controllerPolls at 1 the first read shows the
        // controller at work, the second does not.
        if (m_pollsLeft && m_pollsLeft != kForever)
            --m_pollsLeft;
        if (faults.commandReadMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.commandReadMs));
        return kCommSuccess;
    case kIdentification:
        value = faults.id.value_or(kControllerId);
        return kCommSuccess;
    default:
        return kCommBusError; // the other registers are write-only
    }
}

int SimFlash::Write(uint32_t address, uint32_t value, uint64_t now, const SimFlashFaults& faults)
{
    const uint32_t offset = address - kBase;
    if (offset >= kPageData && offset < kPageData + 4 * kPageWords && offset % 4 == 0) {
        m_page[(offset - kPageData) / 4] = value;
        return kCommSuccess;
    }
    switch (offset) {
    case kCommand:
        Command(value, now, faults);
        return kCommSuccess;
    case kAddress:
        m_address = value;
        return kCommSuccess;
    case kLength:
        m_length = value;
        return kCommSuccess;
    case kUnlock:
        m_unlocked = m_enabled && value == kUnlockWord;
        return kCommSuccess;
    case kRelease:
        m_heldByController = value == kReleaseToController;
        return kCommSuccess;
    case kEnable:
        m_enabled = value == kEnableOn;
        // Disabling drops the unlock and the write enable, so both must be given again after the
        // next enable.
        if (!m_enabled) {
            m_unlocked = false;
            m_writeEnabled = false;
        }
        return kCommSuccess;
    default:
        return kCommBusError;
    }
}

// The order of the tests sets what each command needs. A status fetch needs only an enabled
// controller that has finished, so it works while the flash is busy. A write enable also needs the
// flash handed over, unlocked and idle.
const char* SimFlash::Refusal(uint32_t command, uint64_t now, const SimFlashFaults& faults) const
{
    if (command < kCmdWriteEnable || command > kCmdProgramPage)
        return "unknown command";
    if (m_pollsLeft)
        return "controller still at work";
    if (!m_enabled)
        return "controller not enabled";
    if (command == kCmdFetchStatus)
        return nullptr;
    if (!m_heldByController)
        return "flash held by the loader";
    if (!m_unlocked)
        return "controller locked";
    if (FlashBusy(now, faults))
        return "flash busy";
    if (command == kCmdWriteEnable)
        return nullptr;
    if (!m_writeEnabled)
        return "no write enable";
    if (m_address >= kFlashBytes)
        return "address past the flash";
    // m_length is the byte count less one: 255 programs 256 bytes.
    if (command == kCmdProgramPage && m_length >= kPageBytes)
        return "page length over 256 bytes";
    return nullptr;
}

void SimFlash::Refuse(std::string_view reason)
{
    ++m_stats.refused;
    m_stats.lastRefusal = reason;
}

void SimFlash::Command(uint32_t command, uint64_t now, const SimFlashFaults& faults)
{
    // A fetched busy bit lasts only until the next command, so waiting for the flash takes a new
    // fetch each time.
    m_statusBusy = false;
    if (const char* reason = Refusal(command, now, faults)) {
        Refuse(std::string(reason) + " (command " + std::to_string(command) + ")");
        return;
    }
    m_lastCommand = command;
    switch (command) {
    case kCmdWriteEnable:
        m_writeEnabled = true;
        return;
    case kCmdFetchStatus:
        m_statusBusy = FlashBusy(now, faults);
        return;
    case kCmdEraseSector:
        std::memset(Sector(m_address), 0xFF, kSectorBytes);
        ++m_stats.erases;
        m_busyUntilNs = now + uint64_t(faults.eraseUs) * 1000;
        break;
    case kCmdProgramPage: {
        // Bytes past the end of the page wrap to its start, as on a NOR flash.
        const uint32_t page = m_address & ~(kPageBytes - 1);
        // Programming can only clear bits, hence the AND. Page words give their low byte first.
        // With m_address 0x1FE and m_length 3 the bytes land at 0x1FE, 0x1FF, 0x100 and 0x101.
        for (uint32_t i = 0; i <= m_length; ++i) {
            const uint32_t a = page | ((m_address + i) & (kPageBytes - 1));
            Sector(a)[a % kSectorBytes] &= static_cast<uint8_t>(m_page[i / 4] >> (8 * (i % 4)));
        }
        ++m_stats.programs;
        m_busyUntilNs = now + uint64_t(faults.programUs) * 1000;
        break;
    }
    }
    // Only an erase or program gets here: each uses up its write enable.
    m_writeEnabled = false;
    m_pollsLeft = faults.controllerPolls;
}

// Refusal has already checked the address, which keeps the index in range. A new sector gets its
// former bytes because a program changes only part of it.
uint8_t* SimFlash::Sector(uint32_t address)
{
    if (m_sectors.empty())
        m_sectors.resize(kSectors);
    std::unique_ptr<uint8_t[]>& s = m_sectors[address / kSectorBytes];
    if (!s) {
        s = std::make_unique<uint8_t[]>(kSectorBytes);
        const uint32_t start = address - address % kSectorBytes;
        for (uint32_t i = 0; i < kSectorBytes; ++i)
            s[i] = FormerByte(start + i);
    }
    return s.get();
}

// Allocates nothing, so looking does not change AllocatedSectors. A range past the end is cut: 100
// bytes from kFlashBytes - 16 give 16.
std::vector<uint8_t> SimFlash::Contents(uint32_t address, uint32_t length) const
{
    std::vector<uint8_t> out;
    if (address >= kFlashBytes)
        return out;
    length = std::min(length, kFlashBytes - address);
    out.reserve(length);
    for (uint32_t a = address; a < address + length; ++a) {
        const uint32_t sector = a / kSectorBytes;
        out.push_back(sector < m_sectors.size() && m_sectors[sector] ? m_sectors[sector][a % kSectorBytes]
                                                                      : FormerByte(a));
    }
    return out;
}

size_t SimFlash::AllocatedSectors() const
{
    return static_cast<size_t>(std::count_if(m_sectors.begin(), m_sectors.end(),
        [](const std::unique_ptr<uint8_t[]>& s) { return s != nullptr; }));
}

// The numbers exclude the slot: flashlatency=2:5000:50 comes as {5000, 50}, flashbusy=2 as an
// empty list.
bool ApplySimFlashOption(std::string_view key, const std::vector<uint32_t>& n, SimFlashFaults& f)
{
    if (key == "flashid" && n.size() == 1)
        f.id = n[0];
    else if (key == "flashbusy" && n.empty())
        f.neverIdle = true;
    else if (key == "flashlatency" && n.size() == 2) {
        f.eraseUs = n[0];
        f.programUs = n[1];
    } else if (key == "flashpolls" && n.size() == 1)
        f.controllerPolls = n[0];
    else
        return false;
    return true;
}
