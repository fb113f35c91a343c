// Point store of a data series: a plain growing vector, or a ring of at most
// `limit` points whose oldest point sits at `head`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace libimg {

using point = std::pair<double, double>;

class datavector {
public:
    datavector() = default;
    // A ring of at most limit points; 0 makes a plain vector.
    explicit datavector(uint64_t ringlimit) : limit(ringlimit) {}

    uint64_t limit = 0;
    uint64_t head = 0;
    std::vector<point> storage;

    size_t size() const { return storage.size(); }
    bool empty() const { return storage.empty(); }

    // Point i in logical order (0 = oldest).
    const point& at(size_t i) const
    {
        if (limit == 0 || storage.size() < limit)
            return storage[i];
        size_t k = static_cast<size_t>(head) + i;
        if (k >= storage.size())
            k -= storage.size();
        return storage[k];
    }

    // A run of points that lie one after the other in storage.
    struct span {
        const point* data = nullptr;
        size_t count = 0;
    };

    // The runs of storage holding the points first to last (logical order,
    // last included): all in the first, or split in two where a ring wraps.
    std::array<span, 2> spans(size_t first, size_t last) const
    {
        const size_t count = last - first + 1;
        size_t k = first;
        if (limit != 0 && storage.size() >= limit) {
            k = static_cast<size_t>(head) + first;
            if (k >= storage.size())
                k -= storage.size();
        }
        const size_t along = std::min(count, storage.size() - k);
        return {span{storage.data() + k, along}, span{storage.data(), count - along}};
    }

    // Empties the store and starts again at storage index 0.
    void clear()
    {
        storage.clear();
        head = 0;
    }

    // Appends a point; a full ring overwrites its oldest point instead.
    void push(const point& p)
    {
        if (limit != 0 && storage.size() >= limit) {
            storage[static_cast<size_t>(head)] = p;
            head = (head + 1) % limit;
        } else {
            storage.push_back(p);
        }
    }
};

} // namespace libimg
