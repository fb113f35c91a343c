/*
 * Checks a plot series: filling it from different kinds of source, looking up keys and guarding
 * its points with a lock. A fill replaces the earlier points by calling a callback for the
 * elements in turn, which returns a pair of key and value. With a limit set, the points form a
 * ring, so logical order, read through at, can differ from storage order. Key ranges and lookups
 * work in logical order.
 */
#include "plot/dataplot.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using libimg::dataplot;

namespace {

std::tuple<double, double> IndexPoint(size_t i, const int* v)
{
    return {double(i), double(*v)};
}

void FillX(dataplot& s, const std::vector<int>& xs)
{
    // This form hands the callback the whole container and an index, so the key can come from the
    // data and the value from the position.
    s.setdata(xs, xs.size(), [](const std::vector<int>& c, size_t i) {
        return std::tuple<double, double>(c[i], 10.0 * i);
    });
}

std::vector<double> LogicalX(const dataplot& s)
{
    std::vector<double> out;
    for (size_t i = 0; i < s.points.size(); ++i)
        out.push_back(s.points.at(i).first);
    return out;
}

} // namespace

TEST(DataPlot, DefaultsOfANewSeries)
{
    dataplot s;
    EXPECT_NE(s.lock, nullptr);
    EXPECT_EQ(s.changed, 0);
    EXPECT_EQ(s.color, 0xFF000000u);
    EXPECT_EQ(s.width, 1u);
    EXPECT_EQ(s.bar, 0);
    EXPECT_EQ(s.visible, 1);
    EXPECT_EQ(s.points.limit, 0u);
    EXPECT_NE(dataplot().lock, s.lock);
}

TEST(DataPlot, KeyRange)
{
    dataplot s;
    auto r = s.keyrange();
    // NaN is not equal to itself, so the empty range is tested with isnan.
    EXPECT_TRUE(std::isnan(r.first) && std::isnan(r.second));

    FillX(s, {0, 1, 2});
    EXPECT_EQ(s.keyrange(), std::make_pair(0.0, 2.0));
    s.bar = 1;
    // With bar set, the range grows by 1 at both ends, which is the spacing of these keys. A
    // single point has no spacing and its range stays as it is.
    EXPECT_EQ(s.keyrange(), std::make_pair(-1.0, 3.0));
    FillX(s, {7});
    EXPECT_EQ(s.keyrange(), std::make_pair(7.0, 7.0));
}

TEST(DataPlot, FindKey)
{
    dataplot s;
    EXPECT_EQ(s.findkey(1.0), -1);
    FillX(s, {0, 1, 2, 3});
    const struct {
        double x;
        int index;
    } cases[] = {{1.5, 2}, {2, 2}, {-5, 0}, {9, 3}, {0, 0}, {3, 3}, {0.5, 1}, {NAN, 2}};
    // Keys outside the range give the first or last index, and one halfway between two points
    // gives the later: 1.5 gives 2. NaN matches nothing but still gives a valid index.
    for (const auto& c : cases)
        EXPECT_EQ(s.findkey(c.x), c.index) << c.x;
}

TEST(DataPlot, RingKeepsTheLastPointsOldestAtHead)
{
    dataplot s;
    s.points = libimg::datavector(3);
    FillX(s, {0, 1, 2, 3, 4});
    EXPECT_EQ(LogicalX(s), (std::vector<double>{2, 3, 4}));
    // Points 3 and 4 overwrote slots 0 and 1, so the oldest point, 2, sits in slot 2.
    EXPECT_EQ(s.points.head, 2u);
    EXPECT_EQ(s.keyrange(), std::make_pair(2.0, 4.0));
    // The result is a logical index: key 3 is stored in slot 0 but is second in order.
    EXPECT_EQ(s.findkey(3), 1);

    FillX(s, {7, 8});
    // A new fill starts the ring again at slot 0, whatever the head was.
    EXPECT_EQ(s.points.head, 0u);
    EXPECT_EQ(s.points.storage[0].first, 7);
    EXPECT_EQ(LogicalX(s), (std::vector<double>{7, 8}));
}

