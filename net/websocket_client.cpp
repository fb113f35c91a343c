// The client end of the opening handshake: connect, upgrade, Digest retry.
#include "net/websocket.h"

#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "net/digest_auth.h"
#include "net/websocket_handshake.h"
#include "platform/lasterror.h"

// Reduces the address to host and port and repeats the connection while the server asks for
// credentials. With no stored nonce the first request carries no Authorization line; the 401
// answer supplies realm and nonce, and the next attempt uses them.
bool CWebSocketLink::OpenSpec(const wchar_t* text)
{
    std::vector<std::wstring> parts;
    if (text && *text)
        parts = SplitW(text, L':');
    if (parts.empty()) {
        if (g_LogFlags.load() & TRACE_WEBSOKET)
            LogPrintf(L"Invalid Host use <host>:<port>\n");
        return false;
    }
    if (WStrIEqual(parts[0], L"wss")) {
        LogPrintf(L"wss is not supported: no TLS\n");
        SetLastError(ERROR_DS_NOT_SUPPORTED);
        return false;
    }
    // ws:host:8080 is thus joined again below as host:8080.
    if (WStrIEqual(parts[0], L"ws"))
        parts.erase(parts.begin());
    std::wstring address;
    for (size_t i = 0; i < parts.size(); ++i)
        address += (i ? L":" : L"") + parts[i];
    // Set before anything is sent, since SendMsg and AssembleFrame mask frames by this flag.
    m_clientEnd = true;
    for (int attempt = 0; attempt < kMaxConnectAttempts; ++attempt) {
        if (ConnectAttempt(address))
            return true;
        if (m_httpStatus != 401)
            return false;
    }
    return false;
}

bool CWebSocketLink::ConnectAttempt(const std::wstring& address)
{
    bool ok = false;
    // Bytes read ahead from an earlier connection must not be parsed as part of this one.
    m_aheadBegin = m_aheadEnd = 0;
    if (CPortIO_Socket::OpenSpec(address.c_str())) {
        std::string key, authorization;
        MakeKey(key);
        if (!m_nonce.empty())
            MakeAuthHeader(authorization);
        ok = SendUpgrade(authorization, key) && CheckHandshakeResponse(key);
    }
    if (!ok) {
        // Saved across Close, so the caller sees why the attempt failed.
        uint32_t error = GetLastError();
        CPortIO_Socket::Close();
        SetLastError(error);
    }
    return ok;
}

void CWebSocketLink::MakeKey(std::string& key)
{
    if (!Sha1Base64(NonceSeedText(), key))
        key.clear();
}

// Takes the configured host if it can be read as text, otherwise the socket's local address, which
// needs an open connection. The exception is caught here so that VariantClear still runs.
std::string CWebSocketLink::HostText()
{
    VARIANT value;
    VariantInit(&value);
    std::string host;
    bool read = false;
    try {
        read = GetSetting(SETTING_HOST, &value) && value.vt == VT_BSTR && WideToUtf8(value.bstrVal, host);
    } catch (const std::exception&) {
        read = false;
    }
    VariantClear(&value);
    if (!read) {
        SockAddrIPv4 local{};
        if (GetLocalAddress(local))
            SockAddrToIPv4String(local, host);
    }
    return host;
}

bool CWebSocketLink::SendUpgrade(const std::string& authorization, const std::string& key)
{
    const std::string request = FormatUpgradeRequest(HostText(), key, authorization);
    return Write(request.data(), unsigned(request.size()));
}

// Uses m_rxBuffer as scratch space for the head, so it has to run before messages are read into
// it.
bool CWebSocketLink::CheckHandshakeResponse(const std::string& key)
{
    if (m_rxBuffer.size() < kInitialReceiveBuffer)
        m_rxBuffer.resize(kInitialReceiveBuffer);
    // Cleared first: if the read fails, a 401 left from the previous attempt must not make
    // OpenSpec try again.
    m_httpStatus = 0;
    char* text = reinterpret_cast<char*>(m_rxBuffer.data());
    if (!ReadHttpHeader(text, m_rxBuffer.size()))
        return false;
    HandshakeAnswer answer = ParseHandshakeAnswer(text, key);
    if (!answer.realm.empty())
        m_realm = answer.realm;
    if (!answer.nonce.empty())
        m_nonce = answer.nonce;
    if (!answer.qop.empty())
        m_qop = answer.qop;
    m_httpStatus = answer.status;
    return answer.accepted;
}

void CWebSocketLink::MakeAuthHeader(std::string& header)
{
    std::string cnonce, ha1, response;
    MakeNonce(cnonce);
    DigestHA1(m_user, m_realm, m_password, ha1);
    // The count 00000001 and the path "/" must equal what FormatAuthorization writes, because the
    // server computes the same hash from the header.
    DigestResponse(ha1, m_nonce, "00000001", cnonce, m_qop, "/", "", response);
    header = FormatAuthorization(m_user, m_realm, m_nonce, response, cnonce);
}
