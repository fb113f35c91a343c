// Reading a file that must be a regular one. The open never blocks (a FIFO
// or a device is refused, not waited on). Opened by path, the file's own
// path with every link resolved is known before a byte of it is read;
// opened below a root folder, it cannot lie outside that folder.
#pragma once

#include <cstdint>
#include <string>

// A folder that files are opened below.
class CRootFolder {
public:
    CRootFolder() = default;
    ~CRootFolder();
    CRootFolder(const CRootFolder&) = delete;
    CRootFolder& operator=(const CRootFolder&) = delete;

    // False (last error set) when the path names no folder.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

private:
    friend class CRegularFile;
    int m_fd = -1;
};

class CRegularFile {
public:
    enum OpenResult { Opened, NotFound, OpenFailed, Undecided };

    CRegularFile() = default;
    ~CRegularFile();
    CRegularFile(const CRegularFile&) = delete;
    CRegularFile& operator=(const CRegularFile&) = delete;

    // NotFound when the path (or a folder on it) does not exist; OpenFailed
    // for any other failure. The last error is set on failure.
    OpenResult Open(const std::string& path);
    // Opens a '/'-separated path relative to the root in one open that
    // cannot leave it: no ".." above the root, no absolute link, no link of
    // /proc. A FIFO or device there is opened without waiting and reported
    // by IsRegular; RealPath stays empty. NotFound when nothing is there;
    // Undecided when this open cannot tell (a kernel without it, a way that
    // leads out of the root, any other failure): Open then decides.
    OpenResult OpenBelow(const CRootFolder& root, const std::string& relative);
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
    // The count bytes at the offset; false when fewer could be read.
    bool ReadAt(uint64_t offset, void* buffer, size_t count);
    // The length the file had when it was opened (0 unless regular).
    uint64_t Size() const { return m_size; }
    // The open descriptor (-1 when closed), for sends straight from the file.
    int Descriptor() const { return m_fd; }

private:
    // Reads from the offset until count bytes or the end; got is the count read.
    bool ReadFrom(uint64_t offset, void* buffer, size_t count, size_t& got);

    int m_fd = -1;
    bool m_regular = false;
    uint64_t m_size = 0;
    std::string m_realPath;
};

// The path with every symbolic link resolved, or empty when it cannot be.
std::string ResolvePath(const std::string& path);
