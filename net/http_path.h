// Where a GET request's URI leads below the web root, and the names the
// server derives from that path.
#pragma once

#include <optional>
#include <string>

// The file a URI names: the path before the first '?' (not percent-decoded);
// "/" is the root's index.html; otherwise every piece between '/' is joined
// onto the root, "." and ".." pieces skipped. Nothing when the URI holds no
// path or a piece holds a backslash, a ':' or a NUL byte.
std::optional<std::string> MapUriToPath(const std::string& uri, const std::string& root);

// The part of a path that MapUriToPath made below the root, without its
// leading separator; "" when the path does not start with the root.
std::string PathBelowRoot(const std::string& path, const std::string& root);

// Whether a resolved path is the resolved root itself or lies below it.
bool IsPathBelow(const std::string& realPath, const std::string& realRoot);

// The in-memory file key of a path: the path with the first occurrence of
// the root text removed.
std::string InMemoryKey(const std::string& path, const std::string& root);

// The extension of an in-memory key: "." and the text after its last '.'
// (the whole key when it holds none).
std::string InMemoryKeyExtension(const std::string& key);

// The extension of a file path by the standard path rules (from the last
// '.' of the file name, a leading '.' not counting).
std::string FilePathExtension(const std::string& path);
