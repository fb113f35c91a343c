// The configuration-flash controller of the digitizer boards: a block of
// registers in the board's register space, its commands and status bits, the
// two words of the boards' firmware that identify and unlock it, and the
// flash's geometry. The flash programmer drives it; the simulated crate
// answers it.
#pragma once

#include <cstdint>

namespace boardflash {

inline constexpr uint32_t kBase = 0x8800;

// Register offsets from the base.
inline constexpr uint32_t kCommand = 0x00;   // write a command; read the controller's state
inline constexpr uint32_t kAddress = 0x04;   // byte address of the sector or page
inline constexpr uint32_t kLength = 0x08;    // bytes of the page minus 1
inline constexpr uint32_t kUnlock = 0x14;
inline constexpr uint32_t kRelease = 0x18;   // 1 hands the flash back to the FPGA's loader
inline constexpr uint32_t kEnable = 0x1C;
inline constexpr uint32_t kIdentification = 0xF0;
inline constexpr uint32_t kPageData = 0x100; // kPageWords words, little-endian bytes
// Offsets past this one are not the controller's.
inline constexpr uint32_t kBlockSize = 0x200;

// Commands.
inline constexpr uint32_t kCmdWriteEnable = 1; // before every erase and every page program
inline constexpr uint32_t kCmdFetchStatus = 2;
inline constexpr uint32_t kCmdEraseSector = 3;
inline constexpr uint32_t kCmdProgramPage = 4;

// Command register read back: bits 7..1 are 0 once the controller has
// finished its last command; after kCmdFetchStatus, kFlashBusy tells whether
// the flash itself is still erasing or programming.
inline constexpr uint32_t kControllerBusyMask = 0xFE;
inline constexpr uint32_t kFlashBusy = 0x100;

// Words of the boards' firmware.
inline constexpr uint32_t kControllerId = 0x464C3031;
inline constexpr uint32_t kUnlockWord = 0xA5C3F00F;
inline constexpr uint32_t kEnableOn = 1;
inline constexpr uint32_t kEnableOff = 0;
inline constexpr uint32_t kReleaseToLoader = 1;
inline constexpr uint32_t kReleaseToController = 0;

// Flash geometry.
inline constexpr uint32_t kSectorBytes = 0x10000;
inline constexpr uint32_t kPageBytes = 256;
inline constexpr uint32_t kPageWords = kPageBytes / 4;

} // namespace boardflash
