// The JSON text reader: a small recursive parser that reports failures
// with an excerpt, a caret line and a line and column.
#include "core/json_reader.h"

#include "core/json.h"
#include "core/string_format.h"
#include "core/utf_convert.h"
#include "platform/file.h"

#include <cstring>
#include <cerrno>
#include <stdexcept>

namespace {

// Parses JSON text by recursive descent straight into CJson nodes, with no tree in between.
// CJson::Parse starts ReadValue at depth 0; it stores strings and words itself and hands
// containers to ReadEntries, which calls ReadValue again for each entry. The steps share m_pos,
// the next unread byte, and m_token, which the next string or word overwrites, so a name must be
// turned into its node before its value is read. Failures return false up the chain, and
// ErrorReport then describes the position last put in m_errorPos. LoadFile reads a file within a
// size bound and passes it to Parse.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each range adds one byte and six more payload bits per continuation byte. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC. Surrogate halves must be
// replaced or joined by the caller, as they would be encoded here like any other value.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

constexpr const char* kNoValueText = "No JSON value: the text is empty or blank\n";

} // namespace

// The text is not copied, so it must outlive the reader. The growth budget is set once and drawn
// on by the whole parse, so many small objects with large numeric names cannot each claim the full
// allowance.
CJsonReader::CJsonReader(const char* text)
    : m_text(text), m_length(std::strlen(text)), m_growthBudget(CJson::kMaxGrowth - 1)
{
}

void CJsonReader::SkipBlanks()
{
    while (m_pos < m_length && IsBlank(m_text[m_pos]))
        ++m_pos;
}

// Judges by the first character and consumes nothing but blanks: ReadString still expects the
// quote at m_pos, and ReadValue steps over the bracket itself.
CJsonReader::Token CJsonReader::NextToken()
{
    SkipBlanks();
    if (m_pos >= m_length)
        return Token::End;
    char c = m_text[m_pos];
    switch (c) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case '+': case '-': case 'f': case 'n': case 't':
        return Token::Word;
    }
    return c >= '0' && c <= '9' ? Token::Word : Token::Other;
}

// The delimiter stays unread for NextEntry. A word that runs into the end of the text counts as
// cut short, so "12" alone fails while "12 " reads as 12.
bool CJsonReader::ReadWord()
{
    size_t start = m_pos;
    while (m_pos < m_length) {
        char c = m_text[m_pos];
        if (IsBlank(c) || c == ',' || c == ']' || c == '}')
            break;
        ++m_pos;
    }
    if (m_pos >= m_length)
        return false;
    m_token.assign(m_text + start, m_pos - start);
    return true;
}

bool CJsonReader::ReadHex4(unsigned& unit)
{
    unit = 0;
    for (int i = 0; i < 4; ++i, ++m_pos) {
        int digit = m_pos < m_length ? HexValue(m_text[m_pos]) : -1;
        // m_pos stays on the bad digit, so the report's caret points at it and not at the
        // backslash.
        if (digit < 0) {
            MarkError();
            return false;
        }
        unit = unit * 16 + unsigned(digit);
    }
    return true;
}

// At the character after a backslash.
bool CJsonReader::ReadEscape()
{
    char c = m_text[m_pos++];
    switch (c) {
    case 'b': m_token += '\b'; return true;
    case 'f': m_token += '\f'; return true;
    case 'n': m_token += '\n'; return true;
    case 'r': m_token += '\r'; return true;
    case 't': m_token += '\t'; return true;
    case 'u': break;
    default: m_token += c; return true;   // '"', '/', '\\' and any other stand for themselves
    }
    unsigned unit;
    if (!ReadHex4(unit))
        return false;
    // A low half with no high half before it has no code point of its own and becomes U+FFFD.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        AppendUtf8(m_token, kReplacement);
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Only a complete escaped low surrogate pairs; anything else is read
        // on its own afterwards.
        size_t p = m_pos;
        unsigned low = 0;
        bool paired = p + 6 <= m_length && m_text[p] == '\\' && m_text[p + 1] == 'u';
        for (int i = 0; paired && i < 4; ++i) {
            int digit = HexValue(m_text[p + 2 + i]);
            paired = digit >= 0;
            low = low * 16 + unsigned(digit);
        }
        if (paired && low >= 0xDC00 && low <= 0xDFFF) {
            AppendUtf8(m_token, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            m_pos = p + 6;
        } else {
            AppendUtf8(m_token, kReplacement);
        }
    } else {
        AppendUtf8(m_token, unit);
    }
    return true;
}

