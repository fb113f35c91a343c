// The board link library: the six operations the acquisition makes on the
// digitizer boards. The simulated crate (platform/sim_crate.h) answers them;
// a vendor library could be linked in its place.
#pragma once

#include <cstdint>

// Link types of CAENComm_OpenDevice.
inline constexpr uint32_t kLinkOpticalA3818 = 1;
inline constexpr uint32_t kLinkUsbA4818 = 5;

// Results: 0 on success, a negative code otherwise.
enum CommError : int {
    kCommSuccess = 0,
    kCommBusError = -1,        // no register at that address, or wrong access
    kCommLinkError = -2,       // the link failed during the transfer
    kCommGenericError = -3,
    kCommInvalidParam = -4,
    kCommInvalidLinkType = -5,
    kCommInvalidHandle = -6,
    kCommDeviceNotFound = -7,  // nothing answers at that link and node
    kCommTimeout = -8,
};

// Opens the board at (link type, *linkArg, node) with base address 0.
int CAENComm_OpenDevice(uint32_t linkType, const uint32_t* linkArg, int node,
    uint32_t baseAddress, int32_t* handle);
int CAENComm_CloseDevice(int32_t handle);
int CAENComm_Read32(int32_t handle, uint32_t address, uint32_t* value);
int CAENComm_Write32(int32_t handle, uint32_t address, uint32_t value);
// Block transfer of up to words 32-bit words from address into buffer;
// *wordsRead receives the count of words read.
int CAENComm_BLTRead(int32_t handle, uint32_t address, uint32_t* buffer, int words,
    int* wordsRead);
// count register writes in one call; errors[i] receives the result of write i.
int CAENComm_MultiWrite32(int32_t handle, const uint32_t* addresses, int count,
    const uint32_t* values, int* errors);
