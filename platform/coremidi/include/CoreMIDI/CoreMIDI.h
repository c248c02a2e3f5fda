#pragma once

// The CoreMIDI stand-in for clients of MIDI services. Drivers also include <CoreMIDI/MIDIDriver.h>.

#include <CoreMIDI/MIDIServices.h>
#include <CoreMIDI/MIDISetup.h>
