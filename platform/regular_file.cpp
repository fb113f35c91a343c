/*
 * Opens files for reading and records whether they are regular, their size at the open and, when
 * opened by path, their resolved path. Open looks at the target through a path handle before
 * opening it for reading. OpenBelow makes one openat2 call relative to a CRootFolder and answers
 * Undecided when the caller has to fall back on Open. The reading methods all end in ReadFrom,
 * which needs an open regular file.
 */
#include "platform/regular_file.h"

#include "platform/lasterror.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

CRootFolder::~CRootFolder()
{
    Close();
}

bool CRootFolder::Open(const std::string& path)
{
    Close();
    int fd;
    do
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    m_fd = fd;
    return true;
}

void CRootFolder::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

CRegularFile::~CRegularFile()
{
    Close();
}

void CRegularFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_regular = false;
    m_size = 0;
    m_realPath.clear();
}

CRegularFile::OpenResult CRegularFile::Open(const std::string& path)
{
    Close();
    // A path handle first: it opens nothing, so a FIFO or device is only
    // looked at. A regular file is then opened for reading through it.
    int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (handle < 0) {
        int err = errno;
        SetLastError(Win32FromErrno(err));
        return (err == ENOENT || err == ENOTDIR) ? NotFound : OpenFailed;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
    struct stat st{};
    char real[PATH_MAX + 1];
    ssize_t n = fstat(handle, &st) == 0 ? ::readlink(link, real, PATH_MAX) : -1;
    // For anything but a regular file the path handle itself is kept, so the object is open but
    // ReadFrom refuses it.
    int fd = handle;
    if (n >= 0 && S_ISREG(st.st_mode)) {
        // Opening through /proc/self/fd reaches the very file fstat examined, even if the path
        // names another by now.
        do
            fd = ::open(link, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (n < 0 || fd < 0) {
        // errno is read before close can overwrite it.
        SetLastError(Win32FromErrno(errno));
        ::close(handle);
        return OpenFailed;
    }
    if (fd != handle)
        ::close(handle);
    m_fd = fd;
    m_regular = S_ISREG(st.st_mode);
    m_size = m_regular ? uint64_t(st.st_size) : 0;
    m_realPath.assign(real, size_t(n));
    return Opened;
}

CRegularFile::OpenResult CRegularFile::OpenBelow(const CRootFolder& root, const std::string& relative)
{
    Close();
    // Refused by the kernel (too old, or a sandbox): not asked again.
    static std::atomic<bool> unavailable{false};
    if (root.m_fd < 0 || relative.empty() || unavailable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return Undecided;
    }
    open_how how{};
    // O_NONBLOCK lets the open of a FIFO with no writer return at once; the type is looked at
    // afterwards.
    how.flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = ::syscall(SYS_openat2, root.m_fd, relative.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        SetLastError(Win32FromErrno(err));
        // These two settle the question; other errors may concern this way of opening instead of
        // the file.
        if (err == ENOENT || err == ENOTDIR)
            return NotFound;
        if (err == ENOSYS || err == EPERM)
            unavailable = true;
        return Undecided;
    }
    struct stat st{};
    if (fstat(int(fd), &st) != 0) {
        SetLastError(Win32FromErrno(errno));
        ::close(int(fd));
        return Undecided;
    }
    m_fd = int(fd);
    m_regular = S_ISREG(st.st_mode);
    m_size = m_regular ? uint64_t(st.st_size) : 0;
    return Opened;
}

// Reads with pread, so no file position is moved. A 10-byte file asked for 16 bytes from offset 0
// sets got to 10, then fails with ERROR_INVALID_DATA at the end of the file; on an open regular
// file a count of 0 succeeds without reading.
bool CRegularFile::ReadFrom(uint64_t offset, void* buffer, size_t count, size_t& got)
{
    got = 0;
    if (m_fd < 0 || !m_regular) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    char* to = static_cast<char*>(buffer);
    while (got < count) {
        ssize_t n = ::pread(m_fd, to + got, count - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastError(n < 0 ? Win32FromErrno(errno) : ERROR_INVALID_DATA);
            return false;
        }
        got += size_t(n);
    }
    return true;
}

bool CRegularFile::ReadAll(std::string& out)
{
    // The size dates from the open: a file that has grown since is read up to that size, and one
    // that has shrunk yields the bytes it has and false.
    out.resize(m_fd >= 0 && m_regular ? m_size : 0);
    size_t got = 0;
    const bool ok = ReadFrom(0, out.data(), out.size(), got);
    out.resize(got);
    return ok;
}

bool CRegularFile::ReadPrefix(void* buffer, size_t count)
{
    return ReadAt(0, buffer, count);
}

bool CRegularFile::ReadAt(uint64_t offset, void* buffer, size_t count)
{
    size_t got = 0;
    return ReadFrom(offset, buffer, count, got);
}

std::string ResolvePath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string result(real);
    // realpath allocated this buffer with malloc, so it is released with free.
    std::free(real);
    return result;
}
