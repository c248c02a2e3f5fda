#pragma once

// The MIDI setup: the devices the server keeps, and keeps across runs (coremidi::MidiServer
// saves it to its setup file). A device a driver creates joins the setup only when added here.

#include <CoreMIDI/MIDIServices.h>

ZELK_CF_EXTERN_C_BEGIN

// Puts a device into the setup; adding one that is there already changes nothing.
OSStatus MIDISetupAddDevice(MIDIDeviceRef device);

// Takes a device out of the setup and ends it, with its entities and endpoints: their
// references name nothing from then on.
OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device);

ZELK_CF_EXTERN_C_END
