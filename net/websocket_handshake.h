// The texts of the WebSocket opening handshake on both ends: reading the
// upgrade request and the server's answer, and formatting both. Heads are
// matched line by line; header names compare without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest upgrade request head the server takes, and longest head line.
inline constexpr size_t kWsMaxRequestHead = 16384;
inline constexpr size_t kWsMaxHeadLine = 2048;

// The lines of a head, each with its line feed (a last line may lack it);
// false when a line is longer than kWsMaxHeadLine.
bool SplitHeadLines(std::string_view head, std::vector<std::string>& lines);

// Group 1 of the first line that pattern matches from its start; header
// names in pattern match in any case when nameIgnoreCase is set.
bool FindHeadLine(const std::vector<std::string>& lines, const char* pattern, bool nameIgnoreCase,
                  std::string& group1, std::string* wholeMatch = nullptr);

struct UpgradeRequest {
    std::string uri;
    std::string host;
    std::string key;
    bool hasOrigin = false;
    std::string origin;
    bool hasAuthorization = false;
    std::string authorization; // the whole "Authorization: Digest ..." line
};

// The head must end with its blank line; the request line, Host,
// Sec-WebSocket-Key and Sec-WebSocket-Version must be there, and the Host value free of control characters; false means the
// request is refused without an answer.
bool ParseUpgradeRequest(std::string_view head, UpgradeRequest& request);

// SHA-1 of the bytes into out (20 bytes; a process-wide buffer when out is
// null); null when the digest cannot be made.
uint8_t* Sha1Hash(const void* data, size_t length, uint8_t* out);

// Base64 of the SHA-1 of the bytes: the 28 characters of a handshake key.
bool Sha1Base64(std::string_view text, std::string& out);

// The Sec-WebSocket-Accept value for a key.
bool WsAcceptValue(const std::string& key, std::string& accept);

std::string FormatSwitchingProtocols(const std::string& host, const std::string& uri,
                                     const std::string& accept);
std::string FormatUnauthorized(const std::string& realm, const std::string& nonce);
// The answer to an upgrade whose origin is refused.
extern const char kWsForbiddenAnswer[];

// The client's upgrade request; authorization is empty or one whole line.
std::string FormatUpgradeRequest(const std::string& host, const std::string& key,
                                 const std::string& authorization);

std::string FormatAuthorization(const std::string& user, const std::string& realm,
                                const std::string& nonce, const std::string& response,
                                const std::string& cnonce);

struct HandshakeAnswer {
    bool statusLine = false; // the "HTTP/1.1 <code>" line was found
    unsigned status = 0;     // 101, or 401 with a usable challenge, else 0
    bool accepted = false;   // 101 with the right accept value
    bool challengeLine = false;
    std::string realm, nonce, qop; // fields found in a 401 challenge
};

// Reads the server's answer to an upgrade sent with key.
HandshakeAnswer ParseHandshakeAnswer(std::string_view head, const std::string& key);

// 20 characters drawn from the nonce alphabet after the tick count as "%u":
// the seed of nonces and client keys.
std::string NonceSeedText();
