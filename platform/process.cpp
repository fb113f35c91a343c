/*
 * Reads a process's parent and executable name from /proc, and starts programs with posix_spawnp.
 * SpawnProcess prepares the attributes and file actions, then takes a lock under which it reaps
 * ended children, starts the new one and records its id. That list is the state shared between
 * calls, and ReapEnded depends on its caller holding the lock. A child that ends stays a zombie
 * until a later SpawnProcess call collects it.
 */
#include "platform/process.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string ProcPath(uint32_t pid, const char* entry)
{
    if (pid == kCurrentProcess)
        return std::string("/proc/self/") + entry;
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Children started and not yet seen to end.
std::mutex& ChildLock()
{
    // Allocated and not freed, so the lock still exists for code that runs while statics are being
    // destroyed.
    static std::mutex& lock = *new std::mutex;
    return lock;
}

std::vector<pid_t>& Children()
{
    static std::vector<pid_t>& children = *new std::vector<pid_t>;
    return children;
}

// Waits on each recorded id instead of on any child, so the exit status of children started
// elsewhere in the process is not taken from their owner.
void ReapEnded()
{
    std::vector<pid_t>& children = Children();
    for (auto it = children.begin(); it != children.end();) {
        pid_t r;
        do
            r = waitpid(*it, nullptr, WNOHANG);
        while (r < 0 && errno == EINTR);
        // Zero means still running. A collected child and an error such as ECHILD both drop the
        // id, which the system may reuse from then on.
        it = r == 0 ? it + 1 : children.erase(it);
    }
}

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A group of its own; the shutdown signals this process blocks and
    // the SIGPIPE it ignores would otherwise be inherited by the program.
    bool Set()
    {
        if (!m_ok)
            return false;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The action of SIGKILL and SIGSTOP cannot be changed, so both are left out of the set to
        // reset.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        // The flags choose which of the values set below take effect; group 0 gives the child a
        // group numbered by its own id.
        return posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK
                                                     | POSIX_SPAWN_SETSIGDEF) == 0
            && posix_spawnattr_setpgroup(&m_attr, 0) == 0
            && posix_spawnattr_setsigmask(&m_attr, &none) == 0
            && posix_spawnattr_setsigdefault(&m_attr, &all) == 0;
    }
    posix_spawnattr_t* Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
    bool m_ok = false;
};

class SpawnFileActions {
public:
    SpawnFileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // Descriptors 0 to 2 of the program on /dev/null.
    bool ToDevNull()
    {
        return m_ok && posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    }
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

} // namespace

// For "7 (a) b) S 42 7" the last ')' leaves " S 42 7"; the scan skips the blank, the state and the
// next blank, then parses 42.
uint32_t ParentIdFromStat(std::string_view stat)
{
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return 0;
    // ") S PPID ..."
    std::string_view rest = stat.substr(close + 1);
    size_t p = rest.find_first_not_of(' ');
    if (p == std::string_view::npos)
        return 0;
    p = rest.find(' ', p);
    if (p == std::string_view::npos)
        return 0;
    p = rest.find_first_not_of(' ', p);
    if (p == std::string_view::npos)
        return 0;
    uint32_t parent = 0;
    const char* end = rest.data() + rest.size();
    const auto [next, error] = std::from_chars(rest.data() + p, end, parent);
    // The number must end at a blank, a newline or the end of the text, so "42x" gives 0, as does
    // a value too large for 32 bits.
    if (error != std::errc() || (next != end && *next != ' ' && *next != '\n'))
        return 0;
    return parent;
}

uint32_t GetParentProcessId(uint32_t pid)
{
    std::ifstream in(ProcPath(pid, "stat"), std::ios::binary);
    if (!in)
        return 0;
    // Read to the end of the stream, because files in /proc report a size of 0.
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParentIdFromStat(stat);
}

bool GetProcessName(uint32_t pid, std::string& name)
{
    const std::string link = ProcPath(pid, "exe");
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = readlink(link.c_str(), target.data(), target.size());
        if (n < 0)
            return false;
        // readlink cuts a long target without an error, so a completely filled buffer may be
        // incomplete: 256 bytes returned into 256 lead to a retry with 512.
        if (size_t(n) < target.size()) {
            target.resize(size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const size_t slash = target.rfind('/');
    name = slash == std::string::npos ? target : target.substr(slash + 1);
    return true;
}

bool SpawnProcess(const std::vector<std::string>& args, bool detached)
{
    if (args.empty() || args[0].empty())
        return false;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    SpawnAttributes attributes;
    if (!attributes.Set())
        return false;
    SpawnFileActions actions;
    if (detached && !actions.ToDevNull())
        return false;
    std::lock_guard guard(ChildLock());
    ReapEnded();
    pid_t child;
    if (posix_spawnp(&child, argv[0], detached ? actions.Get() : nullptr, attributes.Get(), argv.data(), environ) != 0)
        return false;
    Children().push_back(child);
    return true;
}
