// The configuration-flash controller of one simulated board and the NOR
// flash behind it. The controller takes commands only while enabled, handed
// the flash and unlocked; the flash erases and programs only after a write
// enable and while it is not busy. A refused command changes nothing: the
// register write still succeeds, as on the board, and the refusal is counted
// so tests see it. Memory is kept per 64 KiB sector, allocated when a sector
// is first erased or programmed; a byte never touched reads as the board's
// former contents (FormerByte).
#pragma once

#include "platform/board_flash.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a board's flash behaves: busy times (crate time: on a manual clock the
// flash stays busy until the clock is advanced) and faults.
struct SimFlashFaults {
    uint32_t eraseUs = 5000;
    uint32_t programUs = 50;
    // Reads of the command register after an erase or program that still
    // show the controller at work; UINT32_MAX: it never finishes.
    uint32_t controllerPolls = 1;
    std::optional<uint32_t> id; // reported instead of the controller's identification
    bool neverIdle = false;     // the flash reports busy for ever
    // The read of the command register with this number (from 1, since the
    // board was built) fails with a link error and changes nothing; 0: none.
    uint32_t failedCommandRead = 0;
    // Every read of the command register answers this long after it took
    // its value (a slow link).
    uint32_t commandReadMs = 0;
};

struct SimFlashStats {
    uint32_t erases = 0;
    uint32_t programs = 0;
    uint32_t refused = 0;
    std::string lastRefusal;
};

class SimFlash {
public:
    static constexpr uint32_t kFlashBytes = 32u << 20;

    // True for a register address of the controller's block.
    static bool Covers(uint32_t address);
    // What a byte that was never erased or programmed holds.
    static uint8_t FormerByte(uint32_t address);

    // Register access at a board address that Covers; now is the crate's time.
    int Read(uint32_t address, const SimFlashFaults& faults, uint32_t& value);
    int Write(uint32_t address, uint32_t value, uint64_t now, const SimFlashFaults& faults);

    // Test API.
    std::vector<uint8_t> Contents(uint32_t address, uint32_t length) const;
    const SimFlashStats& Stats() const { return m_stats; }
    // Sectors that hold memory of their own.
    size_t AllocatedSectors() const;

private:
    bool FlashBusy(uint64_t now, const SimFlashFaults& faults) const;
    void Command(uint32_t command, uint64_t now, const SimFlashFaults& faults);
    // A reason when an erase or program cannot start now.
    const char* Refusal(uint32_t command, uint64_t now, const SimFlashFaults& faults) const;
    void Refuse(std::string_view reason);
    uint8_t* Sector(uint32_t address);

    bool m_enabled = false;
    bool m_heldByController = false;
    bool m_unlocked = false;
    bool m_writeEnabled = false;
    bool m_statusBusy = false; // flash busy as last fetched
    uint32_t m_lastCommand = 0;
    uint32_t m_pollsLeft = 0;
    uint32_t m_commandReads = 0;
    uint64_t m_busyUntilNs = 0;
    uint32_t m_address = 0;
    uint32_t m_length = 0;
    uint32_t m_page[boardflash::kPageWords] = {};
    std::vector<std::unique_ptr<uint8_t[]>> m_sectors; // empty until first needed
    SimFlashStats m_stats;
};

// Reads a "flash..." option of TOVRIN_SIM_CRATE: flashid=S:VALUE,
// flashbusy=S, flashlatency=S:ERASE_US:PROGRAM_US, flashpolls=S:N.
// False when the key or its arguments are not one of these.
bool ApplySimFlashOption(std::string_view key, const std::vector<uint32_t>& numbers, SimFlashFaults& faults);
