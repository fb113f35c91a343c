/*
 * Opens a zip archive that lies in a string, unpacks single entries and builds changed copies,
 * with libzip working through a callback instead of a file. The callback's object reads the
 * borrowed input and collects output in a separate string, so the input never changes. A libzip
 * archive keeps a plain pointer to that object, which must therefore outlive it. The long-lived
 * archive serves lookups and reads; a changed copy gets a source and an archive of its own.
 */
#include "export/xlsx_zip.h"

#include "export/xlsx.h"

#include <zip.h>

#include <cstring>

namespace xlsx::detail {

// A zip source over the archive's bytes in memory that writes a new archive
// into a string of its own. libzip's buffer source is not used for writing:
// the version at hand frees data it was lent when a write shares the
// unchanged start of the archive.
struct ZipArchive::MemorySource {
    const std::string& in;
    uint64_t readPos = 0;
    std::string* out = nullptr;  // set while libzip writes
    std::string written;
    uint64_t writePos = 0;
    // Filled before a command returns -1; libzip then fetches it with ZIP_SOURCE_ERROR.
    zip_error_t error;

    explicit MemorySource(const std::string& bytes) : in(bytes) { zip_error_init(&error); }
    ~MemorySource() { zip_error_fini(&error); }

    static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        return static_cast<MemorySource*>(self)->Command(data, len, cmd);
    }

    // Moves the read or the write position. An offset outside 0 to size sets error and leaves pos
    // as it was, so a position never passes the end of its string.
    zip_int64_t Seek(uint64_t& pos, uint64_t size, void* data, zip_uint64_t len)
    {
        const zip_int64_t at = zip_source_seek_compute_offset(pos, size, data, len, &error);
        if (at < 0)
            return -1;
        pos = uint64_t(at);
        return 0;
    }

