#pragma once
// The Carbon stand-in: the parts programs of this system call.
#include <Carbon/CarbonTypes.h>
#include <Carbon/Gestalt.h>
#include <Carbon/StandardAlert.h>
#include <Carbon/Microseconds.h>
