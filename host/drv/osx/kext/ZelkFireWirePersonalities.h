#pragma once

#include <chrono>

// The driver's matching personalities, as the driver package's property list would carry them:
// - "ZelkFireWire" on the root service (it exists once, so exactly one driver object starts),
//   naming "ZelkFireWireUserClient" as its user-client class;
// - "ZelkFireWireAudio" on every "IOFireWireUnit", with the "ProductInfo" names.
// A program that loads the driver calls this once, from any thread, after the kernel registry
// is available; matching then runs on the registry thread.

void ZelkFireWireRegisterPersonalities();
// The two halves of it, in that order: "ZelkFireWire", then "ZelkFireWireAudio".
void ZelkFireWireRegisterDriverPersonality();
void ZelkFireWireRegisterUnitPersonality();

// Forgets both personalities (drivers already started stay).
void ZelkFireWireRemovePersonalities();

// Unloads the driver as removing the driver package does: every unit driver and then the running
// driver object are terminated (its user clients go with it) and both personalities are
// forgotten, so that a later load in the same kernel starts a new object with the start-up
// settings and new unit drivers. Not from the registry thread. False when the registry did not
// settle within `limit`.
bool ZelkFireWireUnload(std::chrono::milliseconds limit = std::chrono::seconds(10));
