/*
 * Builds the fixed-layout records of a run data file and puts the whole file under its name in one
 * step. WriteRunDataFile zeroes the payloads that hold no event and hands the records to
 * WriteRunRecords, which writes "EVEN", the records and "STAT" under a temporary name that is
 * exchanged for the real one at the end. Callers that keep their own copies use CopyRecordForFile
 * instead, whose word bounds spare them copying and clearing whole payloads. The rest makes run
 * file names and reads them back, to find the next run number or recognise a temporary file.
 */
#include "acquisition/run_file.h"

#include "core/regex.h"
#include "core/string_format.h"
#include "platform/open_folder.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

void PutTag(uint8_t* at, const char* tag)
{
    std::memcpy(at, tag, 4);
}

void PutBigEndian(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}

void PutLittleEndian(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

RunRecord ShortRecord(const char* tag)
{
    // Zeroed first, so bytes the caller does not fill go to the file as 0.
    RunRecord r{};
    PutTag(r.data(), tag);
    PutBigEndian(r.data() + 24, kRunRecordBytes);
    return r;
}

} // namespace

void PrepareRecord(BOARDRECORD& record, uint32_t slot, bool present, uint32_t code)
{
    std::memcpy(record.tag, "DATA", 4);
    record.slot = uint8_t(slot);
    // The mask keeps a large code out of the flag bits: code 0x12 on a present board gives 0x20 |
    // 0x10 | 0x02 = 0x32.
    record.flags = present ? uint8_t(RECORD_BOARD_PRESENT | RECORD_EVENT_VALID | (code & RECORD_CODE_MASK)) : 0;
    // 524332 is 0x0008002C, stored as 00 08 00 2C.
    PutBigEndian(record.length, sizeof(BOARDRECORD));
}

RunRecord EvenRecord(uint32_t run, uint32_t event)
{
    RunRecord r = ShortRecord("EVEN");
    PutLittleEndian(r.data() + 4, run);
    PutLittleEndian(r.data() + 8, event);
    return r;
}

RunRecord StatRecord()
{
    return ShortRecord("STAT");
}

std::wstring RunFileName(uint32_t run, uint32_t event)
{
    return WStringFormat(L"Run%06u_%06u", run, event);
}

uint32_t NextRunNumberOf(const std::vector<std::wstring>& names)
{
    if (names.empty())
        return 0;
    // Unanchored, so a folder or an extension around the name does not matter. Names without a
    // match leave highest at 0, which makes the result 1, not the 0 of an empty list.
    CRegexW pattern(L"Run([0-9]+)_[0-9]+");
    uint32_t highest = 0;
    for (const std::wstring& name : names) {
        std::wstring digits;
        if (!pattern.Search(name.c_str()) || !pattern.GetGroup(1, digits))
            continue;
        uint64_t value = 0;
        for (wchar_t c : digits) {
            value = value * 10 + uint64_t(c - L'0');
            // Stopping here keeps a long digit string from overflowing value; the test after the
            // loop then drops that name.
            if (value > kMaxRunNumber)
                break;
        }
        if (value <= kMaxRunNumber && value > highest)
            highest = uint32_t(value);
    }
    return highest + 1;
}

void ClearPayload(BOARDRECORD& record, RecordWords& words)
{
    // Relies on words being a true bound: a non-zero word between it and the trailer would
    // survive.
    std::memset(record.payload, 0, std::min(words, BOARDRECORD::kTrailerWord) * sizeof(uint32_t));
    std::memset(record.payload + BOARDRECORD::kTrailerWord, 0,
        (BOARDRECORD::kPayloadWords - BOARDRECORD::kTrailerWord) * sizeof(uint32_t));
    words = 0;
}

