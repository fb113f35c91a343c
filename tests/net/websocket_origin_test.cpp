/*
 * Runs a table of Origin and Host values through IsOriginAccepted, each row under its own policy,
 * and compares the verdict with the expected one.
 */
#include "net/websocket_origin.h"

#include <gtest/gtest.h>

TEST(WebSocketOrigin, Policy)
{
    // port is the one the origin has to name, with 80 taken when it names none; the port in host
    // may differ, as 8080 beside 4444 shows. With localOnly set the host name must also be a local
    // one: evil.example agrees with its own Host and is still refused.
    struct Case { uint16_t port; bool localOnly; const char* origin; const char* host; bool accepted; };
    const Case cases[] = {
        {8080, true, "http://localhost:8080", "localhost:4444", true},
        {8080, true, "http://LOCALHOST:8080", "localhost:4444", true},
        {8080, true, "http://127.0.0.1:8080", "127.0.0.1:4444", true},
        {8080, true, "http://localhost:8081", "localhost:4444", false},     // another port
        {8080, true, "http://localhost", "localhost:4444", false},          // port 80
        {80, true, "http://localhost", "localhost:4444", true},
        {80, true, "http://localhost:80", "localhost", true},
        {8080, true, "http://evil.example:8080", "evil.example:4444", false}, // rebinding: not local
        {8080, false, "http://daq.lab:8080", "daq.lab:4444", true},
        {8080, false, "http://daq.lab:8080", "other.lab:4444", false},
        {8080, false, "http://evil.example:8080", "localhost:4444", false},
        {8080, true, "null", "localhost:4444", false},
        {8080, true, "https://localhost:8080", "localhost:4444", false},
        {8080, true, "file://", "localhost:4444", false},
        {8080, true, "http://localhost:8080/", "localhost:4444", false},
        {8080, true, "http://user@localhost:8080", "localhost:4444", false},
        {8080, true, "http://localhost:08080", "localhost:4444", true},
        {8080, true, "http://localhost:x", "localhost:4444", false},
        {8080, true, "http://:8080", ":4444", false},
        {8080, true, "", "localhost:4444", false},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run reports each wrong row by its
    // origin and host.
    for (const Case& c : cases)
        EXPECT_EQ(IsOriginAccepted(OriginPolicy{c.port, c.localOnly}, c.origin, c.host), c.accepted)
            << c.origin << " host " << c.host;
}
