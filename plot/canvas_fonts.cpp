// The canvas's font table, its character operations and its configuration.
#include "plot/canvas.h"

#include "core/json.h"
#include "core/text_utils.h"

#include <stdexcept>
#include <string>

namespace libimg {

namespace {
constexpr uint32_t defaultheight = 11;
}

// Null when the selected index lies outside the table, as with an empty one; the pointer goes
// stale once loadconfig replaces m_fonts.
const fontdesc* canvas::currentfont() const
{
    return m_state.font < m_fonts.size() ? &m_fonts[static_cast<size_t>(m_state.font)] : nullptr;
}

bool canvas::setfont(const std::string& name)
{
    for (size_t i = 0; i < m_fonts.size(); ++i) {
        if (StrIEqual(m_fonts[i].name, name.c_str())) {
            if (i != m_state.font)
                record(op_font, static_cast<int>(low16(i)));
            m_state.font = i;
            // Keeps the caller's spelling rather than the table's, and getfont returns it.
            m_state.fontname = name;
            return true;
        }
    }
    m_state.font = 0;
    m_state.fontname = m_fonts.empty() ? std::string() : m_fonts[0].name;
    return false;
}

charmetrics canvas::charsize(char16_t character)
{
    const fontdesc* f = currentfont();
    if (!f)
        return {0, static_cast<int>(defaultheight)};
    return {f->glyphwidth(character), f->height};
}

charmetrics canvas::putchar(int x, int y, char16_t character)
{
    // Text shares the fill and stroke with shapes, so both are brought to the text colours before
    // the character.
    usefill(m_state.textbackground);
    usestroke(m_state.text);
    record(op_char, x, y, character);
    return charsize(character);
}

uint32_t canvas::fontheight()
{
    const fontdesc* f = currentfont();
    return f ? f->height : defaultheight;
}

void canvas::loadconfig(const CJson& cfg, const CJson& /*second*/)
{
    const CJson& mine = cfg.GetAt(m_name.c_str());
    const CJson& size = mine.GetAt("size");
    const bool resizing = size.type != CJson::JSON_ENDOBJ;
    int w = 0;
    int h = 0;
    if (resizing) {
        w = static_cast<int>(size.GetAt("w"));
        h = static_cast<int>(size.GetAt("h"));
        if (w <= 0 || h <= 0 || static_cast<uint32_t>(w) > maxside ||
            static_cast<uint32_t>(h) > maxside)
            throw std::runtime_error("canvas size " + std::to_string(w) + " x " +
                                     std::to_string(h) + " refused");
    }
    const CJson& fonts = mine.GetAt("fonts");
    const bool refonting = fonts.type == CJson::JSON_ARRAY && !fonts.children.empty();
    // Read into a local table before the resize below, so that metrics refused by an exception
    // leave both size and fonts untouched.
    fonttable table;
    if (refonting)
        table = readfonttable(fonts);

    if (resizing)
        resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (refonting) {
        m_fonts = std::move(table);
        // Makes states copied before the swap compare unequal even when index and name stay the
        // same, since the glyph widths may differ.
        ++m_state.fonttable;
        // The old index may mean another font in the new table, so the current name is looked up
        // again.
        setfont(getfont());
    }
}

} // namespace libimg
