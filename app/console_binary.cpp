#include "app/console_binary.h"

#include "core/console_writer.h"
#include "core/json.h"
#include "core/leading_integer.h"
#include "core/regex.h"
#include "core/string_format.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Halfway from the largest float to 2^128: from here on a value rounds to
// infinity, below it to a float (the largest one included).
constexpr double kFloatOverflow = 0x1.ffffffp127;

// Outside the float range the conversion would be undefined: an infinity of
// the value's sign instead.
float NarrowToFloat(double value)
{
    if (value >= kFloatOverflow)
        return std::numeric_limits<float>::infinity();
    if (value <= -kFloatOverflow)
        return -std::numeric_limits<float>::infinity();
    return float(value);
}

void SetUnsigned(VARIANT& v, uint32_t width, uint64_t value)
{
    if (width == 4) {
        v.vt = VT_UI4;
        v.ulVal = uint32_t(value);
    } else if (width == 2) {
        v.vt = VT_UI2;
        v.uiVal = uint16_t(value);
    } else {
        v.vt = VT_UI1;
        v.bVal = uint8_t(value);
    }
}

enum class Form { Byte, Hex, Int, Short, Double, Float };

struct NumberForm {
    Form form;
    const char* pattern;
};

// Tried in this order; the first whose pattern matches the whole element decides.
const NumberForm kForms[] = {
    {Form::Byte, "^[[:space:]]*([0-9+-]+)[[:space:]]*$"},
    {Form::Hex, "^[[:space:]]*([0-9a-fA-Fx]+)[[:space:]]*$"},
    {Form::Int, "^[[:space:]]*[(]int[)][[:space:]]*([0-9+-]+)[[:space:]]*$"},
    {Form::Short, "^[[:space:]]*[(]short[)][[:space:]]*([0-9+-]+)[[:space:]]*$"},
    {Form::Double, "^[[:space:]]*([0-9.e+-]+)[[:space:]]*$"},
    {Form::Float, "^[[:space:]]*([0-9.e+-]+)f[[:space:]]*$"},
};

} // namespace

VARIANT& ParseTypedValue(VARIANT& out, const std::string& element)
{
    VariantInit(&out);
    out.vt = VT_NULL;
    for (const NumberForm& f : kForms) {
        CRegex pattern(f.pattern);
        std::string digits;
        if (!pattern.Search(element.c_str()) || !pattern.GetGroup(1, digits))
            continue;
        // Integers are read saturated at the limits of int (the byte form) or
        // of int64_t, then cut to their width.
        switch (f.form) {
        case Form::Byte:
            SetUnsigned(out, 1, uint64_t(int64_t(LeadingInteger<int32_t>(digits.c_str()))));
            break;
        case Form::Hex: {
            std::wstring wide;
            Utf8ToWide(digits.c_str(), wide);
            uint32_t width = 1;
            const int64_t value = ParseNumberW(wide.c_str(), &width);
            SetUnsigned(out, width, uint64_t(value));
            break;
        }
        case Form::Int:
            SetUnsigned(out, 4, uint64_t(LeadingInteger<int64_t>(digits.c_str())));
            break;
        case Form::Short:
            SetUnsigned(out, 2, uint64_t(LeadingInteger<int64_t>(digits.c_str())));
            break;
        case Form::Double:
            out.vt = VT_R8;
            out.dblVal = StrToDouble(digits.c_str());
            break;
        case Form::Float:
            out.vt = VT_R4;
            out.fltVal = NarrowToFloat(StrToDouble(digits.c_str()));
            break;
        }
        break;
    }
    return out;
}

bool BuildBinaryMessage(const std::string& list, CDataWriter& writer)
{
    writer.pos = 0;
    for (const std::string& element : Split(list.c_str(), ',')) {
        VARIANT parsed;
        ParseTypedValue(parsed, element);
        VARIANT value;
        VariantInit(&value);
        const HRESULT hr = VariantCopy(&value, &parsed);
        VariantClear(&parsed);
        if (FAILED(hr))
            throw _com_error(hr);
        if (value.vt == VT_NULL)
            return false;
        writer.WriteVariant(value);
    }
    std::string echo;
    for (size_t i = 0; i < writer.pos; ++i)
        echo += StringFormat("%02X ", unsigned((*writer.buffer)[i]));
    ConsoleReply(echo + "\n");
    return true;
}
