/*
 * Wraps an OpenSSL digest context in an opaque heap object. A digest goes from create through any
 * number of updates to one final, and the caller must destroy it whatever the outcome. Apart from
 * create, the digest functions accept null and report failure, size 0 or do nothing.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

struct CryptoDigest {
    EVP_MD_CTX* ctx;
};

bool CryptoInit()
{
    return OPENSSL_init_crypto(0, nullptr) == 1;
}

CryptoDigest* CryptoDigestCreate(DigestKind kind)
{
    const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1();
    EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
    if (!ctx)
        return nullptr;
    // No CryptoDigest owns the context yet, so a failed start must free it here.
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return new CryptoDigest{ctx};
}

bool CryptoDigestUpdate(CryptoDigest* digest, const void* data, size_t size)
{
    return digest && EVP_DigestUpdate(digest->ctx, data, size) == 1;
}

size_t CryptoDigestSize(const CryptoDigest* digest)
{
    if (!digest)
        return 0;
    const int size = EVP_MD_CTX_get_size(digest->ctx);
    // OpenSSL reports an error as a value that is not positive; it becomes 0 rather than a huge
    // size_t.
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool CryptoDigestFinal(CryptoDigest* digest, uint8_t* out)
{
    unsigned int size = 0;
    return digest && out && EVP_DigestFinal_ex(digest->ctx, out, &size) == 1;
}

void CryptoDigestDestroy(CryptoDigest* digest)
{
    if (!digest)
        return;
    EVP_MD_CTX_free(digest->ctx);
    delete digest;
}
