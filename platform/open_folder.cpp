/*
 * Holds a folder by its descriptor and works on its entries with calls relative to that
 * descriptor. Open and OpenParent both go through OpenOnly, and a folder must be open before
 * entries can be listed, examined, removed or written. Names given by callers pass IsEntryName
 * before they reach the kernel. Replace is a Write with fixed options: create a temporary, fill
 * it, close it, ask the commit callback, rename it. Failed records errors as the Win32 last error.
 */
#include "platform/open_folder.h"

#include "platform/lasterror.h"
#include "platform/random.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the errno value as an argument because a caller may have to clean up first, which can
// overwrite errno itself.
std::error_code Failed(int err)
{
    SetLastError(Win32FromErrno(err));
    return std::error_code(err, std::generic_category());
}

// True for a single path component: "a" passes, while "a/b" and ".." could lead out of the folder
// and are refused.
bool IsEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

COpenFolder::~COpenFolder()
{
    Close();
}

void COpenFolder::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_realPath.clear();
}

COpenFolder::OpenResult COpenFolder::Open(const std::string& path)
{
    const OpenResult opened = OpenOnly(path);
    if (opened != Opened)
        return opened;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", m_fd);
    char real[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, real, PATH_MAX);
    if (n < 0) {
        // Close may change errno, so the reason readlink failed is kept across it.
        const int err = errno;
        Close();
        errno = err;
        Failed(err);
        return OpenFailed;
    }
    m_realPath.assign(real, size_t(n));
    return Opened;
}

COpenFolder::OpenResult COpenFolder::OpenOnly(const std::string& path)
{
    Close();
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        Failed(err);
        return err == ENOENT ? NotFound : OpenFailed;
    }
    m_fd = fd;
    return Opened;
}

// Splits at the last slash: "a/b" gives folder "a" and name "b", "/b" gives "/" and "b", and "b"
// gives "." and "b". "a/" leaves the name empty, which Remove, Kind and Write refuse.
COpenFolder::OpenResult COpenFolder::OpenParent(const std::string& path, std::string& name)
{
    const size_t slash = path.rfind('/');
    name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Once per file written: its real path, which nobody asks for, costs
    // more than the open.
    return OpenOnly(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool COpenFolder::List(std::vector<std::string>& names) const
{
    names.clear();
    // A description of its own: the read position of the held one, which
    // a stream over it would share, is left alone.
    int fd;
    do
        fd = m_fd < 0 ? (errno = EBADF, -1) : ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!stream) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        Failed(err);
        return false;
    }
    // readdir returns null both at the end and on an error; an errno cleared beforehand tells the
    // two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int err = errno;
    ::closedir(stream);
    if (err != 0) {
        Failed(err);
        return false;
    }
    return true;
}

std::error_code COpenFolder::Remove(const std::string& name)
{
    if (m_fd < 0)
        return Failed(EBADF);
    if (!IsEntryName(name))
        return Failed(EINVAL);
    // unlinkat never follows a link; a folder is refused with EISDIR.
    if (::unlinkat(m_fd, name.c_str(), 0) == 0)
        return {};
    if (errno == EISDIR && ::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) == 0)
        return {};
    return Failed(errno);
}

std::string COpenFolder::TemporaryName(const std::string& name)
{
    char suffix[32];
    // A value of 42 turns "a" into "a.0000002a.tmp". Nothing here checks that the name is free;
    // the exclusive create in Write does.
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", RandomUInt32());
    return name + suffix;
}

std::optional<COpenFolder::EntryKind> COpenFolder::Kind(const std::string& name) const
{
    if (m_fd < 0 || !IsEntryName(name)) {
        Failed(m_fd < 0 ? EBADF : EINVAL);
        return std::nullopt;
    }
    struct stat st{};
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return NoEntry;
        Failed(errno);
        return std::nullopt;
    }
    return S_ISREG(st.st_mode) ? RegularEntry : OtherEntry;
}

ReplaceResult COpenFolder::Replace(const std::string& name, std::string_view bytes, const ReplaceCommit& commit)
{
    return Write(name, TemporaryName(name),
        [bytes](CFile& file) { return file.Write(bytes.data(), bytes.size()); }, 0, commit);
}

ReplaceResult COpenFolder::Write(const std::string& name, const std::string& temporary,
    const std::function<bool(CFile& file)>& write, unsigned options, const ReplaceCommit& commit)
{
    if (m_fd < 0 || !IsEntryName(name) || !IsEntryName(temporary)) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        Failed(errno);
        return ReplaceResult::WriteFailed;
    }
    // O_EXCL: a name already taken (a link or FIFO put there included) is a
    // failure, never opened.
    CFile file;
    do
        file.m_fd = ::openat(m_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (file.m_fd < 0 && errno == EINTR);
    // The temporary is not unlinked on this path: with EEXIST the entry belongs to someone else.
    if (file.m_fd < 0) {
        Failed(errno);
        return ReplaceResult::WriteFailed;
    }
    struct stat old{};
    bool ok = true;
    // Without a regular file at the name, the new one keeps the 0644 it was created with, less the
    // umask. The mode is set before the contents are written.
    if ((options & replaceKeepMode) && ::fstatat(m_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(old.st_mode))
        ok = ::fchmod(file.m_fd, old.st_mode & 07777) == 0;
    ok = ok && write(file);
    if (ok && (options & replaceSync))
        ok = file.Flush();
    // The first failure is the one reported: errno is saved before Close, and an error from Close
    // counts just when everything before it went well.
    int err = errno;
    if (!file.Close() && ok) {
        ok = false;
        err = errno;
    }
    ReplaceResult result = ReplaceResult::WriteFailed;
    // The callback runs once the contents are complete and closed, as the last step before the
    // rename, so a refusal leaves the old entry untouched. An empty callback means go ahead.
    if (ok && commit && !commit()) {
        result = ReplaceResult::Abandoned;
        err = 0;
    } else if (ok) {
        if (::renameat(m_fd, temporary.c_str(), m_fd, name.c_str()) == 0)
            return ReplaceResult::Replaced;
        err = errno;
        result = ReplaceResult::RenameFailed;
    }
    ::unlinkat(m_fd, temporary.c_str(), 0);
    errno = err;
    Failed(err);
    return result;
}
