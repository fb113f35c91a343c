/*
 * Compares, splits, expands and parses text and lists folders, with the narrow and wide forms of
 * most helpers sharing one template. Wide variable names and folder paths are converted to UTF-8
 * for the lookup, and the results converted back. Expansion copies a pattern compiled once per
 * character type and replaces references until none is left or a limit is reached. Folder listing
 * collects paths first, then turns them into the caller's string type.
 */
#include "core/text_utils.h"

#include "core/regex.h"
#include "core/utf_convert.h"
#include "platform/environment.h"

#include <filesystem>
#include <string_view>

namespace {

template <class C>
C FoldAscii(C c)
{
    return (c >= C('A') && c <= C('Z')) ? C(c - C('A') + C('a')) : c;
}

template <class C>
bool IEqual(std::basic_string_view<C> a, const C* b)
{
    // A null b equals nothing, not even an empty a.
    if (!b)
        return false;
    std::basic_string_view<C> bv(b);
    if (a.size() != bv.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(bv[i]))
            return false;
    return true;
}

// "a,,b" gives "a", "" and "b", or "a" and "b" with dropEmpty. Null or empty text gives one empty
// part, or none with dropEmpty.
template <class C>
std::vector<std::basic_string<C>> SplitImpl(const C* text, C separator, bool dropEmpty)
{
    std::basic_string_view<C> rest = text ? text : std::basic_string_view<C>();
    std::vector<std::basic_string<C>> parts;
    for (;;) {
        size_t pos = rest.find(separator);
        std::basic_string_view<C> part = rest.substr(0, pos);
        if (!(dropEmpty && part.empty()))
            parts.emplace_back(part);
        // This exit must come before remove_prefix: npos + 1 wraps to 0, which would remove
        // nothing and loop forever.
        if (pos == rest.npos)
            break;
        rest.remove_prefix(pos + 1);
    }
    return parts;
}

// Enough for nested references in configured paths; a value that refers to
// itself (directly or through others) stops here instead of growing forever.
constexpr int kMaxSubstitutions = 64;

// Group 1 is the name without its percent signs. A name cannot start with a digit, so "%1%" stays
// as it is.
const char kEnvReference[] = "[%]([a-zA-Z_][a-zA-Z0-9_]*)[%]";

std::string EnvValue(const std::string& name)
{
    return GetEnvVar(name.c_str()).value_or(std::string());
}

std::wstring EnvValue(const std::wstring& name)
{
    return Utf8ToWideLossy(EnvValue(WideToUtf8Lossy(name)));
}

template <class Regex, class S>
S ExpandImpl(const Regex& compiled, const S& text)
{
    // GetGroup, Replace and Subject build on the preceding Search, so each expansion works on its
    // own copy and the shared pattern stays untouched.
    Regex re(compiled);
    S result = text;
    // Searching the whole result again expands references inside values: with A set to "%B%" and B
    // to "x", "%A%" becomes "%B%", then "x". The limit counts passes, not nesting depth.
    for (int n = 0; n < kMaxSubstitutions && re.Search(result.c_str()); ++n) {
        S name;
        re.GetGroup(1, name);
        if (!re.Replace(EnvValue(name).c_str()))
            break;
        result = re.Subject();
    }
    return result;
}

template <class Path>
int ListImpl(const Path& folder, std::vector<std::filesystem::path>& entries)
{
    namespace fs = std::filesystem;
    entries.clear();
    std::error_code ec;
    // Only a folder known to be missing gives -1. If the check itself fails, the iterator below is
    // left to throw the error.
    if (!fs::exists(folder, ec) && !ec)
        return -1;
    // Subfolders are listed by name but not entered, "." and ".." are skipped, and the order is
    // unspecified.
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        entries.push_back(e.path().filename());
    return 0;
}

} // namespace

bool StrIEqual(const std::string& a, const char* b)
{
    return IEqual<char>(a, b);
}

bool WStrIEqual(const std::wstring& a, const wchar_t* b)
{
    return IEqual<wchar_t>(a, b);
}

std::vector<std::string> Split(const char* text, char separator, bool dropEmpty)
{
    return SplitImpl(text, separator, dropEmpty);
}

std::vector<std::wstring> SplitW(const wchar_t* text, wchar_t separator)
{
    return SplitImpl(text, separator, false);
}

std::string ExpandEnvVars(const std::string& text)
{
    static const CRegex pattern(kEnvReference);
    return ExpandImpl(pattern, text);
}

std::wstring ExpandEnvVars(const std::wstring& text)
{
    static const CRegexW pattern(Utf8ToWideLossy(kEnvReference).c_str());
    return ExpandImpl(pattern, text);
}

// Reads up to the first character that does not fit: "12abc" gives 12, null or blank text 0.
// "0x1F" starts as decimal 0, switches to base 16 at the x, then goes through 1 to 31. Values
// beyond 64 bits wrap.
int64_t ParseNumberW(const wchar_t* text, uint32_t* widthClass)
{
    uint64_t base = 10;
    uint64_t value = 0;
    unsigned digits = 0;
    unsigned hexDigits = 0;
    bool negative = false;
    // True until the first digit or sign. Blanks are skipped only while it holds, so "- 5" ends at
    // the blank and gives 0.
    bool leading = true;
    for (const wchar_t* p = text ? text : L""; *p; ++p) {
        wchar_t c = *p;
        int digit = -1;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (base == 16 && c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        if (digit >= 0) {
            leading = false;
            ++digits;
            value = value * base + uint64_t(digit);
            if (base == 16)
                ++hexDigits;
        } else if (c == L' ' || c == L'\t') {
            if (!leading)
                break;
        } else if (c == L'+' || c == L'-') {
            if (!leading)
                break;
            leading = false;
            negative = c == L'-';
        } else if (c == L'x' && base == 10 && digits == 1 && value == 0 && !negative) {
            base = 16;
            hexDigits = 0;
        } else {
            break;
        }
    }
    if (negative && base == 10)
        value = uint64_t(0) - value;
    // Leading zeros count, so "0x00001" gives 4 although its value is 1; a decimal number gives 1
    // whatever its size.
    if (widthClass)
        *widthClass = hexDigits >= 5 ? 4 : hexDigits >= 3 ? 2 : 1;
    return int64_t(value);
}

int ListFolderFiles(const wchar_t* folder, std::vector<std::wstring>& names)
{
    std::vector<std::filesystem::path> entries;
    // Cleared before listing, so names is empty also when ListImpl throws.
    names.clear();
    int rc = ListImpl(std::filesystem::path(WideToUtf8Lossy(folder ? folder : L"")), entries);
    for (const std::filesystem::path& p : entries)
        names.push_back(Utf8ToWideLossy(p.native()));
    return rc;
}

int ListFolderFilesA(const char* folder, std::vector<std::string>& names)
{
    std::vector<std::filesystem::path> entries;
    names.clear();
    int rc = ListImpl(std::filesystem::path(folder ? folder : ""), entries);
    for (const std::filesystem::path& p : entries)
        names.push_back(p.native());
    return rc;
}
