// A label callback held in what a redraw reads. It is called as the
// std::function it holds; two are equal when they hold the same callable,
// the one given at the same assignment. Copies share the callable, so a copy
// kept for a comparison allocates nothing and keeps the callable it compares
// with alive: no later one can take its address. What a label callback
// returns must follow from its arguments alone.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace libimg {

template <class Signature>
class labelfunction;

template <class R, class... A>
class labelfunction<R(A...)> {
public:
    using function = std::function<R(A...)>;

    labelfunction() = default;
    labelfunction(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, labelfunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, A...>)
    labelfunction(F&& f)
    {
        assign(std::forward<F>(f));
    }

    labelfunction& operator=(std::nullptr_t)
    {
        held.reset();
        return *this;
    }
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, labelfunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, A...>)
    labelfunction& operator=(F&& f)
    {
        assign(std::forward<F>(f));
        return *this;
    }

    explicit operator bool() const { return held != nullptr; }

    R operator()(A... args) const
    {
        if (!held)
            throw std::bad_function_call();
        return (*held)(std::forward<A>(args)...);
    }

    bool operator==(const labelfunction&) const = default;

private:
    template <class F>
    void assign(F&& f)
    {
        function fn(std::forward<F>(f));
        if (fn)
            held = std::make_shared<const function>(std::move(fn));
        else
            held.reset();
    }

    std::shared_ptr<const function> held;
};

} // namespace libimg