void CopyRecordForFile(BOARDRECORD& dst, RecordWords& dstWords, const BOARDRECORD& src, RecordWords srcWords)
{
    std::memcpy(&dst, &src, offsetof(BOARDRECORD, payload));
    if (!(src.flags & RECORD_EVENT_VALID)) {
        // Clears by dst's own old bound; srcWords plays no part, as src's payload is not read.
        ClearPayload(dst, dstWords);
        return;
    }
    // Below the larger bound: src's words, zero past its own bound, also
    // clear what dst held there.
    const uint32_t words = std::min(std::max(srcWords, dstWords), BOARDRECORD::kTrailerWord);
    // With dst bound 500 and src bound 200, 500 words are copied: 200 of data, then 300 zeros over
    // dst's old ones. That is why the bound can drop to 200 below.
    std::memcpy(dst.payload, src.payload, words * sizeof(uint32_t));
    std::memcpy(dst.payload + BOARDRECORD::kTrailerWord, src.payload + BOARDRECORD::kTrailerWord,
        (BOARDRECORD::kPayloadWords - BOARDRECORD::kTrailerWord) * sizeof(uint32_t));
    dstWords = srcWords;
}

std::string RunFileTemporaryName(const std::string& name)
{
    return "." + COpenFolder::TemporaryName(name);
}

// Walks the name once with a cursor that each step moves past what it matched; the first mismatch
// ends the chain.
bool IsRunFileTemporaryName(const std::string& name)
{
    // ".Run<digits>_<digits>.<8 hex digits>.tmp"
    const auto digits = [&](size_t& at, bool hex) {
        const size_t from = at;
        // Takes as many digits as there are, so nine hex digits fail the test for 8. The cast is
        // needed because isdigit is undefined for negative char values.
        while (at < name.size() && (std::isdigit(uint8_t(name[at])) || (hex && name[at] >= 'a' && name[at] <= 'f')))
            ++at;
        return at - from;
    };
    const auto text = [&](size_t& at, std::string_view what) {
        if (name.compare(at, what.size(), what) != 0)
            return false;
        at += what.size();
        return true;
    };
    size_t at = 0;
    return text(at, ".Run") && digits(at, false) > 0 && text(at, "_") && digits(at, false) > 0 && text(at, ".")
        && digits(at, true) == 8 && text(at, ".tmp") && at == name.size();
}

RunFileResult WriteRunRecords(const std::string& path, uint32_t run, uint32_t event,
    std::span<const BOARDRECORD> records, const RunFileCommit& commit)
{
    COpenFolder folder;
    std::string name;
    if (folder.OpenParent(path, name) != COpenFolder::Opened)
        return RunFileResult::CreateFailed;
    const std::optional<COpenFolder::EntryKind> there = folder.Kind(name);
    if (!there || *there == COpenFolder::OtherEntry)
        return RunFileResult::CreateFailed;
    // Set once the callback runs, which tells a failure to create the file from a later one.
    bool created = false;
    const auto write = [&](CFile& file) {
        created = true;
        const RunRecord even = EvenRecord(run, event);
        const RunRecord stat = StatRecord();
        bool ok = file.Write(even.data(), even.size());
        // After the first failed write, ok short-circuits the remaining ones.
        for (const BOARDRECORD& r : records)
            ok = ok && file.Write(&r, sizeof(r));
        return ok && file.Write(stat.data(), stat.size());
    };
    switch (folder.Write(name, RunFileTemporaryName(name), write, 0, commit)) {
    case ReplaceResult::Replaced:
        return RunFileResult::Written;
    case ReplaceResult::Abandoned:
        return RunFileResult::GivenUp;
    case ReplaceResult::WriteFailed:
    case ReplaceResult::RenameFailed:
        break;
    }
    return created ? RunFileResult::WriteFailed : RunFileResult::CreateFailed;
}

RunFileResult WriteRunDataFile(const std::string& path, uint32_t run, uint32_t event,
    std::span<BOARDRECORD> records)
{
    // Changes the caller's records, and clears the whole payload as no word bound is known here.
    // No commit is passed on, so nothing can refuse the file its name.
    for (BOARDRECORD& r : records)
        if (!(r.flags & RECORD_EVENT_VALID))
            std::memset(r.payload, 0, sizeof(r.payload));
    return WriteRunRecords(path, run, event, records);
}
