// Holder of one message digest (MD5 or SHA-1) that can be read once, as
// bytes or as lower-case hex; and the hex text of a byte list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CryptoDigest;

class CCryptHash {
public:
    static constexpr uint32_t CALG_MD5 = 0x8003;
    static constexpr uint32_t CALG_SHA1 = 0x8004;

    // Acquires the provider and creates a hash of the algorithm. A failure
    // is no error here: it leaves the digest unreadable.
    explicit CCryptHash(uint32_t algorithm);
    ~CCryptHash();
    CCryptHash(const CCryptHash&) = delete;
    CCryptHash& operator=(const CCryptHash&) = delete;

    // Destroys a valid hash and creates a new one of the algorithm.
    bool CreateHash(uint32_t algorithm);

    // Adds input; ignored unless both the provider and the hash are valid.
    void HashData(const void* data, size_t size);
    void HashData(std::string_view text) { HashData(text.data(), text.size()); }

    // The digest; false when it cannot be read. Reading destroys the hash,
    // so a second read fails.
    bool GetHash(std::vector<uint8_t>& out);
    // The digest as two lower-case hex digits per byte; on failure out is
    // left as it was.
    bool GetHashHex(std::string& out);

    bool HashValid() const { return m_hashValid != 0; }
    bool ProviderValid() const { return m_providerValid != 0; }

private:
    void DestroyHash();

    CryptoDigest* m_hash = nullptr;
    uint32_t m_hashValid = 0;
    uint32_t m_providerValid = 0;
};

// Two lower-case hex digits per byte, high nibble first; empty for no bytes.
void HashToHex(const std::vector<uint8_t>& bytes, std::string& out);