    zip_int64_t Command(void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            readPos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Cannot wrap, since Seek keeps readPos within the input. With 10 bytes, readPos 8 and
            // len 4 this copies 2; the next read returns 0, the end of the data.
            const uint64_t n = std::min<uint64_t>(len, in.size() - readPos);
            std::memcpy(data, in.data() + readPos, n);
            readPos += n;
            return zip_int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = in.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        // Nothing to delete: the object belongs to ZipArchive or to WithReplaced's stack, not to
        // libzip.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK:
            return Seek(readPos, in.size(), data, len);
        case ZIP_SOURCE_TELL:
            return zip_int64_t(readPos);
        case ZIP_SOURCE_BEGIN_WRITE:
            written.clear();
            writePos = 0;
            out = &written;
            return 0;
        case ZIP_SOURCE_WRITE:
            if (!out) {
                zip_error_set(&error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            // After a seek back the write overlaps older bytes, so the string grows only by what
            // sticks out: 100 bytes, writePos 90 and len 20 give 110.
            if (out->size() < writePos + len)
                out->resize(writePos + len);
            std::memcpy(out->data() + writePos, data, len);
            writePos += len;
            return zip_int64_t(len);
        case ZIP_SOURCE_SEEK_WRITE:
            if (!out) {
                zip_error_set(&error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            return Seek(writePos, out->size(), data, len);
        case ZIP_SOURCE_TELL_WRITE:
            return zip_int64_t(writePos);
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Either way writing is over. A commit leaves the result in written, where
            // WithReplaced picks it up; a rollback drops it.
            out = nullptr;
            if (cmd == ZIP_SOURCE_ROLLBACK_WRITE)
                written.clear();
            return 0;
        case ZIP_SOURCE_REMOVE:
            written.clear();
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

namespace {

std::string ErrorText(zip_error_t* error)
{
    return zip_error_strerror(error);
}

struct ErrorHolder {
    zip_error_t error;
    ErrorHolder() { zip_error_init(&error); }
    ~ErrorHolder() { zip_error_fini(&error); }
    std::string Text() { return ErrorText(&error); }
};

struct ArchiveDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A template because MemorySource is private to ZipArchive and cannot be named here; the type is
// deduced from the argument.
template <class Source>
ArchivePtr OpenOver(Source& context, const std::string& name)
{
    ErrorHolder e;
    zip_source_t* source = zip_source_function_create(&Source::Callback, &context, &e.error);
    if (!source)
        throw Error(name + ": " + e.Text());
    ArchivePtr archive(zip_open_from_source(source, 0, &e.error));
    if (!archive) {
        // The archive takes over the source only when opening succeeds.
        zip_source_free(source);
        throw Error(name + " is not a valid workbook: " + e.Text());
    }
    return archive;
}

}  // namespace

ZipArchive::ZipArchive(const std::string& bytes, const std::string& name)
    : m_bytes(bytes), m_name(name), m_source(std::make_unique<MemorySource>(bytes))
{
    m_zip = OpenOver(*m_source, name).release();
}

ZipArchive::~ZipArchive()
{
    // Runs before m_source is destroyed, as libzip still calls the source while it discards the
    // archive.
    zip_discard(m_zip);
}

std::optional<uint64_t> ZipArchive::Find(const std::string& entry) const
{
    // The exact name goes first, so that of two entries differing only in case the one asked for
    // is found.
    zip_int64_t i = zip_name_locate(m_zip, entry.c_str(), ZIP_FL_ENC_GUESS);
    if (i < 0)
        i = zip_name_locate(m_zip, entry.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    if (i < 0)
        return std::nullopt;
    return uint64_t(i);
}

std::string ZipArchive::Read(uint64_t index) const
{
    const char* entryName = zip_get_name(m_zip, index, ZIP_FL_ENC_GUESS);
    const std::string what = m_name + ": " + (entryName ? entryName : "entry " + std::to_string(index));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw Error(what + ": " + ErrorText(zip_get_error(m_zip)));
    if (st.size > kMaxPartBytes)
        throw Error(what + ": unpacks to " + std::to_string(st.size) + " bytes, more than the " +
                    std::to_string(kMaxPartBytes) + " a part may have");
    std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(m_zip, index, 0));
    if (!file)
        throw Error(what + ": " + ErrorText(zip_get_error(m_zip)));
    std::string out(st.size, '\0');
    size_t done = 0;
    while (done < out.size()) {
        const zip_int64_t n = zip_fread(file.get(), out.data() + done, out.size() - done);
        if (n < 0)
            throw Error(what + ": " + ErrorText(zip_file_get_error(file.get())));
        // Without this a directory size larger than the real data would loop forever.
        if (n == 0)
            throw Error(what + ": shorter than its size in the directory");
        done += size_t(n);
    }
    // Closed by hand because the result matters and the deleter would ignore it; release comes
    // first so the file is not closed twice.
    if (zip_fclose(file.release()) != 0)
        throw Error(what + ": checksum or data error");
    return out;
}

std::string ZipArchive::Read(const std::string& entry) const
{
    const std::optional<uint64_t> index = Find(entry);
    if (!index)
        throw Error(m_name + " has no part " + entry);
    return Read(*index);
}

std::string ZipArchive::WithReplaced(const std::vector<Replacement>& replacements) const
{
    if (replacements.empty())
        return m_bytes;
    // Declared before archive so that it is destroyed after it. m_zip stays untouched, and later
    // reads still see the original entries.
    MemorySource target(m_bytes);
    ArchivePtr archive = OpenOver(target, m_name);
    for (const Replacement& r : replacements) {
        // The final 0 means libzip borrows the bytes without freeing them; they are read in
        // zip_close, so the replacement strings must live until then.
        zip_source_t* data = zip_source_buffer(archive.get(), r.data->data(), r.data->size(), 0);
        if (!data)
            throw Error(m_name + ": " + ErrorText(zip_get_error(archive.get())));
        if (zip_file_replace(archive.get(), r.index, data, 0) != 0) {
            zip_source_free(data);
            throw Error(m_name + ": " + ErrorText(zip_get_error(archive.get())));
        }
        // Deflate as "the default method": named as the method the entry
        // already has, libzip drops the level and deflates at 9.
        if (zip_set_file_compression(archive.get(), r.index, ZIP_CM_DEFAULT, kDeflateLevel) != 0)
            throw Error(m_name + ": " + ErrorText(zip_get_error(archive.get())));
    }
    // Compression and writing happen here. Success frees the handle, so it must be released rather
    // than discarded; after a failure it is still valid and ArchiveDiscard frees it.
    if (zip_close(archive.get()) != 0)
        throw Error(m_name + ": archive could not be written: " + ErrorText(zip_get_error(archive.get())));
    (void)archive.release();
    return std::move(target.written);
}

}  // namespace xlsx::detail
