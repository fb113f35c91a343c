// The run data file of one event: an "EVEN" record, the event records of
// slots 0 to 8 exactly as they are in memory, and a "STAT" record. Numbers
// are little-endian except each record's length at bytes 24 to 27, which is
// big-endian. Readers of these files rely on every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Slots of the crate; the file always holds one record for each.
inline constexpr uint32_t kCrateSlots = 9;

// DATA record flags.
inline constexpr uint8_t RECORD_CODE_MASK = 0x0F;     // buffer code of the board
inline constexpr uint8_t RECORD_EVENT_VALID = 0x10;
inline constexpr uint8_t RECORD_BOARD_PRESENT = 0x20;

// One slot's event record, written unchanged as the "DATA" record.
struct BOARDRECORD {
    static constexpr uint32_t kPayloadWords = 131076;
    // The trailer's fixed place, whatever the event's length.
    static constexpr uint32_t kTrailerWord = 131074;

    char tag[4];
    uint8_t reserved[16];
    uint8_t flags;
    uint8_t slot;
    uint8_t reserved2[2];
    uint8_t length[4]; // big-endian
    uint32_t payload[kPayloadWords];
};
static_assert(sizeof(BOARDRECORD) == 524332);
static_assert(offsetof(BOARDRECORD, flags) == 20 && offsetof(BOARDRECORD, slot) == 21);
static_assert(offsetof(BOARDRECORD, length) == 24 && offsetof(BOARDRECORD, payload) == 28);

inline constexpr size_t kRunRecordBytes = 28; // "EVEN" and "STAT"
inline constexpr size_t kRunFileBytes = 2 * kRunRecordBytes + kCrateSlots * sizeof(BOARDRECORD);

using RunRecord = std::array<uint8_t, kRunRecordBytes>;

// Tag, slot and length of a slot's record; flags 0x30 plus the buffer code
// for a slot with a board, 0 for an empty one. The payload is not touched.
void PrepareRecord(BOARDRECORD& record, uint32_t slot, bool present, uint32_t code);
RunRecord EvenRecord(uint32_t run, uint32_t event);
RunRecord StatRecord();

// "Run%06u_%06u": each field at least six digits.
std::wstring RunFileName(uint32_t run, uint32_t event);

// Highest run number of a run file name; larger numbers in names are ignored.
inline constexpr uint32_t kMaxRunNumber = 999999;
// The run after the highest one named "Run<digits>_<digits>" (searched
// anywhere in each name; names that do not match count as 0); 0 for no name.
// Numbers above kMaxRunNumber are ignored.
uint32_t NextRunNumberOf(const std::vector<std::wstring>& names);

// A record's payload words before its trailer word that may be non-zero:
// every word from there to the trailer word is zero. Bounds what a copy of
// the record and its zeroing touch.
using RecordWords = uint32_t;

// Zeroes the payload of a record that holds no event; words becomes 0.
void ClearPayload(BOARDRECORD& record, RecordWords& words);
// Makes dst, whose bound is dstWords, byte for byte what src (bound
// srcWords) is in a run data file: src itself, its payload zeroed when it
// holds no event. Touches only the words below the larger bound and those
// from the trailer word on.
void CopyRecordForFile(BOARDRECORD& dst, RecordWords& dstWords, const BOARDRECORD& src, RecordWords srcWords);

// A run file is written under a temporary name in its folder and takes its
// own name only once whole, so a file under a run file's name is always
// whole: ".<name>.<8 hex digits>.tmp", hidden, and no run file's name (nor
// counted as one).
std::string RunFileTemporaryName(const std::string& name);
bool IsRunFileTemporaryName(const std::string& name);

// GivenUp: written whole, but its commit refused it its name (its writer
// gave up on it); nothing was left.
enum class RunFileResult { Written, CreateFailed, WriteFailed, GivenUp };
// Asked once the file is whole, before it takes its name; absent: always.
using RunFileCommit = std::function<bool()>;
// Writes the records as they are into a new file of the folder that holds
// path, which takes path's name once whole (the payload of every record
// without an event must be zero). Nothing is opened at that name: only
// nothing or a regular file of that folder may be there, which the new file
// replaces; anything else (a link, a FIFO, a device, a folder) fails the
// creation, so no write follows a link or waits on a FIFO. A failed write or
// close, like a refused commit, leaves nothing behind: the temporary file is
// removed and the name keeps what it held.
RunFileResult WriteRunRecords(const std::string& path, uint32_t run, uint32_t event,
    std::span<const BOARDRECORD> records, const RunFileCommit& commit = {});
// WriteRunRecords of the whole event, the payload of every record without
// an event zeroed first.
RunFileResult WriteRunDataFile(const std::string& path, uint32_t run, uint32_t event,
    std::span<BOARDRECORD> records);
