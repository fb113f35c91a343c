// Two clients of one engine get the same requests, one after the other; the
// second draws every redraw afresh. Whatever the sequence of page commands,
// settings, refreshes and new series data, the first, which sends a plot's
// last display list again where nothing it draws has changed, must get the
// very bytes the second gets.
#include "app/binary_commands.h"
#include "app/wsdata.h"

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "net/websocket.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/app/binjson_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented builds run much slower, so they take a shorter sequence.
constexpr int kSteps = 700;
#else
constexpr int kSteps = 2500;
#endif

// NextRequest can also pick the index one past the end, which stands for a request without a
// menusel.
const char* const kMenus[] = {"menuTrigger", "menu_noise2", "print", "menu_noise"};

struct PlotName {
    const char* name;
    int series; // the most any of the plots of that name has
};
// PlotCommand draws series indices up to and including this count, so some of them point one past
// the last series on purpose.
const PlotName kPlots[] = {{"trg", 2},     {"cf", 3},     {"n2histog1", 1}, {"n2histog2", 1},
                           {"n2fft", 4},   {"n2wave", 2}, {"n2avg", 3},     {"n2rms", 3}};

// All random choices come from this one generator, so an added or removed draw changes everything
// after it. The standard leaves the distributions' algorithms open, and several draws may sit in
// one argument list, so a seed repeats its sequence only with the same compiler and standard
// library.
class Random {
public:
    explicit Random(uint32_t seed) : rng(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(rng); }
    double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    const char* Bool() { return Chance(0.5) ? "true" : "false"; }
    std::string Num(double lo, double hi) { return StringFormat("%.6g", Real(lo, hi)); }

    std::mt19937 rng;
};

// TOVRIN_REUSE_SEED picks another sequence.
uint32_t Seed()
{
    // An unset or empty variable gives the fixed default. The main test prints the seed when it
    // fails, so that the run can be repeated.
    const char* seed = std::getenv("TOVRIN_REUSE_SEED");
    return seed && *seed ? uint32_t(std::strtoul(seed, nullptr, 10)) : 20240611u;
}

// The members in which two reply documents differ, for the failure report.
std::string Differences(const Bytes& a, const Bytes& b)
{
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? "" : "one reply is empty";
    CJson da, db;
    CDataView va(a.data(), 0, uint32_t(a.size())), vb(b.data(), 0, uint32_t(b.size()));
    // The document starts after the leading code byte.
    va.pos = vb.pos = 1;
    if (!da.FromBin(va) || !db.FromBin(vb))
        return "a reply does not parse";
    std::string out;
    auto bi = db.children.begin();
    // Members are paired by position, not by name. One that only the first reply has shifts the
    // pairing, so the members after it may be listed too; extra members at the end of the second
    // reply are not listed.
    for (const CJson& m : da.children) {
        if (bi == db.children.end() || m.tostring() != bi->tostring())
            out += m.name + " ";
        if (bi != db.children.end())
            ++bi;
    }
    return out;
}

