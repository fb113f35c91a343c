// The program's entry point with wide arguments: start-up from the
// configuration, then the servers and the console, then the orderly
// shutdown. The process exit code: 0 after an orderly run, 1 after a failed
// start-up.
#pragma once

int wmain(int argc, wchar_t** argv);
