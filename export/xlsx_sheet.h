// One worksheet: its XML held as a tree, and an index of its rows and cells
// through which cells are found or made in place without a scan. Assigned
// and new cells live in the index only; the sheet data is written from it.
#pragma once

#include "export/xlsx_cell_ref.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx::detail {

// The most cells a worksheet read may hold, 64 times a full report: each
// costs a few hundred bytes in the tree and the index.
inline constexpr size_t kMaxSheetCells = size_t(1) << 20;

struct CellEntry {
    enum State : uint8_t { Original, Number, Text, Empty };
    State state = Original;  // Original: the template's cell as it stands
    bool preserveSpace = false;
    uint32_t column = 0;
    pugi::xml_node node;  // the template's cell, if it had one
    std::string value;    // number text, or the text with its escapes
};

class SheetXml {
public:
    // xlsx::Error when the XML is no worksheet, or its rows or cells are
    // out of order or disagree with their references.
    SheetXml(const std::string& xml, std::string partName);

    // The cell at the reference, made in order (rows ascending, cells
    // ascending within a row) when there is none.
    CellEntry& Cell(const std::string& reference);

    // The cell's value becomes the number text, or nothing when text is
    // empty; its style stays, its old type, formula and text go.
    void SetNumber(CellEntry& cell, std::string_view text);
    // The cell becomes an inline string.
    void SetText(CellEntry& cell, std::string_view utf8);

    // A value was assigned since the sheet was read.
    bool Changed() const { return m_changed; }
    // The sheet's XML with its dimension set to the range of its cells.
    std::string Write();

private:
    struct Row {
        uint32_t number = 0;
        pugi::xml_node node;              // the template's row, if it had one
        std::vector<CellEntry*> cells;    // by column
        pugi::xml_node tail;              // the first element after its cells
        bool grown = false;               // a cell was added
    };

    Row& RowAt(uint32_t number);
    void IndexRows();
    void IndexCells(uint32_t rowNumber, Row& row);
    CellEntry& NewEntry();
    void Extend(uint32_t row, uint32_t column);
    std::string Name(const char* local) const { return m_prefix + local; }
    pugi::xml_node InsertAfterAny(pugi::xml_node parent, const char* name,
                                  std::initializer_list<const char*> before);
    void WriteSheetData(std::string& out) const;
    void WriteRow(std::string& out, const Row& row) const;
    void WriteCell(std::string& out, uint32_t row, const CellEntry& cell) const;

    pugi::xml_document m_doc;
    std::string m_partName;
    std::string m_prefix;  // "x:" when the main namespace has one
    std::string m_rowName, m_cellName, m_valueName, m_inlineName, m_textName;
    pugi::xml_node m_sheetData;
    // Rows in the order they were met; m_rowIndex[number] is the place of
    // row number in m_rows plus one, 0 for none. Written in number order.
    std::vector<Row> m_rows;
    std::vector<uint32_t> m_rowIndex;
    // Cells stay in place while rows grow: handles point at them.
    std::vector<std::unique_ptr<CellEntry[]>> m_chunks;
    size_t m_chunkUsed = 0;
    size_t m_cellCount = 0;
    uint32_t m_minRow = 0, m_maxRow = 0, m_minColumn = 0, m_maxColumn = 0;  // 0: no cell
    bool m_changed = false;
    size_t m_xmlSize = 0;
};

}  // namespace xlsx::detail
