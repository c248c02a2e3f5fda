#pragma once
// The program structures a driver hands to IOFireWireBus::createLocalIsochPort: a NuDCL leader
// naming the DCL pool, and task information carrying the buffer's memory map. Only the NuDCL
// form of program exists here; classic DCL command lists are not run.

#include <IOKit/IOTypes.h>

class IOMemoryMap;
class IOWorkLoop;

// A virtual address range (what a DCL sends from or receives into).
struct IOVirtualRange {
    IOVirtualAddress address;
    IOByteCount length;
};

// The common head of a program command.
struct DCLCommand {
    DCLCommand* pNextDCLCommand;
    UInt32 compilerData;
    UInt32 opcode;
    UInt32 operands[1];
};

// The opcode of a NuDCL leader: the program is the DCL pool in `program`.
constexpr UInt32 kDCLNuDCLLeaderOp = 20;

struct DCLNuDCLLeader {
    DCLCommand* pNextDCLCommand;   // null
    UInt32 compilerData;
    UInt32 opcode;                 // kDCLNuDCLLeaderOp
    void* program;                 // the IOFWDCLPool
};

struct DCLTaskInfoAux {
    UInt32 version;   // 2
    union {
        struct {
            IOMemoryMap* bufferMemoryMap;
            IOWorkLoop* workloop;
        } v1;
        struct {
            IOMemoryMap* bufferMemoryMap;
            IOWorkLoop* workloop;
            IOOptionBits options;
        } v2;
    } u;
};

struct DCLTaskInfo {
    UInt32 unused0;
    UInt32 unused1;
    UInt32 unused2;
    UInt32 unused3;
    UInt32 unused4;
    UInt32 unused5;
    DCLTaskInfoAux* auxInfo;
};

// What IOFWLocalIsochPort::notify is told about.
enum IOFWDCLNotificationType : UInt32 {
    kFWDCLInvalidNotification = 0,
    kFWDCLUpdateNotification = 1,         // classic programs: not run here
    kFWDCLModifyNotification = 2,         // classic programs: not run here
    kFWNuDCLModifyNotification = 3,
    kFWNuDCLModifyJumpNotification = 4,   // the listed DCLs' branches changed
    kFWNuDCLUpdateNotification = 5,
};
