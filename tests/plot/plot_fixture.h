// A plot on a real canvas for tests, with helpers to add series, fix the
// axes and read back the recorded display list.
#pragma once

#include "plot/canvas.h"
#include "plot/drawcmd.h"
#include "plot/plot.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Drives a real plot on a real canvas and reads back what it drew. Add and Fill put generated
// points into series, Fix turns autoscaling off and pins both axes, and RenderCommands redraws,
// empties the canvas's command buffer and decodes it. Call RenderCommands for one redraw's
// commands; after a plain Render they stay buffered and mix with those of the next one.
struct TestPlot {
    std::shared_ptr<libimg::canvas> canvas;
    libimg::plot p;

    explicit TestPlot(const char* name = "p", uint32_t w = 800, uint32_t h = 300)
        : canvas(std::make_shared<libimg::canvas>("")), p(canvas, name)
    {
        canvas->resize(w, h);
        // Drops what construction and resizing recorded, so the first RenderCommands starts with
        // the redraw's own commands.
        canvas->takecommands();
    }

    // A series of n points (x(i), y(i)).
    std::shared_ptr<libimg::dataplot> Add(size_t n, std::function<double(size_t)> x,
                                          std::function<double(size_t)> y,
                                          uint32_t color = 0xFF0000FF, const char* name = "s")
    {
        auto s = std::make_shared<libimg::dataplot>();
        s->color = color;
        s->name = name;
        Fill(*s, n, x, y);
        p.adddataplot(s);
        return s;
    }

    static void Fill(libimg::dataplot& s, size_t n, std::function<double(size_t)> x,
                     std::function<double(size_t)> y)
    {
        // Only fills setdata's container parameter; the lambda ignores it and computes both values
        // from the index.
        std::vector<int> idx(n);
        s.setdata(idx, n, [&](std::vector<int>&, size_t i) {
            return std::tuple<double, double>(x(i), y(i));
        });
    }

    // Fixed ranges on both axes.
    void Fix(double x0, double x1, double y0, double y1)
    {
        p.axisx.setautoscale(false);
        p.axisx.setrange(x0, x1);
        p.axisy.setautoscale(false);
        p.axisy.setmin(y0);
        p.axisy.max = y1;
    }

    void Render() { p.render(canvas->width(), canvas->height()); }

    // Renders and returns the commands of that redraw.
    std::vector<libimg::drawcmd> RenderCommands()
    {
        Render();
        return Decode(canvas->takecommands());
    }

    static std::vector<libimg::drawcmd> Decode(const std::vector<uint8_t>& bytes)
    {
        std::vector<libimg::drawcmd> out;
        auto f = [&](size_t o) { return uint16_t(bytes[o] | (bytes[o + 1] << 8)); };
        // Each command is five little-endian 16-bit words, so bytes 20 03 (hex) give 800. An
        // incomplete tail is ignored.
        for (size_t o = 0; o + 10 <= bytes.size(); o += 10)
            out.push_back(libimg::drawcmd{f(o), f(o + 2), f(o + 4), f(o + 6), f(o + 8)});
        return out;
    }

    static size_t Count(const std::vector<libimg::drawcmd>& cmds, uint16_t op)
    {
        size_t n = 0;
        for (const auto& c : cmds)
            n += c.opcode == op;
        return n;
    }
};
