/*
 * Keeps one bit per id, set while the id is in use; GetID searches circularly for a clear bit and
 * FreeID clears it, both under the same lock.
 */
#include "core/id_pool.h"

#include "core/log.h"

// Starting m_last at capacity - 1 makes 0 the first id. Capacity 40 takes (40 + 31) / 32 = 2
// words.
CGenID::CGenID(uint16_t capacity)
    : m_bitmap((capacity + 31u) / 32u, 0u), m_capacity(capacity),
      m_last(static_cast<uint16_t>(capacity - 1))
{
}

int CGenID::GetID()
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (uint32_t i = 0; i < m_capacity; ++i) {
        const uint32_t id = (m_last + 1u + i) % m_capacity;
        uint32_t& word = m_bitmap[id / 32];
        const uint32_t bit = 1u << (id % 32);
        if (!(word & bit)) {
            word |= bit;
            m_last = static_cast<uint16_t>(id);
            return static_cast<int>(id);
        }
    }
    LogPrintf(L"CGenID::GetID is FULL\n");
    // A capacity of 0 also ends here, as the loop never runs.
    return -1;
}

void CGenID::FreeID(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (static_cast<int32_t>(id) < 0) {
        LogPrintf(L"CGenID::FreeID Invalid ID %d\n", static_cast<int32_t>(id));
        return;
    }
    if (id / 32 >= m_bitmap.size()) {
        LogPrintf(L"CGenID::FreeID Invalid ID\n");
        return;
    }
    m_bitmap[id / 32] &= ~(1u << (id % 32));
}
