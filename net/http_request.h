// Reading an HTTP request head out of received bytes: where it ends, its
// request line and header lines, and the length of the body it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The offset just past the first blank line ("\r\n\r\n"), or npos.
size_t FindRequestHeadEnd(std::string_view data);

// Parses a head (the bytes up to and including its blank line) into the
// method, URI, version and headers (cleared first). A header line is split
// at every ':' with empty pieces dropped (so ":a:b" names "a" with value
// "b"): the first piece is the name, the second the value; pieces after it
// are lost. A name keeps its first value; an empty value is accepted. False
// for a request line of fewer than three parts or a header line without a
// name and a value or a name and its colon.
bool ParseRequestHead(const std::string& head, std::string& method, std::string& uri,
                      std::string& version, std::map<std::string, std::string>& headers);

// The body length a head announces with Content-Length (its name in any
// case; 0 without one). False when a value is not a decimal number, two
// values differ or the head names a Transfer-Encoding: the end of the
// request cannot be known.
bool RequestBodyLength(const std::string& head, uint64_t& length);

// Whether bytes of a head hold a line that starts with Content-Length or
// Transfer-Encoding (any case): the head announces a body.
bool HeadNamesBody(std::string_view bytes);
// The bytes of a head kept between two HeadNamesBody scans, so a name cut
// by the end of one piece is found with the next.
constexpr size_t kHeadNameTail = 32;
