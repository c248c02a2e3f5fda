/*
 * Message codes passed as the type of IOService::message(), each built from a small code by
 * iokit_common_msg.
 */
#pragma once
// Service message types delivered through IOService::message().

#include <libkern/OSTypes.h>

// Sets the top three bits of the code, so 0x010 becomes 0xE0000010.
#define iokit_common_msg(message) (static_cast<UInt32>(0xE0000000u | (message)))

constexpr UInt32 kIOMessageServiceIsTerminated = iokit_common_msg(0x010);
constexpr UInt32 kIOMessageServiceIsSuspended = iokit_common_msg(0x020);
constexpr UInt32 kIOMessageServiceIsResumed = iokit_common_msg(0x030);
constexpr UInt32 kIOMessageServiceIsRequestingClose = iokit_common_msg(0x100);
constexpr UInt32 kIOMessageServiceWasClosed = iokit_common_msg(0x110);
