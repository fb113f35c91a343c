// ConsoleAuthenticate: the client side of the challenge exchange carried in
// text messages ("Authenticate?", then "Authorization:").
#include "app/console_terminal.h"

#include "core/console_writer.h"
#include "core/crypt_hash.h"
#include "core/json.h"
#include "net/digest_auth.h"
#include "net/websocket_frame.h"
#include "platform/console_input.h"

#include <exception>
#include <string>

namespace {

const char kSendError[] = "\033[95mws.SendMs ERROR\n\033[39;49m";

std::string Md5Hex(const std::string& text)
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    hash.HashData(text);
    std::string hex;
    hash.GetHashHex(hex);
    return hex;
}

// realm and nonce of the server's challenge; false when the answer is none.
bool ReadChallenge(ConsoleConnection& connection, std::string& realm, std::string& nonce)
{
    int opcode = -1;
    uint32_t length = 0;
    if (!connection.ReadWholeMessage(opcode, length) || opcode != WS_TEXT)
        return false;
    CJson answer;
    if (!answer.Parse(reinterpret_cast<const char*>(connection.ReceiveBuffer().data())))
        return false;
    const CJson& doc = answer;
    const CJson& realmNode = doc.GetAt("realm");
    const CJson& nonceNode = doc.GetAt("nonce");
    // Both members must be there; a missing one shows as an end node.
    if (realmNode.IsEndObj() || nonceNode.IsEndObj())
        return false;
    try {
        realm = std::string(realmNode);
        nonce = std::string(nonceNode);
    } catch (const std::exception&) { // a member without a text form
        return false;
    }
    return true;
}

// Needs the connection's reader paused, because ReadChallenge takes the next message itself. The
// password is not sent, only the MD5 of HA1 and the nonce. An answer that is no challenge ends the
// exchange without a message, and the server's reply to the authorization is not awaited here.
void Exchange(ConsoleConnection& connection, const std::string& user, const std::string& password)
{
    static const char kQuestion[] = "Authenticate?";
    // The size less one leaves out the terminating zero, so 13 characters go out.
    if (!connection.SendMsg(WS_TEXT, kQuestion, sizeof kQuestion - 1)) {
        ConsoleReply(kSendError);
        return;
    }
    std::string realm, nonce;
    if (!ReadChallenge(connection, realm, nonce))
        return;
    std::string ha1;
    DigestHA1(user, realm, password, ha1);
    const std::string response = Md5Hex(ha1 + ":" + nonce);
    const std::string reply = "Authorization:" + user + ":" + realm + ":" + nonce + ":" + response;
    if (!connection.SendMsg(WS_TEXT, reply.data(), uint32_t(reply.size())))
        ConsoleReply(kSendError);
}

} // namespace

void ConsoleAuthenticate(ConsoleConnection* connection)
{
    ConsoleReply("user: ");
    const char* line = ReadConsoleLine();
    if (!line)
        return;
    // Copied at once, since the pointer is valid only until the next ReadConsoleLine, which
    // fetches the password.
    const std::string user = line;
    std::string password;
    {
        // The block limits this object to the password prompt: it is destroyed on the early return
        // as well as before the line feed below is written.
        ConsoleEchoOff noEcho;
        ConsoleReply("passwd: ");
        line = ReadConsoleLine();
        if (!line)
            return;
        password = line;
    }
    ConsoleReply("\n");
    // The answer is read here, on the main thread, so the reader must not
    // take it.
    if (!connection->SetAsyncRead(ASYNC_READ_PAUSE, nullptr)) {
        ConsoleReply(kSendError);
        return;
    }
    Exchange(*connection, user, password);
    // Exchange reports its own send errors and returns normally after them, so the reader is
    // resumed then too. Without this, later answers would no longer be printed.
    connection->SetAsyncRead(ASYNC_READ_RESUME, nullptr);
}
