// The server end of the opening handshake on a connection.
#include "net/websocket.h"

#include "core/log.h"
#include "core/log_text.h"
#include "net/digest_auth.h"
#include "net/websocket_handshake.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

#include <algorithm>
#include <cstring>

// Returns 1 once a blank line has arrived or the buffer is full, and 0 on a timeout, a failure or
// a closed peer. waitMs limits each wait for data and deadlineMs the whole head, so a peer sending
// a byte now and then cannot hold the thread for long; 0xFFFFFFFF turns the overall limit off.
int CWebSocketLink::ReadHttpHeader(char* buffer, size_t size, uint32_t waitMs, uint32_t deadlineMs)
{
    if (size == 0 || !CPortIO_Socket::IsOpen())
        return 0;
    const uint32_t start = GetTickCount();
    size_t received = 0;
    buffer[0] = 0;
    for (;;) {
        uint32_t wait = waitMs;
        if (deadlineMs != 0xFFFFFFFF) {
            const uint32_t passed = GetTickCount() - start;
            if (passed >= deadlineMs) {
                SetLastError(ERROR_TIMEOUT);
                return 0;
            }
            // The last wait is shortened to what is left: with waitMs 5000, deadlineMs 10000 and
            // 8000 ms passed it is 2000.
            wait = std::min(waitMs, deadlineMs - passed);
        }
        if (!WaitForData(wait))
            return 0;
        // One byte is held back for the NUL written after each read, which strstr below relies on.
        int n = Read(buffer + received, unsigned(size - 1 - received));
        if (n == 0) {
            // A read of 0 means the peer closed its end, which sets no error by itself, so one is
            // set for the caller.
            SetLastError(WSAECONNRESET);
            return 0;
        }
        if (n < 0)
            return 0;
        received += size_t(n);
        buffer[received] = 0;
        // The whole buffer is searched each time because the blank line may be split between two
        // reads. A full buffer also counts as done; ParseUpgradeRequest then refuses a head that
        // lacks its blank line.
        if (std::strstr(buffer, "\r\n\r\n") || received >= size - 1)
            return 1;
    }
}

bool CWebSocketLink::ServerHandshake(const char* request)
{
    UpgradeRequest upgrade;
    if (!ParseUpgradeRequest(request, upgrade))
        return false;
    // Requests without an Origin header pass this check whatever the policy is.
    if (upgrade.hasOrigin && !(m_originPolicy && IsOriginAccepted(*m_originPolicy, upgrade.origin, upgrade.host))) {
        LogPrintf(L"Origin refused: %s\n", LogText(upgrade.origin));
        Write(kWsForbiddenAnswer, unsigned(std::strlen(kWsForbiddenAnswer)));
        return false;
    }
    if (m_authRequired && !(upgrade.hasAuthorization && CheckDigest(upgrade.authorization, upgrade.uri))) {
        // The challenge carries a fresh nonce, yet this handshake still fails. The client answers
        // on a new connection, which works because the nonce store belongs to the server and not
        // to the connection.
        SendUnauthorized(m_realm);
        return false;
    }
    std::string accept;
    if (!WsAcceptValue(upgrade.key, accept))
        return false;
    const std::string answer = FormatSwitchingProtocols(upgrade.host, upgrade.uri, accept);
    return Write(answer.data(), unsigned(answer.size()));
}

bool CWebSocketLink::CheckDigest(const std::string& authorization, const std::string& uri)
{
    std::string user, realm, nonce, digestUri, response, qop, nc, cnonce;
    if (!DigestField(authorization, "username=\"([^\"]+)\"", user)
        || !DigestField(authorization, "realm=\"([^\"]+)\"", realm)
        || !DigestField(authorization, "nonce=\"([^\"]+)\"", nonce)
        || !DigestField(authorization, "uri=\"([^\"]+)\"", digestUri)
        || !DigestField(authorization, "response=\"([^\"]+)\"", response)
        || !DigestField(authorization, "qop=([^[:space:],]+)", qop)
        || !DigestField(authorization, "nc=([0-9A-Fa-f]+)", nc)
        || !DigestField(authorization, "cnonce=\"([^\"]+)\"", cnonce))
        return false;
    // The answer must be for this server's realm and this request.
    if (realm != m_realm || digestUri != uri)
        return false;
    // Taking the nonce uses it up even if the password then proves wrong, so each attempt needs a
    // new challenge. A mismatched realm or URI returns earlier and leaves it alive.
    if (!m_nonces->Take(nonce, GetTickCount()))
        return false;
    std::string ha1, expected;
    if (!DigestHA1FromPasswdFile(user, realm, m_passwdPath, ha1))
        return false;
    DigestResponse(ha1, nonce, nc, cnonce, qop, digestUri, "", expected);
    return !expected.empty() && expected == response;
}

bool CWebSocketLink::SendUnauthorized(const std::string& realm)
{
    std::string nonce;
    MakeNonce(nonce);
    const std::string answer = FormatUnauthorized(realm, nonce);
    return Write(answer.data(), unsigned(answer.size()));
}

// m_nonces must already be set; the server points it at its own store before it starts the
// connection's reader.
void CWebSocketLink::MakeNonce(std::string& nonce)
{
    nonce = m_nonces->MakeNonce();
}
