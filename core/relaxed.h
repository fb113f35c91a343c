// A value that other threads read without a lock while its writers hold
// one: an atomic with relaxed order that copies and converts like the plain
// value, so a record made of such fields stays copyable. A reader gets a
// whole value, perhaps one update old, and no order with other fields.
#pragma once

#include <atomic>
#include <type_traits>

template <class T>
class Relaxed {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    constexpr Relaxed(T value = T()) noexcept
        : m_value(value)
    {
    }
    Relaxed(const Relaxed& other) noexcept
        : m_value(other.load())
    {
    }
    Relaxed& operator=(const Relaxed& other) noexcept
    {
        store(other.load());
        return *this;
    }
    Relaxed& operator=(T value) noexcept
    {
        store(value);
        return *this;
    }

    T load() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void store(T value) noexcept { m_value.store(value, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }

    // Read-modify-write: one writer at a time (the lock its writers hold).
    Relaxed& operator|=(T bits) noexcept
    {
        store(T(load() | bits));
        return *this;
    }
    Relaxed& operator&=(T bits) noexcept
    {
        store(T(load() & bits));
        return *this;
    }

private:
    std::atomic<T> m_value;
};
