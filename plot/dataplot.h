// One named curve of (x, y) points with its drawing attributes, shared by the
// acquisition side (which fills it) and every client's plots (which draw it).
#pragma once

#include "core/shared_recursive_mutex.h"
#include "plot/datavector.h"

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace libimg {

// What a redraw reads of a series: its attributes, and its points through
// their change count. Held whole so that a copy of it is compared with its
// defaulted comparison.
struct seriesstate {
    // Counts the changes of the name, the points, the visibility and the
    // drawing attributes; raised by every writer under the lock taken
    // exclusively. A plot that drew the series at one count need not draw
    // it again while the count stays.
    uint64_t version = 0;
    std::string name;
    uint32_t color = 0xFF000000;
    uint32_t width = 1;
    uint8_t bar = 0;
    uint8_t visible = 1;

    bool operator==(const seriesstate&) const = default;
};

class dataplot : public seriesstate {
public:
    // Neither is drawn: the lock guards the series, and changed is read by
    // nothing in the system.
    std::shared_ptr<lib::shared_recursive_mutex> lock =
        std::make_shared<lib::shared_recursive_mutex>();
    uint8_t changed = 0;
    // Covered by version.
    datavector points;

    // A copy of the name, read under the lock taken shared.
    std::string getname();
    // Stores the name under the lock taken exclusively.
    void setname(const std::string& text);

    // (first x, last x) in logical order, widened by one step on each side
    // for bars; (NaN, NaN) without points. Takes no lock.
    std::pair<double, double> keyrange() const;

    // Index of the point with exactly x, else of the first point whose x is
    // greater, clamped to the last point; -1 without points.
    int findkey(double x);

    // Fill operations: each rebuilds the points from a source through a
    // callback giving the (x, y) of one index.

    // A block of 64 values: cb(index, &block[index]).
    template <class F>
    void setdata(double* block, F cb)
    {
        fill(64, [&](size_t i) { return cb(i, block + i); });
    }

    // Any container and a count: cb(container, index).
    template <class C, class F>
    void setdata(C& container, size_t n, F cb)
    {
        fill(n, [&](size_t i) { return cb(container, i); });
    }

    // 4-byte integers and a count: cb(index, &elements[index]).
    template <class T, class F>
        requires(std::integral<T> && sizeof(T) == 4)
    void setdata(T* elements, size_t n, F cb)
    {
        fill(n, [&](size_t i) { return cb(i, elements + i); });
    }

    // A spectrum: cb(index, element).
    template <class F>
    void setdata(const std::vector<float>& values, F cb)
    {
        fill(values.size(), [&](size_t i) { return cb(i, values[i]); });
    }

    // A state mask: cb(index, element).
    template <class F>
    void setdata(const std::vector<bool>& bits, F cb)
    {
        fill(bits.size(), [&](size_t i) {
            const bool bit = bits[i];
            return cb(i, bit);
        });
    }

private:
    // Clears the points and writes n points from get(i) under the lock taken
    // exclusively; a full ring keeps the newest points.
    template <class G>
    void fill(size_t n, G get)
    {
        lib::unique_lock hold(*lock);
        points.clear();
        reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const std::tuple<double, double> xy = get(i);
            points.push(point(std::get<0>(xy), std::get<1>(xy)));
        }
        changed = 1;
        ++version;
    }

    void reserve(size_t n);
};

} // namespace libimg
