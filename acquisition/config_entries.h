// Entries of the boards' part of the configuration document: the kind of
// value each must hold, finding and making them, the control flags by name.
// An entry of the wrong kind is logged with its path and taken as missing.
#pragma once

#include "acquisition/board_registers.h"
#include "core/json.h"

#include <cstdint>
#include <string>

struct ControlFlag {
    const char* name;
    uint32_t bit;
};
inline constexpr ControlFlag kControlFlags[] = {
    {"force_run", CONTROL_FORCE_RUN},
    {"inibit_trigger", CONTROL_INIBIT_TRIGGER},
    {"test_pattern", CONTROL_TEST_PATTERN},
    {"tt_link_prop_en", CONTROL_TT_LINK_PROP_EN},
};

// Scalars are the kinds CJson converts (string, number, bool).
enum class EntryKind { Scalar, Object, Array };

bool IsMissing(const CJson& v);
bool HasKind(const CJson& v, EntryKind kind);
// Present and not of kind (logged with path).
bool IsWrongKind(const CJson& v, EntryKind kind, const std::string& path);
// A present value of the right kind, or null (the wrong kind logged).
const CJson* FindEntry(const CJson& parent, const char* name, EntryKind kind, const std::string& path);
// A value of the wrong kind is logged and emptied, so it counts as missing.
CJson& EnsureKind(CJson& v, EntryKind kind, const std::string& path);

// "boards.N", the path of a board's entry in messages.
std::string BoardPath(uint32_t slot);
// "boards".slot as an object (or null), "boards" made an array when missing.
CJson& BoardEntry(CJson& config, uint32_t slot);
CJson& ControlEntry(CJson& config, uint32_t slot);
