// The JSON text printer: compact or indented by 2 blanks per level.
#include "core/json.h"

#include "core/json_number.h"

namespace {

const char kHex[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Writes the low 16 bits alone, so a larger code point must be split first. The array has no
// terminating NUL, hence the append by size.
void AppendUnicodeEscape(std::string& out, uint32_t unit)
{
    char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15],
                   kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(esc, sizeof esc);
}

void AppendCodePointEscape(std::string& out, uint32_t cp)
{
    if (cp > 0xFFFF) {
        // 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give
        // de00.
        cp -= 0x10000;
        AppendUnicodeEscape(out, 0xD800 + (cp >> 10));
        AppendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        AppendUnicodeEscape(out, cp);
    }
}

void AppendEscaped(std::string& out, const std::string& text)
{
    // Read as unsigned, since a plain char may be signed and bytes from 0x80 would then compare as
    // below 0x20.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            const auto* run = p;
            while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
                ++p;
            out.append(reinterpret_cast<const char*>(run), size_t(p - run));
            continue;
        }
        // The byte is consumed before it is judged, so each branch below moves forward, malformed
        // input included.
        ++p;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case 0x08: out += "\\b"; continue;
        case 0x0C: out += "\\f"; continue;
        case 0x0A: out += "\\n"; continue;
        case 0x0D: out += "\\r"; continue;
        case 0x09: out += "\\t"; continue;
        }
        if (c < 0x20) {
            AppendUnicodeEscape(out, c);
            continue;
        }
        int follow;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            follow = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
            cp = c & 0x07;
        } else {
            AppendUnicodeEscape(out, 0xFFFD);   // cannot start a sequence
            continue;
        }
        int got = 0;
        while (got < follow && p < end && (*p & 0xC0) == 0x80) {
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
            ++got;
        }
        // A sequence cut short leaves the byte that cut it for the next turn.
        if (got < follow || cp > 0x10FFFF)
            cp = 0xFFFD;
        AppendCodePointEscape(out, cp);
    }
}

void AppendIndent(std::string& out, int depth)
{
    out += '\n';
    out.append(size_t(2 * depth), ' ');
}

} // namespace

// The surrounding quotes are left to the caller.
std::string CJson::EscapeString(const std::string& text)
{
    std::string out;
    AppendEscaped(out, text);
    return out;
}

std::string CJson::tostring(bool pretty) const
{
    std::string out;
    int depth = 0;
    tostring(out, depth, pretty);
    return out;
}

void CJson::tostring(std::string& out, int& depth, bool pretty) const
{
    switch (type) {
    case JSON_NULL:
        out += "null";
        return;
    case JSON_BOOL:
        out += flag ? "true" : "false";
        return;
    case JSON_STRING:
        out += '"';
        AppendEscaped(out, text);
        out += '"';
        return;
    case JSON_NUMBER:
        AppendJsonNumber(out, number, format);
        return;
    case JSON_BINARY:
        // Bytes 0A FF print as "0AFF". JSON has no binary type, so reading this back gives a
        // string.
        out += '"';
        for (uint8_t b : bytes) {
            out += kHexUpper[b >> 4];
            out += kHexUpper[b & 15];
        }
        out += '"';
        return;
    case JSON_OBJECT:
    case JSON_ARRAY:
        break;
    default:
        ThrowEndObj("tostring()");
    }
    bool object = type == JSON_OBJECT;
    out += object ? '{' : '[';
    ++depth;
    if (pretty)
        AppendIndent(out, depth);
    bool first = true;
    // Indexing past the end of an object through GetAt(int) adds children without names, which
    // have no JSON form and are skipped. The comma therefore depends on what was printed, not on
    // the child's place in the list.
    for (const CJson& child : children) {
        if (object && child.name.empty())
            continue;
        if (!first) {
            out += ',';
            if (pretty)
                AppendIndent(out, depth);
        }
        first = false;
        if (object) {
            out += '"';
            AppendEscaped(out, child.name);
            out += "\":";
        }
        child.tostring(out, depth, pretty);
    }
    --depth;
    // The closing bracket lines up with the line that opened it, so the depth must drop first:
    // {"a":[1]} puts 1 after four blanks and ] after two.
    if (pretty)
        AppendIndent(out, depth);
    out += object ? '}' : ']';
}