TEST(DataPlot, LimitedStoreLogsTheRefusedReservationOnEveryFill)
{
    dataplot s;
    s.points = libimg::datavector(2);
    LogTail tail;
    FillX(s, {1});
    FillX(s, {2});
    const std::string text = tail.Text();
    const std::string line = "ERROR Can't use reserve on limited datavector";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first match proves there is a second line, one for each fill.
    EXPECT_NE(text.find(line, first + 1), std::string::npos);
    EXPECT_EQ(LogicalX(s), (std::vector<double>{2}));

    LogTail quiet;
    dataplot plain;
    FillX(plain, {1, 2});
    EXPECT_FALSE(quiet.Contains(line));
}

TEST(DataPlot, EveryFillForm)
{
    dataplot s;
    double block[64];
    for (int i = 0; i < 64; ++i)
        block[i] = i * 0.5;
    // The array form takes its length, 64, from the type, and the callback gets a pointer to the
    // element.
    s.setdata(block, [](size_t i, double* v) { return std::tuple<double, double>(i, *v); });
    ASSERT_EQ(s.points.size(), 64u);
    EXPECT_EQ(s.points.at(63), std::make_pair(63.0, 31.5));
    EXPECT_EQ(s.points.storage.capacity(), 64u);

    const int samples[3] = {5, -6, 7};
    s.setdata(samples, 3, IndexPoint);
    EXPECT_EQ(s.points.at(1), std::make_pair(1.0, -6.0));

    // 4000000000 does not fit a signed 32-bit int, so a detour through int would change it.
    const unsigned counts[2] = {9, 4000000000u};
    s.setdata(counts, 2, [](size_t i, const unsigned* c) {
        return std::tuple<double, double>(100 + i, *c);
    });
    EXPECT_EQ(s.points.at(1), std::make_pair(101.0, 4e9));

    const std::vector<float> spectrum = {1.5f, 2.5f};
    s.setdata(spectrum, [](size_t i, const float& v) {
        return std::tuple<double, double>(i * 0.25, v);
    });
    EXPECT_EQ(s.points.at(1), std::make_pair(0.25, 2.5));

    // vector<bool> has no real bool elements to refer to, so the callback's reference must bind to
    // a converted value.
    const std::vector<bool> mask = {true, false, true};
    s.setdata(mask, [](size_t i, const bool& b) { return std::tuple<double, double>(i, b); });
    EXPECT_EQ(s.points.size(), 3u);
    EXPECT_EQ(s.points.at(2), std::make_pair(2.0, 1.0));
}

TEST(DataPlot, EmptySourceEmptiesAndMarksChanged)
{
    dataplot s;
    FillX(s, {1, 2});
    // Cleared so that the final check sees the mark of the empty fill, not of the one before.
    s.changed = 0;
    s.setdata(std::vector<float>{}, [](size_t i, const float& v) {
        return std::tuple<double, double>(i, v);
    });
    EXPECT_EQ(s.points.size(), 0u);
    EXPECT_EQ(s.changed, 1);
}

TEST(DataPlot, ThrowingCallbackReleasesTheLockAndKeepsThePointsSoFar)
{
    dataplot s;
    const std::vector<float> v = {1, 2, 3, 4};
    EXPECT_THROW(s.setdata(v,
                           [](size_t i, const float& f) {
                               if (i == 2)
                                   throw std::runtime_error("stop");
                               return std::tuple<double, double>(i, f);
                           }),
                 std::runtime_error);
    // The callback threw at index 2, after points 0 and 1 had been stored.
    EXPECT_EQ(s.points.size(), 2u);
    // Another thread can take the lock exclusively again.
    std::thread other([&] { s.setname("after"); });
    // If the fill had kept the lock, setname would block and this join would not return.
    other.join();
    EXPECT_EQ(s.getname(), "after");
}

TEST(DataPlot, SetNameMarksChangedAndSharesTheLockRecursively)
{
    dataplot s;
    s.setname("brd1 ch3");
    EXPECT_EQ(s.changed, 1);
    // getname and findkey take the lock themselves, so they must work while this thread already
    // holds it shared.
    lib::shared_lock hold(*s.lock);
    EXPECT_EQ(s.getname(), "brd1 ch3");
    EXPECT_EQ(s.findkey(0), -1);
}
