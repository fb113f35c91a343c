// Marker and tooltip texts of the per-board and all-board plots.
#include "app/wsdata.h"

#include "core/eng_format.h"
#include "core/string_format.h"
#include "plot/pixel_clamp.h"

namespace {

constexpr int kChannels = 64;

// The board digit of a series named "AVG%d" or "RMS%d".
char BoardDigit(const libimg::plotpoint& p)
{
    // A point is a tuple of series, x and y. A point without a series, or one with a name of three
    // characters or fewer, shows '?'; "AVG2" gives '2'.
    const auto& series = std::get<0>(p);
    const std::string name = series ? series->getname() : std::string();
    return name.size() > 3 ? name[3] : '?';
}

int Truncated(double x)
{
    return libimg::topixelint(x);
}

} // namespace

std::string AvgPointLabel(libimg::plotpoint& p, int digits)
{
    return StringFormat("BRD%c\nCH%d\nAVG=%s", BoardDigit(p), Truncated(std::get<1>(p)),
                        FormatEngValueA(digits, std::get<2>(p)));
}

std::string AvgPointLabel(libimg::plotpoint&, libimg::plotpoint& second, int digits)
{
    // The two-argument call picks the one-point overload, so this does not call itself.
    return AvgPointLabel(second, digits);
}

std::string RmsPointLabel(libimg::plotpoint& p, int digits)
{
    return StringFormat("BRD%c\nCH%d\nRMS=%s", BoardDigit(p), Truncated(std::get<1>(p)),
                        FormatEngValueA(digits, std::get<2>(p)));
}

std::string RmsPointLabel(libimg::plotpoint&, libimg::plotpoint& second, int digits)
{
    return RmsPointLabel(second, digits);
}

std::string RmsAllPointLabel(libimg::plotpoint& p, int digits)
{
    // The x of this plot counts channels through all boards, 64 to each. At x = 200 the label
    // reads BRD3 and CH8, since 200 / 64 is 3 with 8 left over.
    const int i = Truncated(std::get<1>(p));
    return StringFormat("BRD%d\nCH%d\nRMS=%s", i / kChannels, i % kChannels, FormatEngValueA(digits, std::get<2>(p)));
}

std::string RmsAllPointLabel(libimg::plotpoint&, libimg::plotpoint& second, int digits)
{
    return RmsAllPointLabel(second, digits);
}
