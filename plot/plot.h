// One XY plot of one client: two axes, shared data series, two markers, a
// tooltip and reference lines, drawn onto its own surface and driven by the
// page's plot commands.
#pragma once

#include "plot/containerbase.h"
#include "plot/dataplot.h"
#include "plot/plot_drawstate.h"
#include "plot/plot_state.h"
#include "plot/series_segments.h"
#include "plot/winarea.h"
#include "plot/xaxis.h"
#include "plot/yaxis.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class CJson;

namespace libimg {

// The step rule's result: the step is 10^e x mantissa[k].
struct stepresult {
    int32_t e = 0;
    int32_t k = 1;

    static constexpr double mantissa[3] = {0.5, 1.0, 2.0};
    double value() const;
    // The next larger step of the 1-2-5 series.
    void next();
};

class plot : public plotstate {
public:
    // Throws std::runtime_error for a surface that is not a canvas.
    plot(std::shared_ptr<containerbase> surface, const char* name);
    ~plot();
    plot(const plot&) = delete;
    plot& operator=(const plot&) = delete;

    xaxis axisx;
    yaxis axisy;
    std::function<void(bool, bool)> onlogchange;
    std::recursive_mutex datalock;
    std::list<std::shared_ptr<dataplot>> series;
    std::shared_ptr<containerbase> surface;
    winarea legend;
    winarea plotarea;
    winarea markerbox0;
    winarea markerbox1;
    winarea tooltipbox;
    std::string name;
    std::list<std::vector<segment>> linesegs;
    std::list<std::vector<segment>> fillrects;
    // Off: every redraw asked for draws, also when the display list of the
    // last one is what it would draw.
    bool reusedrawing = true;
    // Redraws that drew, and redraws that sent the last display list again.
    uint64_t redrawsdrawn = 0;
    uint64_t redrawsresent = 0;

    // Series list.
    void adddataplot(std::shared_ptr<dataplot> s);
    std::shared_ptr<dataplot> getdataplot(int i);
    int addrefline(const refline& line);
    void setrangestart(uint32_t start);

    // Marks the plot for a rebuild; empties its reply members.
    void invalidate(CJson& reply);
    void invalidateaxes();

    // View changes in plot-area pixels.
    void zoom(int x, int y, int w, int h);
    void pan(int dx, int dy);

    plotpoint nearestpoint(pixelpair pixel);
    plotpoint nearestpointwithin(pixelpair pixel);
    void setmarker(pixelpair pixel);
    void setmarker2(pixelpair pixel);

    // Applies the plot command of a binjson document and, when it asks for
    // a redraw, writes the display list and the plot state into reply.
    // Returns false when the command was refused (logged); the plot is then
    // marked for a rebuild and its reply members are null.
    bool onjson(const CJson& cmd, CJson& reply);

    // Redraw (full rebuild, or a repaint of the plot area when nothing
    // about the view changed).
    void render(uint32_t width, uint32_t height);

    // (largest last x, smallest first x) and (largest y, smallest y) over
    // the visible series with points; NaN when there is none. Non-finite
    // values are skipped.
    std::pair<double, double> xrange();
    std::pair<double, double> yrange();

    std::pair<int32_t, int32_t> topixel(std::pair<double, double> xy);
    std::pair<double, double> topixelf(double x, double y);
    std::pair<double, double> tovalue(int32_t px, int32_t py);
    void drawreflines();

    // Axis layout.
    static stepresult nicestep(double raw);
    void drawyaxis();
    double xstep(int32_t availx, double min, double max);
    void drawxaxis();

    // Markers and tooltip.
    void drawmarkers();
    void drawtooltip();
    pixelpair markerboxpos0(uint32_t w, uint32_t h);
    pixelpair markerboxpos1(uint32_t w, uint32_t h);
    pixelpair tooltipboxpos(uint32_t w, uint32_t h);

protected:
    // A redraw at (width, height): true when nothing it would draw has
    // changed since the last one, whose display list is then to be sent
    // again; else render draws and drawn receives the display list. What
    // onjson answers with; a test reaches it without a command.
    bool redraw(uint32_t width, uint32_t height, std::vector<uint8_t>& drawn);

private:
    // A label box beside a point: the point's pixel, its quadrant and the
    // box's top-left toward the plot's centre.
    struct boxplace {
        pixelpair point;
        int quadrant = 0;
        pixelpair box;
    };
    boxplace besidepoint(const plotpoint& p, int32_t w, int32_t h);
    plotpoint nearest(pixelpair pixel, double best);
    void placemarker(plotpoint& marker, pixelpair pixel);
    void rebuildranges();
    void drawnoroom();
    void drawgridlines();
    void drawsegments();
    void runseriestasks();
    void drawpoint(plotpoint& p, winarea& box, const std::string& text, int which);
    std::string pointtext(const plotpoint& p);
    int ydigits(double y);
    void replystate(CJson& reply);
    void applycommand(const CJson& c, bool& viewchange);

    // The drawing of redraw, its locks held and current taken (known: the
    // surface told its state).
    bool draw(uint32_t width, uint32_t height, bool known, std::vector<uint8_t>& drawn);
    // render with its locks held by the caller.
    void renderheld(uint32_t width, uint32_t height);
    // The state, under the locks of render; false for a surface that cannot
    // tell its own.
    bool takestate(uint32_t width, uint32_t height, drawstate& out);
    // The display list of the last redraw and the state it began from,
    // valid while that redraw left the state as it found it.
    struct lastdrawing {
        bool valid = false;
        drawstate state;
        std::vector<uint8_t> commands;
    };
    lastdrawing last;
    // The state compared at each redraw, kept for its storage.
    drawstate current;

};

} // namespace libimg
