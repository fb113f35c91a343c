/*
 * Turns configuration members into what the servers and the browser launch need. An empty optional
 * means a refusal in AcceptHostsOf, which ends the start-up, but merely nothing to open in
 * BrowserCommandLine. The ports are used unchecked here, so CompleteServerSettings must have
 * passed first.
 */
#include "app/server_settings.h"

#include "core/json.h"
#include "core/log.h"
#include "core/string_format.h"
#include "platform/environment.h"

#include <cstdint>

std::optional<std::vector<std::string>> AcceptHostsOf(const CJson& config)
{
    std::vector<std::string> hosts;
    const CJson& list = config.GetAt("AcceptHosts");
    if (list.IsEndObj() || list.type == CJson::JSON_NULL
        || (list.type == CJson::JSON_ARRAY && list.children.empty()))
        return hosts;
    if (list.type != CJson::JSON_ARRAY) {
        LogPrintf(L"AcceptHosts is not a list of host names\n");
        return std::nullopt;
    }
    int index = 0;
    for (const CJson& element : list.children) {
        if (element.type == CJson::JSON_STRING || element.type == CJson::JSON_NUMBER
            || element.type == CJson::JSON_BOOL)
            hosts.push_back(std::string(element));
        else
            LogPrintf(L"WARNING: AcceptHosts element %d is not a host name: skipped\n", index);
        // Skipped elements count too, so the logged number is the position in the list: "a", an
        // object, "b" gives two hosts and a warning for element 1.
        ++index;
    }
    if (hosts.empty()) {
        LogPrintf(L"AcceptHosts holds no host name\n");
        return std::nullopt;
    }
    return hosts;
}

std::string WsConfigText(int wsPort)
{
    CJson doc;
    doc.GetAt("wsport") = wsPort;
    return doc.tostring();
}

std::optional<std::wstring> BrowserCommandLine(const CJson& config, bool displayPresent)
{
    const CJson& open = config.GetAt("OpenBrowser");
    if (!displayPresent || open.type != CJson::JSON_BOOL || !open.flag)
        return std::nullopt;
    const uint16_t port = uint16_t(int(config.GetAt("httpport")));
    std::wstring url = L"http://localhost";
    if (port != 80)
        url += WStringFormat(L":%u", unsigned(port));
    return L"xdg-open " + url;
}

bool DisplayPresent()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const std::optional<std::string> value = GetEnvVar(name);
        // A variable that is set but empty counts as no display.
        if (value && !value->empty())
            return true;
    }
    return false;
}
