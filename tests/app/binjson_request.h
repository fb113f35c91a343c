// A binjson request as a page sends it: the code 0x06, then the document.
#pragma once

#include "core/data_writer.h"
#include "core/json.h"
#include "tests/acquisition/engine_test_util.h"

#include <string>
#include <vector>

inline std::vector<unsigned char> BinJsonRequest(const std::string& text)
{
    CJson doc = ParseJson(text.c_str());
    std::vector<unsigned char> out;
    CDataWriter w(out);
    w.WriteUint8(0x06);
    doc.tobin(w);
    out.resize(w.pos);
    return out;
}
