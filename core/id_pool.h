// Pool of small integer ids, each handed out at most once at a time, in
// circular order starting after the last id handed out.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class CGenID {
public:
    explicit CGenID(uint16_t capacity);
    CGenID(const CGenID&) = delete;
    CGenID& operator=(const CGenID&) = delete;

    // The next free id, or -1 when every id is in use.
    int GetID();
    // Returns an id to the pool.
    void FreeID(uint32_t id);

private:
    std::vector<uint32_t> m_bitmap;
    std::recursive_mutex m_lock;
    uint16_t m_capacity;
    uint16_t m_last;
};
