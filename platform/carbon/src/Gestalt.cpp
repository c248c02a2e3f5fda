#include <Carbon/Gestalt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct SystemVersion {
    int major = 0;
    int minor = 0;
    int bugFix = 0;
};

// The system the product's oldest supported release line runs on.
constexpr const char* kDefaultSystemVersion = "10.6.8";

// Reads "MAJOR.MINOR[.BUGFIX]" at the start of `text` (anything after it is ignored). False
// when not even MAJOR.MINOR is there.
bool parseVersion(const char* text, SystemVersion& out)
{
    SystemVersion version;
    int consumed = std::sscanf(text, "%d.%d.%d", &version.major, &version.minor, &version.bugFix);
    if (consumed < 2 || version.major < 0 || version.minor < 0 || version.bugFix < 0)
        return false;
    out = version;
    return true;
}

// The running kernel's release says nothing about the platform the programs stand in for (a
// Linux 6.18 would read as 0x0699, an old system): the version is a setting, never uname's.
bool readSystemVersion(SystemVersion& out)
{
    const char* setting = std::getenv("ZELK_SYSTEM_VERSION");
    return parseVersion(setting ? setting : kDefaultSystemVersion, out);
}

int clampTo(int value, int limit) { return value > limit ? limit : value; }

// 'sysv' packs the version as 0xMMmb: the major number in two decimal digits, then the minor
// and bug-fix numbers in one nibble each, held at 9 when larger.
SInt32 packedVersion(const SystemVersion& version)
{
    int major = clampTo(version.major, 99);
    return static_cast<SInt32>(((major / 10) << 12) | ((major % 10) << 8)
                               | (clampTo(version.minor, 9) << 4) | clampTo(version.bugFix, 9));
}

} // namespace

OSErr Gestalt(OSType selector, SInt32* response)
{
    SystemVersion version;
    if (response == nullptr || !readSystemVersion(version))
        return gestaltUndefSelectorErr;
    switch (selector) {
    case gestaltSystemVersion: *response = packedVersion(version); return noErr;
    case gestaltSystemVersionMajor: *response = version.major; return noErr;
    case gestaltSystemVersionMinor: *response = version.minor; return noErr;
    case gestaltSystemVersionBugFix: *response = version.bugFix; return noErr;
    default: return gestaltUndefSelectorErr;
    }
}
