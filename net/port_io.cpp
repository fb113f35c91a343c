/*
 * Holds what ports share: conversions between settings values and plain types, a file sender built
 * on the virtual Write, and the monitor call. Failed integer conversions throw, while text that
 * cannot be converted returns false with a last error. The monitor is kept as a shared, immutable
 * entry, so one thread can replace it while another is calling it.
 */
#include "net/port_io.h"

#include "core/utf_convert.h"
#include "platform/lasterror.h"

#include <utf8.h>

#include <algorithm>
#include <vector>

namespace {

template <typename T>
T VariantTo(const VARIANT& v, VARTYPE vt, T VARIANT::*member)
{
    if (v.vt == vt)
        return v.*member;
    // VariantChangeType clears its destination before storing the result, so tmp has to be a valid
    // empty VARIANT first.
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = VariantChangeType(&tmp, &v, 0, vt);
    if (FAILED(hr))
        throw _com_error(hr);
    T result = tmp.*member;
    VariantClear(&tmp);
    return result;
}

} // namespace

int VariantToInt(const VARIANT& v)
{
    return VariantTo(v, VT_INT, &VARIANT::intVal);
}

uint16_t VariantToUShort(const VARIANT& v)
{
    return VariantTo(v, VT_UI2, &VARIANT::uiVal);
}

uint32_t VariantToUInt(const VARIANT& v)
{
    return VariantTo(v, VT_UI4, &VARIANT::ulVal);
}

bool VariantFromUtf8(VARIANT& v, const std::string& utf8)
{
    // Clearing frees the old value and leaves VT_EMPTY, which is what the caller finds if the
    // conversion below fails.
    HRESULT hr = VariantClear(&v);
    if (FAILED(hr))
        throw _com_error(hr);
    std::wstring wide;
    try {
        Utf8ToWide(utf8.c_str(), wide);
    } catch (const utf8::exception&) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    v.bstrVal = SysAllocString(wide.c_str());
    if (!v.bstrVal)
        throw _com_error(E_OUTOFMEMORY);
    // The type is set only once the string exists, so a failed allocation leaves v empty.
    v.vt = VT_BSTR;
    return true;
}

bool VariantToUtf8(const VARIANT& v, std::string& out)
{
    if (v.vt != VT_BSTR)
        return false;
    // A null BSTR counts as an empty string, so this is a success.
    if (!v.bstrVal) {
        out.clear();
        return true;
    }
    try {
        WideToUtf8(v.bstrVal, out);
    } catch (const utf8::exception&) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return true;
}

CPortIO::~CPortIO() = default;

void CPortIO::SetMonitor(void* context, Monitor monitor)
{
    // Declared before the lock, so it is destroyed after the unlock: the old monitor's destructor
    // never runs with the mutex held.
    std::shared_ptr<const MonitorEntry> entry;
    if (monitor)
        entry = std::make_shared<const MonitorEntry>(MonitorEntry{std::move(monitor), context});
    std::lock_guard<std::mutex> lock(m_monitorLock);
    m_monitor.swap(entry);
} // the replaced monitor goes here, or with the last call still using it

bool CPortIO::WriteFile(CRegularFile& file, uint64_t offset, uint64_t length)
{
    constexpr size_t kPiece = 65536;
    // One buffer serves every piece. A length of 150000 goes out as 65536, 65536 and 18928 bytes.
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(length, kPiece)));
    while (length > 0) {
        const size_t n = size_t(std::min<uint64_t>(length, kPiece));
        if (!file.ReadAt(offset, piece.data(), n)) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        if (!Write(piece.data(), unsigned(n)))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

void CPortIO::CallMonitor(int kind, const void* data, int length)
{
    // The copy keeps the entry alive during the call. The mutex is released first, so a monitor
    // may itself call SetMonitor without deadlock.
    std::shared_ptr<const MonitorEntry> entry;
    {
        std::lock_guard<std::mutex> lock(m_monitorLock);
        entry = m_monitor;
    }
    if (entry)
        entry->monitor(entry->context, kind, data, length);
}