// Both clients share one engine and one applock, but each has its own plots with their axes,
// markers and canvas sizes. A request sent to one must therefore go to the other as well, with no
// engine change in between, or their replies differ for reasons that have nothing to do with
// reuse.
class ReusedReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before Init so that no acquisition thread changes data between the two replies; the
        // tests play that part themselves with Event and Refresh.
        e->start_daq_thread = false;
        CJson config = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}]})");
        ASSERT_TRUE(e->Init(config));
        OnClientConnect(e.get(), &applock, reusing.get());
        OnClientConnect(e.get(), &applock, drawing.get());
        // The only difference between the two clients. The main test checks at its end that none
        // of these plots ever sent a list again.
        for (libimg::plot& p : drawing->Data().plots)
            p.reusedrawing = false;
        for (uint32_t slot = 0; slot < 3; ++slot)
            Event(slot);
        Refresh();
    }

    // Calls the command handler directly, without a socket. The position starts at 1 because the
    // handler expects the 0x06 code to have been read already.
    Bytes Send(CPortIO_WebSocket<wsdata>& c, const Bytes& message)
    {
        CDataView view(message.data(), 0, uint32_t(message.size()));
        unsigned long pos = 1;
        return CmdBinJson(view, pos, &c);
    }

    // An event in the slot: a random baseline and noise per channel and a
    // step at a random sample, so the trigger model fires.
    void Event(uint32_t slot)
    {
        const uint32_t code = uint32_t(r.Int(0, 3));
        const uint32_t samples = SamplesPerChannel(code);
        // These limits keep the step clear of the first 31 and the last 60 samples, where the
        // trigger model does not arm.
        const uint32_t p = uint32_t(r.Int(40, int(samples) - 80));
        const uint32_t step = uint32_t(r.Int(0, 1500));
        const uint32_t base = uint32_t(r.Int(100, 2000));
        const uint32_t seed = uint32_t(r.Int(0, 1 << 30));
        PackEvent(e->records[slot], code, [&](uint32_t ch, uint32_t i) {
            // A multiplicative hash whose top 4 bits give noise from 0 to 15. It depends only on
            // sample, channel and seed, so the number of samples does not affect the random
            // sequence.
            const uint32_t noise = (i * 2654435761u + ch * 40503u + seed) >> 28;
            // Only every third channel gets the step. The largest value is 2000 + 15 + 1500 = 3515
            // plus the channel number.
            return base + ch + noise + (ch % 3 == 0 && i >= p ? step : 0);
        });
        e->DaqElaborate(slot);
    }

    // The acquisition's refresh, under the plot lock as its thread takes it.
    void Refresh()
    {
        // The statistics are updated before the plot lock is taken; the five plot updates then run
        // under a single hold of it.
        e->UpdateStatistics();
        lib::unique_lock hold(*e->plotlock);
        e->UpdateHistogPlot();
        e->UpdateFftPlot();
        e->UpdateWavePlot();
        e->UpdateAvg();
        e->UpdateRms();
    }

    // The series ChangeSeries may pick from. One that is missing here is changed only by Event and
    // Refresh, so a new engine series has to be added to this list to be covered.
    std::vector<std::shared_ptr<libimg::dataplot>> AllSeries()
    {
        CTriggerEmulator& t = e->trigger;
        std::vector<std::shared_ptr<libimg::dataplot>> all{t.trace[0], t.trace[1], t.slope, t.armedplot,
                                                           t.inhibitplot, e->rmsallplot};
        for (int i = 0; i < 2; ++i)
            all.insert(all.end(), {e->histogplot[i], e->fftplot[i], e->maxplot[i], e->waveplot[i]});
        all.insert(all.end(), e->avgplot.begin(), e->avgplot.end());
        all.insert(all.end(), e->rmsplot.begin(), e->rmsplot.end());
        return all;
    }

    // One series changed as the engine changes series: new points, a new
    // name, a colour or width written under its lock.
    void ChangeSeries()
    {
        const auto all = AllSeries();
        libimg::dataplot& s = *all[size_t(r.Int(0, int(all.size()) - 1))];
        // Points get two of the five cases, so they change twice as often as a name, a colour or a
        // width.
        switch (r.Int(0, 4)) {
        case 0:
        case 1: {
            // The size can be 0, which leaves the series empty.
            std::vector<double> y(size_t(r.Int(0, 300)));
            // The small scale brings values near 1e-3. About a sixth of the values are negative at
            // either scale, which a logarithmic axis cannot place, and a few are NaN.
            const double scale = r.Chance(0.2) ? 1e-3 : r.Real(1, 3000);
            for (double& v : y)
                v = r.Chance(0.02) ? std::nan("") : r.Real(-0.2, 1) * scale;
            const double x0 = r.Real(-50, 50);
            const double dx = r.Chance(0.5) ? 1.0 : r.Real(0.1, 40);
            s.setdata(y, y.size(), [&](std::vector<double>& v, size_t i) {
                return std::tuple<double, double>(x0 + dx * double(i), v[i]);
            });
            break;
        }
        case 2:
            // The fixed name comes up half the time, so a series is sometimes given the name it
            // already has.
            s.setname(r.Chance(0.5) ? "brd1 ch2" : StringFormat("s%d", r.Int(0, 99)));
            break;
        case 3: {
            // Writing the field directly bypasses the series' own setters, so this case takes the
            // lock and raises the version itself.
            lib::unique_lock hold(*s.lock);
            s.color = r.Chance(0.5) ? 0xFF0000FF : 0xFF004D80;
            ++s.version;
            break;
        }
        default: {
            // A writer that forgets the change count: the attributes the
            // drawing reads are compared as they stand.
            lib::unique_lock hold(*s.lock);
            s.width = uint32_t(r.Int(1, 4));
            break;
        }
        }
    }

    // A value of the page state the readout or the hardware changes: the
    // rate, a board's registers as last read.
    void ChangeState()
    {
        // Needs at least one board, which the crate description below provides.
        BOARDINFO& b = e->boards.begin()->second;
        switch (r.Int(0, 4)) {
        case 0:
            e->rate = r.Chance(0.3) ? 0.0 : r.Real(0, 5000);
            break;
        case 1:
            // Two readings packed in one word, one in the low 16 bits and one in the high 16.
            b.temperature = uint32_t(r.Int(20, 60)) | uint32_t(r.Int(20, 60)) << 16;
            break;
        case 2:
            b.eventnumber = uint32_t(r.Int(0, 1 << 20));
            break;
        case 3:
            b.status = r.Chance(0.5) ? STATUS_RUN | STATUS_READY : STATUS_BUSY;
            break;
        default:
            b.error = r.Chance(0.5);
            break;
        }
    }

    void ChangeSetting()
    {
        struct Pick {
            const char* path;
            std::string value;
        };
        // Every value is drawn on each call although only one is used, so adding an entry shifts
        // the random sequence that follows.
        const Pick picks[] = {
            {"one_plot", r.Bool()},
            {"selbrd.0", std::to_string(r.Int(0, 2))},
            {"selch.1", std::to_string(r.Int(0, 63))},
            {"seltrgbrd", std::to_string(r.Int(0, 2))},
            {"seltrgch.0", std::to_string(r.Int(0, 63))},
            {"delaytrg", std::to_string(r.Int(1, 6))},
            {"leveltrg", std::to_string(r.Int(2, 60))},
            {"falledge", r.Bool()},
            {"seltrgmode", std::to_string(r.Int(0, 1))},
            {"stop_live", r.Bool()},
            {"seldata", std::to_string(r.Int(0, 1))},
            {"num_fft", std::to_string(r.Int(1, 8))},
            {"fft_average", r.Bool()},
        };
        const Pick& p = picks[r.Int(0, int(std::size(picks)) - 1)];
        // The setting goes to the engine both clients share, so it needs no second call for the
        // other client.
        e->Set(p.path, p.value.c_str());
        // Written directly as well as through Set, so that reuse cannot depend on Set having been
        // called.
        if (r.Chance(0.3))
            e->one_plot = r.Chance(0.5);
    }

    // Both clients' replies to the request; they must be the same bytes.
    void Expect(const std::string& text, const char* context)
    {
        // The reusing client always answers first. A failed ASSERT leaves only this helper, not
        // the calling test, so the requests after it are still sent.
        const Bytes message = BinJsonRequest(text);
        const Bytes a = Send(*reusing, message);
        const Bytes b = Send(*drawing, message);
        ASSERT_TRUE(a == b) << context << ": " << text << "\ndiffering: " << Differences(a, b);
    }

    // A font table the page might send: both fonts of the plots, every
    // character of one width.
    std::string Fonts()
    {
        std::string t = "[";
        for (const char* name : {"10px sans-serif", "15px Arial"}) {
            t += StringFormat(R"({"name": "%s", "fontdesc": {"firstchar": 32, "lastchar": 127, "bpp": 0, "height": %d, "entry": [)",
                              name, r.Int(8, 20));
            const int w = r.Int(4, 10);
            // Characters 32 to 127 make 96 entries, with no comma after the last one.
            for (int c = 32; c <= 127; ++c)
                t += StringFormat(R"({"width": %d}%s)", w, c < 127 ? "," : "");
            t += "]}}";
            // Separates the two fonts. Both names start with '1', so the second character is
            // needed to tell them apart.
            t += name[0] == '1' && name[1] == '0' ? "," : "";
        }
        return t + "]";
    }

    // Within a few pixels of a point of one of the plot's series, where a
    // tooltip finds it.
    libimg::pixelpair NearAPoint(const char* name)
    {
        size_t i = 0;
        // The search has no bound: name must be one of kPlotNames.
        while (std::string(wsdata::kPlotNames[i]) != name)
            ++i;
        // The two RMS views answer to the same page name, and one_plot decides which of them is
        // showing.
        if (i == wsdata::PLOT_RMS && e->one_plot)
            i = wsdata::PLOT_RMSALL;
        // The reusing client's plot serves for both, since both have received the same commands
        // and so have the same axes.
        libimg::plot& p = reusing->Data().plots[i];
        const auto s = p.getdataplot(r.Int(0, int(p.series.size()) - 1));
        // Stays at the origin if the series has no points, which ChangeSeries can bring about.
        libimg::point at{0, 0};
        {
            lib::shared_lock hold(*s->lock);
            if (!s->points.empty())
                at = s->points.at(size_t(r.Int(0, int(s->points.size()) - 1)));
        }
        const auto px = p.topixel(at);
        // Up to two pixels off, so that the tooltip has to search for the point instead of hitting
        // it exactly.
        return {px.first + r.Int(-2, 2), px.second + r.Int(-2, 2)};
    }

    // One plot's command: a few of the members the page sends.
    std::string PlotCommand(const PlotName& p)
    {
        std::vector<std::string> m;
        const int n = r.Int(1, 3);
        // The same member can be drawn more than once, so a command may carry a repeated key.
        for (int k = 0; k < n; ++k) {
            switch (r.Int(0, 13)) {
            case 0:
                // The ranges meet at 50, so min never exceeds max here.
                m.push_back(StringFormat(R"("axisx": {"min": %s, "max": %s, "autoscale": %s, "live": %s, "livemax": %s})",
                                         r.Num(-100, 50).c_str(), r.Num(50, 5000).c_str(), r.Bool(), r.Bool(),
                                         r.Num(0, 4000).c_str()));
                break;
            case 1:
                // The optional part is a temporary string whose c_str() is passed on. It lives
                // until the end of the whole push_back statement, so the pointer is still good
                // when the outer format reads it.
                m.push_back(StringFormat(R"("axisy": {"min": %s, "max": %s, "autoscale": %s%s})", r.Num(-10, 1).c_str(),
                                         r.Num(2, 3000).c_str(), r.Bool(),
                                         r.Chance(0.5) ? StringFormat(R"(, "log": %s, "logmin": %s)", r.Bool(),
                                                                      r.Num(0.0001, 10).c_str())
                                                             .c_str()
                                                       : ""));
                break;
            case 2:
                m.push_back(StringFormat(R"("axisy": {"log": %s})", r.Bool()));
                break;
            case 3:
                m.push_back(StringFormat(R"("axisx": {"live": %s})", r.Bool()));
                break;
            case 4: {
                std::string v = R"("visible": [)";
                // The list has 0 to series + 1 entries, so it can be shorter or longer than the
                // plot's series.
                for (int i = 0, c = r.Int(0, p.series + 1); i < c; ++i)
                    v += std::string(i ? "," : "") + (r.Chance(0.8) ? "true" : "false");
                m.push_back(v + "]");
                break;
            }
            case 5:
                m.push_back(StringFormat(R"("visible%d": %s)", r.Int(0, p.series), r.Chance(0.7) ? "true" : "false"));
                break;
            case 6:
                // Data runs from -1 to series, so a marker can name no valid series at either end.
                m.push_back(StringFormat(R"("marker_prt": [{"data": %d, "x": %s, "y": %s}, {"data": %d, "x": %s, "y": %s}])",
                                         r.Int(-1, p.series), r.Num(-30, 600).c_str(), r.Num(-10, 3000).c_str(),
                                         r.Int(-1, p.series), r.Num(-30, 600).c_str(), r.Num(-10, 3000).c_str()));
                break;
            case 7:
                // A rectangle of no size is sent on purpose in some of the zooms; the random ones
                // can also have a width or height of 0.
                if (r.Chance(0.3))
                    m.push_back(R"("zoom": {"x": 0, "y": 0, "w": 0, "h": 0})");
                else
                    m.push_back(StringFormat(R"("zoom": {"x": %d, "y": %d, "w": %d, "h": %d})", r.Int(0, 300),
                                             r.Int(0, 200), r.Int(0, 300), r.Int(0, 200)));
                break;
            case 8:
                m.push_back(StringFormat(R"("pan": {"x": %d, "y": %d})", r.Int(-80, 80), r.Int(-60, 60)));
                break;
            case 9:
                m.push_back(StringFormat(R"("marker": {"n": %d, "x": %d, "y": %d})", r.Int(0, 1), r.Int(-5, 500),
                                         r.Int(-5, 300)));
                break;
            case 10:
            case 11: {
                // Most tooltips aim at a drawn point. The others land anywhere, also beyond a
                // small canvas.
                const libimg::pixelpair at = r.Chance(0.7) ? NearAPoint(p.name) : libimg::pixelpair{r.Int(0, 500), r.Int(0, 300)};
                m.push_back(StringFormat(R"("tooltip": {"x": %d, "y": %d})", at.first, at.second));
                break;
            }
            case 12:
                m.push_back(R"("delmarker": true)");
                break;
            default:
                m.push_back(R"("refresh": true)");
                break;
            }
        }
        std::string c = std::string("\"") + p.name + "\": {";
        for (size_t i = 0; i < m.size(); ++i)
            c += (i ? ", " : "") + m[i];
        return c + "}";
    }

    // A plot command that plot refuses.
    static std::string Refusal(const char* plot)
    {
        // The text is valid JSON and parses; it is the object in place of the number for x that
        // the plot refuses.
        return StringFormat(R"("%s": {"zoom": {"x": {}, "y": 0, "w": 10, "h": 10}})", plot);
    }

    // A request as the page sends them: mostly polls of the current menu,
    // then commands to its plots, new canvas sizes and fonts, other menus,
    // a value the plots refuse.
    std::string NextRequest()
    {
        // The menu stays the same over about ten requests, which gives the polls an unchanged view
        // to find. Int includes its upper limit, so the index can equal the size of kMenus.
        if (r.Chance(0.1))
            menu = r.Int(0, int(std::size(kMenus)));
        std::vector<std::string> m;
        if (menu < int(std::size(kMenus)))
            m.push_back(StringFormat(R"("menusel": "%s")", kMenus[menu]));
        if (r.Chance(0.85))
            m.push_back(R"("refresh": true)");
        // The plots are picked without regard to the current menu, so commands also reach plots
        // that the menu does not show.
        if (r.Chance(0.35))
            for (int k = 0, n = r.Int(1, 3); k < n; ++k)
                m.push_back(PlotCommand(kPlots[r.Int(0, int(std::size(kPlots)) - 1)]));
        if (r.Chance(0.08)) {
            const PlotName& p = kPlots[r.Int(0, int(std::size(kPlots)) - 1)];
            // One resize in five goes down to a canvas of a few pixels, where little or no room is
            // left for the drawing.
            const bool tiny = r.Chance(0.2);
            m.push_back(StringFormat(R"("%s_canvas": {"size": {"w": %d, "h": %d}%s})", p.name,
                                     tiny ? r.Int(1, 60) : r.Int(120, 640), tiny ? r.Int(1, 50) : r.Int(80, 320),
                                     r.Chance(0.2) ? (R"(, "fonts": )" + Fonts()).c_str() : ""));
        }
        if (r.Chance(0.03))
            m.push_back(Refusal(kPlots[r.Int(0, int(std::size(kPlots)) - 1)].name));
        // With nothing picked the text is "{}", which is sent as a request too.
        std::string text = "{";
        for (size_t i = 0; i < m.size(); ++i)
            text += (i ? ", " : "") + m[i];
        return text + "}";
    }

    // The order of the members matters: the crate exists before the engine is built, and on the
    // way out the clients go first, then applock, then the engine, then the crate.
    CrateScope crate{"1:0:0=0,1:0:1=1,1:0:2=2"};
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
    lib::shared_recursive_mutex applock;
    std::unique_ptr<CPortIO_WebSocket<wsdata>> reusing = std::make_unique<CPortIO_WebSocket<wsdata>>();
    std::unique_ptr<CPortIO_WebSocket<wsdata>> drawing = std::make_unique<CPortIO_WebSocket<wsdata>>();
    Random r{Seed()};
    int menu = 1;
};

} // namespace

