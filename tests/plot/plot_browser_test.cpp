// Display lists replayed by a browser: a test page (fixtures/replay.html)
// draws them on an HTML canvas in headless Chromium and reports pixels.
#include "tests/plot/plot_fixture.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using Pixel = std::array<int, 4>;

// One canvas as the page reports it. The pixels stand in probe order, so pixels[3] is the colour
// found at probes[3].
struct Replayed {
    uint32_t hash = 0;
    std::vector<Pixel> pixels;
};

// Two lowercase digits per byte, high half first: 0x2F becomes "2f". The result holds nothing but
// hex digits, so it fits in a quoted script string without escaping.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A word for sh: the text in single quotes, any of its own escaped.
std::string ShellWord(const fs::path& p)
{
    // A quote inside the text closes the word, adds an escaped quote and opens the word again: a'b
    // becomes 'a'\''b'.
    std::string s = "'";
    for (char c : p.string())
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// file://, every byte of the path but letters, digits, "/-._~" as %XX.
std::string FileUrl(const fs::path& p)
{
    static const char* digits = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, because a byte above 127 as a negative char would be outside what isalnum accepts
    // and would index before digits. A space, 0x20, comes out as %20.
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += char(c);
        } else {
            url += '%';
            url += digits[c >> 4];
            url += digits[c & 15];
        }
    }
    return url;
}

bool HaveChromium()
{
    return fs::exists("/usr/bin/chromium");
}

// Replays each canvas's lists in order and reads the probes on each.
std::vector<Replayed> Replay(const std::vector<std::vector<std::vector<uint8_t>>>& canvases,
                             const std::vector<std::pair<int, int>>& probes)
{
    // Builds a script object literal. Script arrays allow a trailing comma, so the loops need no
    // separator logic: probe (3,4) and one list of bytes 01 02 give probes: [[3,4],], canvases:
    // [{lists: ['0102',]},].
    std::ostringstream data;
    data << "const DATA = {fonts: ['10px sans-serif', '15px Arial'], probes: [";
    for (const auto& [x, y] : probes)
        data << "[" << x << "," << y << "],";
    data << "], canvases: [";
    for (const auto& lists : canvases) {
        data << "{lists: [";
        for (const auto& l : lists)
            data << "'" << Hex(l) << "',";
        data << "]},";
    }
    data << "]};";

    const fs::path fixture = fs::path(__FILE__).parent_path() / "fixtures" / "replay.html";
    std::string page = ReadFileBytes(fixture);
    // The whole declaration is replaced, so the page keeps a single const DATA. The text must
    // match the fixture exactly; if it is not found, replace throws out_of_range after the failed
    // expectation.
    const std::string marker = "const DATA = null; /*@DATA@*/";
    const size_t at = page.find(marker);
    EXPECT_NE(at, std::string::npos);
    page.replace(at, marker.size(), data.str());

    const fs::path dir = TestTmpDir() / "replay";
    // An earlier run's output or browser profile must not be taken for this one's.
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    const fs::path html = dir / "page.html";
    // The temporary stream closes at the end of this statement, so the page is completely written
    // before the browser opens it.
    std::ofstream(html) << page;
    const fs::path out = dir / "dom.txt";
    // A browser that hangs is ended after 60 seconds and gives a nonzero status. Chromium does not
    // start as root with its sandbox on, so the flag is added for user id 0; for other users the
    // unquoted substitution expands to no argument at all.
    const std::string cmd =
        "timeout 60 chromium --headless --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" +
        ShellWord(dir / "profile") + " $([ \"$(id -u)\" = 0 ] && echo --no-sandbox) " +
        "--dump-dom " + ShellWord(FileUrl(html)) + " > " + ShellWord(out) + " 2> " +
        ShellWord(dir / "stderr.txt");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFileBytes(dir / "stderr.txt");

    const std::string dom = ReadFileBytes(out);
    const size_t b = dom.find("RESULT ");
    const size_t e = dom.find(" END", b);
    EXPECT_NE(b, std::string::npos) << dom;
    // Returned empty when the page left no complete report; the caller's size check then stops the
    // test before it indexes.
    std::vector<Replayed> result;
    if (b == std::string::npos || e == std::string::npos)
        return result;
    // [{"w":..,"h":..,"hash":N,"pixels":[[r,g,b,a],...]},...]
    const std::string json = dom.substr(b + 7, e - b - 7);
    EXPECT_EQ(json.find("error"), std::string::npos) << json;
    size_t pos = 0;
    // A scan for keys, not a JSON parser: it relies on "hash" coming before "pixels" in each
    // object and on one colour for each probe. The offsets 7 and 10 are the lengths of the two
    // keys with their punctuation.
    while ((pos = json.find("\"hash\":", pos)) != std::string::npos) {
        Replayed r;
        r.hash = uint32_t(std::stoul(json.substr(pos + 7)));
        pos = json.find("\"pixels\":[", pos) + 10;
        for (size_t i = 0; i < probes.size(); ++i) {
            Pixel p{};
            pos = json.find('[', pos) + 1;
            // In [255,0,0,255] the first three numbers end at a comma and the last at the bracket.
            // Either way pos lands behind the delimiter, ready for the next number or the next
            // colour.
            for (int k = 0; k < 4; ++k) {
                p[k] = std::stoi(json.substr(pos));
                pos = json.find_first_of(",]", pos) + 1;
            }
            r.pixels.push_back(p);
        }
        result.push_back(r);
    }
    // Printed to help explain a mismatch and without effect on the result. The doubled bracket
    // keeps an empty list from matching.
    const size_t diff = json.find("\"diff\":[[");
    if (diff != std::string::npos)
        std::cout << "differing pixels of the last two canvases: " << json.substr(diff) << "\n";
    return result;
}

