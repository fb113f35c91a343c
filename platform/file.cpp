/*
 * Wraps one POSIX descriptor, owned by a single CFile at a time, and turns failing system calls
 * into a false or -1 result with errno and the last-error code set. Open tests the descriptor it
 * has obtained, not the path, and stores it in m_fd only when every check has passed; the other
 * methods treat a negative m_fd as EBADF. Whole-file replacement is passed on to COpenFolder, with
 * a callback that writes through CFile.
 */
#include "platform/file.h"

#include "platform/lasterror.h"
#include "platform/open_folder.h"
#include "platform/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
// Reads errno, so it must come before any call that could change it. The constant false lets
// callers end with "return Fail()".
bool Fail()
{
    SetLastError(Win32FromErrno(errno));
    return false;
}
}

CFile::~CFile()
{
    Close();
}

CFile::CFile(CFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

CFile& CFile::operator=(CFile&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool CFile::Open(const std::string& path, unsigned flags)
{
    Close();
    // Non-blocking only while opening: a FIFO at the path must not hold the
    // open up until a peer appears.
    int oflags = O_CLOEXEC | O_NONBLOCK;
    // Read-write wins when modeWrite is given as well.
    if (flags & modeReadWrite)
        oflags |= O_RDWR;
    else if (flags & modeWrite)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        if (!(flags & modeNoTruncate))
            oflags |= O_TRUNC;
    }
    if (flags & modeNoFollow)
        oflags |= O_NOFOLLOW;
    if (flags & modeAppend)
        oflags |= O_APPEND;
    // Matters only when the file is created, and the process umask still takes bits away.
    mode_t mode = (flags & modePrivate) ? 0600 : 0644;
    int fd;
    do
        fd = ::open(path.c_str(), oflags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Fail();
    struct stat st{};
    const bool known = fstat(fd, &st) == 0;
    // A directory can be opened for reading without an error, so it is refused here.
    if (known && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return Fail();
    }
    // When fstat failed the type is unknown, which counts as a refusal. errno is kept aside
    // because close may overwrite it.
    if ((flags & modeRegularOnly) && (!known || !S_ISREG(st.st_mode))) {
        const int err = known ? EINVAL : errno;
        ::close(fd);
        errno = err;
        return Fail();
    }
    if ((flags & modeSingleLink) && (!known || st.st_nlink > 1)) {
        const int err = known ? EMLINK : errno;
        ::close(fd);
        errno = err;
        return Fail();
    }
    // Later reads and writes expect to block, so the flag used for opening is taken off again.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return Fail();
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock lasts until
    // the descriptor is closed.
    if ((flags & shareDenyWrite) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        SetLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32FromErrno(err));
        return false;
    }
    m_fd = fd;
    return true;
}

bool CFile::Close()
{
    if (m_fd < 0)
        return true;
    // m_fd is cleared first, so a failed close is never repeated. On Linux the descriptor is gone
    // even after EINTR, and its number may already belong to another thread's file.
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR)
        return Fail();
    return true;
}

int64_t CFile::Read(void* buf, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        Fail();
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(m_fd, buf, count);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            Fail();
            return -1;
        }
    }
}

bool CFile::Write(const void* buf, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        return Fail();
    }
    const char* p = static_cast<const char*>(buf);
    // The system may take only part: of 10 bytes with 4 taken, the next round writes the other 6.
    while (count > 0) {
        ssize_t n = ::write(m_fd, p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail();
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) {
            errno = EIO;
            return Fail();
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

int64_t CFile::Seek(int64_t offset, SeekPosition from)
{
    int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    off_t pos = m_fd < 0 ? (errno = EBADF, off_t(-1)) : ::lseek(m_fd, off_t(offset), whence);
    if (pos < 0) {
        Fail();
        return -1;
    }
    return pos;
}

int64_t CFile::GetLength() const
{
    struct stat st{};
    if (m_fd < 0 || fstat(m_fd, &st) != 0) {
        if (m_fd < 0)
            errno = EBADF;
        Fail();
        return -1;
    }
    return st.st_size;
}

bool CFile::NoLongerAt(const std::string& path) const
{
    struct stat own{};
    if (m_fd < 0 || fstat(m_fd, &own) != 0)
        return false;
    // No name is left at all, so the path need not be looked up.
    if (own.st_nlink == 0)
        return true;
    struct stat named{};
    // lstat does not follow a link, so a link now at path counts as another file. Errors other
    // than a missing name prove nothing and give false.
    if (::lstat(path.c_str(), &named) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    // Inode numbers are unique only within one device, so both are compared.
    return named.st_dev != own.st_dev || named.st_ino != own.st_ino;
}

bool CFile::SetLength(uint64_t length)
{
    if (m_fd < 0) {
        errno = EBADF;
        return Fail();
    }
    int r;
    do
        r = ::ftruncate(m_fd, off_t(length));
    while (r != 0 && errno == EINTR);
    return r == 0 || Fail();
}

bool CFile::Flush()
{
    if (m_fd < 0) {
        errno = EBADF;
        return Fail();
    }
    // EINVAL and EROFS mean the descriptor cannot be synced, as with a pipe; that is not counted
    // as lost data.
    if (fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        return Fail();
    return true;
}

uint64_t ProcessFileSizeLimit()
{
    struct rlimit limit{};
    // A failed query also reads as no limit.
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return uint64_t(limit.rlim_cur);
}

bool RemoveFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fail();
    return true;
}

bool RenameFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Fail();
    return true;
}

ReplaceResult WriteFileReplacing(const std::string& path, std::string_view bytes, unsigned options,
    const ReplaceCommit& commit)
{
    std::string target = path;
    // The link is resolved first so that the temporary file lies beside the real file. If that
    // yields nothing, path is used as given.
    if (options & replaceFollowLink) {
        const std::string real = ResolvePath(path);
        if (!real.empty())
            target = real;
    }
    COpenFolder folder;
    std::string name;
    if (folder.OpenParent(target, name) != COpenFolder::Opened)
        return ReplaceResult::WriteFailed;
    // replaceFollowLink has been dealt with above and is masked out.
    return folder.Write(name, COpenFolder::TemporaryName(name),
        [bytes](CFile& file) { return file.Write(bytes.data(), bytes.size()); },
        options & (replaceKeepMode | replaceSync), commit);
}
