#include "net/sock_addr_text.h"

#include "core/string_format.h"

#include <cstdint>
#include <cstring>

namespace {

void Bytes(const SockAddrIPv4& addr, unsigned (&b)[4])
{
    uint8_t raw[4];
    std::memcpy(raw, &addr.addr, 4);
    for (int i = 0; i < 4; ++i)
        b[i] = raw[i];
}

} // namespace

void FormatSockAddr(const SockAddrIPv4& addr, std::wstring& out)
{
    unsigned b[4];
    Bytes(addr, b);
    out = WStringFormat(L"%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(addr.port));
}

void SockAddrToIPv4String(const SockAddrIPv4& addr, std::string& out)
{
    unsigned b[4];
    Bytes(addr, b);
    out = StringFormat("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}