TEST_F(ReusedReplies, EveryReplyIsTheOneAFreshRedrawGives)
{
    // Gives every plot element a canvas size before the random part starts, so that there is
    // something to draw from the first poll on.
    const Bytes first = BinJsonRequest(R"({"menusel": "print", "trg_canvas": {"size": {"w": 400, "h": 200}},
        "cf_canvas": {"size": {"w": 400, "h": 200}}, "n2histog1_canvas": {"size": {"w": 300, "h": 200}},
        "n2histog2_canvas": {"size": {"w": 300, "h": 200}}, "n2fft_canvas": {"size": {"w": 500, "h": 250}},
        "n2wave_canvas": {"size": {"w": 500, "h": 250}}, "n2avg_canvas": {"size": {"w": 400, "h": 200}},
        "n2rms_canvas": {"size": {"w": 400, "h": 200}}})");
    ASSERT_EQ(Send(*reusing, first), Send(*drawing, first));

    int requests = 0;
    for (int step = 0; step < kSteps; ++step) {
        // Out of 100 steps about 6 change a setting, 2 the state, 6 a series, 4 an event and 2
        // refresh the plots. The other 80 send a request, some 2000 of the 2500 steps.
        const int what = r.Int(0, 99);
        if (what < 6) {
            ChangeSetting();
        } else if (what < 8) {
            ChangeState();
        } else if (what < 14) {
            ChangeSeries();
        } else if (what < 18) {
            Event(uint32_t(r.Int(0, 2)));
        } else if (what < 20) {
            Refresh();
        } else {
            const std::string text = NextRequest();
            const Bytes message = BinJsonRequest(text);
            // Both replies are taken with no change in between, so any difference comes from the
            // reuse. The comparison is repeated here instead of calling Expect so that a failure
            // ends the run and reports seed and step.
            const Bytes a = Send(*reusing, message);
            const Bytes b = Send(*drawing, message);
            ++requests;
            ASSERT_TRUE(a == b) << "seed " << Seed() << ", step " << step << ": " << text << "\ndiffering: " << Differences(a, b);
        }
    }

    // Equal bytes alone would also be seen if nothing were ever sent again, or if both clients
    // reused lists. The counters rule that out.
    uint64_t resent = 0, drawn = 0;
    for (const libimg::plot& p : reusing->Data().plots)
        resent += p.redrawsresent, drawn += p.redrawsdrawn;
    for (const libimg::plot& p : drawing->Data().plots)
        EXPECT_EQ(p.redrawsresent, 0u);
    // Most polls find an unchanged view; many redraws still have to draw.
    EXPECT_GT(requests, kSteps / 2);
    // Shows that reuse happens, and more often than drawing.
    EXPECT_GT(resent, drawn);
    // Shows that changes keep forcing real redraws: with 2000 requests, more than 500 of them.
    EXPECT_GT(drawn, uint64_t(requests) / 4);
}

