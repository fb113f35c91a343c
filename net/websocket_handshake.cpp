/*
 * Builds and parses the text of the opening handshake for both ends, without touching a socket. A
 * received head is cut into lines, and FindHeadLine picks fields from them with cached regular
 * expressions; the results go into an UpgradeRequest on the server side or a HandshakeAnswer on
 * the client side. The two ends are tied together by WsAcceptValue, whose hash of the client's key
 * the server sends back and the client computes again. The Format functions return complete heads
 * or header lines, with their line ends included.
 */
#include "net/websocket_handshake.h"

#include "core/base64.h"
#include "core/crypt_hash.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/string_format.h"
#include "net/digest_auth.h"
#include "platform/clock.h"
#include "platform/random.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Fixed by RFC 6455. Both ends append it to the key, so a changed character would make handshakes
// with other implementations fail.
const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One compiled wrapper per pattern and thread ('^' also after a line feed).
CRegex& Pattern(const char* pattern, bool ignoreCase)
{
    // A search leaves its groups in the CRegex object, so each thread has its own. Map entries do
    // not move, which keeps returned references valid as the cache grows.
    thread_local std::map<std::pair<std::string, bool>, CRegex> cache;
    auto key = std::make_pair(std::string(pattern), ignoreCase);
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto syntax = std::regex_constants::extended;
        if (ignoreCase)
            syntax |= std::regex_constants::icase;
        it = cache.emplace(key, CRegex(pattern, syntax, CRegex::kCaretAfterLineFeed)).first;
    }
    return it->second;
}

// The unsigned type matters: as signed values, UTF-8 bytes from 0x80 up would be negative and
// count as below 0x20.
bool HasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

// Each line keeps its line feed, which the field patterns need for their closing \r\n: "A\r\nB"
// gives "A\r\n" and "B". On false, lines holds just those before the overlong one.
bool SplitHeadLines(std::string_view head, std::vector<std::string>& lines)
{
    lines.clear();
    size_t start = 0;
    while (start < head.size()) {
        size_t lf = head.find('\n', start);
        size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
        if (end - start > kWsMaxHeadLine)
            return false;
        lines.emplace_back(head.substr(start, end - start));
        start = end;
    }
    return true;
}

// The first matching line wins. When none matches, group1 and wholeMatch keep their old values.
bool FindHeadLine(const std::vector<std::string>& lines, const char* pattern, bool nameIgnoreCase,
                  std::string& group1, std::string* wholeMatch)
{
    CRegex& re = Pattern(pattern, nameIgnoreCase);
    for (const std::string& line : lines) {
        // The match must begin at the start of the line, or a search for "Origin:" would also
        // accept "Sec-WebSocket-Origin:".
        if (!re.Search(line.c_str()) || re.Groups()[0].first != 0)
            continue;
        if (wholeMatch)
            re.GetGroup(0, *wholeMatch);
        if (!re.GetGroup(1, group1))
            group1.clear();
        return true;
    }
    return false;
}

// Host, key and version must be present along with the GET line and the closing blank line. Origin
// and Authorization are optional and have flags of their own. A false return may leave request
// partly filled.
bool ParseUpgradeRequest(std::string_view head, UpgradeRequest& request)
{
    std::vector<std::string> lines;
    if (head.find("\r\n\r\n") == std::string_view::npos || !SplitHeadLines(head, lines))
        return false;
    std::string version;
    if (!FindHeadLine(lines, "^GET[[:space:]]+([^[:space:]]+)[[:space:]]+HTTP", false, request.uri)
        || !FindHeadLine(lines, "Host:[[:space:]]+([^\r]*)\r\n", true, request.host)
        || !FindHeadLine(lines, "Sec-WebSocket-Key:[[:space:]]+([^\r]*)\r\n", true, request.key)
        || !FindHeadLine(lines, "Sec-WebSocket-Version:[[:space:]]+([^\r]*)\r\n", true, version))
        return false;
    // The Host pattern excludes only the carriage return, so a tab inside the value, for example,
    // gets this far.
    if (HasControlCharacter(request.host))
        return false;
    // The pattern allows an empty value, so hasOrigin tells an empty Origin line from a missing
    // one. Trailing blanks are part of the match and are cut next.
    request.hasOrigin = FindHeadLine(lines, "Origin:[[:space:]]*([^\r]*)\r\n", true, request.origin);
    while (!request.origin.empty() && (request.origin.back() == ' ' || request.origin.back() == '\t'))
        request.origin.pop_back();
    std::string ignored;
    // This pattern has no group of its own; the whole line is wanted and comes back through the
    // last argument.
    request.hasAuthorization = FindHeadLine(lines, "Authorization:[[:space:]]+Digest[[:space:]]+.+\r\n", true,
                                            ignored, &request.authorization);
    return true;
}

// With a null out the digest goes into a static buffer that the next such call overwrites, from
// whichever thread. Callers that keep the result pass 20 bytes of their own.
uint8_t* Sha1Hash(const void* data, size_t length, uint8_t* out)
{
    static uint8_t shared[20];
    CCryptHash hash(CCryptHash::CALG_SHA1);
    hash.HashData(data, length);
    std::vector<uint8_t> digest;
    if (!hash.GetHash(digest))
        return nullptr;
    // Limits the copy below to the 20 bytes that out is known to hold.
    if (digest.size() > 20) {
        LogPrintf(L"FATAL: SHA1 invalid size\n");
        return nullptr;
    }
    if (!out)
        out = shared;
    std::memcpy(out, digest.data(), digest.size());
    return out;
}

