/*
 * Builds font tables from JSON and answers glyph widths from them. The built-in description and a
 * configured array both pass through readfonttable, which turns each element into a font and
 * refuses the whole array with an exception as soon as one has unusable metrics. The checks made
 * while reading are what the fallback in glyphwidth relies on.
 */
#include "plot/font_table.h"

#include "core/json.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace libimg {

int fontdesc::glyphwidth(char16_t character) const
{
    // With firstchar 32, 'A' (65) is index 33; a character before firstchar goes negative and
    // takes the fallback.
    const int i = static_cast<int>(character) - firstchar;
    if (i >= 0 && static_cast<size_t>(i) < glyphs.size())
        return glyphs[static_cast<size_t>(i)].width;
    return glyphs.size() > 2 ? glyphs[2].width : 0;
}

namespace {

[[noreturn]] void refuse(const std::string& font, const char* why)
{
    throw std::runtime_error("font metrics refused: \"" + font + "\" " + why);
}

fontdesc readfont(const CJson& element)
{
    fontdesc f;
    f.name = static_cast<std::string>(element.GetAt("name"));
    const CJson& desc = element.GetAt("fontdesc");
    f.firstchar = static_cast<uint16_t>(static_cast<int>(desc.GetAt("firstchar")));
    f.lastchar = static_cast<uint16_t>(static_cast<int>(desc.GetAt("lastchar")));
    f.bpp = static_cast<uint16_t>(static_cast<int>(desc.GetAt("bpp")));
    const int height = static_cast<int>(desc.GetAt("height"));
    // Checked before narrowing, which would turn 65536 into 0.
    if (height < 1 || height > std::numeric_limits<uint16_t>::max())
        refuse(f.name, "has no usable height");
    f.height = static_cast<uint16_t>(height);
    const CJson& entries = desc.GetAt("entry");
    if (entries.type != CJson::JSON_ARRAY)
        refuse(f.name, "has no glyph entries");
    f.glyphs.reserve(entries.children.size());
    for (const CJson& entry : entries.children) {
        const int width = static_cast<int>(entry.GetAt("width"));
        if (width < 0 || width > std::numeric_limits<int16_t>::max())
            refuse(f.name, "has a glyph of unusable width");
        fontglyph g;
        g.width = static_cast<int16_t>(width);
        f.glyphs.push_back(g);
    }
    // Guarantees the third glyph, whose width stands in for characters outside the table.
    if (f.glyphs.size() < 3)
        refuse(f.name, "has fewer than three glyphs");
    // Looked up like any character, so a font that does not cover the space is judged by its third
    // glyph.
    if (f.glyphwidth(u' ') <= 0)
        refuse(f.name, "has a space of no width");
    return f;
}

} // namespace

fonttable readfonttable(const CJson& fonts)
{
    if (fonts.type != CJson::JSON_ARRAY)
        throw std::runtime_error("font metrics refused: not an array");
    fonttable table;
    table.reserve(fonts.children.size());
    for (const CJson& element : fonts.children)
        table.push_back(readfont(element));
    return table;
}

fonttable builtinfonttable()
{
    CJson doc;
    if (!doc.Parse(builtinfonts))
        throw std::logic_error("built-in font description: " + doc.error);
    return readfonttable(doc);
}

} // namespace libimg