// The two RMS views share one page element: when the view that answers
// next refuses, right after one_plot changes, it empties the element, and
// the view that drew it before, answering again once one_plot is back,
// writes it whole again. Both ways round.
TEST_F(ReusedReplies, TheSharedRmsElementIsWrittenAgainAfterARefusal)
{
    const std::string sized = R"({"menusel": "menu_noise2", "refresh": true, "n2rms_canvas": {"size": {"w": 600, "h": 250}}})";
    const std::string poll = R"({"menusel": "menu_noise2", "refresh": true})";
    const std::string refused = R"({"menusel": "menu_noise2", "refresh": true, )" + Refusal("n2rms") + "}";
    for (bool allboards : {false, true}) {
        SCOPED_TRACE(allboards ? "the per-board view refuses" : "the all-board view refuses");
        // The first pass draws with the per-board view and lets the all-board view refuse; the
        // second pass swaps them.
        e->one_plot = allboards;
        Expect(sized, "sized");
        Expect(poll, "drawn");
        e->one_plot = !allboards;
        // This must be the first request after the switch, so that the view now showing refuses
        // before it has drawn the element itself.
        Expect(refused, "refused");
        e->one_plot = allboards;
        // The first poll has to write the element whole; the later ones may send that list again
        // and must still match.
        for (int i = 0; i < 4; ++i)
            Expect(poll, "after the refusal");
        // Equal replies could both hold an emptied element, so the content is checked too: the
        // canvas must be binary and the plot's member an object.
        const Bytes reply = Send(*reusing, BinJsonRequest(poll));
        CJson doc;
        CDataView view(reply.data(), 0, uint32_t(reply.size()));
        view.pos = 1;
        ASSERT_TRUE(doc.FromBin(view));
        const CJson& answer = doc;
        EXPECT_EQ(answer.GetAt("n2rms_canvas").type, CJson::JSON_BINARY);
        EXPECT_EQ(answer.GetAt("n2rms").type, CJson::JSON_OBJECT);
    }
}

// A refusal by any plot, in every menu that answers it, and the polls after it.
TEST_F(ReusedReplies, EveryPlotsRefusalIsFollowedByFreshReplies)
{
    for (const char* menu : {"menuTrigger", "menu_noise2", "print"}) {
        // The clients and the engine carry over from one plot and menu to the next, so each
        // refusal meets the state the earlier ones left.
        for (const PlotName& p : kPlots) {
            SCOPED_TRACE(std::string(menu) + " " + p.name);
            const std::string poll = StringFormat(R"({"menusel": "%s", "refresh": true})", menu);
            Expect(poll, "before");
            // Nothing has changed since the poll before, so the reusing client may answer this one
            // with its last list. The refusal then strikes a plot that has something to reuse.
            Expect(poll, "before, again");
            Expect(StringFormat(R"({"menusel": "%s", "refresh": true, %s})", menu, Refusal(p.name).c_str()), "refused");
            Expect(poll, "after");
            Expect(poll, "after, again");
            // Without a refresh member the request takes another path through the reply, which
            // must not bring back anything from before the refusal.
            Expect(StringFormat(R"({"menusel": "%s"})", menu), "without a refresh");
        }
    }
}
