// The start-up's configuration: which file, and the checks and defaults of
// the members the program itself reads (the engine reads "links" and
// "boards").
#pragma once

#include <string>

class CJson;

inline constexpr bool kDefaultLocalhostOnly = true;
inline constexpr int kDefaultHttpPort = 80;
inline constexpr int kDefaultWsPort = 4444;

// argv[1] when there is one; else argv[0] without a trailing ".exe" and with
// ".config", when that file exists; else that file's name alone (in the
// current folder).
std::wstring GetConfigFileName(int argc, wchar_t** argv);

// Whether a folder exists there.
bool FolderExists(const std::wstring& path);

// The text form of a top-level member as wide text with %NAME% references
// expanded. Logs why and returns false when the member is missing, has no
// text form (an object, an array, null) or is no valid UTF-8.
bool ReadFolderSetting(const CJson& config, const char* key, std::wstring& folder);

// Writes the defaults of "localhostonly", "httpport" and "wsport" where they
// are missing or null, then checks them: "localhostonly" a bool, the ports
// integers from 1 to 65535. Logs the first that fails and returns false.
bool CompleteServerSettings(CJson& config);
