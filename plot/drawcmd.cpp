/*
 * Writes commands as bytes, low byte first through shifts, so the result does not depend on the
 * host's byte order; 0x1234 becomes 0x34, 0x12.
 */
#include "plot/drawcmd.h"

namespace libimg {

namespace {
inline uint8_t* put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}
} // namespace

void appendwire(const std::vector<drawcmd>& cmds, std::vector<uint8_t>& out)
{
    const size_t start = out.size();
    // Growing first keeps what out already holds and lets p stay valid through the loop.
    out.resize(start + cmds.size() * drawcmd::wiresize);
    uint8_t* p = out.data() + start;
    for (const drawcmd& c : cmds) {
        p = put16(p, c.opcode);
        p = put16(p, c.a);
        p = put16(p, c.b);
        p = put16(p, c.c);
        p = put16(p, c.d);
    }
}

} // namespace libimg
