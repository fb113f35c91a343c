/*
 * Searches text with standard regular expressions and replaces the match in a copy. DoCompile
 * takes a shared expression from a process-wide cache, Search records groups as offsets from the
 * start of the text, and GetGroup and Replace work from those offsets. Search keeps only a pointer
 * to the caller's text, which must stay alive and unchanged until Replace has copied it or another
 * search or compile drops it.
 */
#include "core/regex.h"

#include "core/utf_convert.h"

#include <cstring>
#include <map>
#include <mutex>

namespace regex_detail {

namespace {

// Compiled expressions shared by every wrapper that compiles the same pattern
// with the same syntax: fixed patterns are compiled once per process. A
// compiled std::basic_regex may be searched by several threads at once.
template <class CharT>
class ExpressionCache {
public:
    using Expression = std::basic_regex<CharT>;
    using Key = std::pair<std::basic_string<CharT>, unsigned>;

    static std::shared_ptr<const Expression> Get(const std::basic_string<CharT>& pattern,
                                                 std::regex_constants::syntax_option_type syntax)
    {
        static std::mutex lock;
        static std::map<Key, std::shared_ptr<const Expression>> cache;
        Key key(pattern, static_cast<unsigned>(syntax));
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = cache.find(key);
            if (it != cache.end())
                return it->second;
        }
        // Compiled outside the lock; a failure throws to the caller.
        auto expression = std::make_shared<const Expression>(pattern, syntax);
        // Another thread may have stored the same key during the compile; emplace then keeps that
        // entry and this caller uses its own equal expression. A clear drops only the cache's
        // references; wrappers keep theirs.
        std::lock_guard<std::mutex> g(lock);
        if (cache.size() >= kMaxEntries) // patterns built from data must not grow it for ever
            cache.clear();
        cache.emplace(std::move(key), expression);
        return expression;
    }

private:
    static constexpr size_t kMaxEntries = 256;
};

} // namespace

// Compiles the pattern again, through the cache, because m_subject may point into the other
// wrapper's m_ownCopy. Search results and the error code do not carry over.
template <class CharT>
BasicRegex<CharT>::BasicRegex(const BasicRegex& other)
{
    if (other.m_compiled)
        DoCompile(other.m_pattern.c_str(), other.m_syntax, other.m_options);
}

template <class CharT>
bool BasicRegex<CharT>::DoCompile(const CharT* pattern, Syntax syntax, uint32_t options)
{
    m_compiled = false;
    m_ownsSubject = false;
    m_subject = nullptr;
    m_groups.clear();
    m_pattern.clear();
    m_error = 0;
    m_expression.reset();
    try {
        String text(pattern ? pattern : String());
        m_expression = ExpressionCache<CharT>::Get(text, syntax);
        m_pattern = std::move(text);
    } catch (const std::regex_error& e) {
        m_error = static_cast<int32_t>(e.code());
    } catch (const std::exception&) {
        m_error = -1;
    }
    if (!m_expression) {
        m_syntax = kDefaultSyntax;
        m_options = kNoOptions;
        return false;
    }
    m_compiled = true;
    m_syntax = syntax;
    m_options = options;
    return true;
}

// Leftmost match in [text, end). With kCaretAfterLineFeed each line start is
// also tried as a place where '^' matches (libstdc++ ignores multiline for
// the POSIX grammars): the first line whose search finds a match that starts
// before the next line gives the result.
template <class CharT>
bool BasicRegex<CharT>::SearchFrom(const CharT* text, const CharT* end)
{
    if (!(m_options & kCaretAfterLineFeed))
        return std::regex_search(text, end, m_match, *m_expression);
    for (const CharT* line = text;;) {
        const CharT* next = std::char_traits<CharT>::find(line, end - line, CharT('\n'));
        if (next)
            ++next;
        // A match starting at or past the next line is refused, because a line start there may
        // give an earlier one. With ^b|c on the lines a and bc, the first search finds c at 3,
        // beyond next at 2; the second starts at 2 and finds b.
        if (std::regex_search(line, end, m_match, *m_expression) && (!next || m_match[0].first < next))
            return true;
        if (!next)
            return false;
        line = next;
    }
}

