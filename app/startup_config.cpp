/*
 * Finds the configuration file and prepares the members that start-up reads. The file name is
 * settled before loading; folders and server settings are then taken from the loaded document.
 * Defaults are written into that document itself, so later readers find them there.
 */
#include "app/startup_config.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

namespace {

// Paths go to the file system as UTF-8, whatever the locale.
std::filesystem::path NativePath(const std::wstring& path)
{
    std::string narrow;
    WideToUtf8(path.c_str(), narrow);
    return std::filesystem::path(narrow);
}

bool IsPort(const CJson& value)
{
    // The range test also turns away NaN, and trunc turns away fractions: 80.5 becomes 80 and no
    // longer matches.
    return value.type == CJson::JSON_NUMBER && value.number >= 1 && value.number <= 65535
        && std::trunc(value.number) == value.number;
}

// The default where the member is missing or null.
template <class T>
void Default(CJson& config, const char* key, T value)
{
    CJson& member = config.GetAt(key);
    if (member.type == CJson::JSON_NULL)
        member = value;
}

} // namespace

std::wstring GetConfigFileName(int argc, wchar_t** argv)
{
    if (argc > 1)
        return argv[1];
    std::wstring path = argc > 0 && argv[0] ? argv[0] : L"";
    const std::wstring exe = L".exe";
    // "/opt/x/app.exe" becomes "/opt/x/app.config"; the comparison is case-sensitive, so ".EXE"
    // stays.
    if (path.size() >= exe.size() && path.compare(path.size() - exe.size(), exe.size(), exe) == 0)
        path.resize(path.size() - exe.size());
    path += L".config";
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    if (std::filesystem::exists(NativePath(path), ec))
        return path;
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool FolderExists(const std::wstring& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(NativePath(path), ec);
}

bool ReadFolderSetting(const CJson& config, const char* key, std::wstring& folder)
{
    const CJson& member = config.GetAt(key);
    if (member.IsEndObj()) {
        LogPrintf(L"%s not found in cfg\n", Utf8ToWideLossy(key));
        return false;
    }
    try {
        // If the conversion or expansion throws, the assignment never happens and folder keeps its
        // old value.
        folder = ExpandEnvVars(std::wstring(member));
    } catch (const std::exception&) {
        LogPrintf(L"%s in cfg is not a valid text\n", Utf8ToWideLossy(key));
        return false;
    }
    return true;
}

bool CompleteServerSettings(CJson& config)
{
    // Defaults come before the checks, so a missing or null member passes while a wrong type is
    // still refused.
    Default(config, "localhostonly", kDefaultLocalhostOnly);
    Default(config, "httpport", kDefaultHttpPort);
    Default(config, "wsport", kDefaultWsPort);
    const CJson& checked = config;
    if (checked.GetAt("localhostonly").type != CJson::JSON_BOOL) {
        LogPrintf(L"localhostonly in cfg must be true or false\n");
        return false;
    }
    for (const char* key : {"httpport", "wsport"})
        if (!IsPort(checked.GetAt(key))) {
            LogPrintf(L"%s in cfg must be an integer from 1 to 65535\n", Utf8ToWideLossy(key));
            return false;
        }
    return true;
}
