// The surface that records every drawing call as display-list commands for
// the page to replay on the canvas element of the same name.
#pragma once

#include "plot/containerbase.h"
#include "plot/drawcmd.h"
#include "plot/font_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace libimg {

class canvas : public containerbase {
public:
    // Largest width or height accepted, and the most commands reserved at a
    // resize.
    static constexpr uint32_t maxside = 8192;
    static constexpr uint64_t maxreserve = uint64_t(1) << 21;

    explicit canvas(const char* name);

    // Throws std::out_of_range for a width or height of 0 or above maxside.
    void resize(uint32_t width, uint32_t height) override;
    uint32_t width() override { return m_state.width; }
    uint32_t height() override { return m_state.height; }
    void fillrect(int x1, int y1, int x2, int y2, uint32_t color) override;
    void line(int x1, int y1, int x2, int y2, uint32_t color) override;
    void linew(int x1, int y1, int x2, int y2, uint32_t color, uint32_t width) override;
    charmetrics putchar(int x, int y, char16_t character) override;
    charmetrics charsize(char16_t character) override;
    uint32_t fontheight() override;
    void circle(int x, int y, int radius, uint32_t color, bool filled, uint8_t parameter) override;
    void rect(int x1, int y1, int x2, int y2, uint16_t style, uint32_t fillcolor,
              uint32_t strokecolor) override;
    bool setfont(const std::string& name) override;
    std::string getfont() override { return m_state.fontname; }
    void settextcolor(uint32_t background, uint32_t color) override;
    uint32_t getbkcolor() override { return m_state.background; }
    void setbkcolor(uint32_t color) override;
    const char* classname() override { return "libimg::canvas"; }
    // Takes cfg[name]: "size" {"w", "h"} resizes, a non-empty "fonts" array
    // replaces the font table. Throws std::runtime_error (nothing changed)
    // for a malformed member, a refused size or unusable font metrics.
    void loadconfig(const CJson& cfg, const CJson& second) override;
    const char* getname() override { return m_name.c_str(); }
    void setname(const std::string& name) override { m_name = name; }
    std::vector<uint8_t> takecommands() override;
    void drawgrid(int x, int y, const colorgrid& grid) override;
    bool drawstate(surfacestate& state, size_t& pending) override;

    // The commands recorded since the last resize or takecommands.
    const std::vector<drawcmd>& commands() const { return m_cmds; }
    const fonttable& fonts() const { return m_fonts; }

private:
    void record(uint16_t op, int a = 0, int b = 0, int c = 0, int d = 0);
    void usestroke(uint32_t color);
    void usefill(uint32_t color);
    void usewidth(uint32_t width);
    void recordrect(uint16_t op, int x1, int y1, int x2, int y2);
    const fontdesc* currentfont() const;

    std::vector<drawcmd> m_cmds;
    std::string m_name;
    fonttable m_fonts;

protected:
    // Everything its commands depend on besides the calls and the commands
    // not yet taken: what drawstate gives whole.
    surfacestate m_state;
};

} // namespace libimg
