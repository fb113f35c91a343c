// A surface of fixed metrics for tests that need a surface but not a canvas:
// every character is 6 x 11 pixels; fonts "a" and "b" exist.
#pragma once

#include "plot/containerbase.h"

#include <memory>
#include <string>
#include <vector>

class FixedSurface : public libimg::containerbase {
public:
    void resize(uint32_t w, uint32_t h) override { m_w = w, m_h = h; }
    uint32_t width() override { return m_w; }
    uint32_t height() override { return m_h; }
    void fillrect(int, int, int, int, uint32_t) override {}
    void line(int, int, int, int, uint32_t) override {}
    void linew(int, int, int, int, uint32_t, uint32_t) override {}
    // Returns the same metrics as measuring, so code that advances by the result lays text out as
    // it would on a drawing surface.
    libimg::charmetrics putchar(int, int, char16_t c) override { return charsize(c); }
    libimg::charmetrics charsize(char16_t) override { return {6, 11}; }
    uint32_t fontheight() override { return 11; }
    void circle(int, int, int, uint32_t, bool, uint8_t) override {}
    void rect(int, int, int, int, uint16_t, uint32_t, uint32_t) override {}
    bool setfont(const std::string& name) override
    {
        // Failed selections count too, so a test can tell how often a font was asked for.
        ++setfontcalls;
        const bool found = name == "a" || name == "b";
        // An unknown name selects "a" as well as returning false, so getfont then reports "a", not
        // the earlier font.
        m_font = found ? name : "a";
        return found;
    }
    std::string getfont() override { return m_font; }
    void settextcolor(uint32_t, uint32_t) override {}
    uint32_t getbkcolor() override { return 0xFFFFFFFF; }
    void setbkcolor(uint32_t) override {}
    const char* classname() override { return "FixedSurface"; }
    void loadconfig(const CJson&, const CJson&) override {}
    const char* getname() override { return "fixed"; }
    void setname(const std::string&) override {}
    // Drawing calls leave no trace here, so there is nothing to hand over.
    std::vector<uint8_t> takecommands() override { return {}; }
    void drawgrid(int, int, const libimg::colorgrid&) override {}

    int setfontcalls = 0;

private:
    uint32_t m_w = 800;
    uint32_t m_h = 300;
    std::string m_font = "a";
};

inline std::shared_ptr<libimg::containerbase> MakeFixedSurface()
{
    // Each call makes a new surface. PlotArea passes one to both axes, so a font selected through
    // one axis is also the current font for the other.
    return std::make_shared<FixedSurface>();
}
