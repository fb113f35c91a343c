// A folder held open by its descriptor: the path it really has, its entries,
// and entries removed or written relative to it. Once it is open, whatever
// its path comes to name (a link put in its place, say) changes nothing:
// every removal and write stays inside the folder that was opened.
#pragma once

#include "platform/file.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

class COpenFolder {
public:
    enum OpenResult { Opened, NotFound, OpenFailed };

    COpenFolder() = default;
    ~COpenFolder();
    COpenFolder(const COpenFolder&) = delete;
    COpenFolder& operator=(const COpenFolder&) = delete;

    // Links on the path are followed. NotFound when nothing is there;
    // OpenFailed for anything else (no folder there included). errno and
    // the last error are set on failure.
    OpenResult Open(const std::string& path);
    // Opens the folder that holds the path's last component ("." for a
    // bare name), which becomes name; its RealPath stays empty.
    OpenResult OpenParent(const std::string& path, std::string& name);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // The opened folder's path with every symbolic link resolved.
    const std::string& RealPath() const { return m_realPath; }
    // The names of its entries, "." and ".." left out; false (last error
    // set) when they cannot be read.
    bool List(std::vector<std::string>& names) const;
    // Removes one entry: a file, a link (never what it names) or an empty
    // folder. A name holding '/', or "." or "..", names no entry.
    std::error_code Remove(const std::string& name);
    // Replaces the entry with a file of these bytes, as WriteFileReplacing
    // does: a temporary file beside it, renamed over it once whole, removed
    // on failure. A link there is replaced, never followed. errno and the
    // last error tell why it failed; a name as for Remove.
    ReplaceResult Replace(const std::string& name, std::string_view bytes, const ReplaceCommit& commit = {});
    // The same with the file's contents written by write (false: failed)
    // into the temporary entry of that name, which must not exist: it is
    // made new (O_EXCL), so nothing already there, a link or a FIFO
    // included, is ever opened. Options: replaceKeepMode (the permission
    // bits of a regular file at the name), replaceSync.
    ReplaceResult Write(const std::string& name, const std::string& temporary,
        const std::function<bool(CFile& file)>& write, unsigned options = 0, const ReplaceCommit& commit = {});
    // The name with a random suffix: ".%08x.tmp".
    static std::string TemporaryName(const std::string& name);

    // What an entry is; a link is never followed. Nothing (last error
    // set) when that cannot be told.
    enum EntryKind { NoEntry, RegularEntry, OtherEntry };
    std::optional<EntryKind> Kind(const std::string& name) const;

private:
    // Open without the real path.
    OpenResult OpenOnly(const std::string& path);

    int m_fd = -1;
    std::string m_realPath;
};