bool Sha1Base64(std::string_view text, std::string& out)
{
    uint8_t digest[20];
    if (!Sha1Hash(text.data(), text.size(), digest))
        return false;
    size_t length = 0;
    char* encoded = Base64Encode(digest, length);
    if (!encoded)
        return false;
    out.assign(encoded, length);
    // The encoded text belongs to this function once copied, and is released with free, not
    // delete.
    std::free(encoded);
    return true;
}

bool WsAcceptValue(const std::string& key, std::string& accept)
{
    return Sha1Base64(key + kWsGuid, accept);
}

std::string FormatSwitchingProtocols(const std::string& host, const std::string& uri,
                                     const std::string& accept)
{
    return StringFormat("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "WebSocket-Location: ws://%s%s\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                        host, uri, accept);
}

std::string FormatUnauthorized(const std::string& realm, const std::string& nonce)
{
    return StringFormat("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", "
                        "qop=\"auth\"\r\nContent-Type: text/html\r\nContent-Length: 0\r\nServer: websocket\r\n\r\n",
                        realm, nonce);
}

const char kWsForbiddenAnswer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The authorization argument is either empty or a full line with its own \r\n. The final \r\n of
// the format then forms the blank line in both cases.
std::string FormatUpgradeRequest(const std::string& host, const std::string& key,
                                 const std::string& authorization)
{
    // No "Origin: null" line: the client is not a browser page.
    return StringFormat("GET / HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: Upgrade\r\nHost: %s\r\n"
                        "Pragma: no-cache\r\nSec-WebSocket-Extensions: permessage-deflate; "
                        "client_max_window_bits\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                        "Upgrade: websocket\r\n%s\r\n",
                        host, key, authorization);
}

std::string FormatAuthorization(const std::string& user, const std::string& realm,
                                const std::string& nonce, const std::string& response,
                                const std::string& cnonce)
{
    return StringFormat("Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"/\", "
                        "response=\"%s\", qop=auth, nc=00000001, cnonce=\"%s\"\r\n",
                        user, realm, nonce, response, cnonce);
}

// The status it returns is 101, 401 or 0. OpenSpec tries again on 401 only, so that value is kept
// for a challenge that can really be answered.
HandshakeAnswer ParseHandshakeAnswer(std::string_view head, const std::string& key)
{
    HandshakeAnswer answer;
    std::vector<std::string> lines;
    std::string status;
    if (!SplitHeadLines(head, lines)
        || !FindHeadLine(lines, "^HTTP/1.1[[:space:]]+([0-9]+)[[:space:]]+", false, status)) {
        LogPrintf(L"HTTP/1.1 not match\n");
        return answer;
    }
    answer.statusLine = true;
    answer.status = unsigned(std::strtoul(status.c_str(), nullptr, 10));
    if (answer.status == 101) {
        std::string value, expected;
        // The value is checked against the key sent on this attempt, so a 101 with a missing or
        // different value leaves accepted false.
        answer.accepted = FindHeadLine(lines, "Sec-WebSocket-Accept:[[:space:]]+([^\r]*)\r\n", true, value)
                          && WsAcceptValue(key, expected) && value == expected;
        return answer;
    }
    if (answer.status != 401) {
        // Other statuses become 0, so a 503 ends the attempts.
        answer.status = 0;
        return answer;
    }
    // Stays 0 until realm, nonce and qop have all been found; a challenge lacking one of them
    // causes no retry.
    answer.status = 0;
    std::string line, ignored;
    if (!FindHeadLine(lines, "^WWW-Authenticate:[^\r]+\r\n", true, ignored, &line)) {
        LogPrintf(L"WWW-Authenticate not match\n");
        return answer;
    }
    answer.challengeLine = true;
    bool realm = DigestField(line, "realm=\"([^\"]+)\"", answer.realm);
    bool nonce = DigestField(line, "nonce=\"([^\"]+)\"", answer.nonce);
    std::string offered;
    bool qop = DigestField(line, "qop=\"((auth,auth-int)|(auth)|(auth-int))\"", offered);
    // An offer of "auth,auth-int" is taken as "auth"; "auth-int" is kept only when it stands
    // alone.
    if (qop)
        answer.qop = offered == "auth-int" ? "auth-int" : "auth";
    if (realm && nonce && qop)
        answer.status = 401;
    return answer;
}

// Joins the tick count in decimal with 20 random characters, so calls within the same tick still
// differ. MakeKey hashes the text before it is sent.
std::string NonceSeedText()
{
    static const char kAlphabet[] = "0123456789!#$%&()*ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Ties the alphabet to the modulus below, so each index stays inside it: a byte of 75 gives
    // index 5, the character '5'.
    static_assert(sizeof kAlphabet - 1 == 70);
    std::string seed = StringFormat("%u", GetTickCount());
    uint8_t random[20];
    if (!GetRandomBytes(random, sizeof random))
        for (uint8_t& r : random)
            r = uint8_t(std::rand());
    for (uint8_t r : random)
        seed += kAlphabet[r % 70];
    return seed;
}
