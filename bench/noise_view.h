// One client's plots of the noise view over shared series, set up as the
// display context does, a redraw of one of them with the reply's binary
// form, and the whole view redrawn as the binjson handler redraws it (a plot
// whose series and view have not changed sends its last display list).
#pragma once

#include "core/data_writer.h"
#include "core/json.h"
#include "plot/canvas.h"
#include "plot/drawing_pool.h"
#include "plot/plot.h"

#include <memory>
#include <vector>

using NoiseSeriesPtr = std::shared_ptr<libimg::dataplot>;

// The series a noise view draws.
struct NoiseViewSeries {
    NoiseSeriesPtr histog[2];
    NoiseSeriesPtr spectrum[2];
    NoiseSeriesPtr maxhold[2];
    NoiseSeriesPtr wave[2];
    std::vector<NoiseSeriesPtr> avg;
    std::vector<NoiseSeriesPtr> rms;
    NoiseSeriesPtr rmsall;
};

inline const char* const kNoisePlotNames[] = {"n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms",
    "n2rmsall"};

class NoiseView {
public:
    explicit NoiseView(const NoiseViewSeries& s)
    {
        auto make = [&](const char* name, std::vector<NoiseSeriesPtr> series) {
            auto c = std::make_shared<libimg::canvas>("");
            c->resize(800, 300);
            auto p = std::make_unique<libimg::plot>(c, name);
            p->axisx.setminspan(3.0);
            for (auto& x : series)
                p->adddataplot(x);
            plots.push_back(std::move(p));
            return plots.back().get();
        };
        make("n2histog1", {s.histog[0]})->axisy.bottommargin = 0.01;
        make("n2histog2", {s.histog[1]})->axisy.bottommargin = 0.01;
        auto* fft = make("n2fft", {s.spectrum[0], s.spectrum[1], s.maxhold[0], s.maxhold[1]});
        fft->axisx.setminspan(1830.0);
        fft->axisy.setlog(true, 0.001);
        auto* wave = make("n2wave", {s.wave[0], s.wave[1]});
        wave->axisy.bottommargin = wave->axisy.topmargin = 0.5;
        make("n2avg", s.avg);
        make("n2rms", s.rms);
        make("n2rmsall", {s.rmsall});
        refresh.Parse(R"({"refresh": true})");
    }

    // One plot's redraw and the reply's binary form; returns its size.
    size_t Redraw(size_t i)
    {
        plots[i]->onjson(refresh, doc);
        CDataWriter out;
        out.WriteUint8(0x86);
        doc.tobin(out);
        return out.pos;
    }

    // The view as the page asks for it: one of the two RMS plots answers.
    void RedrawView()
    {
        for (size_t i = 0; i + 1 < plots.size(); ++i)
            Redraw(i);
    }

    std::vector<std::unique_ptr<libimg::plot>> plots;
    CJson doc;
    CJson refresh;
};