// Two thick horizontal traces on a fixed range, no markers.
struct BrowserPlot : TestPlot {
    std::shared_ptr<libimg::dataplot> red;
    std::shared_ptr<libimg::dataplot> blue;

    BrowserPlot()
    {
        // Twenty-one points half a unit apart run from x = 0 to 10, the full width of the fixed
        // range.
        red = Add(21, [](size_t i) { return 0.5 * i; }, [](size_t) { return 2.5; }, 0xFF0000FF,
                  "red");
        blue = Add(21, [](size_t i) { return 0.5 * i; }, [](size_t) { return 7.5; }, 0xFFFF0000,
                   "blue");
        red->width = blue->width = 3;
        // With a fixed range, new data cannot rescale the axes, so probe positions computed before
        // a data change still hold after it.
        Fix(0, 10, 0, 10);
    }

    // The axes convert to pixels relative to the plot area, while probes count from the canvas
    // corner, so the area's offset is added.
    std::pair<int, int> Canvas(double x, double y)
    {
        const auto px = p.topixel({x, y});
        return {p.plotarea.left + px.first, p.plotarea.top + px.second};
    }
};

TEST(PlotBrowser, SeriesColoursGridAndIncrementalRepaint)
{
    if (!HaveChromium())
        GTEST_SKIP() << "chromium is not installed";
    BrowserPlot a;
    a.Render();
    const auto rebuild = a.canvas->takecommands();

    // Probes: each trace between two grid lines, a vertical and a horizontal
    // grid line away from the traces, and the plot background.
    const auto& xt = a.p.axisx.ticks;
    const auto& yt = a.p.axisy.ticks;
    // With three or more ticks, index 1 is neither the first nor the last, so its grid line is not
    // at an end of the tick list.
    ASSERT_GE(xt.size(), 3u);
    ASSERT_GE(yt.size(), 3u);
    // Between two grid lines and away from the points (the segments join there).
    const double xmid = xt[0].second + 0.3 * (xt[1].second - xt[0].second);
    const int gridx = a.p.plotarea.left + a.p.axisx.topixel(xt[1].second);
    const int gridy = a.p.plotarea.top + a.p.axisy.topixel(yt[1].second);
    // Level 4.5 lies between the traces at 2.5 and 7.5. Just the row is used, so the x passed here
    // does not matter.
    const int rowfree = a.Canvas(0, 4.5).second;
    const int colfree = a.Canvas(xmid, 0).first;
    std::vector<std::pair<int, int>> probes = {
        a.Canvas(xmid, 2.5), a.Canvas(xmid, 7.5), {gridx, rowfree}, {colfree, gridy}, {colfree, rowfree},
    };
    // If the grid line shared a row with a trace, its probe would read the trace's colour.
    ASSERT_NE(gridy, a.Canvas(0, 2.5).second);
    ASSERT_NE(gridy, a.Canvas(0, 7.5).second);

    // Change the data: a repaint of the plot area only, then the same state
    // rebuilt from scratch on a second plot.
    TestPlot::Fill(*a.red, 21, [](size_t i) { return 0.5 * i; }, [](size_t) { return 3.5; });
    // Blue now alternates between 5.5 and 6.5, which brings slanted segments into the comparison
    // with the fresh plot.
    TestPlot::Fill(*a.blue, 21, [](size_t i) { return 0.5 * i; }, [](size_t i) { return 5.5 + (i % 2); });
    a.Render();
    const auto repaint = a.canvas->takecommands();
    // Without a size command this list is no complete picture, so it is replayed on top of the
    // rebuild.
    ASSERT_EQ(TestPlot::Count(TestPlot::Decode(repaint), libimg::op_size), 0u);

    BrowserPlot b;
    TestPlot::Fill(*b.red, 21, [](size_t i) { return 0.5 * i; }, [](size_t) { return 3.5; });
    TestPlot::Fill(*b.blue, 21, [](size_t i) { return 0.5 * i; }, [](size_t i) { return 5.5 + (i % 2); });
    b.Render();
    const auto fresh = b.canvas->takecommands();
    // Appended last, as index 5, so the earlier indices keep their meaning.
    probes.push_back(a.Canvas(xmid, 3.5));

    const auto r = Replay({{rebuild}, {rebuild, repaint}, {fresh}}, probes);
    ASSERT_EQ(r.size(), 3u);
    // The page reports red, green, blue, alpha, while a series colour holds red in its lowest byte
    // and alpha in its highest: 0xFF0000FF reads as 255, 0, 0, 255.
    const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255}, grid{192, 192, 192, 255},
        white{255, 255, 255, 255};
    EXPECT_EQ(r[0].pixels[0], red) << "0xFF0000FF is opaque red";
    EXPECT_EQ(r[0].pixels[1], blue) << "0xFFFF0000 is opaque blue";
    EXPECT_EQ(r[0].pixels[2], grid) << "vertical grid line at the tick";
    EXPECT_EQ(r[0].pixels[3], grid) << "horizontal grid line at the tick";
    EXPECT_EQ(r[0].pixels[4], white);
    EXPECT_EQ(r[1].pixels[0], white) << "the repaint cleared the old trace";
    EXPECT_EQ(r[1].pixels[5], red);
    EXPECT_EQ(r[1].hash, r[2].hash) << "repaint after rebuild == fresh rebuild";
    // Shows that the hash tells different pictures apart, without which the equality above would
    // prove little.
    EXPECT_NE(r[0].hash, r[1].hash);
}

} // namespace
