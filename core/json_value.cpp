// The JSON value: the end object, access, conversions, assignments, moves.
#include "core/json.h"

#include "core/json_number.h"
#include "core/leading_integer.h"
#include "core/log.h"
#include "core/utf_convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// Digits only (an empty name counts): the value, saturated; else -1.
// Whether a member's name is the text: its length first, so a lookup walks
// the members without measuring the text again for each.
bool NameIs(const std::string& member, const char* name, size_t length)
{
    return member.size() == length && std::memcmp(member.data(), name, length) == 0;
}

// Growth stops once the value passes the int range, at most at 21474836479, so int64_t cannot
// overflow; the remaining characters are still checked, and a long number ending in a letter gives
// -1. "007" gives 7.
int64_t IndexOfName(const char* name)
{
    int64_t value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        if (value <= std::numeric_limits<int>::max())
            value = value * 10 + (*p - '0');
    }
    return value;
}

// Casting a double outside the target's range is undefined, so the ends are handled before the
// cast. What remains is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
template <class T>
T SaturateToInteger(double value)
{
    // NaN fails both comparisons below and would reach the cast.
    if (std::isnan(value))
        return 0;
    if (value <= double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // max() is not exact as a double; 2^63 / 2^31 is the first value past it.
    if (value >= -double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::max();
    return T(value);
}

} // namespace

// One shared object stands for "not found" in const lookups. It is created on first use and never
// deleted, so references to it stay valid during program exit. As it is shared, code that changes
// a node must refuse it first.
CJson& CJson::EndObj()
{
    static CJson* end = [] {
        CJson* obj = new CJson;
        obj->type = JSON_ENDOBJ;
        return obj;
    }();
    return *end;
}

void CJson::ThrowEndObj(const char* operation)
{
    LogPrintf(L"invalid object: this is end obj\n");
    throw std::runtime_error(std::string("CJson::") + operation + " invalid object: this is end obj");
}

void CJson::CheckNotEndObj(const char* operation) const
{
    if (type == JSON_ENDOBJ)
        ThrowEndObj(operation);
}

// Needs index >= children.size(), or the subtraction wraps. The budget pays for the padding, not
// for the element asked for: with 2 children and index 5, 4 are added and 3 charged. The check
// comes before any change, so a refusal leaves both list and budget as they were.
CJson& CJson::Grow(size_t index, size_t& budget)
{
    size_t adding = index + 1 - children.size();
    if (adding - 1 > budget)
        throw std::runtime_error("CJson::GetAt() invalid index.");
    budget -= adding - 1;
    for (; adding; --adding)
        children.emplace_back();
    return children.back();
}

// Creates what is missing, turning a node that is no container into an array. On an object the
// index counts members in their order. The end object returns itself, so a chain of lookups can
// run through it.
CJson& CJson::GetAt(int index)
{
    if (type == JSON_ENDOBJ)
        return *this;
    if (index < 0)
        throw std::runtime_error("CJson::GetAt() invalid index.");
    size_t budget = kMaxGrowth - 1;
    if (type == JSON_OBJECT || type == JSON_ARRAY) {
        if (size_t(index) >= children.size())
            return Grow(size_t(index), budget);
        auto it = children.begin();
        std::advance(it, index);
        return *it;
    }
    // Grow would refuse this too, but only after the old value had been given up for an array.
    if (size_t(index) > budget)
        throw std::runtime_error("CJson::GetAt() invalid index.");
    type = JSON_ARRAY;
    children.clear();
    return Grow(size_t(index), budget);
}

// The node's type decides how the name is taken: as an index in an array, as a key in an object,
// and otherwise the name itself picks which of the two the node becomes. "items" makes an object,
// "3" an array of four elements. The budget belongs to the caller, so a parse can spread one
// allowance over many calls.
CJson& CJson::Member(const char* name, size_t& budget, bool known_new)
{
    if (type == JSON_ENDOBJ)
        return *this;
    int64_t index = IndexOfName(name);
    if (type == JSON_ARRAY) {
        if (index < 0)
            throw std::runtime_error("CJson::GetAt() invalid type.");
    } else if (type == JSON_OBJECT) {
        // known_new is a promise by the caller; given for a name that exists, it would add a
        // second member that lookups from the front never reach.
        if (!known_new) {
            const size_t length = std::strlen(name);
            for (CJson& child : children)
                if (NameIs(child.name, name, length))
                    return child;
        }
        // An object takes no new member with a digits-only name. The empty name counts as index 0
        // and is refused here as well.
        if (index >= 0)
            throw std::runtime_error("CJson::GetAt() invalid name.");
    } else {
        if (!*name)
            throw std::runtime_error("CJson::GetAt() invalid name.");
        if (index < 0) {
            type = JSON_OBJECT;
            children.clear();
        } else {
            // With no children yet, the padding equals the index, so testing it here keeps the old
            // value when the index is too large.
            if (size_t(index) > budget)
                throw std::runtime_error("CJson::GetAt() invalid index.");
            type = JSON_ARRAY;
            children.clear();
        }
    }
    if (type == JSON_OBJECT) {
        children.emplace_back().name = name;
        return children.back();
    }
    if (size_t(index) >= children.size())
        return Grow(size_t(index), budget);
    auto it = children.begin();
    std::advance(it, index);
    return *it;
}

CJson& CJson::GetAt(const char* name)
{
    size_t budget = kMaxGrowth - 1;
    return Member(name, budget);
}

// The reading form adds nothing: a missing member, an index past the end or a node that is no
// container gives the end object, and converting that throws.
const CJson& CJson::GetAt(const char* name) const
{
    if (type == JSON_OBJECT) {
        const size_t length = std::strlen(name);
        for (const CJson& child : children)
            if (NameIs(child.name, name, length))
                return child;
        return EndObj();
    }
    if (type == JSON_ARRAY) {
        int64_t index = IndexOfName(name);
        if (index < 0 || size_t(index) >= children.size())
            return EndObj();
        auto it = children.begin();
        std::advance(it, index);
        return *it;
    }
    return EndObj();
}

template <class T>
T CJson::ToInteger() const
{
    // Without this check the end object would fall through to the general type error below.
    CheckNotEndObj("operator int()");
    switch (type) {
    // Digits are read up to the first other character, so the text "12abc" gives 12 and "1e3"
    // gives 1.
    case JSON_STRING: return LeadingInteger<T>(text.c_str());
    case JSON_NUMBER: return SaturateToInteger<T>(number);
    case JSON_BOOL: return flag ? 1 : 0;
    }
    throw std::runtime_error(name + ": operator int() invalid type.");
}

CJson::operator int() const
{
    return ToInteger<int>();
}

CJson::operator int64_t() const
{
    return ToInteger<int64_t>();
}

CJson::operator double() const
{
    CheckNotEndObj("operator double()");
    switch (type) {
    case JSON_STRING: return StrToDouble(text.c_str());
    case JSON_NUMBER: return number;
    case JSON_BOOL: return flag ? 1.0 : 0.0;
    }
    throw std::runtime_error(name + ": operator double() invalid type.");
}

CJson::operator bool() const
{
    CheckNotEndObj("operator bool()");
    switch (type) {
    case JSON_STRING: return StrToDouble(text.c_str()) != 0;
    // Compared as a double, so 0.5 is true although its integer conversion gives 0.
    case JSON_NUMBER: return number != 0;
    case JSON_BOOL: return flag;
    }
    throw std::runtime_error(name + ": operator bool() invalid type.");
}

CJson::operator std::string() const
{
    CheckNotEndObj("operator std::string()");
    switch (type) {
    case JSON_STRING: return text;
    case JSON_NUMBER: {
        std::string out;
        // Uses the node's own format, but not the JSON spelling that tostring gives NaN and
        // infinities.
        AppendNumberText(out, number, format);
        return out;
    }
    case JSON_BOOL: return flag ? "true" : "false";
    }
    throw std::runtime_error(name + ": operator std::string() invalid type.");
}

CJson::operator std::wstring() const
{
    CheckNotEndObj("operator std::wstring()");
    // Checked here so that the error names this conversion; the nested std::string conversion
    // would report its own.
    if (type != JSON_STRING && type != JSON_NUMBER && type != JSON_BOOL)
        throw std::runtime_error(name + ": operator std::wstring() invalid type.");
    std::wstring wide;
    Utf8ToWide(std::string(*this).c_str(), wide);
    return wide;
}

CJson& CJson::operator=(const std::string& value)
{
    Clr();
    type = JSON_STRING;
    text = value;
    return *this;
}

// Without this overload a string literal would choose the bool assignment, as a pointer converts
// to bool ahead of std::string. The temporary is built before the node is cleared, so value may
// point into this node's own text.
CJson& CJson::operator=(const char* value)
{
    return *this = std::string(value ? value : "");
}

CJson& CJson::operator=(double value)
{
    // Clr drops the format, so a number's own is carried across: a node with "%.2f" that is
    // assigned 3.5 still prints 3.50. A node of another type starts with an empty format.
    std::string kept;
    if (type == JSON_NUMBER)
        kept.swap(format);
    Clr();
    format.swap(kept);
    type = JSON_NUMBER;
    number = value;
    return *this;
}

CJson& CJson::operator=(bool value)
{
    Clr();
    type = JSON_BOOL;
    flag = value;
    return *this;
}

CJson& CJson::operator=(std::vector<uint8_t>&& value)
{
    Clr();
    type = JSON_BINARY;
    bytes = std::move(value);
    // A moved-from vector is valid but its contents are unspecified; clearing it leaves the caller
    // an empty one.
    value.clear();
    return *this;
}

// Moves the value but not the place: a node that has a name keeps it, so a member stays under its
// key, while an unnamed node takes a copy of the source's name. The source is left null and keeps
// its own name.
CJson& CJson::operator=(CJson&& src)
{
    // Moving onto itself would otherwise swap the contents out and reset the fields.
    if (&src == this)
        return *this;
    if (type == JSON_ENDOBJ || src.type == JSON_ENDOBJ)
        ThrowEndObj("operator=()");
    // Take everything out of the source first: it may be a descendant of
    // this node, destroyed when the old children go.
    uint32_t srcType = src.type;
    std::list<CJson> srcChildren;
    srcChildren.swap(src.children);
    std::string srcText, srcFormat, srcError, srcName;
    srcText.swap(src.text);
    srcFormat.swap(src.format);
    srcError.swap(src.error);
    std::vector<uint8_t> srcBytes;
    srcBytes.swap(src.bytes);
    double srcNumber = src.number;
    bool srcFlag = src.flag;
    // Copied now because the source may be gone by the time the name is set.
    if (name.empty())
        srcName = src.name;
    src.type = JSON_NULL;
    src.number = 0;
    src.flag = false;

    type = srcType;
    children.swap(srcChildren);   // the old children die with srcChildren
    text.swap(srcText);
    format.swap(srcFormat);
    error.swap(srcError);
    bytes.swap(srcBytes);
    number = srcNumber;
    flag = srcFlag;
    if (name.empty())
        name.swap(srcName);
    return *this;
}

// The name is kept on purpose of place: a member stays findable in its object, and the parser's
// index of name views stays valid. References to former children are dead afterwards.
void CJson::Clr()
{
    CheckNotEndObj("Clr()");
    type = JSON_NULL;
    children.clear();
    text.clear();
    number = 0;
    flag = false;
    bytes.clear();
    format.clear();
    error.clear();
}
