/*
 * Implements the workbook handles on top of one shared Package, which holds the file's bytes, its
 * archive and the worksheets parsed so far. Opening reads the file and follows its relationships
 * to the sheet list, and a worksheet is parsed when first asked for. Cell assignments change that
 * parsed sheet in memory, and saving rebuilds the archive from it. Closing marks the Package as
 * not open, and the handles test that mark through Live before they work on it.
 */
#include "export/xlsx.h"

#include "export/xlsx_package.h"
#include "export/xlsx_sheet.h"
#include "export/xlsx_value_text.h"
#include "export/xlsx_zip.h"
#include "platform/file.h"
#include "platform/open_folder.h"
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

namespace xlsx {

namespace detail {

// Shared by the Document and every handle taken from it, so it can outlive the Document. The raw
// sheet pointers in the handles point into m_loaded, from which no sheet is removed while the
// Package exists.
class Package {
public:
    explicit Package(const std::string& path);

    SheetXml& Worksheet(const std::string& name);
    // The workbook as it is now, the changed worksheets written anew.
    std::string Bytes();

    std::string path;
    // A flag is needed because a surviving handle keeps the Package alive after close; Live turns
    // its use into an error.
    bool open = true;

private:
    struct LoadedSheet {
        // The archive entry the sheet was read from, which Bytes replaces when the sheet has
        // changed.
        uint64_t index;
        std::unique_ptr<SheetXml> xml;
    };

