// The real program for a benchmark: tovrin started from the build on a
// configuration and a runtime folder of its own, pinned to given processors
// with taskset, standard input on a pipe held open until the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// Runs the program as a child process for as long as a ServerProcess lives. The constructor draws
// two ports, writes them into the configuration, spawns the child and polls its output file until
// the ready text appears; if a port was taken it starts over with new ones. m_pid and m_stdin
// carry the state between the methods: Spawn sets them, and WaitReady and Stop put them back to -1
// once the child has been reaped.
extern char** environ;

// A TCP port of the loopback nobody listens on now (outside the ephemeral
// range); the program may still find it taken and is then started again.
inline uint16_t FreeLoopbackPort()
{
    // Static, so successive calls continue one random sequence instead of starting again.
    static std::mt19937 rng{std::random_device{}()};
    for (int i = 0; i < 1000; ++i) {
        const uint16_t port = uint16_t(std::uniform_int_distribution<int>(20000, 32000)(rng));
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A successful bind shows that the port is free at this moment. The socket never listens
        // or connects, so closing it releases the port at once.
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port");
}

// Owns the child process and the write end of its input pipe, hence no copying: two owners would
// both stop the same process.
class ServerProcess {
public:
    // folder: an empty runtime folder; crate: TOVRIN_SIM_CRATE; links: the
    // configuration's link arguments; cpus: a taskset list ("0-3").
    ServerProcess(const std::filesystem::path& folder, const std::string& crate, int links, const std::string& cpus)
        : m_folder(folder)
    {
        namespace fs = std::filesystem;
        // These must exist before the child starts: its output files and working directory are in
        // the folder, and TMP and the configuration name the others.
        fs::create_directories(folder / "tmp");
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "webroot" / "out");
        for (int attempt = 0; attempt < 8; ++attempt) {
            httpPort = FreeLoopbackPort();
            wsPort = FreeLoopbackPort();
            // Written again on each attempt, because the ports have changed.
            WriteConfig(links);
            Spawn(crate, cpus);
            if (WaitReady())
                return;
        }
        throw std::runtime_error("tovrin did not start");
    }

    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Closes standard input and waits for the end; SIGKILL after 30 s.
    void Stop()
    {
        // Makes a second call, such as the destructor's after an explicit Stop, do nothing. It
        // also keeps -1 away from kill, where it would mean every process the user may signal.
        if (m_pid <= 0)
            return;
        // This is the sole write end, so closing it gives the child end of file on standard input.
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        // With WNOHANG, 0 means still running; the process id or an error ends the loop.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(m_pid, SIGKILL);
                // Waits without a limit, since SIGKILL cannot be ignored, and reaps the child so
                // that no zombie stays.
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }

    // The program's own id, not a wrapper's: taskset replaces itself with the command it starts.
    // It is -1 after Stop.
    pid_t Pid() const { return m_pid; }

    // The processor time of the program so far, in seconds.
    double CpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field is the program name in brackets and may itself hold spaces or brackets.
        // Reading therefore starts after the last ')' and the blank, at field 3. Call this before
        // Stop: without a stat file the text is empty and substr throws.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::stoull(f);
            if (i == 15)
                stime = std::stoull(f);
        }
        // Both counts are in clock ticks: 250 + 50 ticks at 100 per second make 3.0 seconds.
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

    uint16_t httpPort = 0;
    uint16_t wsPort = 0;

private:
    void WriteConfig(int links)
    {
        // Opening truncates the file of an earlier attempt, and the stream closes on return, so
        // the file is complete before Spawn. With links = 2 the list holds entries with arg 0 and
        // 1.
        std::ofstream out(m_folder / "tovrin.config");
        out << "{\"DataFolder\": \"" << (m_folder / "data").string() << "\", \"WebRootDir\": \""
            << (m_folder / "webroot").string() << "\", \"localhostonly\": true, \"httpport\": " << httpPort
            << ", \"wsport\": " << wsPort << ", \"links\": [";
        for (int i = 0; i < links; ++i)
            out << (i ? ", " : "") << "{\"type\": \"PCI\", \"arg\": " << i << "}";
        out << "]}\n";
    }

    void Spawn(const std::string& crate, const std::string& cpus)
    {
        int in[2];
        // O_CLOEXEC keeps the write end out of the child, which would otherwise hold its own input
        // open and never see end of file. The copy made as descriptor 0 does not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const std::string out = (m_folder / "tovrin.stdout").string();
        const std::string err = (m_folder / "tovrin.stderr").string();
        // O_TRUNC matters on a retry: WaitReady would otherwise find the previous attempt's error
        // text.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Actions run in the order added, so the output files are opened before the change of
        // folder. The configuration path is resolved after it, so the folder should be given as an
        // absolute path.
        posix_spawn_file_actions_addchdir_np(&actions, m_folder.c_str());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            // rfind with position 0 matches at the start only. TMP= is dropped and replaced below,
            // while TMPDIR= passes.
            if (v.rfind("TMP=", 0) != 0 && v.rfind("TOVRIN_SIM_CRATE=", 0) != 0)
                env.push_back(v);
        }
        env.push_back("TMP=" + (m_folder / "tmp").string());
        env.push_back("TOVRIN_SIM_CRATE=" + crate);
        // Points into the strings of env, so it is filled after the last push_back; a later one
        // could move them.
        std::vector<char*> envp;
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        // TOVRIN_BENCH_EXE: another build of the program, to compare with.
        const char* other = std::getenv("TOVRIN_BENCH_EXE");
        std::string exe = other && *other ? other : TOVRIN_EXE_PATH;
        std::string config = (m_folder / "tovrin.config").string();
        std::string taskset = "taskset", dashc = "-c", list = cpus;
        char* argv[] = {taskset.data(), dashc.data(), list.data(), exe.data(), config.data(), nullptr};
        // Returns an error number instead of setting errno. It covers starting taskset alone: if
        // taskset cannot run the program, WaitReady sees the child end.
        const int rc = posix_spawnp(&m_pid, "taskset", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        if (rc != 0) {
            close(in[1]);
            throw std::runtime_error("taskset could not be started");
        }
        m_stdin = in[1];
    }

    // True once the program says it is ready; false when it ended because a
    // port was taken.
    bool WaitReady()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::ifstream f(m_folder / "tovrin.stdout");
            const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (out.find("CTRL-C to exit!") != std::string::npos)
                return true;
            int status = 0;
            // Here the child has ended and is reaped, so both members are reset before the
            // function returns or throws.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                close(m_stdin);
                m_stdin = -1;
                // These texts must match the program's output letter for letter, odd spelling
                // included; otherwise a taken port would throw instead of leading to a retry.
                if (out.find("Open WebSoket error") != std::string::npos
                    || out.find("Open HTTP Server error") != std::string::npos)
                    return false;
                throw std::runtime_error("tovrin ended: " + out);
            }
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("tovrin not ready within 60 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    int m_stdin = -1;
};
