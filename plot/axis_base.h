// What the X and Y axes share: the range, how it is chosen, the text areas
// of the labels and ticks, and the lock that guards all of it.
#pragma once

#include "plot/bitdouble.h"
#include "plot/labelfunction.h"
#include "plot/winarea.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace libimg {

// A tick: its label text and its value.
using tick = std::pair<std::string, bitdouble>;

// What a redraw reads of what the two axes share, held whole so that a copy
// of it is compared with its defaulted comparison.
struct axisstate {
    labelfunction<std::string(double)> labelformat;
    bitdouble min = 0;
    bitdouble max = 10;
    uint8_t autoscale = 1;
    uint8_t changed = 1;
    std::vector<tick> ticks;
    bitdouble step = 1.0;
    uint32_t gridcolor = 0xFFC0C0C0;

    bool operator==(const axisstate&) const = default;
};

class axisbase : public axisstate {
public:
    explicit axisbase(std::shared_ptr<containerbase> surface);

    void setmin(double v);
    void setautoscale(bool on);
    // The label area's font; changed takes the result.
    bool setfont(const std::string& name);

    // Guards the fields; nothing that is drawn.
    std::recursive_mutex lock;
    winarea labelarea;
    winarea tickarea;

protected:
    // Stores a setting under the lock and marks the axis changed.
    template <class T, class V>
    void store(T& field, V value)
    {
        std::lock_guard hold(lock);
        field = static_cast<T>(value);
        changed = 1;
    }
};

} // namespace libimg
