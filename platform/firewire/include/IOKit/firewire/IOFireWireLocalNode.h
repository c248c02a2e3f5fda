#pragma once
// The host's own node: the controller's first child in the service plane, carrying the host's
// "GUID" (an OSNumber of 64 bits). Drivers find the host-controller GUID here.

#include <IOKit/IOService.h>

class IOFireWireLocalNode : public IOService {
    OSDeclareDefaultStructors(IOFireWireLocalNode);
};
