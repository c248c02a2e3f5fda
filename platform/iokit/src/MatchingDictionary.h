#pragma once
// Reading a matching dictionary made with IOServiceMatching into the wire's terms.

#include <CoreFoundation/CoreFoundation.h>
#include <iokit/IOKitWire.h>

namespace iokit {

// False when the dictionary names no provider class (or a name too long for the wire).
bool read_matching(CFDictionaryRef matching, iokit_wire::Matching& out);

} // namespace iokit
