// What the servers take from the configuration beyond its checked defaults:
// the accept list, the page's "/ws.config", and the browser to open.
#pragma once

#include <optional>
#include <string>
#include <vector>

class CJson;

// The text forms of "AcceptHosts" when it is an array, in order; an element
// without one (an object, an array, null) is skipped with a log line. An
// empty list for no member, null or an empty array (every host accepted).
// Nothing, with a log line, when a list was given but no host came of it (a
// text instead of an array, or only elements without a text form): an empty
// accept list would open the servers to every host instead.
std::optional<std::vector<std::string>> AcceptHostsOf(const CJson& config);

// {"wsport":<port>}, compact: how the page finds the WebSocket server.
std::string WsConfigText(int wsPort);

// The command line that opens the local HTTP address in the default browser
// ("http://localhost", with ":<port>" unless the port is 80), when
// "OpenBrowser" is true and there is a display to open it on. The ports are
// the checked ones.
std::optional<std::wstring> BrowserCommandLine(const CJson& config, bool displayPresent);

// Whether a graphical session is there: $DISPLAY or $WAYLAND_DISPLAY set.
bool DisplayPresent();
