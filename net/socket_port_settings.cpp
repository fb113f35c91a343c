// The socket port's settings table and its get/set rules.
#include "net/socket_port.h"

#include "core/text_utils.h"

#include <atomic>

namespace {

// The null name ends the list, not the 0 beside it, since TCP has the value 0 too.
const SettingChoice kSocketTypes[] = {
    {L"TCP", 0}, {L"UDP", 1}, {L"Server", 2}, {nullptr, 0}};
const SettingChoice kProxyTypes[] = {
    {L"SOCKS4", 0}, {L"SOCKS5", 1}, {L"HTTP", 2}, {nullptr, 0}};

// One enumeration cursor for the whole process.
std::atomic<size_t> g_enumCursor{0};

// Clears the value on every way out: the caller hands its value over.
struct ClearOnExit
{
    VARIANT* v;
    ~ClearOnExit() { VariantClear(v); }
};

void PrepareResult(VARIANT* v, VARTYPE vt)
{
    // Reads the old type, so the VARIANT must be initialised on entry. A number already of the
    // wanted type owns nothing and can be overwritten; anything else is cleared first. A string
    // left from an earlier call, for example, is freed before a port is stored as VT_UI2.
    if (vt == VT_BSTR || v->vt != vt) {
        HRESULT hr = VariantClear(v);
        if (FAILED(hr))
            throw _com_error(hr);
    }
    v->vt = vt;
}

} // namespace

// Each row gives a name, the id used in the GetSetting and SetSetting switches, and the exact
// VARTYPE that SetSettingByName accepts. The switches don't read this table, so a new setting
// needs a row here and a case in both. The row with the null name must stay last, because both
// loops over the table stop on it.
const SettingDesc CPortIO_Socket::s_Settings[] = {
    {L"SocketType", SETTING_SOCKET_TYPE, VT_INT, kSocketTypes},
    {L"Host", SETTING_HOST, VT_BSTR, nullptr},
    {L"Port", SETTING_PORT, VT_UI2, nullptr},
    {L"PortUDP", SETTING_PORT_UDP, VT_UI2, nullptr},
    {L"EnProxy", SETTING_EN_PROXY, VT_BOOL, nullptr},
    {L"Proxy", SETTING_PROXY, VT_BSTR, nullptr},
    {L"ProxyPort", SETTING_PROXY_PORT, VT_UI2, nullptr},
    {L"ProxyType", SETTING_PROXY_TYPE, VT_I4, kProxyTypes},
    {L"OpenAsync", SETTING_OPEN_ASYNC, VT_BOOL, nullptr},
    {L"LocalhostOnly", SETTING_LOCALHOST_ONLY, VT_BOOL, nullptr},
    {L"SSL", SETTING_SSL, VT_BOOL, nullptr},
    {L"SSLCert", SETTING_SSL_CERT, VT_BSTR, nullptr},
    {L"SSLKey", SETTING_SSL_KEY, VT_BSTR, nullptr},
    {L"SendTimeout", SETTING_SEND_TIMEOUT, VT_UI4, nullptr},
    {nullptr, 0, VT_NULL, nullptr},
};

bool CPortIO_Socket::EnumSettings(const SettingDesc** row, int restart)
{
    if (restart)
        g_enumCursor = 0;
    size_t i = g_enumCursor;
    // At the end the cursor stays on the closing row, so further calls keep returning false until
    // one passes a nonzero restart.
    if (!s_Settings[i].name)
        return false;
    *row = &s_Settings[i];
    g_enumCursor = i + 1;
    return true;
}

