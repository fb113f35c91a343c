// A small RAII file: open modes, read, write, seek, length, flush, close.
// Every write and close is checked; failures leave errno and the last-error
// code set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        modeCreate = 0x1000,     // create; truncate unless modeNoTruncate
        modeNoTruncate = 0x2000,
        modeNoFollow = 0x4000,   // refuse a symbolic link as the last component
        modePrivate = 0x8000,    // a created file gets mode 0600 (else 0644)
        modeAppend = 0x10000,    // every write goes to the end, in one step
        // Refuse anything but a regular file (a FIFO, a device, a socket):
        // writes to those may block for as long as the other end likes.
        modeRegularOnly = 0x20000,
        // Refuse a file that other names share (hard links): errno EMLINK.
        modeSingleLink = 0x40000,
        shareDenyWrite = 0x0020, // an exclusive advisory lock: a second such open fails
    };
    enum SeekPosition { begin, current, end };

    CFile() = default;
    ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    CFile(CFile&& other) noexcept;
    CFile& operator=(CFile&& other) noexcept;

    bool Open(const std::string& path, unsigned flags);
    bool IsOpen() const { return m_fd >= 0; }
    // Closes the file; false when the close reported an error.
    bool Close();

    // Bytes read (0 at the end of the file), or -1 on an error.
    int64_t Read(void* buf, size_t count);
    // Writes all bytes; false on any error (a short write included).
    bool Write(const void* buf, size_t count);
    // The new position, or -1 on an error.
    int64_t Seek(int64_t offset, SeekPosition from);
    int64_t SeekToEnd() { return Seek(0, end); }
    // The file's length, or -1 on an error.
    int64_t GetLength() const;
    // Whether the open file has lost the name path: removed (it has no name
    // left), moved away, or another file (or a link) at that name now. False
    // when that cannot be told.
    bool NoLongerAt(const std::string& path) const;
    // Cuts the file to (or extends it with zeros to) length bytes.
    bool SetLength(uint64_t length);
    // Makes the written data durable (fdatasync).
    bool Flush();

private:
    // Files it creates in a folder it holds open.
    friend class COpenFolder;

    int m_fd = -1;
};

// The most a file of this process may grow to (its file-size limit), or
// UINT64_MAX without one.
uint64_t ProcessFileSizeLimit();

// File system helpers with the same error reporting.
bool RemoveFile(const std::string& path);          // a missing file is success
bool RenameFile(const std::string& from, const std::string& to);

// Replaces the file at path with bytes: a temporary file beside it (the
// name plus a random suffix, made new, never through a link) is written,
// closed and then renamed over it, so a reader never sees half a file and a
// failure leaves the old file as it was (the temporary one removed). errno
// and the last error tell why.
enum ReplaceOptions : unsigned {
    replaceFollowLink = 0x1, // a symbolic link at path: replace the file it names
    replaceKeepMode = 0x2,   // the new file gets the old one's permission bits
    replaceSync = 0x4,       // the new contents are durable before the rename
};
// Abandoned: written whole, but its commit refused the rename (its writer
// was given up on); nothing was replaced.
enum class ReplaceResult { Replaced, WriteFailed, RenameFailed, Abandoned };
// Asked once the temporary file is whole, before the rename: false leaves
// the name as it was. Absent: always renamed.
using ReplaceCommit = std::function<bool()>;
ReplaceResult WriteFileReplacing(const std::string& path, std::string_view bytes, unsigned options,
    const ReplaceCommit& commit = {});
