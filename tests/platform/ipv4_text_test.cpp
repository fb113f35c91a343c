/*
 * Round-trips dotted addresses through inet_pton and back to text.
 */
#include "platform/ipv4_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

TEST(Ipv4Text, DottedAddress)
{
    for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.200.3.45"}) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8080);
        ASSERT_EQ(inet_pton(AF_INET, text, &address.sin_addr), 1);
        // Old content shows that the output is replaced, not appended to.
        std::string out = "old";
        SockAddrToIPv4String(address, out);
        EXPECT_EQ(out, text);
    }
}