bool CPortIO_Socket::GetSetting(int id, VARIANT* value)
{
    auto putInt = [&](int v) {
        PrepareResult(value, VT_INT);
        value->intVal = v;
    };
    auto putPort = [&](uint16_t v) {
        PrepareResult(value, VT_UI2);
        value->uiVal = v;
    };
    auto putUInt = [&](uint32_t v) {
        PrepareResult(value, VT_UI4);
        value->ulVal = v;
    };
    auto putBool = [&](int v) {
        PrepareResult(value, VT_BOOL);
        // VARIANT_TRUE is -1, so a stored 1 or 5 both read back as -1.
        value->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    };
    // A text that cannot be shown as wide text is refused, not thrown.
    auto putText = [&](const std::string& text) { return VariantFromUtf8(*value, text); };
    switch (id) {
    case SETTING_SOCKET_TYPE: putInt(m_socketType); return true;
    case SETTING_HOST: return putText(m_host);
    case SETTING_PORT: putPort(m_port); return true;
    case SETTING_PORT_UDP: putPort(m_portUdp); return true;
    case SETTING_PROXY: return putText(m_proxy);
    case SETTING_PROXY_PORT: putPort(m_proxyPort); return true;
    case SETTING_PROXY_TYPE: putInt(m_proxyType); return true;
    case SETTING_EN_PROXY: putBool(m_enProxy); return true;
    case SETTING_OPEN_ASYNC: putBool(m_openAsync); return true;
    case SETTING_LOCALHOST_ONLY: putBool(m_localhostOnly); return true;
    case SETTING_SSL: putInt(m_ssl); return true;
    case SETTING_SSL_CERT: return putText(m_sslCert);
    case SETTING_SSL_KEY: return putText(m_sslKey);
    case SETTING_SEND_TIMEOUT: putUInt(m_sendTimeoutMs); return true;
    default: return false;
    }
}

bool CPortIO_Socket::SetSetting(int id, VARIANT* value)
{
    // The conversion in the return statement finishes before this destructor runs, so the member
    // is set from a live value. An unknown id or a throwing conversion clears the value too.
    ClearOnExit clear{value};
    switch (id) {
    case SETTING_SOCKET_TYPE: m_socketType = VariantToInt(*value); return true;
    case SETTING_PROXY_TYPE: m_proxyType = VariantToInt(*value); return true;
    case SETTING_EN_PROXY: m_enProxy = VariantToInt(*value); return true;
    case SETTING_OPEN_ASYNC: m_openAsync = VariantToInt(*value); return true;
    case SETTING_LOCALHOST_ONLY: m_localhostOnly = VariantToInt(*value); return true;
    case SETTING_SSL: m_ssl = VariantToInt(*value); return true;
    case SETTING_PORT: m_port = VariantToUShort(*value); return true;
    case SETTING_PORT_UDP: m_portUdp = VariantToUShort(*value); return true;
    case SETTING_PROXY_PORT: m_proxyPort = VariantToUShort(*value); return true;
    case SETTING_SEND_TIMEOUT: m_sendTimeoutMs = VariantToUInt(*value); return true;
    case SETTING_HOST: return VariantToUtf8(*value, m_host);
    case SETTING_PROXY: return VariantToUtf8(*value, m_proxy);
    case SETTING_SSL_CERT: return VariantToUtf8(*value, m_sslCert);
    case SETTING_SSL_KEY: return VariantToUtf8(*value, m_sslKey);
    default: return false;
    }
}

bool CPortIO_Socket::SetSettingByName(const wchar_t* name, VARIANT* value)
{
    // Declared before the null check so that a call without a name still releases the value.
    ClearOnExit clear{value};
    if (!name)
        return false;
    const std::wstring wanted(name);
    bool result = false;
    for (const SettingDesc* row = s_Settings; row->name; ++row) {
        // Types must be equal, with no conversion: "Port" given as VT_I4 instead of VT_UI2 matches
        // no row, and the result stays false.
        if (!WStrIEqual(wanted, row->name) || row->type != value->vt)
            continue;
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, value);
        if (FAILED(hr))
            throw _com_error(hr);
        // SetSetting clears what it is given, so it gets a copy that needs no VariantClear here.
        // Passing the caller's value would empty it while later rows are still compared with its
        // type.
        result = SetSetting(static_cast<int>(row->id), &copy);
    }
    return result;
}
