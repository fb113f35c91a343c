/*
 * Turns a request URI into a file path below the web root, and such paths into relative paths,
 * in-memory keys and extensions. All of it is text work that never looks at the disk, so links are
 * not followed and IsPathBelow needs paths that were resolved beforehand.
 */
#include "net/http_path.h"

#include "core/text_utils.h"

#include <filesystem>
#include <vector>

std::optional<std::string> MapUriToPath(const std::string& uri, const std::string& root)
{
    // Must come first: c_str() below would hide everything after the NUL from Split.
    if (uri.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts = Split(uri.c_str(), '?', true);
    if (parts.empty())
        return std::nullopt;
    const std::string& path = parts[0];
    std::filesystem::path joined(root);
    if (path == "/")
        return (joined / "index.html").string();
    for (const std::string& piece : Split(path.c_str(), '/', true)) {
        // Dropped, not applied: "/a/../b" becomes a/b below the root.
        if (piece == "." || piece == "..")
            continue;
        // On Windows a backslash separates directories, and a drive such as "C:" would replace the
        // joined path.
        if (piece.find_first_of("\\:") != std::string::npos)
            return std::nullopt;
        joined /= piece;
    }
    return joined.string();
}

std::string PathBelowRoot(const std::string& path, const std::string& root)
{
    if (root.empty() || path.compare(0, root.size(), root) != 0)
        return {};
    size_t start = root.size();
    // Needs a separator after the root: with root "/www", "/www2/a" is not below it.
    if (root.back() != '/' && (start == path.size() || path[start] != '/'))
        return {};
    while (start < path.size() && path[start] == '/')
        ++start;
    return path.substr(start);
}

bool IsPathBelow(const std::string& realPath, const std::string& realRoot)
{
    if (realRoot.empty() || realPath.compare(0, realRoot.size(), realRoot) != 0)
        return false;
    return realPath.size() == realRoot.size() || realRoot.back() == '/' ||
           realPath[realRoot.size()] == '/';
}

std::string InMemoryKey(const std::string& path, const std::string& root)
{
    std::string key = path;
    size_t at = key.find(root);
    // The separator stays: root "/www" turns "/www/a.js" into "/a.js".
    if (at != std::string::npos)
        key.erase(at, root.size());
    return key;
}

std::string InMemoryKeyExtension(const std::string& key)
{
    size_t dot = key.rfind('.');
    return "." + (dot == std::string::npos ? key : key.substr(dot + 1));
}

std::string FilePathExtension(const std::string& path)
{
    return std::filesystem::path(path).extension().string();
}
