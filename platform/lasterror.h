// Thread-local last-error code with the Win32 and Windows Sockets numbers the
// program reports, and the mapping of errno values onto them.
#pragma once

#include <cstdint>

// Meaningful only after a call reported failure: the CFile methods, for one, do not reset it on
// success.
uint32_t GetLastError();
// Sets the code for the calling thread only and leaves errno alone.
void SetLastError(uint32_t code);

// errno -> Win32/WSA number; never returns a raw errno value.
uint32_t Win32FromErrno(int err);

// These values are the numbers Windows itself uses, so they must not be renumbered.
inline constexpr uint32_t ERROR_SUCCESS = 0;
// ENOENT gives this number even when it is a folder on the way that is missing;
// ERROR_PATH_NOT_FOUND comes from ENOTDIR.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
// Stands for ENFILE, the system-wide limit; the limit of the process, EMFILE, gives WSAEMFILE.
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
// Also set by WaitForEvents for an empty list or a null event.
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
// Set by CFile::Open when shareDenyWrite meets a lock held through another open.
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
// The fallback of Win32FromErrno for values it does not list.
inline constexpr uint32_t ERROR_FUNCTION_FAILED = 1627;
inline constexpr uint32_t ERROR_DS_NOT_SUPPORTED = 8256;
// The odd spelling is the one Windows uses.
inline constexpr uint32_t ERROR_DS_USER_BUFFER_TO_SMALL = 8309;

// The socket numbers up to WSAEHOSTUNREACH are 10000 plus the classic BSD errno. Linux numbers
// many of these errors differently: ECONNRESET is 104 there but 10054 here, so adding 10000 to
// errno would not do and each needs its own case.
inline constexpr uint32_t WSAEINTR = 10004;
inline constexpr uint32_t WSAEBADF = 10009;
inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEFAULT = 10014;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEMFILE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK = 10035;
inline constexpr uint32_t WSAEINPROGRESS = 10036;
inline constexpr uint32_t WSAEALREADY = 10037;
inline constexpr uint32_t WSAENOTSOCK = 10038;
inline constexpr uint32_t WSAEDESTADDRREQ = 10039;
inline constexpr uint32_t WSAEMSGSIZE = 10040;
inline constexpr uint32_t WSAEPROTOTYPE = 10041;
inline constexpr uint32_t WSAENOPROTOOPT = 10042;
inline constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr uint32_t WSAEOPNOTSUPP = 10045;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETDOWN = 10050;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAENETRESET = 10052;
inline constexpr uint32_t WSAECONNABORTED = 10053;
inline constexpr uint32_t WSAECONNRESET = 10054;
inline constexpr uint32_t WSAENOBUFS = 10055;
inline constexpr uint32_t WSAEISCONN = 10056;
inline constexpr uint32_t WSAENOTCONN = 10057;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAETIMEDOUT = 10060;
inline constexpr uint32_t WSAECONNREFUSED = 10061;
inline constexpr uint32_t WSAEHOSTUNREACH = 10065;
// Win32FromErrno does not produce this number or the two after it; code that wants them must set
// them directly.
inline constexpr uint32_t WSANOTINITIALISED = 10093;
inline constexpr uint32_t WSAEDISCON = 10101;
inline constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
