/*
 * Keeps the issued nonces in one list behind one mutex, so connections on different threads can
 * share a store. MakeNonce hashes a fresh seed and hands the hex digest to Add, and Take later
 * finds and erases that entry, which makes it good for a single request. No timer runs: expired
 * entries leave only when Add or Take walks the list.
 */
#include "net/websocket_nonce.h"

#include "core/crypt_hash.h"
#include "net/websocket_handshake.h"
#include "platform/clock.h"

namespace {

// The unsigned difference stays right when the tick count wraps: issued 0xFFFFFF00 and now 0x100
// give 512 ms. An entry exactly 60000 ms old is still alive.
bool Expired(const NonceEntry& entry, uint32_t now)
{
    return uint32_t(now - entry.issued) > NonceStore::kLifetimeMs;
}

} // namespace

std::string NonceStore::MakeNonce()
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    hash.HashData(NonceSeedText());
    std::string nonce;
    hash.GetHashHex(nonce);
    Add(nonce, GetTickCount());
    return nonce;
}

void NonceStore::Add(const std::string& nonce, uint32_t now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool reused = false;
    for (auto it = m_list.begin(); it != m_list.end();) {
        if (!Expired(*it, now)) {
            ++it;
        } else if (!reused) {
            *it = NonceEntry{nonce, now};
            reused = true;
            ++it;
        } else {
            it = m_list.erase(it);
        }
    }
    if (!reused)
        m_list.push_back(NonceEntry{nonce, now});
}

bool NonceStore::Take(const std::string& nonce, uint32_t now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool found = false;
    for (auto it = m_list.begin(); it != m_list.end();) {
        if (Expired(*it, now)) {
            it = m_list.erase(it);
        } else if (!found && it->nonce == nonce) {
            it = m_list.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

size_t NonceStore::Size()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_list.size();
}
