// Limits the size of the files this process writes while it lives: a write
// past the limit fails (EFBIG) as on a full disk, on a regular file. The
// default limit sits above what a test's log reaches and below a run data
// file.
#pragma once

#include <csignal>
#include <sys/resource.h>

class FileSizeLimit {
public:
    static constexpr rlim_t kBytes = 3u << 20;

    explicit FileSizeLimit(rlim_t bytes = kBytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Else the write past the limit ends the process.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_handler)(int) = nullptr;
    bool m_set = false;
};
