// The endpoint text of an IPv4 socket address.
#pragma once

#include "platform/socket.h"

#include <string>

// "%u.%u.%u.%u:%u": the address bytes in network order, then the port.
void FormatSockAddr(const SockAddrIPv4& addr, std::wstring& out);
