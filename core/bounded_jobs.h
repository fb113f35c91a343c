// Runs work that touches files (a write, a removal) for callers that may
// wait for it only so long: a file system that stops answering holds the
// work, never its caller. Each piece of work runs on a thread of the
// runner's own, at most `threads` at once, in the order given; its caller
// waits for it until a deadline (the bound, 10 s, from when it asked). A
// piece not begun by then never runs; one begun goes on alone, and its
// commit, asked before the step that makes its result visible (a rename),
// refuses from then on. A step already under way when its caller gives up
// (a rename the disk holds) may still land: the work tells its commit once
// its result is visible, and one that landed after its caller was told it
// was not written is logged as written after all; one still under way when
// the runner goes is logged as one that may yet land. A runner destroyed
// while a piece does not return leaves that thread behind with what the
// piece holds: the piece must own all it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

class BoundedJobs {
public:
    using Clock = std::chrono::steady_clock;
    // How long a command waits for a write on its behalf.
    static constexpr std::chrono::milliseconds kBound{10000};
    struct Job;
    struct State;
    using Ticket = std::shared_ptr<Job>;
    // What the work asks of its caller's wait, on the work's thread while
    // it runs.
    class Commit {
    public:
        // Whether the work may make its result visible: false once its
        // caller has given up on it.
        bool operator()() const;
        // The result is visible now: when its caller had given up on it,
        // the log says it was written after all, and how late.
        void Landed() const;

    private:
        friend class BoundedJobs;
        Commit(State& state, Job& job, std::function<void()> gate);

        State* m_state;
        Job* m_job;
        std::function<void()> m_gate;
    };
    using Work = std::function<void(const Commit& commit)>;

    explicit BoundedJobs(unsigned threads = 1);
    ~BoundedJobs();
    BoundedJobs(const BoundedJobs&) = delete;
    BoundedJobs& operator=(const BoundedJobs&) = delete;

    // For tests, before the first work: the bound, what runs first on the
    // work's thread before each piece, and what runs there once a commit
    // has said yes, before the result is made visible (gates that hold it).
    void SetBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds Bound() const;
    void SetGate(std::function<void()> gate);
    void SetCommitGate(std::function<void()> gate);

    // Queues the work; Wait waits for it until the deadline: true once it
    // has returned (what it threw is thrown here), false when it is given
    // up on then. Throws std::system_error where starting a thread would.
    // what names its result in the log (a file's path); without it nothing
    // is logged of a result that lands late.
    Ticket Give(Work work, std::wstring what = {});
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
    static void Loop(std::shared_ptr<State> state, size_t index);

    // Shared with the threads, which may outlive this object.
    std::shared_ptr<State> m_state;
};
