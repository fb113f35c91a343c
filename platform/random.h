// Randomness from the kernel (getrandom), for nonces and mask keys.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buffer with size random bytes; false when the kernel gives none.
bool GetRandomBytes(void* buffer, size_t size);

// A random 32-bit value.
uint32_t RandomUInt32();
