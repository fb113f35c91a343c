// Texts of IPv4 socket addresses.
#pragma once

#include "platform/socket.h"

#include <string>

// "%u.%u.%u.%u:%u": the address bytes in network order, then the port.
void FormatSockAddr(const SockAddrIPv4& addr, std::wstring& out);
// "%u.%u.%u.%u".
void SockAddrToIPv4String(const SockAddrIPv4& addr, std::string& out);
