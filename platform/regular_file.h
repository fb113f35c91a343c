// Reading a whole file that must be a regular one. The open never blocks (a
// FIFO or a device is refused, not waited on) and the opened file's own path,
// with every link resolved, is known before a byte of it is read.
#pragma once

#include <cstdint>
#include <string>

class CRegularFile {
public:
    enum OpenResult { Opened, NotFound, OpenFailed };

    CRegularFile() = default;
    ~CRegularFile();
    CRegularFile(const CRegularFile&) = delete;
    CRegularFile& operator=(const CRegularFile&) = delete;

    // NotFound when the path (or a folder on it) does not exist; OpenFailed
    // for any other failure. The last error is set on failure.
    OpenResult Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // The opened file's path with every symbolic link resolved.
    const std::string& RealPath() const { return m_realPath; }
    // A regular file (not a folder, FIFO, socket or device).
    bool IsRegular() const { return m_regular; }
    // The whole file, as long as the file system reports it; false when
    // fewer bytes could be read.
    bool ReadAll(std::string& out);
    // The file's first count bytes; false when it holds fewer (a longer
    // file is read no further).
    bool ReadPrefix(void* buffer, size_t count);

private:
    // Reads from the start until count bytes or the end; got is the count read.
    bool ReadFromStart(void* buffer, size_t count, size_t& got);

    int m_fd = -1;
    bool m_regular = false;
    uint64_t m_size = 0;
    std::string m_realPath;
};

// The path with every symbolic link resolved, or empty when it cannot be.
std::string ResolvePath(const std::string& path);