    std::string m_bytes;
    std::unique_ptr<ZipArchive> m_zip;
    std::string m_workbookPart;
    std::vector<SheetEntry> m_sheets;
    std::vector<Relationship> m_workbookRelationships;
    std::map<std::string, LoadedSheet> m_loaded;  // by part name
};

namespace {

std::string SystemError(int err)
{
    return std::strerror(err);
}

std::string ReadWholeFile(const std::string& path)
{
    CRegularFile file;
    switch (file.Open(path)) {
    case CRegularFile::NotFound:
        throw Error(path + " not found");
    case CRegularFile::OpenFailed:
    case CRegularFile::Undecided:
        throw Error(path + " cannot be opened: " + SystemError(errno));
    case CRegularFile::Opened:
        break;
    }
    if (!file.IsRegular())
        throw Error(path + " is not a file");
    // Checked before ReadAll, so a file over the limit is refused without being loaded into the
    // string.
    if (file.Size() > kMaxWorkbookBytes)
        throw Error(path + " holds " + std::to_string(file.Size()) + " bytes, more than the " +
                    std::to_string(kMaxWorkbookBytes) + " a workbook may have");
    std::string bytes;
    if (!file.ReadAll(bytes))
        throw Error(path + " cannot be read: " + SystemError(errno));
    return bytes;
}

// The saves write a temporary file beside the target, renamed over it once
// whole: a reader of the target never sees half a workbook, and a failure
// leaves it as it was. Not synced: the reports are downloads that the
// program removes at shutdown.
void CheckReplaced(ReplaceResult result, const std::string& path)
{
    switch (result) {
    case ReplaceResult::Replaced:
        return;
    case ReplaceResult::WriteFailed:
        throw Error("cannot write " + path + ": " + SystemError(errno));
    case ReplaceResult::RenameFailed:
        throw Error("cannot replace " + path + ": " + SystemError(errno));
    case ReplaceResult::Abandoned:
        throw Error(path + " not written: given up on");
    }
}

}  // namespace

// Walks from the package relationships to the office document part, and from there to the sheet
// list and the workbook's own relationships. A break in the first part of this chain throws, so no
// Package exists for a file that is not a workbook.
Package::Package(const std::string& p) : path(p), m_bytes(ReadWholeFile(p))
{
    m_zip = std::make_unique<ZipArchive>(m_bytes, path);
    std::optional<uint64_t> rootRels = m_zip->Find(RelationshipsPartOf(""));
    if (!rootRels)
        throw Error(path + " is not a workbook: it has no package relationships");
    for (const Relationship& r : ParseRelationships(m_zip->Read(*rootRels), ""))
        if (!r.external && RelationshipKind(r.type) == "officeDocument") {
            m_workbookPart = r.target;
            break;
        }
    if (m_workbookPart.empty())
        throw Error(path + " is not a workbook: no part is the office document");
    m_sheets = ParseSheetList(m_zip->Read(m_workbookPart), m_workbookPart);
    // Missing relationships are no error yet: Worksheet then finds no part for a listed sheet and
    // throws.
    if (std::optional<uint64_t> rels = m_zip->Find(RelationshipsPartOf(m_workbookPart)))
        m_workbookRelationships = ParseRelationships(m_zip->Read(*rels), m_workbookPart);
}

// Resolves the name to a relationship id, the id to a part name, and the part name to a parsed
// sheet. The relationship type is checked because a workbook can also list sheets of other kinds,
// such as chart sheets, which have no cells to fill.
SheetXml& Package::Worksheet(const std::string& name)
{
    const SheetEntry* entry = nullptr;
    for (const SheetEntry& s : m_sheets)
        if (s.name == name) {
            entry = &s;
            break;
        }
    if (!entry)
        throw Error(path + " has no worksheet \"" + name + "\"");
    const Relationship* rel = nullptr;
    for (const Relationship& r : m_workbookRelationships)
        if (r.id == entry->relationshipId) {
            rel = &r;
            break;
        }
    if (!rel || rel->external)
        throw Error(path + ": sheet \"" + name + "\" names no part");
    if (RelationshipKind(rel->type) != "worksheet")
        throw Error(path + ": sheet \"" + name + "\" is not a worksheet");

    // Asking again for the same sheet returns the object already parsed, so earlier assignments
    // are kept and all handles see the same cells.
    auto it = m_loaded.find(rel->target);
    if (it == m_loaded.end()) {
        const std::optional<uint64_t> index = m_zip->Find(rel->target);
        if (!index)
            throw Error(path + " has no part " + rel->target + " for sheet \"" + name + "\"");
        auto xml = std::make_unique<SheetXml>(m_zip->Read(*index), rel->target);
        it = m_loaded.emplace(rel->target, LoadedSheet{*index, std::move(xml)}).first;
    }
    return *it->second.xml;
}

std::string Package::Bytes()
{
    std::deque<std::string> texts;  // stays in place as it grows
    std::vector<ZipArchive::Replacement> replacements;
    for (auto& [part, sheet] : m_loaded)
        if (sheet.xml->Changed()) {
            texts.push_back(sheet.xml->Write());
            // The replacement holds the address of the text, so texts must live until WithReplaced
            // has returned.
            replacements.push_back({sheet.index, &texts.back()});
        }
    return m_zip->WithReplaced(replacements);
}

}  // namespace detail

namespace {

// The common gate of the handles: a null package is a Document with nothing open, and a cleared
// flag is a handle used after close.
detail::Package& Live(const std::shared_ptr<detail::Package>& package)
{
    if (!package || !package->open)
        throw Error("the workbook is not open");
    return *package;
}

}  // namespace

Document::Document() = default;

Document::~Document()
{
    close();
}

void Document::open(const std::string& path)
{
    // Done before the new file is read: if that throws, the document is left closed and handles to
    // the old workbook are already dead.
    close();
    m_package = std::make_shared<detail::Package>(path);
}

bool Document::isOpen() const
{
    return m_package && m_package->open;
}

Workbook Document::workbook()
{
    Live(m_package);
    return Workbook(m_package);
}

void Document::save()
{
    // The path is the one given to open; a saveAs elsewhere does not change it.
    saveAs(Live(m_package).path);
}

void Document::saveAs(const std::string& path)
{
    detail::CheckReplaced(WriteFileReplacing(path, Live(m_package).Bytes(), 0), path);
}

void Document::saveAs(COpenFolder& folder, const std::string& name, const std::function<bool()>& commit)
{
    // The whole workbook is built before the folder is asked to write, so a closed document or a
    // failure in building throws with the target untouched.
    const std::string bytes = Live(m_package).Bytes();
    detail::CheckReplaced(folder.Replace(name, bytes, commit), folder.RealPath() + "/" + name);
}

void Document::close()
{
    // The flag comes first, since reset drops only this reference and handles may hold others.
    if (m_package)
        m_package->open = false;
    m_package.reset();
}

Worksheet Workbook::worksheet(const std::string& name)
{
    return Worksheet(m_package, &Live(m_package).Worksheet(name));
}

Cell Worksheet::cell(const std::string& reference)
{
    Live(m_package);
    // The handle carries the shared package along with the two raw pointers, so the sheet stays in
    // memory even when the Document is gone.
    return Cell(m_package, m_sheet, &m_sheet->Cell(reference));
}

detail::SheetXml& CellValue::Sheet() const
{
    Live(m_package);
    return *m_sheet;
}

CellValue& CellValue::operator=(double number)
{
    char text[detail::kNumberTextSize];
    // The length goes along with the buffer, so the text needs no closing NUL.
    const size_t n = detail::NumberText(number, text);
    Sheet().SetNumber(*m_cell, std::string_view(text, n));
    return *this;
}

// Integers do not go through double, which is exact only up to 2^53: 9007199254740993 would be
// stored as 9007199254740992.
CellValue& CellValue::SetInteger(int64_t number)
{
    char text[detail::kNumberTextSize];
    const size_t n = detail::IntegerText(number, text);
    Sheet().SetNumber(*m_cell, std::string_view(text, n));
    return *this;
}

// Kept apart from SetInteger because values from 9223372036854775808 up do not fit int64_t and
// would turn negative.
CellValue& CellValue::SetUnsigned(uint64_t number)
{
    char text[detail::kNumberTextSize];
    const size_t n = detail::UnsignedText(number, text);
    Sheet().SetNumber(*m_cell, std::string_view(text, n));
    return *this;
}

CellValue& CellValue::operator=(const std::string& text)
{
    Sheet().SetText(*m_cell, text);
    return *this;
}

CellValue& CellValue::operator=(const char* text)
{
    // A null pointer is written as empty text, since a string_view must not be built from null.
    Sheet().SetText(*m_cell, text ? std::string_view(text) : std::string_view());
    return *this;
}

}  // namespace xlsx
