// Axes over a plot area of width x height pixels on a fixed-metrics surface,
// with the mapping view the segment functions read.
#pragma once

#include "plot/series_segments.h"
#include "plot/xaxis.h"
#include "plot/yaxis.h"
#include "tests/plot/fixed_surface.h"

struct PlotArea {
    std::shared_ptr<libimg::containerbase> surface = MakeFixedSurface();
    libimg::xaxis x{surface};
    libimg::yaxis y{surface};
    libimg::segmentmap map;

    PlotArea(int width, int height, double xmin = 0, double xmax = 10, double ymin = 0,
             double ymax = 10)
    {
        x.tickarea.setposition(0, 0, width, 10, nullptr);
        y.tickarea.setposition(0, 0, 10, height, nullptr);
        x.setrange(xmin, xmax);
        y.min = ymin;
        y.max = ymax;
        map = libimg::segmentmap(x, y, width, height);
    }
};
