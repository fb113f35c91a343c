/*
 * Wraps a platform digest handle that is created, fed and then read once. Two flags, one for the
 * provider and one for the handle, guard each step, so after a failed setup input is dropped and
 * reads return false. CreateHash starts afresh after a read.
 */
#include "core/crypt_hash.h"

#include "platform/crypto.h"

CCryptHash::CCryptHash(uint32_t algorithm)
{
    m_providerValid = CryptoInit() ? 1 : 0;
    CreateHash(algorithm);
}

CCryptHash::~CCryptHash()
{
    DestroyHash();
    m_providerValid = 0;
}

void CCryptHash::DestroyHash()
{
    if (m_hashValid)
        CryptoDigestDestroy(m_hash);
    // Cleared so that a later call, such as the destructor's after GetHash, does not destroy the
    // same handle twice.
    m_hash = nullptr;
    m_hashValid = 0;
}

bool CCryptHash::CreateHash(uint32_t algorithm)
{
    DestroyHash();
    if (!m_providerValid)
        return false;
    if (algorithm == CALG_MD5)
        m_hash = CryptoDigestCreate(DigestKind::Md5);
    else if (algorithm == CALG_SHA1)
        m_hash = CryptoDigestCreate(DigestKind::Sha1);
    // For any other algorithm the handle is still null from DestroyHash, so the hash counts as
    // invalid.
    m_hashValid = m_hash ? 1 : 0;
    return m_hashValid != 0;
}

void CCryptHash::HashData(const void* data, size_t size)
{
    if (m_providerValid && m_hashValid)
        CryptoDigestUpdate(m_hash, data, size);
}

bool CCryptHash::GetHash(std::vector<uint8_t>& out)
{
    if (!m_providerValid || !m_hashValid)
        return false;
    bool read = false;
    const size_t size = CryptoDigestSize(m_hash);
    if (size > 0) {
        out.resize(size);
        read = CryptoDigestFinal(m_hash, out.data());
    }
    // Runs even when the final step failed, so another read needs CreateHash and the input again.
    DestroyHash();
    return read;
}

bool CCryptHash::GetHashHex(std::string& out)
{
    std::vector<uint8_t> digest;
    if (!GetHash(digest))
        return false;
    HashToHex(digest, out);
    return true;
}

void HashToHex(const std::vector<uint8_t>& bytes, std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out.clear();
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
}
