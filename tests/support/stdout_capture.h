// Runs a function with standard output going to a file of the test's TMP and
// returns what it printed.
#pragma once

#include "core/console_writer.h"
#include "tests/support/test_files.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

template <class Fn>
std::string CaptureStdout(Fn fn)
{
    const std::filesystem::path out = TestTmpDir() / "stdout.txt";
    std::fflush(stdout);
    // What was printed before goes where it was printed, not into the capture.
    ConsoleFlush(std::chrono::seconds(10));
    const int saved = dup(1);
    FILE* f = std::fopen(out.c_str(), "w");
    dup2(fileno(f), 1);
    fn();
    // What the console writer holds goes where it was printed.
    ConsoleFlush(std::chrono::seconds(10));
    dup2(saved, 1);
    close(saved);
    std::fclose(f);
    return ReadFileBytes(out);
}
