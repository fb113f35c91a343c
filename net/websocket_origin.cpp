/*
 * Decides whether a browser page may connect by comparing its Origin with the request's Host
 * header. IsOriginAccepted strips the scheme, has SplitHostPort take both values apart, then
 * checks port, host name and the localhost rule in turn. Whatever fails to parse is refused.
 */
#include "net/websocket_origin.h"

#include "core/text_utils.h"

#include <cctype>
#include <string_view>

namespace {

// Host and port of "name[:port]" or "[v6]:port"; the port defaults to dflt.
bool SplitHostPort(std::string_view text, uint16_t dflt, std::string& host, uint32_t& port)
{
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        // The brackets stay in the host: "[::1]:8080" gives "[::1]" with the colon at index 5,
        // while a bare "[::1]" ends there and takes the default port.
        host = std::string(text.substr(0, close + 1));
        colon = close + 1 < text.size() ? close + 1 : std::string_view::npos;
        if (colon != std::string_view::npos && text[colon] != ':')
            return false;
    } else {
        colon = text.find(':');
        host = std::string(text.substr(0, colon));
    }
    if (host.empty())
        return false;
    port = dflt;
    if (colon == std::string_view::npos)
        return true;
    std::string_view digits = text.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow; 65536 to 99999 are
    // refused by the last line.
    if (digits.empty() || digits.size() > 5)
        return false;
    port = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        port = port * 10 + uint32_t(c - '0');
    }
    return port <= 0xFFFF;
}

} // namespace

bool IsOriginAccepted(const OriginPolicy& policy, const std::string& origin, const std::string& host)
{
    static constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !StrIEqual(origin.substr(0, kScheme.size()), "http://"))
        return false;
    std::string_view rest = std::string_view(origin).substr(kScheme.size());
    if (rest.find_first_of("/?#@") != std::string_view::npos)
        return false;
    std::string originHost, requestHost;
    uint32_t originPort = 0, requestPort = 0;
    if (!SplitHostPort(rest, 80, originHost, originPort)
        || !SplitHostPort(host, 80, requestHost, requestPort))
        return false;
    if (originPort != policy.httpPort || !StrIEqual(originHost, requestHost.c_str()))
        return false;
    return !policy.localhostOnly || StrIEqual(originHost, "localhost") || originHost == "127.0.0.1";
}
