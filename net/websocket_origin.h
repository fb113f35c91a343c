// Which browser origins may open a WebSocket connection: the pages of the
// system's own HTTP server, under whatever host name the operator uses.
#pragma once

#include <cstdint>
#include <string>

struct OriginPolicy {
    uint16_t httpPort = 80;
    bool localhostOnly = true; // the origin must also name localhost or 127.0.0.1
};

// origin: the Origin header's value; host: the request's Host value. The
// origin must be http://<host of the Host header>[:port] with the HTTP
// server's port; "null" is never accepted.
bool IsOriginAccepted(const OriginPolicy& policy, const std::string& origin, const std::string& host);
