// The zip container of a workbook through libzip, held in memory: entries
// read by name, and a copy of the archive with some entries replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace xlsx::detail {

// Deflate level of replaced entries: the fastest. A report is fetched once
// over the local web server and removed at shutdown; the sheet XML, most of
// the time taken, deflates at 1 in a third of the time of zlib's default 6
// for a file a quarter larger (libzip's own default, 9, is slower still).
inline constexpr uint32_t kDeflateLevel = 1;

// The most an entry read from the archive may unpack to, checked against
// its size in the directory before anything is unpacked: a few kilobytes of
// zip can claim, or really unpack to, gigabytes. A report's template needs
// a small fraction of this.
inline constexpr uint64_t kMaxPartBytes = 16u << 20;
// The most a workbook file may hold: it is read whole, and saved whole.
inline constexpr uint64_t kMaxWorkbookBytes = 64u << 20;

class ZipArchive {
public:
    // Reads the archive held in bytes, which must outlive this object;
    // xlsx::Error naming `name` when it is no zip archive.
    ZipArchive(const std::string& bytes, const std::string& name);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The index of the entry, its name compared exactly and then without
    // regard to case, as part names are.
    std::optional<uint64_t> Find(const std::string& entry) const;
    // The entry unpacked; xlsx::Error when it is larger than kMaxPartBytes.
    std::string Read(uint64_t index) const;
    std::string Read(const std::string& entry) const;

    struct Replacement {
        uint64_t index;
        const std::string* data;
    };
    // The whole archive with those entries' data replaced (deflated) and
    // every other entry's compressed data copied unchanged.
    std::string WithReplaced(const std::vector<Replacement>& replacements) const;

private:
    struct MemorySource;

    const std::string& m_bytes;
    std::string m_name;
    std::unique_ptr<MemorySource> m_source;
    struct zip* m_zip = nullptr;
};

}  // namespace xlsx::detail
