/*
 * Joins the narrow dotted address, widened, and the port number into one wide string.
 */
#include "net/sock_addr_text.h"

#include "core/string_format.h"
#include "core/utf_convert.h"

void FormatSockAddr(const SockAddrIPv4& addr, std::wstring& out)
{
    std::string dotted;
    SockAddrToIPv4String(addr, dotted);
    out = WStringFormat(L"%s:%u", Utf8ToWideLossy(dotted), unsigned(addr.port));
}
