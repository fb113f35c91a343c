// A small .xlsx workbook layer: open a workbook, take a worksheet by name,
// assign numbers and text to its cells by A1 reference, save.
//
//     xlsx::Document doc;
//     doc.open(path);
//     xlsx::Worksheet sheet = doc.workbook().worksheet("Sheet1");
//     sheet.cell("B2").value() = 2.5;
//     doc.save();
//     doc.close();
//
// Saving replaces only the XML of the worksheets that had a cell assigned;
// every other entry of the archive (styles, other sheets, shared strings,
// charts) is carried over unchanged. Numbers are written with the shortest
// text that reads back to the same value; NaN and infinities, which a cell
// cannot hold, leave the cell empty (its style kept). Text is written as
// inline strings. Every failure throws xlsx::Error; so does a workbook too
// large to hold in memory (a file over 64 MiB, a part unpacking to over
// 16 MiB, a worksheet of over 1,048,576 cells), refused rather than read.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

class COpenFolder;

namespace xlsx {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
class Package;
class SheetXml;
struct CellEntry;
}

class CellValue {
public:
    CellValue& operator=(double number);
    CellValue& operator=(float number) { return *this = double(number); }
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    CellValue& operator=(T number)
    {
        if constexpr (std::is_signed_v<T>)
            return SetInteger(int64_t(number));
        else
            return SetUnsigned(uint64_t(number));
    }
    CellValue& operator=(const std::string& text);
    CellValue& operator=(const char* text);
    CellValue& operator=(bool) = delete;
    // Assigning one cell's value to another is not offered: the value
    // stays write-only.
    CellValue& operator=(const CellValue&) = delete;

private:
    friend class Cell;
    CellValue(std::shared_ptr<detail::Package> package, detail::SheetXml* sheet, detail::CellEntry* cell)
        : m_package(std::move(package)), m_sheet(sheet), m_cell(cell) {}
    CellValue& SetInteger(int64_t number);
    CellValue& SetUnsigned(uint64_t number);
    detail::SheetXml& Sheet() const;

    std::shared_ptr<detail::Package> m_package;
    detail::SheetXml* m_sheet;
    detail::CellEntry* m_cell;
};

class Cell {
public:
    CellValue& value() { return m_value; }

private:
    friend class Worksheet;
    Cell(std::shared_ptr<detail::Package> package, detail::SheetXml* sheet, detail::CellEntry* cell)
        : m_value(std::move(package), sheet, cell) {}

    CellValue m_value;
};

class Worksheet {
public:
    // The cell at an A1 reference ("A1" to "XFD1048576", capital letters),
    // made when the sheet has none there yet.
    Cell cell(const std::string& reference);

private:
    friend class Workbook;
    Worksheet(std::shared_ptr<detail::Package> package, detail::SheetXml* sheet)
        : m_package(std::move(package)), m_sheet(sheet) {}

    std::shared_ptr<detail::Package> m_package;
    detail::SheetXml* m_sheet;
};

class Workbook {
public:
    // The worksheet of that name (compared exactly), found through the
    // workbook's sheet list and its relationships.
    Worksheet worksheet(const std::string& name);

private:
    friend class Document;
    explicit Workbook(std::shared_ptr<detail::Package> package) : m_package(std::move(package)) {}

    std::shared_ptr<detail::Package> m_package;
};

// One open workbook file. Handles taken from it (workbook, worksheets,
// cells) throw once the document is closed.
class Document {
public:
    Document();
    // Closes without saving.
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Reads the whole file; a document already open is closed first.
    void open(const std::string& path);
    bool isOpen() const;
    Workbook workbook();
    // Writes the workbook to the file it was opened from.
    void save();
    // Writes the workbook to path: a temporary file beside it, renamed over
    // it once complete, so a failed save leaves the old file as it was.
    void saveAs(const std::string& path);
    // The same, into the entry of that name in an open folder. commit, when
    // given, is asked once the temporary file is whole: false leaves the
    // entry as it was and throws.
    void saveAs(COpenFolder& folder, const std::string& name, const std::function<bool()>& commit = {});
    void close();

private:
    std::shared_ptr<detail::Package> m_package;
};

}  // namespace xlsx
