// The link library answered by the process's simulated crate.
#include "platform/caen_comm.h"
#include "platform/sim_crate.h"

// Like the other calls here it goes to the one crate that ProcessSimCrate returns, and the crate's
// result code comes back unchanged. The handle stored on success is the one the remaining calls
// expect.
int CAENComm_OpenDevice(uint32_t linkType, const uint32_t* linkArg, int node, uint32_t baseAddress,
    int32_t* handle)
{
    return ProcessSimCrate().Open(linkType, linkArg, node, baseAddress, handle);
}

int CAENComm_CloseDevice(int32_t handle)
{
    return ProcessSimCrate().Close(handle);
}

int CAENComm_Read32(int32_t handle, uint32_t address, uint32_t* value)
{
    return ProcessSimCrate().Read32(handle, address, value);
}

int CAENComm_Write32(int32_t handle, uint32_t address, uint32_t value)
{
    return ProcessSimCrate().Write32(handle, address, value);
}

int CAENComm_BLTRead(int32_t handle, uint32_t address, uint32_t* buffer, int words, int* wordsRead)
{
    return ProcessSimCrate().BLTRead(handle, address, buffer, words, wordsRead);
}

// The arrays go through as they are, so addresses, values and errors must each have room for count
// entries.
int CAENComm_MultiWrite32(int32_t handle, const uint32_t* addresses, int count, const uint32_t* values,
    int* errors)
{
    return ProcessSimCrate().MultiWrite32(handle, addresses, count, values, errors);
}
