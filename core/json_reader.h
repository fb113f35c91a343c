// CJsonReader: the state of one JSON text parse into a CJson.
#pragma once

#include <cstddef>
#include <string>

class CJson;

class CJsonReader {
public:
    explicit CJsonReader(const char* text);

    // Reads one value into the node; false on a syntax error. A name the
    // creating GetAt refuses raises its std::runtime_error.
    bool ReadValue(CJson& node, int depth);
    // The error report: excerpt, caret line, line and column; empty when no
    // position was recorded.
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
