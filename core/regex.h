// Regular-expression wrappers over std::regex (POSIX extended grammar by
// default, search semantics). A wrapper compiles one pattern, searches a
// NUL-terminated text, records each group as a pair of character offsets and
// can replace the whole match in a copy of the text that it owns. No
// operation throws: each reports success as a bool. One wrapper serves one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace regex_detail {

template <class CharT>
class BasicRegex {
public:
    using String = std::basic_string<CharT>;
    using Syntax = std::regex_constants::syntax_option_type;
    using Group = std::pair<uint32_t, uint32_t>;

    // Offset of a group that took no part in the match.
    static constexpr uint32_t kNoPos = 0xFFFFFFFF;
    static constexpr Syntax kDefaultSyntax = std::regex_constants::extended;

    // Options beside the syntax bits.
    enum Options : uint32_t {
        kNoOptions = 0,
        kCaretAfterLineFeed = 1, // '^' also matches right after a line feed
    };

    bool Search(const CharT* text);
    bool GetGroup(size_t index, String& out) const;
    bool Replace(const CharT* text);

    bool IsCompiled() const { return m_compiled; }
    bool OwnsSubject() const { return m_ownsSubject; }
    int32_t Error() const { return m_error; }
    const String& Pattern() const { return m_pattern; }
    Syntax SyntaxBits() const { return m_syntax; }
    uint32_t OptionBits() const { return m_options; }
    const std::vector<Group>& Groups() const { return m_groups; }
    // The text of the last successful search, or the own copy after Replace.
    const CharT* Subject() const { return m_subject; }

protected:
    BasicRegex() = default;
    BasicRegex(const BasicRegex& other);
    BasicRegex& operator=(const BasicRegex&) = delete;
    ~BasicRegex() = default;

    bool DoCompile(const CharT* pattern, Syntax syntax, uint32_t options);

private:
    bool SearchFrom(const CharT* text, const CharT* end);

    bool m_compiled = false;
    bool m_ownsSubject = false;
    int32_t m_error = 0;
    String m_pattern;
    Syntax m_syntax = kDefaultSyntax;
    uint32_t m_options = kNoOptions;
    std::match_results<const CharT*> m_match;
    std::vector<Group> m_groups;
    std::shared_ptr<const std::basic_regex<CharT>> m_expression;
    const CharT* m_subject = nullptr;
    std::vector<CharT> m_ownCopy;
};

extern template class BasicRegex<char>;
extern template class BasicRegex<wchar_t>;

} // namespace regex_detail

// Narrow (UTF-8) wrapper; offsets count bytes.
class CRegex : public regex_detail::BasicRegex<char> {
public:
    CRegex() = default;
    explicit CRegex(const char* pattern, Syntax syntax = kDefaultSyntax, uint32_t options = kNoOptions)
    {
        Compile(pattern, syntax, options);
    }
    CRegex(const CRegex& other) = default;

    bool Compile(const char* pattern, Syntax syntax = kDefaultSyntax, uint32_t options = kNoOptions)
    {
        return DoCompile(pattern, syntax, options);
    }

    using BasicRegex::GetGroup;
    // The group's UTF-8 text as wide text; false (and empty) when the group
    // is not recorded or is not valid UTF-8.
    bool GetGroup(size_t index, std::wstring& out) const;
};

// Wide wrapper; always POSIX extended.
class CRegexW : public regex_detail::BasicRegex<wchar_t> {
public:
    explicit CRegexW(const wchar_t* pattern) { Compile(pattern); }
    CRegexW(const CRegexW& other) = default;

    bool Compile(const wchar_t* pattern) { return DoCompile(pattern, kDefaultSyntax, kNoOptions); }
};
