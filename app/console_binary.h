// The console's binary messages: a bin[...] list of typed numbers turned
// into the bytes of one binary WebSocket message.
#pragma once

#include "core/data_writer.h"
#include "platform/variant.h"

#include <string>

// The element's value: VT_UI1, VT_UI2, VT_UI4, VT_R4 or VT_R8 by the form it
// is written in, VT_NULL when it is no number. out is initialised first.
VARIANT& ParseTypedValue(VARIANT& out, const std::string& element);

// The list (the text inside bin[...]) written from the writer's start; the
// bytes are echoed in hex on the console. False, with the bytes so far left
// unsent, when an element is no number.
bool BuildBinaryMessage(const std::string& list, CDataWriter& writer);
