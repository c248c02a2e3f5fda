/*
 * Reports host identity from uname: the model name is the system name and machine type joined by a
 * space, and the machine name is the node name.
 */
#include <IOKit/IOPlatformExpert.h>

#include <sys/utsname.h>

#include <cstdio>
#include <string>

OSDefineMetaClassAndStructors(IOPlatformExpert, IOService)

namespace {

bool copy_text(const std::string& text, char* name, int maxLength)
{
    if (!name || maxLength <= 0)
        return false;
    // snprintf truncates to maxLength - 1 bytes plus the terminator, yet true is still returned:
    // with maxLength 4, "Linux x86_64" becomes "Lin".
    std::snprintf(name, static_cast<size_t>(maxLength), "%s", text.c_str());
    return true;
}

utsname host()
{
    utsname u{};
    if (uname(&u) != 0) {
        std::snprintf(u.sysname, sizeof u.sysname, "Linux");
        std::snprintf(u.machine, sizeof u.machine, "unknown");
        std::snprintf(u.nodename, sizeof u.nodename, "localhost");
    }
    return u;
}

} // namespace

bool IOPlatformExpert::getModelName(char* name, int maxLength)
{
    utsname u = host();
    return copy_text(std::string(u.sysname) + " " + u.machine, name, maxLength);
}

bool IOPlatformExpert::getMachineName(char* name, int maxLength)
{
    return copy_text(host().nodename, name, maxLength);
}
