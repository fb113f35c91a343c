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

const fontdesc* canvas::currentfont() const
{
    return m_fontindex < m_fonts.size() ? &m_fonts[static_cast<size_t>(m_fontindex)] : nullptr;
}

bool canvas::setfont(const std::string& name)
{
    for (size_t i = 0; i < m_fonts.size(); ++i) {
        if (StrIEqual(m_fonts[i].name, name.c_str())) {
            if (i != m_fontindex)
                record(op_font, static_cast<int>(low16(i)));
            m_fontindex = i;
            m_fontname = name;
            return true;
        }
    }
    m_fontindex = 0;
    m_fontname = m_fonts.empty() ? std::string() : m_fonts[0].name;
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
    usefill(m_textbkcolor);
    usestroke(m_textcolor);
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
    fonttable table;
    if (refonting)
        table = readfonttable(fonts);

    if (resizing)
        resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (refonting) {
        m_fonts = std::move(table);
        ++m_fonttable;
        setfont(getfont());
    }
}

} // namespace libimg
