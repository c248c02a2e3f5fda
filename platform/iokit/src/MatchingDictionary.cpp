/*
 * Converts a CoreFoundation matching dictionary into iokit_wire::Matching. It requires a
 * provider-class string that fits the wire's name limit. It then takes an optional GUID number
 * from the top level or, failing that, from the property-match subdictionary.
 */
#include "MatchingDictionary.h"

#include <IOKit/IOKitLib.h>

namespace iokit {

namespace {

bool read_guid(CFDictionaryRef dictionary, uint64_t& guid)
{
    const void* value = CFDictionaryGetValue(dictionary, CFSTR("GUID"));
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID())
        return false;
    SInt64 number = 0;
    // A negative stored value keeps its bits and reads as a large unsigned GUID.
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
    guid = uint64_t(number);
    return true;
}

} // namespace

bool read_matching(CFDictionaryRef matching, iokit_wire::Matching& out)
{
    if (!matching || CFGetTypeID(matching) != CFDictionaryGetTypeID())
        return false;
    const void* name = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
    if (!name || CFGetTypeID(name) != CFStringGetTypeID())
        return false;
    // The extra byte holds the terminator: CFStringGetCString fails rather than truncates, so a
    // longer name is refused.
    char buffer[iokit_wire::kMaxNameBytes + 1];
    if (!CFStringGetCString(static_cast<CFStringRef>(name), buffer, sizeof(buffer), kCFStringEncodingUTF8))
        return false;
    out.class_name = buffer;
    // A top-level GUID takes precedence over one inside the property-match dictionary.
    out.has_guid = read_guid(matching, out.guid);
    if (!out.has_guid) {
        const void* property_match = CFDictionaryGetValue(matching, CFSTR(kIOPropertyMatchKey));
        if (property_match && CFGetTypeID(property_match) == CFDictionaryGetTypeID())
            out.has_guid = read_guid(static_cast<CFDictionaryRef>(property_match), out.guid);
    }
    // Success does not imply a GUID; has_guid says whether one was found.
    return true;
}

} // namespace iokit