// At the opening double quote.
bool CJsonReader::ReadString()
{
    m_token.clear();
    ++m_pos;
    for (;;) {
        size_t run = m_pos;
        while (m_pos < m_length && m_text[m_pos] != '"' && m_text[m_pos] != '\\')
            ++m_pos;
        m_token.append(m_text + run, m_pos - run);
        // An unterminated string records no position here; ReadName adds one for names, and for
        // values an earlier mark stays in force.
        if (m_pos >= m_length)
            return false;
        if (m_text[m_pos++] == '"')
            return true;
        if (m_pos >= m_length || !ReadEscape())
            return false;
    }
}

bool CJsonReader::ReadName()
{
    SkipBlanks();
    if (m_pos >= m_length)
        return false;
    if (m_text[m_pos] != '"') {
        MarkError();
        return false;
    }
    if (!ReadString()) {
        // A bad hex digit inside the name has already been marked, so just the unterminated case
        // needs a position.
        if (m_pos >= m_length)
            m_errorPos = m_text + m_length;
        return false;
    }
    SkipBlanks();
    if (m_pos >= m_length)
        return false;
    if (m_text[m_pos] != ':') {
        MarkError();
        return false;
    }
    ++m_pos;
    return true;
}

// A comma promises another entry, so in "[1,]" the next ReadValue meets the bracket and fails
// there.
bool CJsonReader::NextEntry(char closing, bool& closed)
{
    closed = false;
    SkipBlanks();
    if (m_pos >= m_length)
        return false;
    char c = m_text[m_pos];
    if (c == ',') {
        ++m_pos;
        return true;
    }
    if (c == closing) {
        ++m_pos;
        closed = true;
        return false;
    }
    MarkError();
    return false;
}

CJson& CJsonReader::MemberOfToken(CJson& node, std::unordered_map<std::string_view, CJson*>& names)
{
    constexpr size_t kIndexFrom = 16;
    const char* name = m_token.c_str();   // a name is read up to an escaped NUL, as GetAt does
    if (node.type != CJson::JSON_OBJECT || node.children.size() < kIndexFrom)
        return node.Member(name, m_growthBudget);
    // The keys are views into the children's own names. They stay valid because list nodes do not
    // move and assigning a value or clearing a node leaves its name alone.
    if (names.empty())
        for (CJson& child : node.children)
            names.emplace(child.name, &child);   // the first of a name is the one found
    auto found = names.find(std::string_view(name));
    // A repeated name yields the existing member, so the later value replaces the earlier one in
    // the earlier one's place.
    if (found != names.end())
        return *found->second;
    // The index has just shown the name to be absent, so Member may skip its linear search; the
    // new child must then be indexed too, or a repeat of it would be added twice.
    CJson& added = node.Member(name, m_growthBudget, true);
    names.emplace(added.name, &added);
    return added;
}

CJson& CJsonReader::NextElement(CJson& node, size_t index, std::list<CJson>::iterator& cursor)
{
    std::list<CJson>& list = node.children;
    // Stepping from the previous element avoids walking the list from its start for each index.
    // After {"3": 9 the list already holds four elements, so a following 7 goes to index 1, found
    // by the slower path below, and the next value steps on to index 2.
    if (cursor != list.end() && std::next(cursor) != list.end())
        return *++cursor;
    size_t had = list.size();
    node.GetAt(int(index));
    cursor = index < had ? std::next(list.begin(), std::ptrdiff_t(index)) : std::prev(list.end());
    return *cursor;
}

bool CJsonReader::ReadEntries(CJson& node, char closing, int depth)
{
    std::unordered_map<std::string_view, CJson*> names;
    auto cursor = node.children.end();
    for (size_t index = 0;; ++index) {
        CJson* entry;
        // An object whose first name was a number is an array from then on.
        if (closing == ']' || node.type == CJson::JSON_ARRAY) {
            entry = &NextElement(node, index, cursor);
        } else {
            if (!ReadName())
                return false;
            entry = &MemberOfToken(node, names);
        }
        if (!ReadValue(*entry, depth))
            return false;
        bool closed;
        if (!NextEntry(closing, closed))
            return closed;
    }
}

