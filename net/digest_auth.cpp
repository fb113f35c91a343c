/*
 * Computes the MD5 values of HTTP Digest authentication and reads what they need from a password
 * file or a header line. HA1 comes either from the file or from the plain password, and
 * DigestResponse combines it with the request's values. Nothing is kept between calls except the
 * compiled patterns of DigestField, one set per thread.
 */
#include "net/digest_auth.h"

#include "core/crypt_hash.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text_utils.h"
#include "platform/file.h"

#include <cstring>
#include <map>

namespace {

// Hashes the parts as one joined text, "a", ":" and "b" as "a:b"; the result is empty when the
// hash fails.
std::string Md5Hex(std::initializer_list<std::string_view> parts)
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    for (std::string_view part : parts)
        hash.HashData(part);
    std::string hex;
    if (!hash.GetHashHex(hex))
        hex.clear();
    return hex;
}

bool IsLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The hex run after "user:realm:" at the start of line, or false.
bool MatchPasswdLine(const std::string& line, const std::string& prefix, std::string& ha1)
{
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t end = prefix.size();
    while (end < line.size() && IsLowerHex(line[end]))
        ++end;
    // Without a digit the line does not count and the search goes on. For prefix "bob:web:" the
    // line "bob:web:12ab xyz" gives "12ab".
    if (end == prefix.size())
        return false;
    ha1 = line.substr(prefix.size(), end - prefix.size());
    return true;
}

} // namespace

bool DigestHA1FromPasswdFile(const std::string& user, const std::string& realm,
                             const std::string& path, std::string& ha1)
{
    CFile file;
    if (!file.Open(path, CFile::modeRead)) {
        LogPrintf(L"Open Passwd file error\n");
        return false;
    }
    const std::string prefix = user + ":" + realm + ":";
    std::string line;
    // Set after a CR to swallow the LF of the pair. It outlives a single read, so a pair split
    // between two buffers is still one line end.
    bool skipNext = false;
    char buffer[4096];
    for (;;) {
        int64_t n = file.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (int64_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (skipNext) {
                skipNext = false;
                continue;
            }
            if (c == '\n' || c == '\r') {
                skipNext = c == '\r';
                if (MatchPasswdLine(line, prefix, ha1))
                    return true;
                line.clear();
            } else {
                line += c;
            }
        }
    }
    // The last line may lack a line end, so it is tried here.
    return MatchPasswdLine(line, prefix, ha1);
}

void DigestHA1(const std::string& user, const std::string& realm, const std::string& password,
               std::string& ha1)
{
    ha1 = Md5Hex({user, ":", realm, ":", password});
}

void DigestResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                    const std::string& cnonce, const std::string& qop, const std::string& uri,
                    const std::string& entityHash, std::string& response)
{
    const bool authInt = StrIEqual(qop, "auth-int");
    const std::string ha2 = authInt ? Md5Hex({"GET", ":", uri, ":", entityHash}) : Md5Hex({"GET", ":", uri});
    if (qop.empty())
        response = Md5Hex({ha1, ":", nonce, ":", ha2});
    else
        response = Md5Hex({ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2});
}

bool DigestField(const std::string& header, const char* pattern, std::string& value)
{
    // The parameter must start the text or follow a blank or a comma.
    thread_local std::map<std::string, CRegex> compiled;
    // Search leaves its groups in the CRegex, so each thread compiles its own. Entries are never
    // removed: pass fixed patterns, not text built from requests.
    auto it = compiled.find(pattern);
    if (it == compiled.end())
        it = compiled.emplace(pattern, CRegex((std::string("(^|[[:space:],])") + pattern).c_str())).first;
    CRegex& re = it->second;
    // The group added in front is number 1, which moves the caller's group 1 to 2.
    return re.Search(header.c_str()) && re.GetGroup(2, value) && !value.empty();
}
