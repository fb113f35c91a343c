// Writes an FPGA configuration image into the configuration flash of one
// board through the board's flash controller (platform/board_flash.h).
// Made: the controller's identification is read and, only when it is the
// expected one, the controller is handed the flash, enabled and unlocked.
// Destroyed: disabled and the flash handed back, when it was opened. Every
// link-library result is checked and every busy wait is bounded: a failure
// ends the operation with -1 and a log line. The board's acquisition must be
// parked for the programmer's whole life: it talks to the board without the
// hardware lock.
#pragma once

#include "platform/board_flash.h"

#include <cstdint>
#include <functional>
#include <vector>

class CFpgaFlash {
public:
    static constexpr int32_t kImageSize = 4321299;
    static constexpr uint32_t kImageAddress = 0xC20000;
    static constexpr int kSectors = 66;
    // Longest busy waits. A sector erase of the boards' flash takes up to a
    // few seconds, a page program a few milliseconds; a board that stays
    // busy past these has stopped answering.
    static constexpr uint32_t kEraseLimitMs = 10000;
    static constexpr uint32_t kPageLimitMs = 2000;

    // Progress phases.
    static constexpr int kPhaseErase = 1;
    static constexpr int kPhaseWrite = 2;

    CFpgaFlash(int32_t handle, uint32_t base = boardflash::kBase,
        std::vector<uint8_t> image = std::vector<uint8_t>(kImageSize));
    ~CFpgaFlash();
    CFpgaFlash(const CFpgaFlash&) = delete;
    CFpgaFlash& operator=(const CFpgaFlash&) = delete;

    // Called with (phase, total, index) after each sector erased and each
    // sector written.
    void SetProgress(std::function<void(int, int, int)> progress);
    void SetBusyLimits(uint32_t eraseMs, uint32_t pageMs);

    // Loads the image file, erases its sectors in ascending order, then
    // writes its pages from the last to the first, every byte bit-reversed.
    // 0 when the image was written, -1 on any failure.
    int Program(const char* fileName);
    // 0 when the path names a regular file holding at least the image's
    // size, whose first bytes are then the image; -1 otherwise.
    int LoadFile(const char* fileName);
    int EraseSector(uint32_t address);
    // Writes kPageBytes bytes of page at the flash address.
    int WritePage(uint32_t address, const uint8_t* page);

private:
    bool ReadReg(uint32_t offset, uint32_t& value);
    bool WriteReg(uint32_t offset, uint32_t value);
    // Waits until the controller has finished and the flash is idle.
    int WaitIdle(uint32_t address, uint32_t limitMs);

    int32_t m_handle;
    int32_t m_ok = 0;
    uint32_t m_base;
    std::vector<uint8_t> m_image;
    int32_t m_imageSize;
    std::function<void(int, int, int)> m_progress;

    bool m_opened = false; // the opening words were written: the closing ones are due
    uint32_t m_eraseLimitMs = kEraseLimitMs;
    uint32_t m_pageLimitMs = kPageLimitMs;
};
