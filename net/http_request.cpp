/*
 * Splits an HTTP request head into its parts and works out how long the body after it is.
 * FindRequestHeadEnd tells where the head stops; ParseRequestHead and RequestBodyLength each go
 * through its lines with HeaderLines. HeadNamesBody is a coarse test on raw bytes that needs no
 * complete head.
 */
#include "net/http_request.h"

#include "core/text_utils.h"

#include <cctype>
#include <vector>

namespace {

void TrimTrailingCR(std::string& line)
{
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The header lines of a head: every line after the request line up to the
// blank one, without their line ends.
std::vector<std::string> HeaderLines(const std::string& head, std::string* requestLine)
{
    std::vector<std::string> lines = Split(head.c_str(), '\n', true);
    std::vector<std::string> result;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The split at LF leaves the CR of a CR LF pair; unless it is removed, the blank line
        // would not be seen as empty.
        TrimTrailingCR(lines[i]);
        if (i == 0) {
            if (requestLine)
                *requestLine = lines[i];
            continue;
        }
        if (lines[i].empty())
            break;
        result.push_back(std::move(lines[i]));
    }
    return result;
}

} // namespace

size_t FindRequestHeadEnd(std::string_view data)
{
    size_t pos = data.find("\r\n\r\n");
    // The offset of the first byte after the head, or npos while the blank line has not arrived. A
    // head of just "GET / HTTP/1.1" gives 14 + 4 = 18.
    return pos == std::string_view::npos ? pos : pos + 4;
}

bool ParseRequestHead(const std::string& head, std::string& method, std::string& uri,
                      std::string& version, std::map<std::string, std::string>& headers)
{
    headers.clear();
    std::string requestLine;
    std::vector<std::string> lines = HeaderLines(head, &requestLine);
    std::vector<std::string> parts = Split(requestLine.c_str(), ' ', true);
    if (parts.size() < 3)
        return false;
    method = parts[0];
    uri = parts[1];
    version = parts[2];
    for (const std::string& line : lines) {
        std::vector<std::string> pieces = Split(line.c_str(), ':', true);
        // A name and its colon with nothing after them: an empty value.
        const bool emptyValue = pieces.size() == 1 && line.front() != ':' && line.find(':') != std::string::npos;
        if (pieces.size() < 2 && !emptyValue)
            return false;
        std::string value = pieces.size() > 1 ? pieces[1] : std::string();
        size_t start = value.find_first_not_of(" \t");
        // A value of nothing but blanks becomes empty.
        value.erase(0, start == std::string::npos ? value.size() : start);
        // emplace keeps the first value when a name repeats.
        headers.emplace(pieces[0], std::move(value));
    }
    return true;
}

bool RequestBodyLength(const std::string& head, uint64_t& length)
{
    // A head without Content-Length returns true with 0; false means that the length is unknown or
    // malformed.
    length = 0;
    bool seen = false;
    for (const std::string& line : HeaderLines(head, nullptr)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t nameEnd = colon;
        while (nameEnd > 0 && IsBlank(line[nameEnd - 1]))
            --nameEnd;
        std::string name = line.substr(0, nameEnd);
        // A chunked (or otherwise coded) body has no length known here.
        if (StrIEqual(name, "Transfer-Encoding"))
            return false;
        if (!StrIEqual(name, "Content-Length"))
            continue;
        size_t first = colon + 1;
        size_t last = line.size();
        while (first < last && IsBlank(line[first]))
            ++first;
        while (last > first && IsBlank(line[last - 1]))
            --last;
        if (first == last)
            return false;
        uint64_t value = 0;
        for (size_t i = first; i < last; ++i) {
            char c = line[i];
            // Checked before the step so it cannot overflow: at the limit, 1844674407370955160,
            // times 10 plus 9 still fits in 64 bits.
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
                return false;
            value = value * 10 + uint64_t(c - '0');
        }
        // Repeated lengths must agree. seen is needed because a length of 0 looks like the initial
        // value.
        if (seen && value != length)
            return false;
        length = value;
        seen = true;
    }
    return true;
}

bool HeadNamesBody(std::string_view bytes)
{
    std::string lower(bytes);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The leading LF ties the name to the start of a line, so "X-Content-Length" does not match.
    // Longer names that begin this way do match.
    return lower.find("\ncontent-length") != std::string::npos ||
           lower.find("\ntransfer-encoding") != std::string::npos;
}
