// One long-lived thread that runs the jobs given to it, one after the other
// in the order given, for an owner that would otherwise start a thread per
// job (a board's analysis, a link's read). What a job returns or throws
// reaches its future.
//
// A job that comes while the thread still spins after the last one starts
// without a wake-up: at thousands of events a second the wake-up of a
// sleeping thread costs more than the job. Spinning yields the processor
// to any other thread that wants it, and ends after the spin time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

class WorkerThread {
public:
    using Job = std::packaged_task<bool()>;

    explicit WorkerThread(std::chrono::microseconds spin = std::chrono::microseconds(0));
    // Runs the jobs still given, then ends the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Queues the job; throws std::system_error only where starting a
    // thread would have (the thread is started on the first job).
    std::future<bool> Run(Job job);

private:
    void Loop();
    // Returns once a job beyond the given-th has come, or after the spin.
    void SpinForJob(uint64_t given);

    const std::chrono::microseconds m_spin;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // under m_mutex
    bool m_sleeping = false;
    bool m_ending = false;
    std::atomic<uint64_t> m_given{0};
    std::thread m_thread;
};
