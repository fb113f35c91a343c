// Dotted text of an IPv4 socket address.
#pragma once

#include <string>

struct sockaddr_in;

// The four address bytes in network order as "%u.%u.%u.%u", e.g. 127.0.0.1.
void SockAddrToIPv4String(const sockaddr_in& address, std::string& out);