bool CJsonReader::ReadValue(CJson& node, int depth)
{
    Token token = NextToken();
    switch (token) {
    case Token::End:
        return false;
    case Token::Other:
        MarkError();
        return false;
    case Token::String:
        if (!ReadString())
            return false;
        node = m_token;
        return true;
    case Token::Word:
        if (!ReadWord())
            return false;
        if (m_token == "true")
            node = true;
        else if (m_token == "false")
            node = false;
        else if (m_token == "null")
            node.Clr();
        else
            node = StrToDouble(m_token.c_str());
        return true;
    case Token::Object:
    case Token::Array:
        break;
    }
    // Bounds the recursion, and with it the stack: the outermost container is at depth 0, so
    // kMaxDepth nested containers pass and one more fails at its bracket.
    if (depth >= CJson::kMaxDepth) {
        MarkError();
        return false;
    }
    char closing = token == Token::Object ? '}' : ']';
    ++m_pos;
    // A repeated name brings back a filled node; without this, {"a":[1,2],"a":[3]} would keep the
    // old 2 behind the 3.
    node.Clr();
    SkipBlanks();
    if (m_pos < m_length && m_text[m_pos] == closing) {
        ++m_pos;   // an empty container reads as null
        return true;
    }
    // A provisional mark at the first entry: if the text later ends without a better position, the
    // report points into the container opened last.
    if (m_pos < m_length)
        MarkError();   // the end of the text records no position
    return ReadEntries(node, closing, depth + 1);
}

std::string CJsonReader::ErrorReport() const
{
    if (!m_errorPos) {
        // Nothing but blanks before the end: no value to point at.
        for (size_t i = 0; i < m_length; ++i)
            if (!IsBlank(m_text[i]))
                return std::string();
        return kNoValueText;
    }
    size_t pos = size_t(m_errorPos - m_text);
    // The excerpt has up to 10 bytes on each side of the error. For pos 25 it covers bytes 15 to
    // 35 and the caret follows 10 blanks; for pos 3 it starts at 0 and the caret follows 3.
    size_t start = pos > 10 ? pos - 10 : 0;
    size_t end = std::min(m_length, pos + 11);
    std::string report(m_text + start, end - start);
    // Each control character becomes exactly one blank, which keeps the excerpt on one line and
    // the caret under its byte.
    for (char& c : report)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    report += StringFormat("\n%*s^\n", int(pos < 10 ? pos : 10), "");
    int line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < pos; ++i)
        if (m_text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    report += StringFormat("Line %d Col %d\n", line, int(pos - lineStart));
    return report;
}

// The node is cleared before the text is read, so text must not point into this node's own
// strings. A null pointer reads as empty text. After a failure the node keeps whatever was read up
// to that point, and error is set last because clearing the node during the parse empties it.
bool CJson::Parse(const char* text)
{
    CheckNotEndObj("Clr()");
    Clr();
    CJsonReader reader(text ? text : "");
    try {
        if (reader.ReadValue(*this, 0))
            return true;
        error = reader.ErrorReport();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    return false;
}

// Until Parse is reached the old value stays, so a file that cannot be opened or read changes
// nothing but error.
bool CJson::LoadFile(const std::wstring& path)
{
    CheckNotEndObj("Clr()");
    error.clear();
    std::string narrow;
    try {
        WideToUtf8(path.c_str(), narrow);
    } catch (const std::exception&) {
        narrow.clear(); // a path that cannot be encoded names no file
    }
    // Only a regular file, and no more of it than the bound: a device or a
    // FIFO at the name would be read (or waited on) without end.
    CFile file;
    if (narrow.empty() || !file.Open(narrow, CFile::modeRead | CFile::modeRegularOnly)) {
        error = !narrow.empty() && errno == EINVAL ? "Not a regular file\n" : "File Not Found\n";
        return false;
    }
    std::string content;
    char chunk[1 << 16];
    for (;;) {
        const int64_t n = file.Read(chunk, sizeof chunk);
        if (n < 0) {
            error = "File Not Found\n";
            return false;
        }
        if (n == 0)
            break;
        // Checked before appending, so content never grows past the bound, whatever size the file
        // reaches while it is being read.
        if (content.size() + size_t(n) > kMaxFileBytes) {
            error = StringFormat("File larger than %d MiB\n", int(kMaxFileBytes >> 20));
            return false;
        }
        content.append(chunk, size_t(n));
    }
    // Parse takes a C string, so a NUL byte in the file ends the text.
    return Parse(content.c_str());
}
