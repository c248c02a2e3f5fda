#pragma once
// Gestalt stand-in: the system version of the platform the programs stand in for. It comes
// from the environment variable ZELK_SYSTEM_VERSION, "MAJOR.MINOR.BUGFIX" such as "10.9.5",
// and is 10.6.8 when that is unset; a value that does not start with MAJOR.MINOR (such as
// "unavailable") makes every selector fail with gestaltUndefSelectorErr. The running Linux
// kernel's version plays no part.
// Thread-safe: every call reads the facts afresh and keeps no state.

#include <Carbon/CarbonTypes.h>

// Four-character selector codes, as the platform spells them.
constexpr OSType gestaltSystemVersion = 0x73797376;       // 'sysv': 0xMMmb, one nibble per minor/bug-fix
constexpr OSType gestaltSystemVersionMajor = 0x73797331;  // 'sys1'
constexpr OSType gestaltSystemVersionMinor = 0x73797332;  // 'sys2'
constexpr OSType gestaltSystemVersionBugFix = 0x73797333; // 'sys3'

enum { gestaltUndefSelectorErr = -5551 };

// Stores the answer for `selector` in *response and returns noErr, or returns
// gestaltUndefSelectorErr (leaving *response alone) for an unknown selector or when the
// version cannot be read.
OSErr Gestalt(OSType selector, SInt32* response);
