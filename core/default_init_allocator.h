// An allocator whose construction without a value leaves the bytes as they
// are: a vector grown with resize() gets memory nobody has written, so a
// large buffer costs no resident pages until data lands in it.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class T, class Base = std::allocator<T>>
class DefaultInitAllocator : public Base
{
    using Traits = std::allocator_traits<Base>;

public:
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    DefaultInitAllocator() = default;
    template <class U, class B>
    DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other)
    {
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};
