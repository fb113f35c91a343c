// Runs work that touches files (a write, a removal) for callers that may
// wait for it only so long: a file system that stops answering holds the
// work, never its caller. Each piece of work runs on a thread of the
// runner's own, at most `threads` at once, in the order given; its caller
// waits for it until a deadline (the bound, 10 s, from when it asked). A
// piece not begun by then never runs; one begun goes on alone, and its
// commit, asked before the step that makes its result visible (a rename),
// refuses from then on, so what a caller was told was not written never
// appears. A runner destroyed while a piece does not return leaves that
// thread behind with what the piece holds: the piece must own all it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class BoundedJobs {
public:
    using Clock = std::chrono::steady_clock;
    // How long a command waits for a write on its behalf.
    static constexpr std::chrono::milliseconds kBound{10000};
    // Whether the work may make its result visible: false once its caller
    // has given up on it.
    using Commit = std::function<bool()>;
    using Work = std::function<void(const Commit& commit)>;
    struct Job;
    using Ticket = std::shared_ptr<Job>;

    explicit BoundedJobs(unsigned threads = 1);
    ~BoundedJobs();
    BoundedJobs(const BoundedJobs&) = delete;
    BoundedJobs& operator=(const BoundedJobs&) = delete;

    // For tests, before the first work: the bound, and what runs first on
    // the work's thread before each piece (a gate that holds it).
    void SetBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds Bound() const;
    void SetGate(std::function<void()> gate);

    // Queues the work; Wait waits for it until the deadline: true once it
    // has returned (what it threw is thrown here), false when it is given
    // up on then. Throws std::system_error where starting a thread would.
    Ticket Give(Work work);
    bool Wait(const Ticket& ticket, Clock::time_point deadline);
    // Gives the work and waits for it within the bound.
    bool Run(Work work);
    // The same for work that returns a value: it, or nothing when given up.
    template <class F>
    auto Result(F work) -> std::optional<std::invoke_result_t<F&, const Commit&>>
    {
        using R = std::invoke_result_t<F&, const Commit&>;
        auto result = std::make_shared<std::optional<R>>();
        if (!Run([result, work = std::move(work)](const Commit& commit) mutable { result->emplace(work(commit)); }))
            return std::nullopt;
        return std::move(*result);
    }

private:
    struct State;
    static void Loop(std::shared_ptr<State> state, size_t index);

    // Shared with the threads, which may outlive this object.
    std::shared_ptr<State> m_state;
};
