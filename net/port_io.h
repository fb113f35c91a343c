// The abstract byte port, its settings table rows and the VARIANT helpers
// the settings use.
#pragma once

#include "platform/regular_file.h"
#include "platform/variant.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct SettingChoice
{
    const wchar_t* name; // null in the terminator
    int64_t value;
};

struct SettingDesc
{
    const wchar_t* name; // null in the terminator row (id 0, VT_NULL)
    uint32_t id;
    uint32_t type;       // a VARTYPE
    const SettingChoice* choices;
};

// The value as VT_INT / VT_UI2 / VT_UI4 (converted with VariantChangeType
// when it has another type); a failed conversion throws _com_error.
int VariantToInt(const VARIANT& v);
uint16_t VariantToUShort(const VARIANT& v);
uint32_t VariantToUInt(const VARIANT& v);

// The UTF-8 text as a new BSTR in v (cleared first). Text that is not valid
// UTF-8 leaves v empty and returns false with last error 1113; a failed
// clear or allocation throws _com_error.
bool VariantFromUtf8(VARIANT& v, const std::string& utf8);
// The text of a VT_BSTR value as UTF-8; false for any other type, and with
// last error 1113 for a value that is no Unicode text (a lone surrogate).
// out is unchanged on failure.
bool VariantToUtf8(const VARIANT& v, std::string& out);

class CPortIO
{
public:
    using ReadCallback = std::function<void(CPortIO* port, void* context)>;
    using ReadCallbackPtr = void (*)(CPortIO* port, void* context);
    // kind is 1 for both directions.
    using Monitor = std::function<void(void* context, int kind, const void* data, int len)>;

    virtual ~CPortIO();

    virtual bool EnumSettings(const SettingDesc** row, int restart) = 0;
    virtual bool GetSetting(int id, VARIANT* value) = 0;
    // Both clear the caller's VARIANT: its value is handed over.
    virtual bool SetSettingByName(const wchar_t* name, VARIANT* value) = 0;
    virtual bool SetSetting(int id, VARIANT* value) = 0;
    virtual bool OpenSpec(const wchar_t* spec) = 0;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual int Read(void* buffer, unsigned capacity) = 0;
    virtual bool ReadExact(void* buffer, unsigned length, unsigned timeoutMs) = 0;
    virtual bool Write(const void* data, unsigned length) = 0;
    virtual bool WaitForData(unsigned timeoutMs) = 0;
    virtual bool SetAsyncRead(ReadCallback callback, void* context) = 0;
    virtual bool IsOpen() = 0;
    virtual void SetMonitor(void* context, Monitor monitor);
    // Writes length bytes of the file from offset, as Write would, and
    // holds none of them in memory but a piece at a time. False when a
    // write fails, or with last error 38 when the file ends before them.
    // Here: the file in pieces through Write; the socket port sends it
    // from the file itself.
    virtual bool WriteFile(CRegularFile& file, uint64_t offset, uint64_t length);

protected:
    // Calls the monitor installed at this moment, if any. Reads and writes
    // call it from their own threads while SetMonitor may replace it: a call
    // in progress finishes with the monitor it began with.
    void CallMonitor(int kind, const void* data, int length);

private:
    struct MonitorEntry
    {
        Monitor monitor;
        void* context;
    };
    std::mutex m_monitorLock;
    std::shared_ptr<const MonitorEntry> m_monitor; // guarded by m_monitorLock
};

// Read callbacks that SetAsyncRead takes as requests: pause the reader
// thread, and resume it.
inline const CPortIO::ReadCallbackPtr ASYNC_READ_PAUSE =
    reinterpret_cast<CPortIO::ReadCallbackPtr>(~uintptr_t(0));
inline const CPortIO::ReadCallbackPtr ASYNC_READ_RESUME =
    reinterpret_cast<CPortIO::ReadCallbackPtr>(~uintptr_t(0) - 1);
