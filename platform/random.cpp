/*
 * Asks the kernel for random bytes in a loop, since one getrandom call may return fewer than
 * wanted or be interrupted by a signal.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

bool GetRandomBytes(void* buffer, size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t RandomUInt32()
{
    uint32_t value = 0;
    // If the kernel gives none, the standard library's source supplies the value.
    if (!GetRandomBytes(&value, sizeof value))
        value = std::random_device()();
    return value;
}
