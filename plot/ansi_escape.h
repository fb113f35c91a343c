// Scanner of the colour escapes carried in plot texts: ESC '[' digits 'm'
// with one parameter. Every character read while inside a sequence, the one
// that ends it included, is neither drawn nor measured.
#pragma once

#include <cstdint>

namespace libimg {

class ansiescape {
public:
    // ESC read: the following characters belong to the sequence.
    void begin()
    {
        m_active = true;
        m_count = 0;
    }

    bool active() const { return m_active; }

    // Reads one character inside the sequence. Returns true when it ended
    // the sequence with 'm'; code() then holds its parameter ('m' right after
    // ESC repeats the previous parameter, 0 when there was none).
    bool feed(char16_t c)
    {
        ++m_count;
        if (c == u'[' && m_count == 1) {
            m_param = 0;
            return false;
        }
        if (c >= u'0' && c <= u'9' && m_count > 1) {
            if (m_param < paramcap)
                m_param = m_param * 10 + static_cast<uint32_t>(c - u'0');
            return false;
        }
        m_active = false;
        return c == u'm';
    }

    uint32_t code() const { return m_param; }

private:
    // Parameters past this cannot name a colour; growth stops there.
    static constexpr uint32_t paramcap = 100000;

    bool m_active = false;
    uint32_t m_count = 0;
    uint32_t m_param = 0;
};

} // namespace libimg
