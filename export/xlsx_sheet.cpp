/*
 * Edits the cells of one worksheet and writes the sheet back with everything else kept. The
 * constructor parses the XML and indexes its rows and cells; Cell then finds or makes an entry,
 * SetNumber and SetText change that entry alone, and Write puts the sheet together. Write copies
 * the nodes outside the sheet data from the tree, and builds the sheet data from the index, where
 * an untouched cell still points at its node. The tree must therefore live as long as the index,
 * and the index relies on rows and cells being in strictly ascending order.
 */
#include "export/xlsx_sheet.h"

#include "export/xlsx.h"
#include "export/xlsx_package.h"
#include "export/xlsx_value_text.h"
#include "export/xlsx_xml.h"

#include <algorithm>
#include <charconv>

namespace xlsx::detail {

namespace {

constexpr size_t kChunkCells = 1024;

// Steps over the comments and white space text that the parser keeps as nodes; null after the last
// element.
pugi::xml_node NextElement(pugi::xml_node node)
{
    do
        node = node.next_sibling();
    while (node && node.type() != pugi::node_element);
    return node;
}

pugi::xml_node FirstElement(pugi::xml_node parent)
{
    pugi::xml_node node = parent.first_child();
    return node && node.type() != pugi::node_element ? NextElement(node) : node;
}

bool NameIs(pugi::xml_node node, const std::string& name)
{
    return name == node.name();
}

// Ten digits hold the largest uint32_t, 4294967295, so the conversion cannot run out of room.
void AppendNumber(std::string& out, uint32_t n)
{
    char digits[10];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Column letters count from 1 with no zero digit, hence the column - 1, and come out last letter
// first. Column 28 gives 27 % 26 = 1, "B", then 27 / 26 = 1, "A", and is written reversed as "AB".
// Three letters are the most the buffer takes.
void AppendCellRef(std::string& out, uint32_t row, uint32_t column)
{
    char letters[3];
    size_t n = 0;
    for (; column > 0; column = (column - 1) / 26)
        letters[n++] = char('A' + (column - 1) % 26);
    while (n > 0)
        out += letters[--n];
    AppendNumber(out, row);
}

void AppendStartTag(std::string& out, const std::string& name)
{
    out += '<';
    out += name;
}

void AppendEndTag(std::string& out, const std::string& name)
{
    out += "</";
    out += name;
    out += '>';
}

}  // namespace

// Throws before the object exists when the XML does not parse, is no worksheet or has rows or
// cells out of order, so a SheetXml in hand has a complete index.
SheetXml::SheetXml(const std::string& xml, std::string partName)
    : m_partName(std::move(partName)), m_xmlSize(xml.size())
{
    ParseXml(m_doc, xml, m_partName);
    const pugi::xml_node root = m_doc.document_element();
    if (!IsElement(root, "worksheet", {kMainNs, kStrictMainNs}))
        throw Error(m_partName + " is not a worksheet");
    // The namespace is checked once, on the root; from here on elements are matched by their full
    // name with the root's prefix. Under "x:worksheet" a row is "x:row".
    const std::string_view prefix = Prefix(root.name());
    m_prefix = prefix.empty() ? "" : std::string(prefix) + ":";
    m_rowName = Name("row");
    m_cellName = Name("c");
    m_valueName = Name("v");
    m_inlineName = Name("is");
    m_textName = Name("t");
    m_sheetData = root.child(Name("sheetData").c_str());
    // A missing sheet data element is put after the elements that the schema places before it, so
    // that the order of the worksheet's children stays valid.
    if (!m_sheetData)
        m_sheetData = InsertAfterAny(root, "sheetData", {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"});
    IndexRows();
}

// The names in before are local ones and get the sheet's prefix. The new element goes after the
// last child that matches any of them, or first in the parent when none does.
pugi::xml_node SheetXml::InsertAfterAny(pugi::xml_node parent, const char* name,
                                        std::initializer_list<const char*> before)
{
    pugi::xml_node after;
    for (pugi::xml_node n = FirstElement(parent); n; n = NextElement(n))
        for (const char* b : before)
            if (NameIs(n, Name(b)))
                after = n;
    return after ? parent.insert_child_after(Name(name).c_str(), after)
                 : parent.prepend_child(Name(name).c_str());
}

// Makes the row when there is none. The reference holds only until the next call, because m_rows
// may move its rows when it grows.
SheetXml::Row& SheetXml::RowAt(uint32_t number)
{
    // At least doubled, so that adding rows one after another does not resize each time: with 100
    // slots, row 100 brings the index to 200.
    if (number >= m_rowIndex.size())
        m_rowIndex.resize(std::max<size_t>(number + 1, m_rowIndex.size() * 2));
    uint32_t& slot = m_rowIndex[number];
    if (slot == 0) {
        Row& row = m_rows.emplace_back();
        row.number = number;
        // A report row holds up to four cells.
        row.cells.reserve(4);
        slot = uint32_t(m_rows.size());
    }
    return m_rows[slot - 1];
}

// Entries are handed out from fixed blocks. When m_chunks grows only the pointers to the blocks
// move, so the CellEntry pointers in the rows and the references given to callers stay valid.
CellEntry& SheetXml::NewEntry()
{
    if (m_chunks.empty() || m_chunkUsed == kChunkCells) {
        m_chunks.push_back(std::make_unique<CellEntry[]>(kChunkCells));
        m_chunkUsed = 0;
    }
    ++m_cellCount;
    return m_chunks.back()[m_chunkUsed++];
}

void SheetXml::IndexRows()
{
    uint32_t previous = 0;
    for (pugi::xml_node n = FirstElement(m_sheetData); n; n = NextElement(n)) {
        if (!NameIs(n, m_rowName))
            throw Error(m_partName + ": unexpected element " + n.name() + " in the sheet data");
        // A row without a number follows the one before it: after row 4 it is row 5.
        uint32_t number = previous + 1;
        if (pugi::xml_attribute r = n.attribute("r")) {
            const std::optional<uint32_t> parsed = ParseRowNumber(r.value());
            if (!parsed)
                throw Error(m_partName + ": invalid row number \"" + r.value() + "\"");
            number = *parsed;
        } else {
            // Written into the tree because WriteRow copies the attributes of a row that has a
            // node, and adds a number itself only for new rows.
            n.append_attribute("r").set_value(number);
        }
        // An equal number fails as well, so a row cannot appear twice. The check comes before
        // RowAt, whose index grows to whatever number it is given.
        if (number <= previous || number > kMaxRow)
            throw Error(m_partName + ": row " + std::to_string(number) + " is out of order");
        previous = number;
        Row& row = RowAt(number);
        row.node = n;
        IndexCells(number, row);
    }
}

void SheetXml::IndexCells(uint32_t rowNumber, Row& row)
{
    uint32_t previous = 0;
    for (pugi::xml_node c = FirstElement(row.node); c; c = NextElement(c)) {
        if (!NameIs(c, m_cellName)) {
            // The cells end at the first other element. WriteRow copies this node and its
            // following siblings as they are, after the cells.
            row.tail = c;
            break;
        }
        CellRef ref{rowNumber, previous + 1};
        if (pugi::xml_attribute r = c.attribute("r")) {
            const std::optional<CellRef> parsed = ParseCellRef(r.value());
            if (!parsed || parsed->row != rowNumber)
                throw Error(m_partName + ": invalid cell reference \"" + r.value() + "\" in row " +
                            std::to_string(rowNumber));
            ref = *parsed;
        } else {
            // Written out, so that a cell put before it cannot move it.
            c.append_attribute("r").set_value(FormatCellRef(ref).c_str());
        }
        // Strictly ascending columns are what lets Cell search the row by halves and WriteRow
        // write the entries as they stand.
        if (ref.column <= previous || ref.column > kMaxColumn)
            throw Error(m_partName + ": cell " + FormatCellRef(ref) + " is out of order");
        previous = ref.column;
        if (m_cellCount == kMaxSheetCells)
            throw Error(m_partName + " holds more than " + std::to_string(kMaxSheetCells) + " cells");
        CellEntry& entry = NewEntry();
        entry.column = ref.column;
        entry.node = c;
        row.cells.push_back(&entry);
        Extend(ref.row, ref.column);
    }
}

// The range only grows: a cell emptied later still counts, as does one that was made but never
// assigned. Row 0 marks the range as not yet begun, since real rows start at 1.
void SheetXml::Extend(uint32_t row, uint32_t column)
{
    if (m_minRow == 0) {
        m_minRow = m_maxRow = row;
        m_minColumn = m_maxColumn = column;
        return;
    }
    m_minRow = std::min(m_minRow, row);
    m_maxRow = std::max(m_maxRow, row);
    m_minColumn = std::min(m_minColumn, column);
    m_maxColumn = std::max(m_maxColumn, column);
}

// Asking for a missing cell makes it, and its row if needed, so it is written even when no value
// follows.
CellEntry& SheetXml::Cell(const std::string& reference)
{
    const std::optional<CellRef> ref = ParseCellRef(reference);
    if (!ref)
        throw Error("invalid cell reference \"" + reference + "\"");

    Row& row = RowAt(ref->row);
    auto at = row.cells.end();
    if (row.cells.empty() || row.cells.back()->column < ref->column) {
        // Appended: the common case.
    } else {
        // The last column is not below the wanted one here, so the search always stops at an entry
        // and reading *at is valid.
        at = std::lower_bound(row.cells.begin(), row.cells.end(), ref->column,
                              [](const CellEntry* e, uint32_t column) { return e->column < column; });
        if ((*at)->column == ref->column)
            return **at;
    }
    CellEntry& entry = NewEntry();
    entry.column = ref->column;
    // A new entry has no node to copy, so it must not keep the default state, Original.
    entry.state = CellEntry::Empty;
    row.cells.insert(at, &entry);
    row.grown = true;
    Extend(ref->row, ref->column);
    return entry;
}

void SheetXml::SetNumber(CellEntry& cell, std::string_view text)
{
    cell.state = text.empty() ? CellEntry::Empty : CellEntry::Number;
    cell.value.assign(text);
    cell.preserveSpace = false;
    m_changed = true;
}

// The text is encoded first, so when it is refused with an error the cell keeps its former value.
void SheetXml::SetText(CellEntry& cell, std::string_view utf8)
{
    CellText encoded = EncodeCellText(utf8);
    cell.state = CellEntry::Text;
    cell.value = std::move(encoded.text);
    cell.preserveSpace = encoded.preserveSpace;
    m_changed = true;
}

// The row number is passed in because an entry holds only its column.
void SheetXml::WriteCell(std::string& out, uint32_t row, const CellEntry& cell) const
{
    if (cell.state == CellEntry::Original) {
        AppendNodeXml(out, cell.node);
        return;
    }
    AppendStartTag(out, m_cellName);
    out += " r=\"";
    AppendCellRef(out, row, cell.column);
    out += '"';
    // Only the style is taken over from the template's cell. Its type goes, as it described the
    // old value.
    if (cell.node)
        if (pugi::xml_attribute s = cell.node.attribute("s")) {
            out += " s=\"";
            AppendEscaped(out, s.value(), true);
            out += '"';
        }
    switch (cell.state) {
    case CellEntry::Number:
        out += '>';
        AppendStartTag(out, m_valueName);
        out += '>';
        // Goes out without escaping, so SetNumber must be given plain number text such as
        // NumberText makes.
        out += cell.value;
        AppendEndTag(out, m_valueName);
        AppendEndTag(out, m_cellName);
        break;
    case CellEntry::Text:
        out += " t=\"inlineStr\">";
        AppendStartTag(out, m_inlineName);
        out += '>';
        AppendStartTag(out, m_textName);
        out += cell.preserveSpace ? " xml:space=\"preserve\">" : ">";
        AppendEscaped(out, cell.value, false);
        AppendEndTag(out, m_textName);
        AppendEndTag(out, m_inlineName);
        AppendEndTag(out, m_cellName);
        break;
    // Empty: the cell keeps its place and style and has no content.
    default:
        out += "/>";
        break;
    }
}

void SheetXml::WriteRow(std::string& out, const Row& row) const
{
    const uint32_t number = row.number;
    AppendStartTag(out, m_rowName);
    if (row.node) {
        // The span hint would no longer cover the row's cells.
        AppendAttributes(out, row.node, row.grown ? "spans" : "");
    } else {
        out += " r=\"";
        AppendNumber(out, number);
        out += '"';
    }
    // The tail counts as content too, so a row without cells is closed at once only when nothing
    // follows them.
    if (row.cells.empty() && !row.tail) {
        out += "/>";
        return;
    }
    out += '>';
    for (const CellEntry* cell : row.cells)
        WriteCell(out, number, *cell);
    for (pugi::xml_node n = row.tail; n; n = n.next_sibling())
        AppendNodeXml(out, n);
    AppendEndTag(out, m_rowName);
}

void SheetXml::WriteSheetData(std::string& out) const
{
    AppendStartTag(out, m_sheetData.name());
    AppendAttributes(out, m_sheetData);
    if (m_rows.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    // The index is walked by row number, whatever order the rows were made in. If row 5 was made
    // before row 2, their slots are 1 and 2, yet row 2 is written first.
    for (uint32_t slot : m_rowIndex)
        if (slot != 0)
            WriteRow(out, m_rows[slot - 1]);
    AppendEndTag(out, m_sheetData.name());
}

// Not const, because the dimension is updated in the tree first and then copied out with the other
// nodes.
std::string SheetXml::Write()
{
    const pugi::xml_node root = m_doc.document_element();
    pugi::xml_node dimension = root.child(Name("dimension").c_str());
    if (!dimension)
        dimension = InsertAfterAny(root, "dimension", {"sheetPr"});
    // A sheet without cells is given "A1"; a single cell gives one reference such as "B3", and
    // more give a range such as "B3:D9".
    std::string range = "A1";
    if (m_minRow != 0) {
        range = FormatCellRef({m_minRow, m_minColumn});
        if (m_maxRow != m_minRow || m_maxColumn != m_minColumn)
            range += ":" + FormatCellRef({m_maxRow, m_maxColumn});
    }
    pugi::xml_attribute ref = dimension.attribute("ref");
    (ref ? ref : dimension.append_attribute("ref")).set_value(range.c_str());

    // The tree as it stands, but the sheet data from the index.
    std::string out;
    // An estimate that spares repeated growth; the string still grows if it falls short.
    out.reserve(m_xmlSize + m_cellCount * 40 + m_rows.size() * 16);
    for (pugi::xml_node top = m_doc.first_child(); top; top = top.next_sibling()) {
        if (top != root) {
            AppendNodeXml(out, top);
            continue;
        }
        AppendStartTag(out, root.name());
        AppendAttributes(out, root);
        out += '>';
        for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
            if (n == m_sheetData)
                WriteSheetData(out);
            else
                AppendNodeXml(out, n);
        }
        AppendEndTag(out, root.name());
    }
    return out;
}

}  // namespace xlsx::detail