template <class CharT>
bool BasicRegex<CharT>::Search(const CharT* text)
{
    if (!m_compiled)
        return false;
    bool hit = false;
    if (text) {
        try {
            hit = SearchFrom(text, text + std::char_traits<CharT>::length(text));
        } catch (const std::exception&) {
            hit = false;
        }
    }
    // Reset whether or not there was a hit, so after a failed search every group is unset and
    // Replace returns false.
    m_groups.assign(m_expression->mark_count() + 1, Group(kNoPos, kNoPos));
    m_ownsSubject = false;
    if (!hit) {
        m_subject = nullptr;
        return false;
    }
    for (size_t i = 0; i < m_groups.size() && i < m_match.size(); ++i) {
        if (m_match[i].matched)
            m_groups[i] = Group(static_cast<uint32_t>(m_match[i].first - text),
                                static_cast<uint32_t>(m_match[i].second - text));
    }
    m_subject = text;
    return true;
}

template <class CharT>
bool BasicRegex<CharT>::GetGroup(size_t index, String& out) const
{
    out.clear();
    if (!m_subject || index >= m_groups.size())
        return false;
    const Group& g = m_groups[index];
    if (g.first == kNoPos || g.second == kNoPos)
        return false;
    out.assign(m_subject + g.first, m_subject + g.second);
    return true;
}

template <class CharT>
bool BasicRegex<CharT>::Replace(const CharT* text)
{
    if (m_subject && !m_ownsSubject) {
        // The subject may be the own copy itself (a search of Subject()).
        std::vector<CharT> copy(m_subject, m_subject + std::char_traits<CharT>::length(m_subject) + 1);
        m_ownCopy.swap(copy);
        m_subject = m_ownCopy.data();
        m_ownsSubject = true;
    }
    if (m_groups.empty() || m_groups[0].first == kNoPos || !m_ownsSubject)
        return false;

    const int64_t b0 = m_groups[0].first;
    const int64_t e0 = m_groups[0].second;
    const int64_t t = text ? static_cast<int64_t>(std::char_traits<CharT>::length(text)) : 0;
    const int64_t delta = t - (e0 - b0);
    const int64_t n = static_cast<int64_t>(m_ownCopy.size());

    // The size n counts the terminating NUL, so moving n - e0 characters carries it along.
    // Replacing 1 to 3 of abcdef with WXYZ gives delta 2: the vector grows from 7 to 9, then the
    // tail moves from 3 to 5. When shrinking, the resize waits until the tail has moved, or its
    // end would be lost.
    if (delta > 0) {
        m_ownCopy.resize(n + delta);
        std::char_traits<CharT>::move(m_ownCopy.data() + e0 + delta, m_ownCopy.data() + e0, n - e0);
    } else if (delta < 0) {
        std::char_traits<CharT>::move(m_ownCopy.data() + e0 + delta, m_ownCopy.data() + e0, n - e0);
    }
    if (t > 0)
        std::char_traits<CharT>::copy(m_ownCopy.data() + b0, text, t);
    if (delta < 0)
        m_ownCopy.resize(n + delta);

    const int64_t none = -1;
    // A group that starts or ends strictly inside the old match is dropped, one after it shifts by
    // delta, and group 0 comes to cover the new text, so a further Replace acts on that. With
    // match 1 to 3 and delta 2, group 1 to 3 becomes 1 to 5, 2 to 3 is dropped, and 4 to 5 becomes
    // 6 to 7.
    for (Group& g : m_groups) {
        int64_t b = g.first == kNoPos ? none : static_cast<int64_t>(g.first);
        int64_t e = g.second == kNoPos ? none : static_cast<int64_t>(g.second);
        if (b > b0)
            b = b >= e0 ? b + delta : none;
        if (e > b0)
            e = e < e0 ? none : e + delta;
        else if (e == e0)
            e = e + delta;
        if (b == none || e == none)
            g = Group(kNoPos, kNoPos);
        else
            g = Group(static_cast<uint32_t>(b), static_cast<uint32_t>(e));
    }
    m_subject = m_ownCopy.data();
    return true;
}

template class BasicRegex<char>;
template class BasicRegex<wchar_t>;

} // namespace regex_detail

bool CRegex::GetGroup(size_t index, std::wstring& out) const
{
    std::string narrow;
    out.clear();
    if (!GetGroup(index, narrow))
        return false;
    try {
        Utf8ToWide(narrow.c_str(), out);
    } catch (const std::exception&) {
        // Whatever the conversion left in out before throwing is dropped, so false comes with an
        // empty string.
        out.clear();
        return false;
    }
    return true;
}
