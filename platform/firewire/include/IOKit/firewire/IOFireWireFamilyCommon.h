#pragma once
// Types and numbers shared by the FireWire family's kernel services.

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>

// An address on the bus: the node, then the 48-bit offset inside it.
struct FWAddress {
    UInt16 nodeID = 0;
    UInt16 addressHi = 0;
    UInt32 addressLo = 0;

    FWAddress() = default;
    FWAddress(UInt16 hi, UInt32 lo, UInt16 node = 0)
        : nodeID(node)
        , addressHi(hi)
        , addressLo(lo)
    {
    }
};

// Speed codes between two nodes.
enum IOFWSpeed : UInt32 {
    kFWSpeed100MBit = 0,
    kFWSpeed200MBit = 1,
    kFWSpeed400MBit = 2,
    kFWSpeed800MBit = 3,
    kFWSpeedMaximum = 0x7FFFFFFF,
    kFWSpeedInvalid = 0x80000000,
};

// Response codes, as a node answers a request and as an address-space handler returns them.
enum {
    kFWResponseComplete = 0,
    kFWResponseConflictError = 4,
    kFWResponseDataError = 5,
    kFWResponseTypeError = 6,
    kFWResponseAddressError = 7,
};

// Opaque handle of a request being answered by an address-space handler.
typedef void* IOFWRequestRefCon;

// A node's 64-bit unique id.
typedef UInt64 CSRNodeUniqueID;

// The family's own results, in its error sub-range (system 0x38, sub-system 2).
#define iokit_fw_err(code) (static_cast<IOReturn>(0xE0008000u | (code)))
// A command whose node answered with a response code other than complete ends with
// kIOFireWireResponseBase + that code (kFWResponseDataError -> kIOFireWireResponseBase + 5).
constexpr IOReturn kIOFireWireResponseBase = iokit_fw_err(0x10);
// A command for a generation that has passed (a bus reset came between).
constexpr IOReturn kIOFireWireBusReset = kIOFireWireResponseBase + 0x10;
