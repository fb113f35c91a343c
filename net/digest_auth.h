// HTTP Digest access authentication (algorithm MD5): the digests, the lookup
// of a user's stored HA1 in a password file, and the fields of the
// Authorization and WWW-Authenticate header lines.
#pragma once

#include <string>

// Password file: one "user:realm:ha1" line per user, ha1 in lower-case hex.
// The first line for user and realm gives the run of hex digits after them.
bool DigestHA1FromPasswdFile(const std::string& user, const std::string& realm,
                             const std::string& path, std::string& ha1);

// Hex MD5 of user ':' realm ':' password.
void DigestHA1(const std::string& user, const std::string& realm, const std::string& password,
               std::string& ha1);

// The request digest for the method GET; with an empty qop the short form
// MD5(HA1:nonce:HA2).
void DigestResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                    const std::string& cnonce, const std::string& qop, const std::string& uri,
                    const std::string& entityHash, std::string& response);

// Group 1 of a parameter pattern such as username="([^"]+)" searched in a
// Digest header line. The parameter must start the line or follow a blank or
// a comma, so nonce="..." is never found inside cnonce="...". False when
// absent.
bool DigestField(const std::string& header, const char* pattern, std::string& value);
