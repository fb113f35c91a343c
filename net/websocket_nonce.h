// The Digest nonces a WebSocket end has issued: each lives 60 s and answers
// one request.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

struct NonceEntry {
    std::string nonce;
    uint32_t issued; // GetTickCount
};

class NonceStore {
public:
    static constexpr uint32_t kLifetimeMs = 60000;

    // A new nonce (hex MD5 of a fresh seed), recorded as issued now.
    std::string MakeNonce();
    // Records nonce as issued at now: reuses the first expired entry and
    // drops the other expired ones.
    void Add(const std::string& nonce, uint32_t now);
    // True once for an alive nonce, which is then forgotten; drops the
    // expired entries on the way.
    bool Take(const std::string& nonce, uint32_t now);
    size_t Size();

private:
    std::mutex m_lock;
    std::list<NonceEntry> m_list;
};
