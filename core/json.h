// CJson: the one JSON value of the system. A tree of typed nodes with
// member and element access, conversions to plain values, assignments and
// moves; read from and written to JSON text and a compact little-endian
// binary form.
#pragma once

#include "core/data_view.h"
#include "core/data_writer.h"

#include <concepts>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

class CJson {
public:
    // Type codes; the same numbers travel in the binary form.
    enum : uint32_t {
        JSON_NULL = 0,
        JSON_STRING = 1,
        JSON_NUMBER = 2,
        JSON_BOOL = 3,
        JSON_OBJECT = 4,
        JSON_ARRAY = 5,
        JSON_ENDOBJ = 6,
        JSON_BINARY = 7,
    };

    // Nesting limit of both readers (text and binary): a deeper document is
    // refused. Each level recurses.
    static constexpr int kMaxDepth = 200;
    // The creating GetAt refuses to add more elements than this in one access.
    static constexpr int kMaxGrowth = 1000000;

    uint32_t type = JSON_NULL;
    std::string name;            // member name (UTF-8); empty for roots and elements
    std::list<CJson> children;   // references to a child survive adding siblings
    std::string text;
    double number = 0;
    bool flag = false;
    std::vector<uint8_t> bytes;
    std::string format;          // printf format of the number; empty means "%g"
    std::string error;           // message of the last failed load or parse

    CJson() = default;
    CJson(CJson&& src) { *this = std::move(src); }
    CJson(const CJson&) = delete;
    CJson& operator=(const CJson&) = delete;
    ~CJson() = default;

    // The shared end object (type JSON_ENDOBJ) that every failed finding
    // lookup returns. Built on first use, never destroyed, never changed:
    // every assignment, move, clear, parse or load on it logs and raises.
    static CJson& EndObj();
    bool IsEndObj() const { return this == &EndObj(); }

    // Creating element access: grows an array (or turns a scalar into one).
    // A negative index, or one that would add more than kMaxGrowth elements,
    // raises "CJson::GetAt() invalid index.".
    CJson& GetAt(int index);
    // Creating member access; a name of digits only is an array index.
    CJson& GetAt(const char* name);
    // Finding access: never changes anything; the end object when not there.
    const CJson& GetAt(const char* name) const;

    // Conversions; each raises std::runtime_error on the end object or a
    // value without one (null, object, array, binary). An integer out of
    // range saturates; NaN gives 0.
    operator int() const;
    operator int64_t() const;
    operator double() const;
    operator bool() const;
    operator std::string() const;
    // The text up to its first NUL as wide text. Invalid UTF-8 raises
    // utfcpp's exception (a utf8::exception, not a std::runtime_error),
    // which callers of outside text take as a refusal.
    operator std::wstring() const;

    // Assignments keep the node's name.
    CJson& operator=(const std::string& value);
    CJson& operator=(const char* value);
    CJson& operator=(double value);
    CJson& operator=(bool value);
    CJson& operator=(std::vector<uint8_t>&& value);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    CJson& operator=(T value)
    {
        Clr();
        type = JSON_NUMBER;
        number = double(value);
        return *this;
    }
    // Takes the source's type, payload, children and error text; the source
    // is left null. The target keeps its name, or takes the source's when it
    // has none. The source may be inside the target's subtree.
    CJson& operator=(CJson&& src);

    // Back to null: children, text, bytes, number format and error emptied;
    // the name stays.
    void Clr();

    // Text form. Parse reads one value (a lone number or literal needs a
    // blank after it); false with a report (excerpt, caret, line and column)
    // in the error text.
    bool Parse(const char* text);
    // Parse of a regular file's bytes; false with "File Not Found\n" when it
    // cannot be opened, and with a reason of its own for anything but a
    // regular file or a file longer than the bound.
    static constexpr size_t kMaxFileBytes = size_t(16) << 20;
    bool LoadFile(const std::wstring& path);
    // Compact or indented (2 blanks per level) JSON text. A NaN number is
    // written as null and an infinite one as 1e+999 or -1e+999, which reads
    // back as infinity.
    std::string tostring(bool pretty = false) const;
    void tostring(std::string& out, int& depth, bool pretty) const;
    static std::string EscapeString(const std::string& text);

    // Binary form.
    void tobin(CDataWriter& writer) const;
    void Parser(CDataView& view);
    // maxValues: a document of more values than this (every element, member
    // and nested container counts one) is refused, whatever its nesting.
    bool FromBin(CDataView& view, size_t maxValues = SIZE_MAX);

private:
    friend class CJsonReader;
    [[noreturn]] static void ThrowEndObj(const char* operation);
    void CheckNotEndObj(const char* operation) const;
    template <class T> T ToInteger() const;
    CJson& Grow(size_t index, size_t& budget);
    // known_new: the caller knows no member has this name, so none is searched.
    CJson& Member(const char* name, size_t& budget, bool known_new = false);
    void Parser(CDataView& view, int depth, size_t& budget);
    // Size of the binary form (what tobin refuses counts 0), reserved before
    // a reply is written.
    size_t BinSize() const;
    template <class Out> void WriteBin(Out& out) const;
};

// The text-to-number rule of the conversions and of the text reader:
// optional blanks and sign, digits, a decimal point, an exponent; the longest
// valid beginning counts, 0 when there is none. Ignores the locale; no nan,
// inf or hexadecimal words.
double StrToDouble(const char* text);
