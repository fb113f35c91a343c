// Another program's busy loops beside the server: children of this process
// at its own priority, so in the session and scheduling group of the server
// it started, each spinning on given processors until it is ended. They are
// killed and reaped when the object goes, and die with this process's
// thread that made them.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class BusyLoops {
public:
    BusyLoops(int count, const std::vector<int>& cpus)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid < 0) {
                End();
                throw std::runtime_error("fork");
            }
            if (pid == 0)
                Spin(set, parent);
            m_pids.push_back(pid);
        }
    }

    ~BusyLoops() { End(); }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    const std::vector<pid_t>& Pids() const { return m_pids; }

private:
    // Only calls that are safe in the child of a process with threads.
    [[noreturn]] static void Spin(const cpu_set_t& set, pid_t parent)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        sched_setaffinity(0, sizeof set, &set);
        for (;;)
            __asm__ volatile("");
    }

    void End()
    {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        m_pids.clear();
    }

    std::vector<pid_t> m_pids;
};

// True when both processes are in one session, autogroup and cgroup: where
// the scheduler weighs their threads against each other.
inline bool ShareSchedulingGroup(pid_t a, pid_t b)
{
    auto line = [](pid_t pid, const char* file) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string text;
        std::getline(in, text);
        return text.substr(0, text.find(' ')); // "/autogroup-7 nice 0": the group
    };
    return getsid(a) == getsid(b) && line(a, "autogroup") == line(b, "autogroup")
           && line(a, "cgroup") == line(b, "cgroup");
}
