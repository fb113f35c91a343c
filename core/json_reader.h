// CJsonReader: the state of one JSON text parse into a CJson.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

class CJson;

class CJsonReader {
public:
    explicit CJsonReader(const char* text);

    // Reads one value into the node; false on a syntax error. A name the
    // creating GetAt refuses raises its std::runtime_error.
    bool ReadValue(CJson& node, int depth);
    // The error report: excerpt, caret line, line and column; when no
    // position was recorded, a line saying so for a text of blanks only (or
    // none), else empty.
    std::string ErrorReport() const;

private:
    enum class Token { End, Object, Array, String, Word, Other };

    void SkipBlanks();
    Token NextToken();
    bool ReadWord();
    bool ReadString();
    bool ReadEscape();
    bool ReadHex4(unsigned& unit);
    bool ReadEntries(CJson& node, char closing, int depth);
    bool ReadName();
    // The member named by the token, found or added. A large object is
    // searched through names (filled on first use), so each member costs
    // the same however many came before.
    CJson& MemberOfToken(CJson& node, std::unordered_map<std::string_view, CJson*>& names);
    // Element index of an array being read; cursor is the previous element,
    // or the end of the children before the first walk.
    CJson& NextElement(CJson& node, size_t index, std::list<CJson>::iterator& cursor);
    // After an entry: true for ',' (more follows), false at the closing
    // bracket (closed set) or on an error (closed clear).
    bool NextEntry(char closing, bool& closed);
    void MarkError() { m_errorPos = m_text + m_pos; }

    const char* m_text;
    size_t m_pos = 0;
    size_t m_length;
    const char* m_errorPos = nullptr;
    std::string m_token;
    // Elements the creating GetAt may still pad in this parse, so memory
    // stays bounded by the size of the text.
    size_t m_growthBudget;
};
