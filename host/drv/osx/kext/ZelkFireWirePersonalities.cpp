/*
 * Builds the driver's two matching dictionaries, hands each to kern::Registry and later takes them
 * back out by class name. Unloading terminates the running services first and only then forgets
 * the personalities. Each dictionary is created with one reference, registered, then released, so
 * once registered it stays alive only through whatever reference the registry keeps.
 */
#include "ZelkFireWirePersonalities.h"

#include "SornInterfaceDevice.h"

#include <IOKit/IOService.h>
#include <kern/Registry.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSIterator.h>
#include <libkern/c++/OSString.h>

#include <vector>

namespace {

constexpr const char* kVendorVersionString = "Zelk FireWire 4.1.0.14624";

// OSDictionary retains the object it stores, so dropping the local reference afterwards leaves the
// dictionary as the string's owner.
void SetString(OSDictionary* dictionary, const char* key, const char* value)
{
    OSString* string = OSString::withCString(value);
    dictionary->setObject(key, string);
    string->release();
}

} // namespace

void ZelkFireWireRegisterPersonalities()
{
    ZelkFireWireRegisterDriverPersonality();
    ZelkFireWireRegisterUnitPersonality();
}

void ZelkFireWireRegisterDriverPersonality()
{
    OSDictionary* driver = OSDictionary::withCapacity(4);
    SetString(driver, kIOClassKey, "ZelkFireWire");
    SetString(driver, kIOProviderClassKey, "IOResources");
    SetString(driver, kIOUserClientClassKey, "ZelkFireWireUserClient");
    SetString(driver, "KRELVendorVersionString", kVendorVersionString);
    kern::Registry::add_personality(driver);
    driver->release();
}

void ZelkFireWireRegisterUnitPersonality()
{
    OSDictionary* productInfo = OSDictionary::withCapacity(3);
    SetString(productInfo, "Product Name", "Zelk FireWire");
    SetString(productInfo, "Short Name", "Zelk");
    SetString(productInfo, "Manufacturer", "TARV Technologies Inc.");
    OSDictionary* unit = OSDictionary::withCapacity(3);
    SetString(unit, kIOClassKey, "ZelkFireWireAudio");
    SetString(unit, kIOProviderClassKey, "IOFireWireUnit");
    // The nested dictionary is retained by unit, so releasing productInfo next does not free it.
    unit->setObject("ProductInfo", productInfo);
    productInfo->release();
    kern::Registry::add_personality(unit);
    unit->release();
}

void ZelkFireWireRemovePersonalities()
{
    // Removed in the reverse of the registration order.
    kern::Registry::remove_personalities("ZelkFireWireAudio");
    kern::Registry::remove_personalities("ZelkFireWire");
}

bool ZelkFireWireUnload(std::chrono::milliseconds limit)
{
    // The unit drivers first, while the driver object still takes their devices out of its
    // table: one left on its unit would serve a slot of an object that is gone, beside the unit
    // driver that a later load starts on the same unit.
    std::vector<IOService*> units;
    OSDictionary* matching = IOService::serviceMatching("ZelkFireWireAudio");
    // Matching services are collected first, each retained, and terminated only after the iterator
    // is released, so no termination changes the registry while it is being walked.
    if (OSIterator* found = matching ? IOService::getMatchingServices(matching) : nullptr) {
        while (OSObject* object = found->getNextObject())
            if (IOService* unit = OSDynamicCast(IOService, object)) {
                unit->retain();
                units.push_back(unit);
            }
        found->release();
    }
    // getMatchingServices does not consume the matching dictionary, so it is released here, also
    // when no iterator came back.
    OSSafeReleaseNULL(matching);
    for (IOService* unit : units) {
        unit->terminate(kIOServiceSynchronous);
        unit->release();
    }
    if (ZelkFireWire* driver = gpZelkFireWire.load())
        driver->terminate(kIOServiceSynchronous);
    // The personalities are removed whether or not the registry settled in time; only the return
    // value tells the caller.
    const bool quiet = kern::Registry::wait_quiet(limit);
    ZelkFireWireRemovePersonalities();
    return quiet;
}
