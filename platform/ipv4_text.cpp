/*
 * Formats the address bytes of a socket address, ignoring its port and family.
 */
#include "platform/ipv4_text.h"

#include <netinet/in.h>

#include <cstdio>

void SockAddrToIPv4String(const sockaddr_in& address, std::string& out)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
}
