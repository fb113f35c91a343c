/*
 * Finds and repairs entries of the configuration document by the kind of value they hold. Lookups
 * in a const document leave a mistyped entry in place and return null, while the mutable path
 * empties it and descends from the boards array to one board and its control object. Both rely on
 * one check that logs the mismatch.
 */
#include "acquisition/config_entries.h"

#include "core/log.h"
#include "core/log_text.h"

bool IsMissing(const CJson& v)
{
    return v.IsEndObj() || v.type == CJson::JSON_NULL;
}

bool HasKind(const CJson& v, EntryKind kind)
{
    switch (kind) {
    case EntryKind::Scalar:
        return v.type == CJson::JSON_STRING || v.type == CJson::JSON_NUMBER || v.type == CJson::JSON_BOOL;
    case EntryKind::Object:
        return v.type == CJson::JSON_OBJECT;
    case EntryKind::Array:
        return v.type == CJson::JSON_ARRAY;
    }
    return false;
}

bool IsWrongKind(const CJson& v, EntryKind kind, const std::string& path)
{
    if (IsMissing(v) || HasKind(v, kind))
        return false;
    LogPrintf(L"WARNING configuration %s: wrong kind of value, taken as missing\n", LogText(path));
    return true;
}

const CJson* FindEntry(const CJson& parent, const char* name, EntryKind kind, const std::string& path)
{
    const CJson& v = parent.GetAt(name);
    // The missing test cannot be dropped: IsWrongKind is also false for a missing value, which
    // would then be returned as found.
    if (IsMissing(v) || IsWrongKind(v, kind, path))
        return nullptr;
    return &v;
}

CJson& EnsureKind(CJson& v, EntryKind kind, const std::string& path)
{
    if (IsWrongKind(v, kind, path))
        v.Clr();
    return v;
}

std::string BoardPath(uint32_t slot)
{
    return "boards." + std::to_string(slot);
}

CJson& BoardEntry(CJson& config, uint32_t slot)
{
    CJson& boards = EnsureKind(config.GetAt("boards"), EntryKind::Array, "boards");
    return EnsureKind(boards.GetAt(int(slot)), EntryKind::Object, BoardPath(slot));
}

CJson& ControlEntry(CJson& config, uint32_t slot)
{
    return EnsureKind(BoardEntry(config, slot).GetAt("control"), EntryKind::Object, BoardPath(slot) + ".control");
}
