// Message digests (MD5, SHA-1) through OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>

enum class DigestKind { Md5, Sha1 };

// One running digest; opaque outside the platform layer.
struct CryptoDigest;

// libcrypto is initialised and usable.
bool CryptoInit();

// A new digest of the kind, or null when it cannot be made.
CryptoDigest* CryptoDigestCreate(DigestKind kind);
bool CryptoDigestUpdate(CryptoDigest* digest, const void* data, size_t size);
// Size of the digest value in bytes (16 for MD5, 20 for SHA-1).
size_t CryptoDigestSize(const CryptoDigest* digest);
// Finishes the digest into out, which holds at least CryptoDigestSize bytes.
bool CryptoDigestFinal(CryptoDigest* digest, uint8_t* out);
void CryptoDigestDestroy(CryptoDigest* digest);
