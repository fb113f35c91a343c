// The binary command handlers: each gets a view over the whole message (its
// first byte the command code), the dispatcher's read offset and the sending
// connection, and returns the reply message; no bytes send nothing.
#pragma once

#include "app/wsdata.h"
#include "core/data_view.h"

#include <cstddef>
#include <vector>

template <class T>
class CPortIO_WebSocket;

// The most values a binjson document may hold. The page's largest documents
// (sizes and font metrics of every canvas) hold a few thousand; each value
// read costs a few hundred bytes, so a full receive buffer of one-byte values
// would cost a request about 0.5 GB.
inline constexpr size_t kBinJsonMaxValues = 100000;

// binjson: the page's command document (its binary form from byte 1) goes to
// the plots of the menu named by "menusel"; the reply is 0x86 and the
// client's whole document with a fresh "display". A document that does not
// parse (kBinJsonMaxValues values at most), or a plot command that fails, is logged and gets no reply; the
// connection goes on.
std::vector<unsigned char> CmdBinJson(CDataView& view, unsigned long& pos, CPortIO_WebSocket<wsdata>* connection);
// The same, drawn and answered in one of the process's page turns
// (core/page_turns.h): the server's handler.
std::vector<unsigned char> CmdBinJsonInPageTurn(CDataView& view, unsigned long& pos,
                                                CPortIO_WebSocket<wsdata>* connection);
